// The fake account service's sign-in part: the authorize page (an immediate 302 to the redirect
// address with a code and the state), the token endpoint (Basic client auth, single-use codes
// bound to their PKCE challenge, rotating refresh tokens) and the account-id lookup, with
// failure injection for tests. It logs routes and statuses, never a token, code or secret.
// Handlers run on the server's thread; the test calls are safe on any thread.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kxaccount/HttpsServer.h"

namespace kxaccount {

class OAuthService {
public:
    struct Config {
        std::string authHost;        // serves the three endpoints
        std::string clientID;
        std::string clientSecret;
        std::string redirectPrefix;  // the only redirect address accepted
        std::string userID = "12345";  // the account's id in decimal, as "user_id" gives it
        double expiresIn = 3600;     // lifetime of the access tokens it issues
        std::string accessToken;     // the access token it issues; "": a new random one each time
        // The authorize page as a plain HTML form (a browser's way) instead of an immediate 302:
        // submitting it answers with the 302.
        bool signInForm = false;
    };
    enum class Endpoint { Authorize, Token, AccountID };

    explicit OAuthService(Config config);
    // Adds the routes; call before the server starts.
    void install(HttpsServer &server);

    // The next `times` requests to the endpoint get this answer instead of the real one.
    void inject(Endpoint endpoint, HttpResponse answer, int times = 1);
    // Answers to refresh grants come this much later, the token spent at once: a slow service.
    void setRefreshDelay(int ms);
    // The next authorize request issues this code instead of a random one.
    void setNextCode(const std::string &code);
    // The body of the last token request as received (tests compare it byte for byte).
    std::string lastTokenBody() const;
    int requests(Endpoint endpoint) const;

private:
    struct Code {
        std::string challenge;  // "" when the page was asked without PKCE
        bool used = false;
    };
    HttpResponse authorize(const HttpRequest &request);
    HttpResponse signInPage(const HttpRequest &request);
    HttpResponse token(const HttpRequest &request);
    HttpResponse accountID(const HttpRequest &request);
    std::optional<HttpResponse> injected(Endpoint endpoint);
    bool clientAuthenticated(const HttpRequest &request) const;
    HttpResponse issueTokens();

    const Config config_;
    mutable std::mutex mutex_;
    std::map<Endpoint, std::deque<HttpResponse>> injections_;
    std::map<Endpoint, int> counts_;
    std::optional<std::string> nextCode_;
    std::map<std::string, Code> codes_;
    std::map<std::string, bool> refreshTokens_;  // token -> still valid
    std::map<std::string, bool> accessTokens_;
    std::string lastTokenBody_;
    int refreshDelayMs_ = 0;
};

}  // namespace kxaccount
