#include "KxRemote/PSNAccount.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "CVelnorShim/shim.h"
#include "KxRemote/AccountLog.h"
#include "KxRemote/RegisteredConsole.h"
#include "KxRemote/PSNAnswers.h"
#include "velnor/constants.h"
#include "velnor/transfer.h"

namespace kx::PSNAccount {

namespace {

constexpr long kTimeoutSeconds = 60;
constexpr size_t kMaxPendingSignIns = 8;     // sign-in pages open at once that can still finish
constexpr size_t kMaxAnswerBytes = 1 << 20;  // larger answers are not the service's
constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 16;
constexpr size_t kClientDuidCapacity = 64;  // a 48-character client device id and its NUL fit

constexpr const char *kAuthorizePath = "/2.0/oauth/authorize";
constexpr const char *kTokenPath = "/2.0/oauth/token";
constexpr const char *kRedirectPath = "/remoteplay/redirect";
constexpr const char *kScopes =
    "psn:clientapp%20referenceDataService:countryConfig.read%20pushNotification:webSocket.desktop.connect"
    "%20sessionManager:remotePlaySession.system.update";

// A value of the protocol-constants file, or RemoteError naming the file and the value.
std::string constant(const char *name) {
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ERROR, [](uint32_t, const char *line, void *) { AccountLog::write(line); },
                    nullptr);
    std::string value;
    if (velnor_constants_text(&log, name, &value) != VELNOR_ERR_SUCCESS) throw RemoteError(velnor_constants_last_error());
    return value;
}

std::string basicAuthorization() {
    const std::string pair = constant("psn_client_id") + ":" + constant("psn_client_secret");
    return "Basic " + base64Encode(reinterpret_cast<const uint8_t *>(pair.data()), pair.size());
}

std::string base64url(const uint8_t *bytes, size_t size) {
    std::string text = base64Encode(bytes, size);
    for (char &c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string randomToken(size_t bytes) {
    uint8_t buf[64];
    if (bytes > sizeof buf || RAND_bytes(buf, int(bytes)) != 1) throw RemoteError("No random bytes for the sign-in.");
    return base64url(buf, bytes);
}

// Sign-in pages handed out and not yet finished: state and PKCE verifier, newest last.
struct Pending {
    std::string state;
    std::string verifier;
};
struct PendingSignIns {
    std::mutex mutex;
    std::deque<Pending> entries;
};
PendingSignIns &pending() {
    static PendingSignIns *p = new PendingSignIns;
    return *p;
}

// The verifier for a redirect: the one of its state, or the newest when it carries no state.
std::optional<std::string> takeVerifier(const std::optional<std::string> &state) {
    PendingSignIns &p = pending();
    std::lock_guard lock(p.mutex);
    if (!state) {
        AccountLog::write("sign-in: the redirect carries no state; the newest sign-in page is assumed");
        if (p.entries.empty()) return std::string();
        std::string verifier = std::move(p.entries.back().verifier);
        p.entries.pop_back();
        return verifier;
    }
    for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
        if (it->state == *state) {
            std::string verifier = std::move(it->verifier);
            p.entries.erase(it);
            return verifier;
        }
    }
    return std::nullopt;
}

struct Answer {
    long status = 0;
    std::string body;
};

size_t collect(char *data, size_t size, size_t count, void *user) {
    auto *body = static_cast<std::string *>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxAnswerBytes) return 0;  // ends the transfer with a write error
    body->append(data, n);
    return n;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One HTTPS request with certificate checks on, no redirects followed, no other protocol.
// `secret` is scrubbed from the error text should libcurl ever quote it.
Answer perform(const std::string &url, const std::string *postBody, const std::string &authorization,
               const std::string &secret, const StopCheck &stop = {}) {
    initCurlOnce();
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw TransportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    curl_slist *headers = nullptr;
    const std::string auth = "Authorization: " + authorization;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, "Expect:");
    if (postBody) headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> headerList(headers, curl_slist_free_all);

    Answer answer;
    char errors[CURL_ERROR_SIZE] = {};
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    const VelnorCheckPred asks = [](void *user) { return (*static_cast<const StopCheck *>(user))(); };
    const CURLcode code =
        CURLcode(velnor_transfer_perform(c, stop ? asks : nullptr, const_cast<StopCheck *>(&stop)));
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        AccountLog::write("account service request canceled");
        throw RequestCanceled();
    }
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        if (errors[0]) text += std::string(": ") + errors;
        for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;)
            text.replace(at, secret.size(), "…");
        AccountLog::write("account service request failed: " + text);
        throw TransportError(code, text);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// The refresh trades: the service takes a refresh token once, so a second attempt that traded
// the same token would be told the sign-in expired and lose the tokens the first one got. Trades
// run one at a time; a caller whose token is being traded waits and takes the tokens it brings,
// and one whose token was traded before takes what it was traded for.
struct Trade {
    std::string spent;                // the refresh token traded
    std::optional<PSNTokens> tokens;  // what it brought; none: the service refused it
};
constexpr size_t kTradesKept = 8;
struct Trades {
    std::mutex mutex;
    std::condition_variable changed;
    bool inFlight = false;
    std::deque<Trade> done;  // the latest, oldest first
};
Trades &trades() {
    static Trades *t = new Trades;
    return *t;
}

struct Endpoints {
    std::mutex mutex;
    std::string tokenURL;
};
Endpoints &endpoints() {
    static Endpoints *e = new Endpoints;
    return *e;
}

}  // namespace

std::string redirectPrefix() { return "https://" + constant("psn_redirect_host") + kRedirectPath; }

