/*
 * Plays the account side of an OAuth sign-in from memory: authorize() redirects with a code,
 * token() trades a code or a refresh token for new tokens, and accountID() names the user behind
 * an access token. install() ties them to an HttpsServer, whose thread then runs them. Tests can
 * steer and inspect the service from other threads through inject(), setNextCode() and the
 * counters, so mutex_ guards that shared state. Each endpoint counts the request and prefers an
 * injected answer before it makes its own checks.
 */
#include "kxaccount/OAuthService.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace kxaccount {

namespace {

constexpr const char *kAuthorizePath = "/2.0/oauth/authorize";
constexpr const char *kTokenPath = "/2.0/oauth/token";
constexpr size_t kTokenBytes = 32;

std::string base64(const unsigned char *bytes, size_t size) {
    // Base64 turns every 3 bytes, or a rest of them, into 4 characters: 32 bytes give 44. The one
    // extra byte is for the NUL that EVP_EncodeBlock writes, and the resize drops it.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, int(size));
    out.resize(size_t(n));
    return out;
}

// Swaps the two characters that have a meaning in URLs and removes the padding. This is also the
// form in which PKCE sends its S256 challenge, so token() can compare the two as text.
std::string base64url(const unsigned char *bytes, size_t size) {
    std::string text = base64(bytes, size);
    for (char &c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// 32 random bytes become 44 base64 characters, one of them padding, so a token has 43. None needs
// escaping in a path or a query.
std::string randomToken() {
    unsigned char bytes[kTokenBytes];
    RAND_bytes(bytes, sizeof bytes);
    return base64url(bytes, sizeof bytes);
}

HttpResponse error(int status, const char *code) {
    return {status, "application/json", nlohmann::json{{"error", code}}.dump(), ""};
}

// The first field of that name wins. The pointer leads into form, which must outlive it.
const std::string *formValue(const std::vector<std::pair<std::string, std::string>> &form, const char *name) {
    for (const auto &[k, v] : form)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace

OAuthService::OAuthService(Config config) : config_(std::move(config)) {}

// The routes keep this pointer, so the object must live as long as the server handles requests.
// With signInForm set, GET shows the page and POST issues the code; otherwise GET issues it at
// once.
void OAuthService::install(HttpsServer &server) {
    server.addRoute("GET", kAuthorizePath, kAuthorizePath, [this](const HttpRequest &r) {
        return config_.signInForm ? signInPage(r) : authorize(r);
    });
    // The form's submission carries the page's query in its address.
    if (config_.signInForm)
        server.addRoute("POST", kAuthorizePath, kAuthorizePath, [this](const HttpRequest &r) { return authorize(r); });
    server.addRoute("POST", kTokenPath, kTokenPath, [this](const HttpRequest &r) { return token(r); });
    server.addRoute("GET", std::string(kTokenPath) + "/", std::string(kTokenPath) + "/{access token}",
                    [this](const HttpRequest &r) { return accountID(r); });
}

// Queues that many copies for the endpoint, to be used up in order, one per request. Zero or a
// negative number adds nothing.
void OAuthService::inject(Endpoint endpoint, HttpResponse answer, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; i++) injections_[endpoint].push_back(answer);
}

// Applies to one code; authorize() clears it after use and goes back to random ones.
void OAuthService::setNextCode(const std::string &code) {
    std::lock_guard lock(mutex_);
    nextCode_ = code;
}

std::string OAuthService::lastTokenBody() const {
    std::lock_guard lock(mutex_);
    return lastTokenBody_;
}

// Injected and refused requests count too. A sign-in through the form counts twice for Authorize,
// once for the page and once for its submission.
int OAuthService::requests(Endpoint endpoint) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(endpoint);
    return it == counts_.end() ? 0 : it->second;
}

// The caller must hold mutex_. The count goes up even when nothing is queued, and nullopt tells
// the caller to work out its own answer.
std::optional<HttpResponse> OAuthService::injected(Endpoint endpoint) {
    counts_[endpoint]++;
    auto &queue = injections_[endpoint];
    if (queue.empty()) return std::nullopt;
    HttpResponse answer = std::move(queue.front());
    queue.pop_front();
    return answer;
}

// The header must match exactly, including the spelling of "Basic". For the id "id" and the secret
// "secret" it is "Basic aWQ6c2VjcmV0".
bool OAuthService::clientAuthenticated(const HttpRequest &request) const {
    const std::string expected = config_.clientID + ":" + config_.clientSecret;
    const std::string value = "Basic " + base64(reinterpret_cast<const unsigned char *>(expected.data()), expected.size());
    return request.authorization == value;
}

// The caller must hold mutex_. A configured access token is issued again each time, while the
// refresh token is new with each call. Access tokens issued before stay valid.
HttpResponse OAuthService::issueTokens() {
    const std::string access = config_.accessToken.empty() ? randomToken() : config_.accessToken;
    const std::string refresh = randomToken();
    accessTokens_[access] = true;
    refreshTokens_[refresh] = true;
    nlohmann::json answer{{"access_token", access},
                          {"token_type", "bearer"},
                          {"expires_in", config_.expiresIn},
                          {"refresh_token", refresh},
                          {"scope", "psn:clientapp"}};
    return {200, "application/json", answer.dump(), ""};
}

// Bad parameters are answered with a 400 directly, not through a redirect. The PKCE challenge is
// optional, but if it is sent the method must be S256; it is stored with the code for token() to
// check.
HttpResponse OAuthService::authorize(const HttpRequest &request) {
    std::lock_guard lock(mutex_);
    if (auto answer = injected(Endpoint::Authorize)) return *answer;
    const std::string *clientID = request.queryValue("client_id");
    const std::string *redirect = request.queryValue("redirect_uri");
    const std::string *responseType = request.queryValue("response_type");
    if (!clientID || *clientID != config_.clientID) return error(400, "invalid_client");
    if (!redirect || *redirect != config_.redirectPrefix) return error(400, "invalid_redirect_uri");
    if (!responseType || *responseType != "code") return error(400, "unsupported_response_type");
    Code code;
    if (const std::string *challenge = request.queryValue("code_challenge")) {
        const std::string *method = request.queryValue("code_challenge_method");
        if (!method || *method != "S256") return error(400, "invalid_request");
        code.challenge = *challenge;
    }
    std::string value = nextCode_ ? *nextCode_ : randomToken();
    nextCode_.reset();
    codes_[value] = code;
    // State goes back to the client and is encoded again for the new address: the code "abc" and
    // the state "x/y" give "?code=abc&state=x%2Fy".
    std::string location = *redirect + "?code=" + percentEncode(value);
    if (const std::string *state = request.queryValue("state")) location += "&state=" + percentEncode(*state);
    return {302, "text/html", "", location};
}

// The query isn't checked here; that happens in authorize() when the form is submitted. The lock
// covers just the injection, as the page is built from the request alone.
HttpResponse OAuthService::signInPage(const HttpRequest &request) {
    {
        std::lock_guard lock(mutex_);
        if (auto answer = injected(Endpoint::Authorize)) return *answer;
    }
    // The address goes into a quoted attribute, where a bare quote would end it. The browser turns
    // "&amp;" back into '&' before it submits.
    const auto html = [](const std::string &text) {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
            }
        }
        return out;
    };
    std::string action = kAuthorizePath;
    for (size_t i = 0; i < request.query.size(); i++)
        action += (i ? "&" : "?") + percentEncode(request.query[i].first) + "=" + percentEncode(request.query[i].second);
    const std::string body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign In</title></head>\n"
        "<body style=\"font-family: sans-serif; margin: 40px\">\n<h1>Sign In</h1>\n"
        "<form id=\"signin\" method=\"post\" action=\"" + html(action) + "\">\n"
        "<p><label>Sign-in ID <input name=\"login\" type=\"email\" value=\"player@kx.test\"></label></p>\n"
        "<p><label>Password <input name=\"password\" type=\"password\"></label></p>\n"
        "<p><button id=\"submit\" type=\"submit\">Sign In</button></p>\n</form>\n</body></html>\n";
    return {200, "text/html; charset=utf-8", body, ""};
}

