// Chain repair with libcurl and OpenSSL: the served leaf, the issuer downloads (public
// addresses only, size-capped) and the path check against the connection's trust store.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velnor/aia.h"
#include "velnor/transfer.h"

namespace {

constexpr uint64_t kTransferLimitMs = 10000;
constexpr size_t kMaxIssuerBytes = 65536;
constexpr size_t kMaxHops = 4;

struct Range {
    uint32_t base;
    int bits;
};

constexpr uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

// Reserved and private IPv4 ranges; benchmarking is 198.18.0.0/15 (RFC 2544).
const Range kRefused[] = {
    {ip(0, 0, 0, 0), 8},      {ip(10, 0, 0, 0), 8},     {ip(127, 0, 0, 0), 8},     {ip(100, 64, 0, 0), 10},
    {ip(169, 254, 0, 0), 16}, {ip(172, 16, 0, 0), 12},  {ip(192, 168, 0, 0), 16},  {ip(192, 0, 0, 0), 24},
    {ip(192, 0, 2, 0), 24},   {ip(192, 88, 99, 0), 24}, {ip(198, 18, 0, 0), 15},   {ip(198, 51, 100, 0), 24},
    {ip(203, 0, 113, 0), 24}, {ip(224, 0, 0, 0), 3},
};

bool aia_stop(void *user) { return velnor_aia_should_stop(static_cast<VelnorAiaContext *>(user)); }

curl_socket_t aia_open_socket(void *user, curlsocktype, curl_sockaddr *address) {
    auto *context = static_cast<VelnorAiaContext *>(user);
    if (velnor_aia_should_stop(context) || address->family != AF_INET) return CURL_SOCKET_BAD;
    const auto *in = reinterpret_cast<const sockaddr_in *>(&address->addr);
    if (!velnor_aia_address_allowed(ntohl(in->sin_addr.s_addr))) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype, address->protocol);
}

struct Download {
    std::string data;
    bool too_large = false;
};

size_t download_write(char *ptr, size_t size, size_t nmemb, void *user) {
    auto *d = static_cast<Download *>(user);
    const size_t n = size * nmemb;
    if (d->data.size() + n > kMaxIssuerBytes) {
        d->too_large = true;
        return 0;
    }
    d->data.append(ptr, n);
    return n;
}

X509 *der_to_x509(const uint8_t *der, size_t size) {
    const unsigned char *p = der;
    return d2i_X509(nullptr, &p, long(size));
}

std::string describe(X509 *cert) {
    if (!cert) return "(unreadable certificate)";
    char subject[256] = "", issuer[256] = "";
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    return std::string(subject) + " (issued by " + issuer + ")";
}

char *issuer_url_of(X509 *cert) {
    AUTHORITY_INFO_ACCESS *aia =
        static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    if (!aia) return nullptr;
    char *out = nullptr;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia) && !out; i++) {
        ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
        if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
        const ASN1_IA5STRING *uri = ad->location->d.uniformResourceIdentifier;
        const int len = ASN1_STRING_length(uri);
        const unsigned char *data = ASN1_STRING_get0_data(uri);
        if (len <= 0 || memchr(data, 0, size_t(len))) continue;
        out = static_cast<char *>(malloc(size_t(len) + 1));
        if (out) {
            memcpy(out, data, size_t(len));
            out[len] = '\0';
        }
    }
    AUTHORITY_INFO_ACCESS_free(aia);
    return out;
}

// One issuer download: DER (first byte 0x30) or PEM.
X509 *fetch_issuer(const char *url, VelnorLog *log, VelnorAiaContext *context) {
    CURL *curl = curl_easy_init();
    if (!curl) return nullptr;
    Download d;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, download_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    const bool ok = velnor_aia_configure_transfer(curl, context) &&
                    velnor_transfer_perform(curl, context ? aia_stop : nullptr, context) == CURLE_OK;
    curl_easy_cleanup(curl);
    if (d.too_large) VELNOR_LOGW(log, "aia: issuer larger than %zu bytes, aborted", kMaxIssuerBytes);
    if (!ok || d.too_large || d.data.empty() || velnor_aia_should_stop(context)) return nullptr;
    if (uint8_t(d.data[0]) == 0x30) return der_to_x509(reinterpret_cast<const uint8_t *>(d.data.data()), d.data.size());
    uint8_t *der = nullptr;
    size_t size = 0;
    if (!velnor_aia_pem_to_der(d.data.data(), d.data.size(), &der, &size)) return nullptr;
    X509 *cert = der_to_x509(der, size);
    free(der);
    return cert;
}