std::string tokenURL() {
    Endpoints &e = endpoints();
    std::lock_guard lock(e.mutex);
    if (e.tokenURL.empty()) e.tokenURL = "https://" + constant("psn_auth_host") + kTokenPath;
    return e.tokenURL;
}

std::string loginURL() {
    const std::string authorize = "https://" + constant("psn_auth_host") + kAuthorizePath;
    const std::string clientID = constant("psn_client_id");
    const std::string redirect = redirectPrefix();

    // A fresh client device id for each page; when making it fails the id is the empty text.
    char duidBuffer[kClientDuidCapacity] = {};
    kx_psn_client_duid(duidBuffer, sizeof duidBuffer);
    const std::string duid(duidBuffer);

    Pending entry{randomToken(kStateBytes), randomToken(kVerifierBytes)};
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(entry.verifier.data()), entry.verifier.size(), digest);
    const std::string challenge = base64url(digest, sizeof digest);

    std::string url = authorize + "?service_entity=urn:service-entity:psn&response_type=code&client_id=" + clientID +
                      "&redirect_uri=" + redirect + "&scope=" + kScopes +
                      "&request_locale=en_US&ui=pr&service_logo=ps&layout_type=popup&smcid=remoteplay&prompt=always"
                      "&PlatformPrivacyWs1=minimal&duid=" +
                      duid + "&";
    // Against login forgery: the redirect must bring this state back, and the code is bound to
    // the verifier.
    url += "state=" + entry.state + "&code_challenge=" + challenge + "&code_challenge_method=S256";

    PendingSignIns &p = pending();
    std::lock_guard lock(p.mutex);
    p.entries.push_back(std::move(entry));
    while (p.entries.size() > kMaxPendingSignIns) p.entries.pop_front();
    return url;
}

std::optional<PSNTokens> requestTokens(const std::string &grant, const StopCheck &stop) {
    const std::string body = grant + "&scope=" + kScopes + "&redirect_uri=" + redirectPrefix() + "&";
    const std::string url = tokenURL();
    const Answer answer = perform(url, &body, basicAuthorization(), "", stop);
    const Instant now = Instant::now();
    AccountLog::write("token request: HTTP " + std::to_string(answer.status));
    return PSNAnswers::parseTokenAnswer(answer.status, answer.body, now);
}

SignIn signIn(std::string_view redirectAddress) {
    const auto redirect = PSNAnswers::parseRedirect(redirectAddress);
    if (!redirect)
        throw RemoteError(
            "That address has no sign-in code. Copy the full address of the page that says \"redirect\".");
    const auto verifier = takeVerifier(redirect->state);
    if (!verifier) {
        AccountLog::write("sign-in: the redirect's state matches no sign-in page of this player; refused");
        throw RemoteError("That sign-in did not start in this player. Sign in again.");
    }
    std::string grant = "grant_type=authorization_code&code=" + PSNAnswers::formEncode(redirect->code);
    if (!verifier->empty()) grant += "&code_verifier=" + *verifier;

    const auto tokens = requestTokens(grant);
    if (!tokens)
        throw RemoteError("PlayStation Network did not accept the sign-in code. Sign in again; each code works once.");

    const std::string lookup = tokenURL() + "/" + PSNAnswers::pathEncode(tokens->access);
    const Answer answer = perform(lookup, nullptr, basicAuthorization(), tokens->access);
    AccountLog::write("account-id request: HTTP " + std::to_string(answer.status));
    auto accountID = PSNAnswers::parseAccountID(answer.body);
    if (!accountID) throw RemoteError("PlayStation Network did not return an account ID.");
    return {std::move(*accountID), *tokens};
}

PSNTokens fresh(const PSNTokens &tokens, const StopCheck &stop) { return fresh(tokens, Instant::now(), stop); }

PSNTokens fresh(const PSNTokens &tokens, Instant now, const StopCheck &stop) {
    constexpr double kMargin = 60;
    if (tokens.expires - now > kMargin) return tokens;
    Trades &t = trades();
    std::unique_lock lock(t.mutex);
    PSNTokens current = tokens;
    for (;;) {
        // A refresh token already traded: what it was traded for is the answer (the service would
        // refuse it now); tokens themselves due again are traded in turn.
        const auto traded = std::find_if(t.done.begin(), t.done.end(),
                                         [&](const Trade &d) { return d.spent == current.refresh; });
        if (traded != t.done.end()) {
            if (!traded->tokens) throw SignInExpired();
            current = *traded->tokens;
            if (current.expires - now > kMargin) return current;
            continue;
        }
        if (!t.inFlight) break;
        // One trade at a time: the one in flight may be of this very token.
        t.changed.wait_for(lock, std::chrono::milliseconds(VELNOR_TRANSFER_STOP_CHECK_MS));
        if (stop) {
            lock.unlock();
            const bool stopped = stop();
            lock.lock();
            if (stopped) throw RequestCanceled();
        }
    }
    t.inFlight = true;
    lock.unlock();
    std::optional<PSNTokens> renewed;
    std::exception_ptr failure;
    try {
        renewed = requestTokens(
            "grant_type=refresh_token&refresh_token=" + PSNAnswers::formEncode(current.refresh), stop);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    t.inFlight = false;
    // Without an answer (canceled, no network) the token's fate is unknown: the next caller trades it.
    if (!failure) {
        t.done.push_back({current.refresh, renewed});
        while (t.done.size() > kTradesKept) t.done.pop_front();
    }
    t.changed.notify_all();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    if (!renewed) throw SignInExpired();
    return *renewed;
}

}  // namespace kx::PSNAccount