HttpResponse OAuthService::token(const HttpRequest &request) {
    std::lock_guard lock(mutex_);
    // Kept before the injection and the checks, so lastTokenBody() also shows requests that were
    // refused or answered by injection.
    lastTokenBody_ = request.body;
    if (auto answer = injected(Endpoint::Token)) return *answer;
    if (!clientAuthenticated(request)) return error(401, "invalid_client");
    // rfind with position 0 tests the start of the string, so a type followed by "; charset=utf-8"
    // is accepted too.
    if (request.contentType.rfind("application/x-www-form-urlencoded", 0) != 0) return error(400, "invalid_request");
    const auto form = parseForm(request.body);
    const std::string *grant = formValue(form, "grant_type");
    const std::string *redirect = formValue(form, "redirect_uri");
    if (!grant) return error(400, "invalid_request");
    if (*grant == "authorization_code") {
        const std::string *value = formValue(form, "code");
        if (!value) return error(400, "invalid_request");
        const auto it = codes_.find(*value);
        if (it == codes_.end() || it->second.used) return error(400, "invalid_grant");
        it->second.used = true;  // a code works once, whatever follows
        if (!redirect || *redirect != config_.redirectPrefix) return error(400, "invalid_grant");
        const std::string *verifier = formValue(form, "code_verifier");
        // The verifier's SHA-256, written as base64url, must equal the challenge stored with the
        // code. A verifier for a code that had no challenge is refused as well, so both sides must
        // agree on using PKCE.
        if (!it->second.challenge.empty()) {
            if (!verifier) return error(400, "invalid_grant");
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char *>(verifier->data()), verifier->size(), digest);
            if (base64url(digest, sizeof digest) != it->second.challenge) return error(400, "invalid_grant");
        } else if (verifier) {
            return error(400, "invalid_grant");
        }
        return issueTokens();
    }
    if (*grant == "refresh_token") {
        // A lambda gathers the results of the trade so that its refusals get the delay as well as
        // its success. Injected answers and a failed client check have returned before this and
        // are not delayed.
        const auto trade = [&]() -> HttpResponse {
            const std::string *value = formValue(form, "refresh_token");
            if (!value) return error(400, "invalid_request");
            const auto it = refreshTokens_.find(*value);
            if (it == refreshTokens_.end() || !it->second) return error(400, "invalid_grant");
            // The spent token stays in the map as false and gives the same invalid_grant as an
            // unknown one.
            it->second = false;  // rotating: each refresh token works once
            return issueTokens();
        };
        HttpResponse answer = trade();
        // The server waits with a timer after this function has returned, so mutex_ is free during
        // the delay. The tokens have already been traded by then, even if the client hangs up.
        answer.delayMs = refreshDelayMs_;
        return answer;
    }
    return error(400, "unsupported_grant_type");
}

void OAuthService::setRefreshDelay(int ms) {
    std::lock_guard lock(mutex_);
    refreshDelayMs_ = ms;
}

HttpResponse OAuthService::accountID(const HttpRequest &request) {
    std::lock_guard lock(mutex_);
    if (auto answer = injected(Endpoint::AccountID)) return *answer;
    if (!clientAuthenticated(request)) return error(401, "invalid_client");
    // The route's prefix ends in "/", so the path is long enough for this substr.
    // "/2.0/oauth/token/abc" gives "abc"; with nothing after the slash the lookup fails with
    // invalid_token.
    const std::string access = request.path.substr(std::string(kTokenPath).size() + 1);
    const auto it = accessTokens_.find(access);
    // Tokens don't run out here: expires_in is told to the client, but this lookup doesn't check
    // any age.
    if (it == accessTokens_.end()) return error(400, "invalid_token");
    return {200, "application/json", nlohmann::json{{"user_id", config_.userID}, {"scopes", "psn:clientapp"}}.dump(), ""};
}

}  // namespace kxaccount