// Verifies leaf with the fetched certificates as untrusted intermediates. On success with
// out_pem, writes the chain's certificates between the leaf and the root.
bool verify(X509 *leaf, const std::vector<X509 *> &fetched, X509_STORE *store, int *error, std::string *out_pem) {
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    if (!ctx || !untrusted) {
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        return false;
    }
    for (X509 *c : fetched) sk_X509_push(untrusted, c);
    bool ok = X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1;
    *error = X509_STORE_CTX_get_error(ctx);
    if (ok && out_pem) {
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
        const int n = sk_X509_num(chain);
        BIO *bio = BIO_new(BIO_s_mem());
        for (int i = 1; bio && i + 1 < n; i++) ok = ok && PEM_write_bio_X509(bio, sk_X509_value(chain, i)) == 1;
        char *data = nullptr;
        const long len = bio ? BIO_get_mem_data(bio, &data) : 0;
        if (bio && ok) out_pem->assign(data, size_t(len));
        ok = ok && bio;
        BIO_free(bio);
    }
    sk_X509_free(untrusted);
    X509_STORE_CTX_free(ctx);
    return ok;
}

}  // namespace

bool velnor_aia_address_allowed(uint32_t ipv4) {
    for (const auto &r : kRefused) {
        const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
        if ((ipv4 & mask) == (r.base & mask)) return false;
    }
    return true;
}

bool velnor_aia_should_stop(const VelnorAiaContext *context) {
    if (!context) return false;
    if (context->cancel && context->cancel(context->user)) return true;
    return context->deadline_ms && velnor_time_now_monotonic_ms() >= context->deadline_ms;
}

bool velnor_aia_configure_transfer(void *curl_handle, VelnorAiaContext *context) {
    if (velnor_aia_should_stop(context)) return false;
    CURL *curl = static_cast<CURL *>(curl_handle);
    uint64_t limit = kTransferLimitMs;
    if (context && context->deadline_ms) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        const uint64_t left = context->deadline_ms > now ? context->deadline_ms - now : 1;
        if (left < limit) limit = left;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, aia_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, context);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limit));
    return true;
}

bool velnor_aia_pem_to_der(const char *text, size_t length, uint8_t **out_der, size_t *out_size) {
    *out_der = nullptr;
    *out_size = 0;
    BIO *bio = BIO_new_mem_buf(text, int(length));
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) return false;
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    X509_free(cert);
    if (n <= 0) return false;
    *out_der = static_cast<uint8_t *>(malloc(size_t(n)));
    if (*out_der) memcpy(*out_der, der, size_t(n));
    OPENSSL_free(der);
    *out_size = *out_der ? size_t(n) : 0;
    return *out_der != nullptr;
}

char *velnor_aia_issuer_url(const uint8_t *der, size_t size) {
    X509 *cert = der_to_x509(der, size);
    if (!cert) return nullptr;
    char *url = issuer_url_of(cert);
    X509_free(cert);
    return url;
}

char *velnor_aia_cert_describe(const uint8_t *der, size_t size) {
    X509 *cert = der_to_x509(der, size);
    const std::string text = describe(cert);
    X509_free(cert);
    return strdup(text.c_str());
}

