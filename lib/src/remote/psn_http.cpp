// The account service's HTTPS requests: device list, client id, push address, session
// creation and check, the console's start (PS5 command or PS4 wake-up) with the join wait, and
// the leave request. Bodies are built by json-c; the token goes only to the configured hosts.
#include <curl/curl.h>
#include <json-c/json.h>
#include <json-c/json_pointer.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "remote_internal.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"
#include "velnor/transfer.h"

namespace {

// Caps a response body at 1,048,576 bytes. curl_write_cb tests the total before each append, so a
// body of exactly that size still passes and one byte more aborts the transfer.
constexpr size_t kMaxResponseBytes = 1 << 20;
constexpr int kPlainFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
// The PS4 wake-up body as the service's own clients send it, blank after "roomId": included;
// every value is Base64 text, which needs no escaping.
constexpr const char *kWakeupBodyFormat =
    "{\"data\":{\"clientType\":\"Windows\",\"data1\":\"%s\",\"data2\":\"%s\",\"roomId\": 0,"
    "\"protocolVer\":\"10.0\",\"sessionId\":\"%s\"},\"dataTypeSuffix\":\"remotePlay\"}";
// Longest wake-up body accepted, without the terminating NUL. The format has 133 fixed characters;
// two 16-byte values add 24 Base64 characters each and a 36-character session id adds 48, so the
// usual body is 229 characters long.
constexpr size_t kWakeupBodyMax = 279;

// Collects one response through curl_write_cb. The overflow flag exists because curl reports an
// oversized body merely as a write error; the flag lets the log name the real cause.
struct Buffer {
    std::string data;
    bool overflow = false;
};

// Receives the body in chunks, possibly many per response. Returning a count other than the one
// curl offered makes curl fail the transfer, which the callers' general CURL error branch then
// turns into VELNOR_ERR_NETWORK.
size_t curl_write_cb(char *ptr, size_t size, size_t nmemb, void *user) {
    auto *b = static_cast<Buffer *>(user);
    const size_t n = size * nmemb;
    if (b->data.size() + n > kMaxResponseBytes) {
        b->overflow = true;
        return 0;  // aborts the transfer
    }
    b->data.append(ptr, n);
    return n;
}

// Stop predicate for requests with VELNOR_CANCEL_TAKES. It only reads the flag, under the mutex;
// velnor_holepunch_http_request calls velnor_holepunch_take_canceled itself once the transfer has
// really been aborted.
bool cancel_pending(void *user) {
    auto *session = static_cast<VelnorHolepunchSession *>(user);
    velnor_mutex_lock(&session->cancel_mutex);
    const bool canceled = session->canceled;
    velnor_mutex_unlock(&session->cancel_mutex);
    return canceled;
}

// Stop predicate for VELNOR_CANCEL_LEAVES: the request ends early, but
// velnor_holepunch_take_canceled is not called, so the cancel is left for a later check by the
// caller. Like cancel_pending, it needs the session as its user pointer.
bool stop_pending(void *user) { return velnor_holepunch_stop_requested(static_cast<VelnorHolepunchSession *>(user)); }

// A rejected option is logged and the request goes on without it.
void setopt_warn(VelnorLog *log, const char *op, const char *name, CURLcode rc) {
    if (rc != CURLE_OK) VELNOR_LOGW(log, "%s: CURL setopt %s failed with CURL error %s", op, name, curl_easy_strerror(rc));
}
// Relies on locals named log and request, so it works only in a function that has both. The #
// operator turns the option's own name into text for the warning.
#define SETOPT(curl, opt, value) setopt_warn(log, request.name, #opt, curl_easy_setopt(curl, opt, value))

// Owns one json-c reference and drops it on every return path; a null object is fine, since
// json_object_put accepts it. Copying is deleted because two owners would release the same
// reference twice. Values looked up inside the tree are borrowed and die with this object.
struct Json {
    json_object *o;
    explicit Json(json_object *obj) : o(obj) {}
    ~Json() { json_object_put(o); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

// Writes two lowercase digits per byte, high half first: the byte 0x0a becomes "0a", so the text
// is exactly 2 * n characters long.
std::string hex_text(const uint8_t *bytes, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

// Keeps letters, digits and "-._~" and turns each other byte into %XX, so "a b/c" becomes
// "a%20b%2Fc" and stays within one path segment. Bytes are read as unsigned because isalnum is
// undefined for negative values and the shift must yield an index from 0 to 15.
std::string percent_encode(const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            out += char(*p);
        } else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// The buffer suits the short values used here: 16 bytes give 24 characters and a 36-character
// session id gives 48, plus the NUL. Longer input needs a larger buffer. On failure out keeps its
// old value.
bool base64_text(const uint8_t *data, size_t n, std::string *out) {
    char buf[64];
    if (velnor_base64_encode(data, n, buf, sizeof(buf)) != VELNOR_ERR_SUCCESS) return false;
    *out = buf;
    return true;
}

// The cast matters where char is signed: a byte above 127 would otherwise reach isxdigit as a
// negative number, which is undefined.
bool is_hex(char c) { return isxdigit(uint8_t(c)) != 0; }

// Adds bits and wakes all waiters on state_cond; it clears none. The change and the broadcast
// happen under state_mutex, so a thread that tests the state under the same mutex before waiting
// cannot miss the wake-up.
void set_state(VelnorHolepunchSession *session, uint32_t bits) {
    velnor_mutex_lock(&session->state_mutex);
    session->state |= bits;
    velnor_cond_broadcast(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
}

}  // namespace

// Looks a host name up in the constants at run time. An empty value counts as a failure, because
// it would otherwise yield a URL with no host; the callers report that as
// VELNOR_ERR_UNINITIALIZED.
bool velnor_holepunch_psn_host(VelnorLog *log, VelnorPsnHost host, std::string *out) {
    const char *name = host == VELNOR_PSN_HOST_API    ? "psn_api_host"
                       : host == VELNOR_PSN_HOST_PUSH ? "psn_push_host"
                                                      : "psn_community_host";
    return velnor_constants_text(log, name, out) == VELNOR_ERR_SUCCESS && !out->empty();
}

// Runs one blocking request with the session's authorization header and sorts the outcome into
// four groups: HTTP error status, cancel, other transfer failure, success. The response's status
// and body are filled in before that sorting, so a caller may read the status after
// VELNOR_ERR_HTTP_STATUS. If the host lookup or curl's setup fails, the response is untouched.
VelnorErrorCode velnor_holepunch_http_request(VelnorHolepunchSession *session, const VelnorHolepunchRequest &request,
                                              VelnorHolepunchResponse *response) {
    VelnorLog *log = session->log;
    std::string url = request.url;
    // A full URL in the request wins over host and path. The PS4 wake-up uses this, as its address
    // is known only from an earlier answer; whoever sets the URL must have checked it, since the
    // authorization header goes along.
    if (url.empty()) {
        std::string host;
        if (!velnor_holepunch_psn_host(log, request.host, &host)) return VELNOR_ERR_UNINITIALIZED;
        url = "https://" + host + request.path;
    }
    CURL *curl = curl_easy_init();
    if (!curl) {
        VELNOR_LOGE(log, "Curl could not init");
        return VELNOR_ERR_MEMORY;
    }
    curl_slist *headers = curl_slist_append(nullptr, session->auth_header);
    if (request.has_body) headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    // The header text exists only after velnor_holepunch_http_create_session has stored it; before
    // that the request goes out without it.
    if (request.session_id_header && session->session_id_header)
        headers = curl_slist_append(headers, session->session_id_header);
    for (const auto &h : request.headers) headers = curl_slist_append(headers, h.c_str());
    Buffer buffer;
    SETOPT(curl, CURLOPT_SHARE, static_cast<CURLSH *>(session->curl_share));
    // Makes curl turn a status of 400 or above into CURLE_HTTP_RETURNED_ERROR, which is what
    // separates a refusal by the server from a network failure below.
    SETOPT(curl, CURLOPT_FAILONERROR, 1L);
    SETOPT(curl, CURLOPT_URL, url.c_str());
    SETOPT(curl, CURLOPT_TIMEOUT, request.timeout_s);
    SETOPT(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for its timeouts, which matters in a program with several
    // threads.
    SETOPT(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.has_body) {
        // The explicit size stops curl from measuring the body with strlen. POSTFIELDS does not
        // copy the text, so request.body must stay unchanged until the transfer has ended.
        SETOPT(curl, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
        SETOPT(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    // Replaces only the method word. With has_body set, the request is still built like a POST but
    // goes out as DELETE.
    if (request.del) SETOPT(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    SETOPT(curl, CURLOPT_WRITEFUNCTION, curl_write_cb);
    SETOPT(curl, CURLOPT_WRITEDATA, &buffer);
    // The cancel mode picks what can interrupt the transfer; any mode other than TAKES and LEAVES
    // passes no predicate, so such a request runs until it completes or times out.
    const VelnorCheckPred stop = request.cancel == VELNOR_CANCEL_TAKES    ? cancel_pending
                                 : request.cancel == VELNOR_CANCEL_LEAVES ? stop_pending
                                                                          : nullptr;
    const CURLcode rc = CURLcode(velnor_transfer_perform(curl, stop, session));
    // The status must be read before the cleanup, which destroys the handle. The header list is
    // freed after it, because curl uses the list without copying it.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    response->body = std::move(buffer.data);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        VELNOR_LOGE(log, "%s: request failed with HTTP status %ld", request.name, response->status);
        return VELNOR_ERR_HTTP_STATUS;
    }
    // For VELNOR_CANCEL_IGNORED an abort is no cancel, so it falls through to the network error.
    // With TAKES the cancel is consumed here, and the caller learns of it only from the return
    // value.
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel != VELNOR_CANCEL_IGNORED) {
        VELNOR_LOGI(log, "%s: canceled", request.name);
        if (request.cancel == VELNOR_CANCEL_TAKES) velnor_holepunch_take_canceled(session);
        return VELNOR_ERR_CANCELED;
    }
    if (rc != CURLE_OK) {
        VELNOR_LOGE(log, "%s: request failed with CURL error %s%s", request.name, curl_easy_strerror(rc),
                    buffer.overflow ? " (response too large)" : "");
        return VELNOR_ERR_NETWORK;
    }
    return VELNOR_ERR_SUCCESS;
}

// Reads at most two digits for each byte of out, so out cannot overflow. "0aff" gives 0x0a, 0xff
// and a count of 2; "0af" stores 0x0a, sets the count to 1 and fails on the unpaired digit.
// Shorter even-length text succeeds, so a caller that needs a full id must test the length itself,
// as handle_join does. written may be null.
VelnorErrorCode velnor_holepunch_hex_to_bytes(const char *text, uint8_t out[VELNOR_HOLEPUNCH_DUID_SIZE],
                                              size_t *written) {
    const size_t len = strnlen(text, 2 * VELNOR_HOLEPUNCH_DUID_SIZE);
    size_t n = 0;
    for (size_t i = 0; i < len; i += 2) {
        if (i + 1 >= len || !is_hex(text[i]) || !is_hex(text[i + 1])) {
            if (written) *written = n;
            return VELNOR_ERR_INVALID_DATA;
        }
        const char pair[3] = {text[i], text[i + 1], '\0'};
        out[n++] = uint8_t(strtoul(pair, nullptr, 16));
    }
    if (written) *written = n;
    return VELNOR_ERR_SUCCESS;
}

// Tests the shape only: 36 characters, dashes at positions 8, 13, 18 and 23, hex digits of either
// case elsewhere. Null is rejected. Text that passes holds no slash, space or line break, which is
// why it can go straight into a path or a header.
bool velnor_holepunch_uuid_valid(const char *text) {
    if (!text || strlen(text) != 36) return false;
    for (size_t i = 0; i < 36; i++) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// Turns the answer into a calloc'd array that the caller frees with
// velnor_holepunch_free_device_list. It is all or nothing: one malformed entry frees the array and
// fails the call. The outputs are cleared first and set only at the end, so a failure leaves null
// and 0.
VelnorErrorCode velnor_holepunch_parse_device_list(VelnorLog *log, const char *body, size_t len,
                                                   VelnorHolepunchDevice **out, size_t *count) {
    *out = nullptr;
    *count = 0;
    Json root(velnor_holepunch_json_parse(body, len));
    json_object *clients = nullptr;
    if (!root.o || !json_object_object_get_ex(root.o, "clients", &clients) ||
        !json_object_is_type(clients, json_type_array)) {
        VELNOR_LOGE(log, "velnor_holepunch_list_devices: \"clients\" is absent or not an array");
        return VELNOR_ERR_UNKNOWN;
    }
    VELNOR_LOGV(log, "%s", json_object_to_json_string_ext(clients, kPlainFlags));
    const size_t n = json_object_array_length(clients);
    // At least one element is requested because calloc(0) may return null, which would look like
    // lack of memory. An account without consoles thus yields success, a non-null pointer and
    // count 0. The zeroed memory also makes remote_play_enabled start as false.
    auto *devices = static_cast<VelnorHolepunchDevice *>(calloc(n ? n : 1, sizeof(VelnorHolepunchDevice)));
    if (!devices) return VELNOR_ERR_MEMORY;
    for (size_t i = 0; i < n; i++) {
        json_object *c = json_object_array_get_idx(clients, i), *duid = nullptr, *device = nullptr,
                    *features = nullptr, *name = nullptr;
        // The chain stops at the first problem, and each test relies on the one before: features
        // and name are looked up in device only once device is known to be an object. The log then
        // names the exact field.
        const char *missing = nullptr;
        if (!json_object_object_get_ex(c, "duid", &duid) || !json_object_is_type(duid, json_type_string))
            missing = "duid is absent or not a string";
        else if (!json_object_object_get_ex(c, "device", &device) || !json_object_is_type(device, json_type_object))
            missing = "device is absent or not an object";
        else if (!json_object_object_get_ex(device, "enabledFeatures", &features) ||
                 !json_object_is_type(features, json_type_array))
            missing = "device.enabledFeatures is absent or not an array";
        else if (!json_object_object_get_ex(device, "name", &name) || !json_object_is_type(name, json_type_string))
            missing = "device.name is absent or not a string";
        if (missing) {
            VELNOR_LOGE(log, "velnor_holepunch_list_devices: %s", missing);
            free(devices);
            return VELNOR_ERR_UNKNOWN;
        }
        VelnorHolepunchDevice &d = devices[i];
        d.type = VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5;
        if (velnor_holepunch_hex_to_bytes(json_object_get_string(duid), d.duid, nullptr) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "velnor_holepunch_list_devices: Could not convert duid to bytes");
            free(devices);
            return VELNOR_ERR_UNKNOWN;
        }
        const char *nm = json_object_get_string(name);
        memcpy(d.name, nm, strnlen(nm, sizeof(d.name)));
        // Entries that are not strings are skipped rather than failing the list. The match is
        // exact and case-sensitive.
        for (size_t k = 0; k < json_object_array_length(features); k++) {
            json_object *f = json_object_array_get_idx(features, k);
            if (json_object_is_type(f, json_type_string) && !strcmp(json_object_get_string(f), "remotePlay"))
                d.remote_play_enabled = true;
        }
    }
    *out = devices;
    *count = n;
    return VELNOR_ERR_SUCCESS;
}

// The variant without cancellation: a null predicate means that an aborted transfer would count as
// a network error.
VelnorErrorCode velnor_holepunch_list_devices(const char *token, VelnorHolepunchConsoleType console_type,
                                              VelnorHolepunchDevice **out, size_t *count, VelnorLog *log) {
    return velnor_holepunch_list_devices_until(token, console_type, out, count, log, nullptr, nullptr);
}

// Works from a bare token, without a session, and therefore sets up its own curl handle instead of
// using velnor_holepunch_http_request. The out and count arguments are written only by the parser
// at the end, so earlier failures leave them as they were.
VelnorErrorCode velnor_holepunch_list_devices_until(const char *token, VelnorHolepunchConsoleType console_type,
                                                    VelnorHolepunchDevice **out, size_t *count, VelnorLog *log,
                                                    VelnorCheckPred stop, void *stop_user) {
    if (console_type != VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5) {
        VELNOR_LOGW(log, "Only PS5 is supported by the list devices function!");
        return VELNOR_ERR_INVALID_DATA;
    }
    std::string host;
    if (!velnor_holepunch_psn_host(log, VELNOR_PSN_HOST_API, &host)) return VELNOR_ERR_UNINITIALIZED;
    const std::string url = "https://" + host +
                            "/api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5&includeFields=device&limit="
                            "10&offset=0";
    CURL *curl = curl_easy_init();
    if (!curl) {
        VELNOR_LOGE(log, "Curl could not init");
        return VELNOR_ERR_MEMORY;
    }
    // Building a std::string from a null pointer is undefined, so a null token becomes an empty
    // one and the server decides.
    const std::string bearer = std::string("Authorization: Bearer ") + (token ? token : "");
    curl_slist *headers = curl_slist_append(nullptr, "Accept-Language: jp");
    headers = curl_slist_append(headers, bearer.c_str());
    Buffer buffer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
    const CURLcode rc = CURLcode(velnor_transfer_perform(curl, stop, stop_user));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop) {
        VELNOR_LOGI(log, "velnor_holepunch_list_devices: canceled");
        return VELNOR_ERR_CANCELED;
    }
    if (rc != CURLE_OK) {
        VELNOR_LOGE(log, "velnor_holepunch_list_devices: CURL error %s", curl_easy_strerror(rc));
        return VELNOR_ERR_NETWORK;
    }
    // FAILONERROR is not set on this handle, so a 401 or 404 arrives as CURLE_OK and has to be
    // caught here. Any status but 200 is refused, other 2xx codes included, before the body is
    // parsed.
    if (status != 200) {
        VELNOR_LOGE(log, "velnor_holepunch_list_devices: %s answered with HTTP status %ld", url.c_str(), status);
        return VELNOR_ERR_HTTP_STATUS;
    }
    return velnor_holepunch_parse_device_list(log, buffer.data.data(), buffer.data.size(), out, count);
}

// Nulling the caller's pointer makes a second call harmless, as free accepts null. The entries are
// freed with the array in one block.
void velnor_holepunch_free_device_list(VelnorHolepunchDevice **devices) {
    if (!devices) return;
    free(*devices);
    *devices = nullptr;
}

// Produces a fixed 16-character prefix followed by 16 random bytes as 32 hex digits. The size
// argument is only read, as the buffer's capacity; it is not updated with the length written.
VelnorErrorCode velnor_holepunch_generate_client_device_uid(char *buffer, size_t *size) {
    // 16 prefix characters, 32 hex digits and the terminating NUL.
    constexpr size_t kNeeded = 49;
    if (!size || *size < kNeeded) return VELNOR_ERR_BUFFER_TOO_SMALL;
    uint8_t random[16];
    const VelnorErrorCode err = velnor_random_bytes_crypt(random, sizeof(random));
    if (err != VELNOR_ERR_SUCCESS) return err;
    snprintf(buffer, *size, "0000000700410080%s", hex_text(random, sizeof(random)).c_str());
    return VELNOR_ERR_SUCCESS;
}

// Undoes two layers of Base64: 16 bytes encode to 24 characters, and those 24 encode to the 32
// that are required here. The result is copied to out only after all checks, so a failure leaves
// out unchanged.
VelnorErrorCode velnor_holepunch_decode_custom_data1(VelnorLog *log, const char *text, uint8_t out[16]) {
    uint8_t first[24], second[24];
    size_t n1 = sizeof(first), n2 = sizeof(second);
    VelnorErrorCode err = VELNOR_ERR_UNKNOWN;
    if (strlen(text) != 32) {
        VELNOR_LOGE(log, "decode_customdata1: customData1 has %zu characters, not 32", strlen(text));
        return VELNOR_ERR_UNKNOWN;
    }
    // n1 and n2 go in as capacities and come back as decoded lengths. 32 characters decode to at
    // most 24 bytes, which just fills the first buffer; these bytes are the text for the second
    // pass.
    err = velnor_base64_decode(text, 32, first, &n1);
    if (err == VELNOR_ERR_SUCCESS) err = velnor_base64_decode(reinterpret_cast<char *>(first), n1, second, &n2);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "decode_customdata1: customData1 is not Base64 twice");
        return err;
    }
    if (n2 < 16 || n2 > 20) {
        VELNOR_LOGE(log, "decode_customdata1: customData1 holds %zu bytes, expected 16 to 20", n2);
        return VELNOR_ERR_UNKNOWN;
    }
    if (n2 > 16) VELNOR_LOGI(log, "decode_customdata1: customData1 contains %zu extra byte(s); ignoring extras", n2 - 16);
    memcpy(out, second, 16);
    return VELNOR_ERR_SUCCESS;
}

// Decides whether the authorization header may be sent to a URL taken from a server's answer. On
// success host receives the authority part as written, port included, for use in a Host header.
// The comparison lowercases the URL's name but not the domain, so domain must be given in
// lowercase.
VelnorErrorCode velnor_holepunch_check_profile_url(VelnorLog *log, const char *url, const std::string &domain,
                                                   std::string *host) {
    const size_t len = strlen(url);
    if (len >= 128) {
        VELNOR_LOGE(log, "http_ps4_session_wakeup: user profile url too long (%zu bytes), rejecting", len);
        return VELNOR_ERR_UNKNOWN;
    }
    // The token goes to this URL: it must be https and lie under the account service's domain.
    static const char kScheme[] = "https://";
    if (strncmp(url, kScheme, sizeof(kScheme) - 1) != 0) {
        VELNOR_LOGE(log, "http_ps4_session_wakeup: user profile url is not https, rejecting");
        return VELNOR_ERR_UNKNOWN;
    }
    std::string h = url + sizeof(kScheme) - 1;
    // Cuts at the earliest of the three characters, so a path, query or fragment that happens to
    // end in the domain cannot influence the comparison.
    for (char cut : {'/', '?', '#'}) {
        const size_t at = h.find(cut);
        if (at != std::string::npos) h.resize(at);
    }
    // h keeps the port and the original case for the Host header, while name is reduced for
    // comparison: "A.Net.Test:8443" stays as it is in h and becomes "a.net.test" in name.
    std::string name = h;
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    for (char &c : name) c = char(tolower(uint8_t(c)));
    // Accepts the domain itself or a name that ends in a dot plus the domain. For the domain
    // "net.test", "a.net.test" passes, "xnet.test" fails because the character before the suffix
    // is no dot, and ".net.test" fails because nothing precedes the dot. An empty domain matches
    // nothing.
    const bool under = !domain.empty() && (name == domain || (name.size() > domain.size() + 1 &&
                                                              name.compare(name.size() - domain.size(), domain.size(),
                                                                           domain) == 0 &&
                                                              name[name.size() - domain.size() - 1] == '.'));
    // User information before an "@" would make the real host differ from the one compared. The
    // test on h is needed because name ends at the first colon: "net.test:x@other" leaves
    // "net.test" in name, and only h still shows the "@".
    if (!under || name.find('@') != std::string::npos || h.find('@') != std::string::npos) {
        VELNOR_LOGE(log, "http_ps4_session_wakeup: user profile url host %s is not under %s, rejecting", name.c_str(),
                    domain.c_str());
        return VELNOR_ERR_UNKNOWN;
    }
    *host = h;
    return VELNOR_ERR_SUCCESS;
}

// Asks for one session with one member, the caller, tied to the push context whose id must already
// be in the session. The add calls hand each child to its parent, so freeing the root frees the
// whole tree and the children need no owner of their own.
std::string velnor_holepunch_create_session_body(const VelnorHolepunchSession *session) {
    Json root(json_object_new_object());
    json_object *sessions = json_object_new_array(), *entry = json_object_new_object(),
                *members = json_object_new_array(), *member = json_object_new_object(),
                *contexts = json_object_new_array(), *context = json_object_new_object();
    json_object_object_add(member, "accountId", json_object_new_string("me"));
    json_object_object_add(member, "deviceUniqueId", json_object_new_string("me"));
    json_object_object_add(member, "platform", json_object_new_string("me"));
    json_object_object_add(context, "pushContextId", json_object_new_string(session->push_context_id));
    json_object_array_add(contexts, context);
    json_object_object_add(member, "pushContexts", contexts);
    json_object_array_add(members, member);
    json_object_object_add(entry, "members", members);
    json_object_array_add(sessions, entry);
    json_object_object_add(root.o, "remotePlaySessions", sessions);
    return velnor_holepunch_json_text(root.o);
}

// Needs a created session: session_id and account_id come from
// velnor_holepunch_http_create_session, and console_duid from velnor_holepunch_session_start.
// Writes to out only when both values could be encoded.
VelnorErrorCode velnor_holepunch_ps5_command_body(const VelnorHolepunchSession *session, std::string *out) {
    std::string d1, d2;
    if (!base64_text(session->data1, 16, &d1) || !base64_text(session->data2, 16, &d2)) return VELNOR_ERR_UNKNOWN;
    Json params(json_object_new_object());
    json_object_object_add(params.o, "accountId", json_object_new_int64(session->account_id));
    json_object_object_add(params.o, "roomId", json_object_new_int(0));
    json_object_object_add(params.o, "sessionId", json_object_new_string(session->session_id));
    json_object_object_add(params.o, "clientType", json_object_new_string("Windows"));
    json_object_object_add(params.o, "data1", json_object_new_string(d1.c_str()));
    json_object_object_add(params.o, "data2", json_object_new_string(d2.c_str()));
    // The inner object is serialized first, so that the outer one can carry it as a string. Its
    // quotes are then escaped by json-c when the outer object is written; adding params as an
    // object would change the message's structure.
    const std::string inner = velnor_holepunch_json_text(params.o);
    Json root(json_object_new_object());
    json_object *detail = json_object_new_object(), *parameters = json_object_new_object();
    json_object_object_add(detail, "commandType", json_object_new_string("remotePlay"));
    json_object_object_add(detail, "duid",
                           json_object_new_string(hex_text(session->console_duid, VELNOR_HOLEPUNCH_DUID_SIZE).c_str()));
    json_object_object_add(detail, "messageDestination", json_object_new_string("SQS"));
    // initialParams is itself JSON, carried as one string value.
    json_object_object_add(parameters, "initialParams", json_object_new_string(inner.c_str()));
    json_object_object_add(detail, "parameters", parameters);
    json_object_object_add(detail, "platform", json_object_new_string(session->console_type ? "PS5" : "PS4"));
    json_object_object_add(root.o, "commandDetail", detail);
    *out = velnor_holepunch_json_text(root.o);
    return VELNOR_ERR_SUCCESS;
}

// Unlike the PS5 command, this body carries the session id as Base64 of its text, not as plain
// text.
VelnorErrorCode velnor_holepunch_ps4_wakeup_body(const VelnorHolepunchSession *session, std::string *out) {
    std::string d1, d2, sid;
    if (!base64_text(session->data1, 16, &d1) || !base64_text(session->data2, 16, &d2) ||
        !base64_text(reinterpret_cast<const uint8_t *>(session->session_id), strlen(session->session_id), &sid))
        return VELNOR_ERR_UNKNOWN;
    char body[kWakeupBodyMax + 1];
    const int n = snprintf(body, sizeof(body), kWakeupBodyFormat, d1.c_str(), d2.c_str(), sid.c_str());
    // snprintf returns the length the full text would have had, so a value above the limit means
    // the buffer holds a cut body. That is reported as an error instead of sending broken JSON.
    if (n < 0 || size_t(n) > kWakeupBodyMax) return VELNOR_ERR_BUFFER_TOO_SMALL;
    out->assign(body, size_t(n));
    return VELNOR_ERR_SUCCESS;
}

// Finds the host for the push websocket and stores it as session->ws_fqdn, which the session owns.
// A configured override is copied without any request and without the character checks applied to
// a server's answer.
VelnorErrorCode velnor_holepunch_ws_fqdn_lookup(VelnorHolepunchSession *session) {
    VelnorLog *log = session->log;
    if (session->ws_fqdn_override) {
        free(session->ws_fqdn);
        session->ws_fqdn = strdup(session->ws_fqdn_override);
        VELNOR_LOGW(log, "velnor_holepunch_session_create: using overridden websocket FQDN %s", session->ws_fqdn);
        return session->ws_fqdn ? VELNOR_ERR_SUCCESS : VELNOR_ERR_MEMORY;
    }
    VelnorHolepunchRequest request;
    request.name = "get_websocket_fqdn";
    request.host = VELNOR_PSN_HOST_PUSH;
    request.path = "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3";
    VelnorHolepunchResponse response;
    const VelnorErrorCode err = velnor_holepunch_http_request(session, request, &response);
    if (err != VELNOR_ERR_SUCCESS) return err;
    Json root(velnor_holepunch_json_parse(response.body.data(), response.body.size()));
    json_object *fqdn = nullptr;
    if (!root.o || !json_object_object_get_ex(root.o, "fqdn", &fqdn) || !json_object_is_type(fqdn, json_type_string)) {
        VELNOR_LOGE(log, "get_websocket_fqdn: Unexpected JSON schema, no fqdn string");
        return VELNOR_ERR_UNKNOWN;
    }
    const char *text = json_object_get_string(fqdn);
    // It becomes a URL's host: a plain host name (and port) only.
    for (const char *p = text; *p; p++) {
        if (!isalnum(uint8_t(*p)) && *p != '.' && *p != '-' && *p != ':') {
            VELNOR_LOGE(log, "get_websocket_fqdn: fqdn is not a host name");
            return VELNOR_ERR_UNKNOWN;
        }
    }
    // The loop above accepts an empty string, since it has nothing to inspect, so emptiness is
    // tested separately.
    if (!*text || strlen(text) > 127) {
        VELNOR_LOGE(log, "get_websocket_fqdn: fqdn is empty or too long");
        return VELNOR_ERR_UNKNOWN;
    }
    // The old value is released only after the new one has passed every check, so a bad answer
    // leaves an earlier host in place.
    free(session->ws_fqdn);
    session->ws_fqdn = strdup(text);
    return session->ws_fqdn ? VELNOR_ERR_SUCCESS : VELNOR_ERR_MEMORY;
}

// Creates the session on the server and stores what later steps depend on: session_id, its
// ready-made header line and account_id. None of them is changed until the answer's structure and
// the id's form have been checked.
VelnorErrorCode velnor_holepunch_http_create_session(VelnorHolepunchSession *session) {
    VelnorLog *log = session->log;
    VelnorHolepunchRequest request;
    request.name = "http_create_session";
    request.path = "/api/sessionManager/v1/remotePlaySessions";
    request.body = velnor_holepunch_create_session_body(session);
    request.has_body = true;
    VELNOR_LOGV(log, "http_create_session: %s", request.body.c_str());
    VelnorHolepunchResponse response;
    VelnorErrorCode err = velnor_holepunch_http_request(session, request, &response);
    if (err != VELNOR_ERR_SUCCESS) return err;
    Json root(velnor_holepunch_json_parse(response.body.data(), response.body.size()));
    json_object *sid = nullptr, *account = nullptr;
    // json_pointer_get returns 0 when the path exists. The account id is accepted as a string or
    // as a number; the values found are borrowed from root.
    if (!root.o || json_pointer_get(root.o, "/remotePlaySessions/0/sessionId", &sid) != 0 ||
        !json_object_is_type(sid, json_type_string) ||
        json_pointer_get(root.o, "/remotePlaySessions/0/members/0/accountId", &account) != 0 ||
        !(json_object_is_type(account, json_type_string) || json_object_is_type(account, json_type_int))) {
        VELNOR_LOGE(log, "http_create_session: Unexpected JSON schema, could not parse sessionId and accountId.");
        if (root.o) VELNOR_LOGV(log, "%s", velnor_holepunch_json_text(root.o).c_str());
        return VELNOR_ERR_UNKNOWN;
    }
    const char *id = json_object_get_string(sid);
    // It goes into URLs and a header: a UUID and nothing else.
    if (!velnor_holepunch_uuid_valid(id)) {
        VELNOR_LOGE(log, "http_create_session: Unexpected JSON schema, sessionId is not a UUIDv4, was '%s'.", id);
        return VELNOR_ERR_UNKNOWN;
    }
    // The check above guarantees exactly 36 characters, so the copy is exact; session_id needs 37
    // bytes with the terminator.
    memcpy(session->session_id, id, 36);
    session->session_id[36] = '\0';
    free(session->session_id_header);
    const std::string header = std::string("X-PSN-SESSION-MANAGER-SESSION-IDS: ") + session->session_id;
    session->session_id_header = strdup(header.c_str());
    errno = 0;
    // json-c also parses numeric strings here, so "42" and 42 give the same account id.
    session->account_id = json_object_get_int64(account);
    return VELNOR_ERR_SUCCESS;
}

// Fetches the session's data just to log it, passed through velnor_holepunch_mask_json first.
// Nothing is returned or stored, so neither a failed request nor a malformed answer affects the
// join wait that calls it.
void velnor_holepunch_http_check_session(VelnorHolepunchSession *session, bool view) {
    VelnorHolepunchRequest request;
    request.name = "http_check_session";
    request.path = view ? "/api/sessionManager/v1/remotePlaySessions?view=v1.0" : "/api/sessionManager/v1/remotePlaySessions";
    request.session_id_header = true;
    request.cancel = VELNOR_CANCEL_LEAVES;  // its failure is passed over: the step's next check sees the cancel
    VelnorHolepunchResponse response;
    if (velnor_holepunch_http_request(session, request, &response) != VELNOR_ERR_SUCCESS) return;
    Json root(velnor_holepunch_json_parse(response.body.data(), response.body.size()));
    if (!root.o) {
        VELNOR_LOGE(session->log, "http_check_session: the answer is not JSON");
        return;
    }
    VELNOR_LOGV(session->log, "http_check_session: retrieved session data \n%s",
                velnor_holepunch_mask_json(velnor_holepunch_json_text(root.o)).c_str());
}

namespace {

// Sends the start command for the console whose id is already in session->console_duid. Success
// means the service accepted the command; whether the console joins shows only in the
// notifications that follow.
VelnorErrorCode start_ps5(VelnorHolepunchSession *session) {
    VelnorLog *log = session->log;
    VelnorHolepunchRequest request;
    request.name = "velnor_holepunch_session_start";
    request.path = "/api/cloudAssistedNavigation/v2/users/me/commands";
    VelnorErrorCode err = velnor_holepunch_ps5_command_body(session, &request.body);
    if (err != VELNOR_ERR_SUCCESS) return err;
    request.has_body = true;
    request.headers = {"User-Agent: RpNetHttpUtilImpl"};
    VelnorHolepunchResponse response;
    err = velnor_holepunch_http_request(session, request, &response);
    if (err == VELNOR_ERR_HTTP_STATUS)
        VELNOR_LOGV(log, "Response Body: %.*s.", int(response.body.size()), response.body.c_str());
    return err;
}

// Works in two requests: the first asks the community host for the base URL of the user's profile
// service, the second posts the wake-up below that URL. Everything the second one needs is checked
// before it is sent.
VelnorErrorCode start_ps4(VelnorHolepunchSession *session) {
    VelnorLog *log = session->log;
    std::string community, domain;
    // Both constants are fetched before any traffic, so a missing domain fails at once and not
    // after the first request.
    if (!velnor_holepunch_psn_host(log, VELNOR_PSN_HOST_COMMUNITY, &community) ||
        velnor_constants_text(log, "psn_profile_domain", &domain) != VELNOR_ERR_SUCCESS)
        return VELNOR_ERR_UNINITIALIZED;
    VelnorHolepunchRequest profile;
    profile.name = "http_ps4_session_wakeup";
    profile.host = VELNOR_PSN_HOST_COMMUNITY;
    profile.path = "/asm/v1/apps/me/baseUrls/userProfile";
    profile.headers = {"Host: " + community, "Connection: Keep-Alive", "Content-Type: application/json; charset=utf-8",
                       "User-Agent: RpNetHttpUtilImpl"};
    VelnorHolepunchResponse response;
    VelnorErrorCode err = velnor_holepunch_http_request(session, profile, &response);
    if (err != VELNOR_ERR_SUCCESS) return err;
    Json root(velnor_holepunch_json_parse(response.body.data(), response.body.size()));
    json_object *url = nullptr;
    if (!root.o || json_pointer_get(root.o, "/url", &url) != 0 || !json_object_is_type(url, json_type_string)) {
        VELNOR_LOGE(log, "http_ps4_session_wakeup: no user profile url in the answer");
        return VELNOR_ERR_UNKNOWN;
    }
    std::string host;
    // This has to come before the wake-up request, because velnor_holepunch_http_request adds the
    // authorization header to whatever URL it is given.
    err = velnor_holepunch_check_profile_url(log, json_object_get_string(url), domain, &host);
    if (err != VELNOR_ERR_SUCCESS) return err;
    if (!session->online_id) {
        VELNOR_LOGE(log, "http_ps4_session_wakeup: no online id");
        return VELNOR_ERR_UNINITIALIZED;
    }
    VelnorHolepunchRequest wake;
    wake.name = "http_ps4_session_wakeup";
    // The online id becomes one path segment, so it is percent-encoded; a slash or question mark
    // in it would otherwise change the path. The url text is borrowed from root, which lives until
    // the function returns.
    wake.url = std::string(json_object_get_string(url)) + "/v1/users/" + percent_encode(session->online_id) +
               "/remoteConsole/wakeUp?platform=PS4";
    err = velnor_holepunch_ps4_wakeup_body(session, &wake.body);
    if (err != VELNOR_ERR_SUCCESS) return err;
    wake.has_body = true;
    wake.headers = {"Host: " + host, "Connection: Keep-Alive", "User-Agent: RpNetHttpUtilImpl"};
    // The response object is reused: its status and body are overwritten, so from here on they
    // describe the wake-up and not the profile lookup.
    err = velnor_holepunch_http_request(session, wake, &response);
    if (err == VELNOR_ERR_HTTP_STATUS) {
        if (response.status == 404)
            VELNOR_LOGE(log, "http_ps4_session_wakeup: Please make sure PS4 is registered to your account and on or in "
                             "rest mode.");
        VELNOR_LOGV(log, "Response Body: %.*s.", int(response.body.size()), response.body.c_str());
    }
    return err;
}

// One join notification: customData1 or the console's membership.
VelnorErrorCode handle_join(VelnorHolepunchSession *session, VelnorHolepunchNotification *n) {
    VelnorLog *log = session->log;
    if (n->type == VELNOR_HOLEPUNCH_NOTIFICATION_CUSTOM_DATA1_UPDATED) {
        json_object *v = nullptr;
        if (json_pointer_get(n->json, "/body/data/customData1", &v) != 0 || !json_object_is_type(v, json_type_string)) {
            VELNOR_LOGE(log, "velnor_holepunch_session_start: customData1 is absent or not a string");
            return VELNOR_ERR_UNKNOWN;
        }
        // Decoding goes through a local array so that a malformed value leaves
        // session->custom_data1 as it was.
        uint8_t data[16];
        const VelnorErrorCode err = velnor_holepunch_decode_custom_data1(log, json_object_get_string(v), data);
        if (err != VELNOR_ERR_SUCCESS) return err;
        memcpy(session->custom_data1, data, 16);
        set_state(session, VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED);
        return VELNOR_ERR_SUCCESS;
    }
    if (n->type == VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED) {
        json_object *v = nullptr;
        uint8_t duid[VELNOR_HOLEPUNCH_DUID_SIZE] = {};
        // The length of 64 must be tested separately: velnor_holepunch_hex_to_bytes also accepts
        // shorter text, which would leave the rest of duid zero.
        if (json_pointer_get(n->json, "/body/data/members/0/deviceUniqueId", &v) != 0 ||
            !json_object_is_type(v, json_type_string) || json_object_get_string_len(v) != 64 ||
            velnor_holepunch_hex_to_bytes(json_object_get_string(v), duid, nullptr) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "velnor_holepunch_session_start: join notification without a valid device id");
            return VELNOR_ERR_UNKNOWN;
        }
        // For a PS5 the id was chosen beforehand, so a different member is an error. For a PS4,
        // whose console type is zero, the id is not known before the join and is taken from this
        // notification.
        if (session->console_type) {
            if (memcmp(duid, session->console_duid, sizeof(duid)) != 0) {
                VELNOR_LOGE(log, "velnor_holepunch_session_start: holepunch session does not contain console");
                return VELNOR_ERR_UNKNOWN;
            }
        } else {
            memcpy(session->console_duid, duid, sizeof(duid));
        }
        // Set last, so a thread that sees the bit under state_mutex also finds the console's id in
        // place.
        set_state(session, VELNOR_HOLEPUNCH_STATE_CONSOLE_JOINED);
        return VELNOR_ERR_SUCCESS;
    }
    VELNOR_LOGE(log, "velnor_holepunch_session_start: Got unexpected notification of type %d", int(n->type));
    return VELNOR_ERR_UNKNOWN;
}

}  // namespace

// Starts the console and blocks until it has joined and sent customData1. The session must have
// been created before. console_duid is read only for a nonzero console type; for a PS4 it is
// unused and may be null. The wait returns on success, timeout, cancel or the first bad
// notification.
VelnorErrorCode velnor_holepunch_session_start(VelnorHolepunchSession *session, const uint8_t *console_duid,
                                               VelnorHolepunchConsoleType console_type) {
    VelnorLog *log = session->log;
    velnor_mutex_lock(&session->state_mutex);
    const bool created = session->state & VELNOR_HOLEPUNCH_STATE_CREATED;
    velnor_mutex_unlock(&session->state_mutex);
    if (!created) {
        VELNOR_LOGE(log, "velnor_holepunch_session_start: Holepunch session not created yet");
        return VELNOR_ERR_UNINITIALIZED;
    }
    // Set before the start request, because velnor_holepunch_ps5_command_body and handle_join both
    // branch on it.
    session->console_type = console_type;
    VelnorErrorCode err;
    if (console_type) {
        memcpy(session->console_duid, console_duid, VELNOR_HOLEPUNCH_DUID_SIZE);
        VELNOR_LOGI(log, "velnor_holepunch_session_start: starting console %s in session %s",
                    hex_text(session->console_duid, VELNOR_HOLEPUNCH_DUID_SIZE).c_str(), session->session_id);
        err = start_ps5(session);
    } else {
        err = start_ps4(session);
    }
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "velnor_holepunch_session_start: Starting holepunch session for %s failed with error %d",
                    console_type ? "PS5" : "PS4", int(err));
        // A failed start drops the prepared offer and candidates. Nulling the pointers keeps later
        // cleanup from freeing them again.
        velnor_holepunch_session_message_free(session->offer);
        session->offer = nullptr;
        free(session->local_candidates);
        session->local_candidates = nullptr;
        return err;
    }
    set_state(session, VELNOR_HOLEPUNCH_STATE_DATA_SENT);
    // Catches a cancel that arrived during or just after the start request, before the thread
    // settles into the wait.
    if (velnor_holepunch_take_canceled(session)) {
        VELNOR_LOGI(log, "velnor_holepunch_session_start: canceled");
        return VELNOR_ERR_CANCELED;
    }
    // Both bits are required, and the two notifications may come in either order. With one bit
    // set, (state & done) is nonzero but not equal to done, so the loop goes on.
    const uint32_t done = VELNOR_HOLEPUNCH_STATE_CONSOLE_JOINED | VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
    for (;;) {
        velnor_mutex_lock(&session->state_mutex);
        const bool joined = (session->state & done) == done;
        velnor_mutex_unlock(&session->state_mutex);
        if (joined) return VELNOR_ERR_SUCCESS;
        VelnorHolepunchNotification *n = nullptr;
        // The time limit applies to each wait, not to the whole join: after the first notification
        // the second gets the full notification_wait_ms again. A timeout is returned as
        // VELNOR_ERR_HOST_DOWN, because it means the console did not answer.
        err = velnor_holepunch_wait_for_notification(
            session, &n,
            VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED | VELNOR_HOLEPUNCH_NOTIFICATION_CUSTOM_DATA1_UPDATED,
            session->notification_wait_ms);
        if (err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGE(log, "velnor_holepunch_session_start: Timed out waiting for holepunch session start "
                             "notifications.");
            return VELNOR_ERR_HOST_DOWN;
        }
        if (err == VELNOR_ERR_CANCELED) {
            VELNOR_LOGI(log, "velnor_holepunch_session_start: canceled");
            return err;
        }
        // Callers see only host-down, canceled or unknown from the wait itself; the specific code
        // of any other failure is dropped.
        if (err != VELNOR_ERR_SUCCESS) return VELNOR_ERR_UNKNOWN;
        err = handle_join(session, n);
        // Cleared before err is examined, so the notification is released on the failure path as
        // well. n must not be used after this.
        velnor_holepunch_clear_notification(session, n);
        if (err != VELNOR_ERR_SUCCESS) return err;
        if (velnor_holepunch_take_canceled(session)) {
            VELNOR_LOGI(log, "velnor_holepunch_session_start: canceled");
            return VELNOR_ERR_CANCELED;
        }
        velnor_holepunch_http_check_session(session, false);
        velnor_holepunch_log_state(session);
    }
}

// Removes this client from the session on the server. Without a valid id there is no session to
// leave and the path could not be built, so nothing is sent. A failure is only logged, since the
// caller gets no result.
void velnor_holepunch_http_leave(VelnorHolepunchSession *session) {
    if (!velnor_holepunch_uuid_valid(session->session_id)) return;
    VelnorHolepunchRequest request;
    request.name = "http_leave_session";
    request.path = std::string("/api/sessionManager/v1/remotePlaySessions/") + session->session_id + "/members/me";
    request.has_body = true;  // the content type, as every session request carries it
    request.del = true;
    // Leaving usually matters most when a cancel is already pending, and with another mode that
    // cancel could abort this very request. The request's own timeout still bounds it.
    request.cancel = VELNOR_CANCEL_IGNORED;
    VelnorHolepunchResponse response;
    if (velnor_holepunch_http_request(session, request, &response) != VELNOR_ERR_SUCCESS)
        VELNOR_LOGE(session->log, "Couldn't remove our holepunch session gracefully from PlayStation servers.");
}