X509_STORE *velnor_aia_trust_store(void *curl_handle) {
    char *file = nullptr, *path = nullptr;
    if (curl_handle) {
        curl_easy_getinfo(static_cast<CURL *>(curl_handle), CURLINFO_CAINFO, &file);
        curl_easy_getinfo(static_cast<CURL *>(curl_handle), CURLINFO_CAPATH, &path);
    }
    X509_STORE *store = X509_STORE_new();
    if (!store) return nullptr;
    bool ok = true;
    if (file && *file) ok = X509_STORE_load_file(store, file) == 1;
    if (ok && path && *path) ok = X509_STORE_load_path(store, path) == 1;
    if (ok && !(file && *file) && !(path && *path)) ok = X509_STORE_load_file(store, X509_get_default_cert_file()) == 1;
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

void velnor_aia_trust_store_free(X509_STORE *store) { X509_STORE_free(store); }

bool velnor_aia_peek_leaf(const char *host, uint8_t **out_der, size_t *out_size, VelnorLog *log,
                          VelnorAiaContext *context) {
    *out_der = nullptr;
    *out_size = 0;
    CURL *curl = curl_easy_init();
    if (!curl) return false;
    const std::string url = std::string("https://") + host + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The handle stays attached until its certificates are read.
    VelnorTransfer transfer;
    const CURLcode rc = velnor_aia_configure_transfer(curl, context)
                            ? CURLcode(velnor_transfer_connect(&transfer, curl, context ? aia_stop : nullptr, context))
                            : CURLE_ABORTED_BY_CALLBACK;
    bool ok = false;
    if (rc == CURLE_OK) {
        curl_certinfo *info = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
            for (curl_slist *s = info->certinfo[0]; s && !ok; s = s->next) {
                if (strncmp(s->data, "Cert:", 5) != 0) continue;
                ok = velnor_aia_pem_to_der(s->data + 5, strlen(s->data + 5), out_der, out_size);
            }
        }
    }
    if (!ok)
        VELNOR_LOGW(log, "aia: could not read the certificate served by %s: %s", host,
                    rc == CURLE_OK ? "no certificate" : curl_easy_strerror(rc));
    velnor_transfer_release(&transfer, curl);
    curl_easy_cleanup(curl);
    return ok;
}

VelnorErrorCode velnor_aia_recover(const uint8_t *leaf_der, size_t size, char **out_pem, size_t *out_length,
                                   VelnorLog *log, VelnorAiaContext *context) {
    *out_pem = nullptr;
    *out_length = 0;
    X509_STORE *store = velnor_aia_trust_store(context ? context->curl : nullptr);
    if (!store) {
        VELNOR_LOGE(log, "aia: could not load the connection trust store");
        return VELNOR_ERR_INVALID_DATA;
    }
    X509 *leaf = der_to_x509(leaf_der, size);
    VELNOR_LOGI(log, "aia: walking from %s", describe(leaf).c_str());
    std::vector<X509 *> fetched;
    VelnorErrorCode result = VELNOR_ERR_INVALID_DATA;
    int error = 0;
    std::string pem;
    if (!leaf) goto done;
    if (verify(leaf, fetched, store, &error, nullptr)) {
        VELNOR_LOGI(log, "aia: chain already complete, nothing to recover");
        result = VELNOR_ERR_SUCCESS;
        goto done;
    }
    for (size_t hop = 1; hop <= kMaxHops; hop++) {
        char *url = issuer_url_of(fetched.empty() ? leaf : fetched.back());
        if (!url) {
            VELNOR_LOGW(log, "aia: certificate names no issuer to fetch, cannot continue");
            break;
        }
        if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) {
            VELNOR_LOGW(log, "aia: refusing non-http issuer URL");
            free(url);
            break;
        }
        VELNOR_LOGI(log, "aia: fetching issuer %zu from %s", hop, url);
        X509 *issuer = fetch_issuer(url, log, context);
        free(url);
        if (!issuer) {
            VELNOR_LOGW(log, "aia: issuer fetch failed");
            break;
        }
        VELNOR_LOGI(log, "aia:   hop %zu -> %s", hop, describe(issuer).c_str());
        fetched.push_back(issuer);
        pem.clear();
        if (verify(leaf, fetched, store, &error, &pem)) {
            char *copy = static_cast<char *>(malloc(pem.size() + 1));
            if (!copy) {
                result = VELNOR_ERR_MEMORY;
                goto done;
            }
            memcpy(copy, pem.c_str(), pem.size() + 1);
            *out_pem = copy;
            *out_length = pem.size();
            VELNOR_LOGI(log, "aia: path complete after %zu hop(s), %zu byte bundle", hop, pem.size());
            result = VELNOR_ERR_SUCCESS;
            goto done;
        }
        VELNOR_LOGI(log, "aia: path incomplete (x509 err %d): %s", error, X509_verify_cert_error_string(error));
    }
    VELNOR_LOGW(log, "aia: could not complete the chain after %zu fetch(es)", fetched.size());
done:
    for (X509 *c : fetched) X509_free(c);
    X509_free(leaf);
    X509_STORE_free(store);
    return result;
}
