// Sign-in over real HTTPS: the fake account service (libwebsockets) and the client (libcurl)
// run in a namespace whose CA bundle holds the test root alone. Each test builds the lab in the
// machine's namespace and runs itself again inside it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "KxRemote/AccountLog.h"
#include "KxRemote/PSNAccount.h"
#include "KxRemote/PSNAnswers.h"
#include "kxaccount/HttpsServer.h"
#include "kxaccount/OAuthService.h"
#include "leak_scan.h"
#include "signin_lab.h"
#include "velnor/constants.h"

namespace {

// Checks the player's sign-in, token refresh and account ID lookup by their results, error texts
// and request counts, and checks that no secret reaches a log. LAB_TEST gives each test two
// halves: outside the lab, runOuter writes the constants and starts the same test again; inside,
// the body talks to a Lab, or in one test to a spawned service program. The halves meet in the
// lab's folder: constants.json goes in, secrets.txt comes back, and runOuter searches the inner
// output for every value in it. Inside, the constants path has to be set before the first call
// into PSNAccount, because the host names and client credentials come from that file.
constexpr const char *kAuthHost = "auth.kx.test";
// The fake server has no certificate entry for this host and needs none: the tests read the
// redirect's address but do not open it.
constexpr const char *kRedirectHost = "remoteplay.kx.test";
constexpr const char *kUntrustedHost = "untrusted.kx.test";
constexpr const char *kClientID = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
constexpr const char *kClientSecret = "Sentinel7SecretQ";
constexpr const char *kRedirect = "https://remoteplay.kx.test/remoteplay/redirect";
// Already percent-encoded, because the token body test compares these bytes as they are sent.
constexpr const char *kScopes =
    "psn:clientapp%20referenceDataService:countryConfig.read%20pushNotification:webSocket.desktop.connect"
    "%20sessionManager:remotePlaySession.system.update";
// Written by the inner half and read by the outer one, so both must use this name.
constexpr const char *kSecretsFile = "secrets.txt";
// The summary line GoogleTest prints when exactly one test ran and passed.
constexpr const char *kPassed = "[  PASSED  ] 1 test.";

std::string constantsFile(const std::string &dir) { return dir + "/constants.json"; }

// Outer half: the lab, the constants, the inner run, and a scan of everything it printed.
void runOuter(const std::string &test, const std::string &authHost = kAuthHost) {
    // The first list gets certificates from the test root, the second from a root the client does
    // not know.
    kxtest::SignInLab lab({kAuthHost, kRedirectHost}, {kUntrustedHost});
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    auto json = nlohmann::json::parse(velnor_constants_generate_json(7));
    json["psn_client_id"] = kClientID;
    json["psn_client_secret"] = kClientSecret;
    // The client takes its service host from here. Passing kUntrustedHost sends it to the name
    // with the unknown root, while the fake service keeps kAuthHost.
    json["psn_auth_host"] = authHost;
    json["psn_redirect_host"] = kRedirectHost;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the inner run opens it.
    std::ofstream(constantsFile(lab.dir())) << json.dump();
    std::string output;
    const int rc = lab.runInside(test, &output);
    EXPECT_EQ(rc, 0) << output;
    // The exit code alone is not enough: a GoogleTest run whose filter matches nothing can also
    // return 0. This line proves that the body ran.
    EXPECT_NE(output.find(kPassed), std::string::npos) << output;
    std::ifstream secrets(lab.dir() / kSecretsFile);
    // The client secret is searched for even if the inner run died before it wrote a secrets file.
    std::vector<std::string> values{kClientSecret};
    for (std::string line; std::getline(secrets, line);)
        if (!line.empty()) values.push_back(line);
    for (const auto &v : values) EXPECT_EQ(kxtest::findLeak(output, v), "") << "a secret in the inner output";
}

// The browser's part: open the sign-in page and return where its 302 points.
std::string followLoginPage(const std::string &url) {
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The 302 itself is the result here. Following it would request the redirect host, which
    // nothing serves.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Discards the page. The callback must return the full size, since libcurl treats any other
    // count as a write error; the plus sign turns the lambda into the plain function pointer that
    // a variadic call needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    char *location = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // Copied before the cleanup, because libcurl owns the location string and frees it with the
    // handle. Any other status or a transport error gives an empty string.
    std::string out = rc == CURLE_OK && status == 302 && location ? location : "";
    curl_easy_cleanup(c);
    return out;
}

// Inner half: the fake service in this process, and every log line collected.
class Lab {
public:
    // The two config functions run while the object is still being built. The log callback they
    // hand out uses mutex_ and lines_, which exist by then because they are declared before
    // server_.
    Lab() : server_(serverConfig()), service_(serviceConfig()) {
        velnor_constants_set_path(constantsFile(kxtest::labDir()));
        // The sink captures this object, so the destructor has to take it away again.
        kx::AccountLog::setSink([this](const std::string &line) { note(line); });
        service_.install(server_);
        started_ = server_.start();
    }
    ~Lab() {
        // Stopping comes first, so that the server's last lines are in before the scan and no
        // callback reaches a Lab that is gone.
        server_.stop();
        kx::AccountLog::setSink({});
        // Every secret seen must be absent from every log line and error text.
        std::lock_guard lock(mutex_);
        // Hands the values to runOuter, which looks for them in everything the inner run printed,
        // not just in the collected lines.
        std::ofstream out(kxtest::labDir() + "/" + kSecretsFile, std::ios::app);
        for (const auto &s : secrets_) {
            out << s << "\n";
            for (const auto &line : lines_) EXPECT_EQ(kxtest::findLeak(line, s), "") << "secret in: " << line;
        }
    }
    bool started() const { return started_; }
    kxaccount::OAuthService &service() { return service_; }
    kxaccount::HttpsServer &server() { return server_; }
    // Registers a value for the scan in the destructor. It may be called after the value was used,
    // since lines are kept and searched at the end.
    void secret(const std::string &value) {
        std::lock_guard lock(mutex_);
        // Values under 8 characters are dropped: a short or empty one could match harmless text by
        // chance.
        if (value.size() >= 8) secrets_.push_back(value);
    }
    // Also the way to put an exception's text under the secret scan, as the transport error tests
    // do.
    void note(const std::string &line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::string log() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto &l : lines_) all += l + "\n";
        return all;
    }

    std::string followLogin(const std::string &url) { return followLoginPage(url); }

    // One whole sign-in: page, redirect, token exchange. The code is registered before signIn so
    // that it is scanned for even when signIn throws, and in its percent-encoded form, as it
    // travels in the URL.
    kx::PSNAccount::SignIn signInFresh(const std::string &code = "") {
        if (!code.empty()) service_.setNextCode(code);
        const std::string redirect = followLogin(kx::PSNAccount::loginURL());
        secret(kxtest::percentOf(code));
        auto result = kx::PSNAccount::signIn(redirect);
        secret(result.tokens.access);
        secret(result.tokens.refresh);
        return result;
    }

private:
    kxaccount::HttpsServer::Config serverConfig() {
        kxaccount::HttpsServer::Config c;
        c.log = [this](const std::string &line) { note("fake: " + line); };
        const std::string dir = kxtest::labDir();
        // Both names are served by the one server, so the untrusted case fails on the certificate
        // and not for want of a listener.
        for (const char *host : {kAuthHost, kUntrustedHost})
            c.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
        return c;
    }
    kxaccount::OAuthService::Config serviceConfig() {
        kxaccount::OAuthService::Config c;
        c.authHost = kAuthHost;
        c.clientID = kClientID;
        c.clientSecret = kClientSecret;
        c.redirectPrefix = kRedirect;
        // Decides the account ID the tests expect: 12345 is 0x3039, stored as eight little-endian
        // bytes 39 30 00 00 00 00 00 00, which is OTAAAAAAAAA= in base64.
        c.userID = "12345";
        return c;
    }

    // Guards lines_ and secrets_. These three members must stay above server_, whose log callback
    // uses them.
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> secrets_;
    kxaccount::HttpsServer server_;
    kxaccount::OAuthService service_;
    bool started_ = false;
};

// Declares the body, defines the test that picks a half, then opens the body's definition, so the
// braces after the macro belong to the inner half. Further arguments go to runOuter, where the
// first is the auth host.
#define LAB_TEST(suite, name, ...)                                           \
    void suite##_##name##_inside();                                          \
    TEST(suite, name) {                                                      \
        if (!kxtest::inLab()) return runOuter(#suite "." #name, ##__VA_ARGS__); \
        suite##_##name##_inside();                                           \
    }                                                                        \
    void suite##_##name##_inside()

// Turns the outcome of a call into text to compare: the RemoteError's message, "other: " and the
// text for a different exception, or an empty string if nothing was thrown. A wrong exception type
// thus fails the comparison and shows itself.
std::string messageOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const kx::RemoteError &e) {
        return e.message;
    } catch (const std::exception &e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

LAB_TEST(SignInLab, EndToEnd) {
    Lab lab;
    ASSERT_TRUE(lab.started());

    // loginURL -> the fake's 302 -> signIn.
    const auto first = lab.signInFresh();
    EXPECT_EQ(first.accountID, "OTAAAAAAAAA=");
    EXPECT_FALSE(first.tokens.access.empty());

    // A code with &, =, +, % and a space arrives unchanged (the fake knows it by that value).
    const auto special = lab.signInFresh("a&b=c+d%e f");
    EXPECT_EQ(special.accountID, "OTAAAAAAAAA=");

    // A plain code's body: the fixed bytes plus the verifier.
    lab.signInFresh("plainCode123");
    // regex_match needs the whole body to fit, so an extra, missing or reordered field fails. 43
    // characters is the length of 32 bytes in base64url without padding.
    const std::regex body(std::string("grant_type=authorization_code&code=plainCode123&code_verifier=[A-Za-z0-9_-]{43}") +
                          "&scope=" + kScopes + "&redirect_uri=" + kRedirect + "&");
    EXPECT_TRUE(std::regex_match(lab.service().lastTokenBody(), body)) << "unexpected token request body";

    // A reused code: the service refuses it.
    lab.service().setNextCode("reusedCode42");
    const std::string redirect = lab.followLogin(kx::PSNAccount::loginURL());
    lab.secret("reusedCode42");
    const auto once = kx::PSNAccount::signIn(redirect);
    lab.secret(once.tokens.access);
    lab.secret(once.tokens.refresh);
    const std::string second = lab.followLogin(kx::PSNAccount::loginURL());  // a pending page for its state
    // Takes everything from "&state=" to the end. With a state that is really pending, the refusal
    // below must come from the service and not from the player's own state check.
    const std::string state = second.substr(second.find("&state="));
    EXPECT_EQ(messageOf([&] { kx::PSNAccount::signIn(std::string(kRedirect) + "?code=reusedCode42" + state); }),
              "PlayStation Network did not accept the sign-in code. Sign in again; each code works once.");

    // A state that matches no page of this player is refused before any request.
    const int before = lab.service().requests(kxaccount::OAuthService::Endpoint::Token);
    EXPECT_EQ(messageOf([&] { kx::PSNAccount::signIn(std::string(kRedirect) + "?code=x1&state=forged"); }),
              "That sign-in did not start in this player. Sign in again.");
    EXPECT_EQ(lab.service().requests(kxaccount::OAuthService::Endpoint::Token), before);

    // A redirect without a state is taken with the newest page's verifier, and logged.
    lab.service().setNextCode("statelessCode7");
    const std::string withState = lab.followLogin(kx::PSNAccount::loginURL());
    lab.secret("statelessCode7");
    // Cuts the redirect at "&state=", which leaves the address and its code.
    const auto stateless = kx::PSNAccount::signIn(withState.substr(0, withState.find("&state=")));
    lab.secret(stateless.tokens.access);
    lab.secret(stateless.tokens.refresh);
    EXPECT_NE(lab.log().find("no state"), std::string::npos);
}

// One refresh: how long the tokens have left, what the service answers and what the caller should
// get.
struct RefreshCase {
    const char *why;
    int status;       // 0: no injection, the service answers itself
    // Sent only when status is not 0.
    std::string body;
    double left;      // seconds the tokens have left
    std::string outcome;  // "same", "new", "expired" or the RemoteError text
    double lifetime = 0;  // checked for "new"
};

LAB_TEST(SignInLab, RefreshAnswers) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    // The status goes between the two parts, as in "(HTTP 500). Try again in a moment." A 200
    // without an access token gets the same text with 200 in it.
    const std::string busy = "PlayStation Network did not answer the sign-in request (HTTP ";
    const std::string tail = "). Try again in a moment.";
    // The first two rows fix the limit: 61 s left is still fresh, 60 s is not. A missing
    // expires_in and one sent as text both give 3600 s, so the text "99" is not read as a number.
    const RefreshCase cases[] = {
        {"61 s left: no request", 0, "", 61, "same"},
        {"60 s left: refreshed", 0, "", 60, "new", 3600},
        {"past: refreshed", 0, "", -5, "new", 3600},
        {"401", 401, R"({"error":"invalid_grant"})", 0, "expired"},
        {"400", 400, R"({"error":"invalid_grant"})", 0, "expired"},
        {"500", 500, "busy", 0, busy + "500" + tail},
        {"no expires_in", 200, R"({"access_token":"newAccess0001","refresh_token":"newRefresh0001"})", 0, "new", 3600},
        {"expires_in as text", 200,
         R"({"access_token":"newAccess0002","refresh_token":"newRefresh0002","expires_in":"99"})", 0, "new", 3600},
        {"200 without access_token", 200, R"({"refresh_token":"newRefresh0003"})", 0, busy + "200" + tail},
    };
    for (const auto &c : cases) {
        // Each row signs in anew, because a refresh token that was already used brings back
        // remembered tokens or a refusal.
        auto tokens = lab.signInFresh().tokens;
        const kx::Instant now = kx::Instant::now();
        // Measured from the same instant that fresh receives, so 60 and 61 seconds are exact
        // however long the row takes.
        tokens.expires = now + c.left;
        if (c.status) lab.service().inject(kxaccount::OAuthService::Endpoint::Token, {c.status, "application/json", c.body, ""});
        // Taken after the sign-in, which makes a token request of its own.
        const int before = lab.service().requests(kxaccount::OAuthService::Endpoint::Token);
        std::string outcome;
        kx::PSNTokens got;
        try {
            got = kx::PSNAccount::fresh(tokens, now);
            outcome = got == tokens ? "same" : "new";
        } catch (const kx::SignInExpired &) {
            outcome = "expired";
        } catch (const kx::RemoteError &e) {
            outcome = e.message;
        }
        EXPECT_EQ(outcome, c.outcome) << c.why;
        // Apart from "same", every outcome costs exactly one request, so a failed refresh must not
        // be repeated within the call.
        EXPECT_EQ(lab.service().requests(kxaccount::OAuthService::Endpoint::Token) - before, c.outcome == "same" ? 0 : 1)
            << c.why;
        if (outcome == "new") {
            lab.secret(got.access);
            lab.secret(got.refresh);
            EXPECT_NE(got.refresh, tokens.refresh) << c.why;
            const double lifetime = got.expires - now;
            // The expiry may be counted from the answer's arrival and not from now, so a lifetime
            // of 3600 s may come out anywhere from 3600 up to 3630.
            EXPECT_GE(lifetime, c.lifetime) << c.why;
            EXPECT_LT(lifetime, c.lifetime + 30) << c.why;
        }
    }
    // Refresh tokens rotate: the service refuses the old one. Asked again with it, the player
    // gives the tokens it brought, without a request.
    auto tokens = lab.signInFresh().tokens;
    // Nothing left is below the 60 s limit, so the next call refreshes.
    tokens.expires = kx::Instant::now();
    const auto renewed = kx::PSNAccount::fresh(tokens);
    lab.secret(renewed.access);
    lab.secret(renewed.refresh);
    // Goes past fresh straight to the service, since fresh would answer from what it remembers and
    // not show the refusal.
    EXPECT_FALSE(kx::PSNAccount::requestTokens("grant_type=refresh_token&refresh_token=" +
                                               kx::PSNAnswers::formEncode(tokens.refresh)));
    // Counted after the direct request above, so that only the repeated fresh call is measured.
    const int before = lab.service().requests(kxaccount::OAuthService::Endpoint::Token);
    EXPECT_EQ(kx::PSNAccount::fresh(tokens), renewed);
    EXPECT_EQ(lab.service().requests(kxaccount::OAuthService::Endpoint::Token), before);
}

LAB_TEST(SignInLab, AccountIDAnswers) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    // An empty ID stands for the error. The text "1" becomes bytes 01 00 00 00 00 00 00 00, in
    // base64 AQAAAAAAAAA=. A JSON number is refused even though its value would fit, and
    // 18446744073709551616 is 2^64, one more than 64 bits can hold.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"user_id":"1"})", "AQAAAAAAAAA="},
        {R"({"user_id":12345})", ""},
        {R"({"user_id":"18446744073709551616"})", ""},
    };
    for (const auto &[body, id] : cases) {
        // Only the account ID answer is replaced; the token exchange before it is still the
        // service's own.
        lab.service().inject(kxaccount::OAuthService::Endpoint::AccountID, {200, "application/json", body, ""});
        if (id.empty()) {
            EXPECT_EQ(messageOf([&] { lab.signInFresh(); }), "PlayStation Network did not return an account ID.") << body;
        } else {
            EXPECT_EQ(lab.signInFresh().accountID, id) << body;
        }
    }
}

LAB_TEST(SignInLab, ServerDownIsATransportError) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    auto tokens = lab.signInFresh().tokens;
    // The sign-in above needed the server, so it stops only now. Lab's destructor calls stop
    // again, which therefore has to work on a stopped server.
    lab.server().stop();
    tokens.expires = kx::Instant::now();
    try {
        kx::PSNAccount::fresh(tokens);
        // Reached when no exception came. FAIL records the failure and returns; it does not throw
        // into the catch below.
        FAIL() << "a refresh without a server";
    } catch (const kx::TransportError &e) {
        EXPECT_EQ(e.curlCode(), CURLE_COULDNT_CONNECT) << e.what();
        EXPECT_NE(std::string(e.what()), "");
        // Puts the error text among the lines that the destructor searches for this sign-in's
        // tokens.
        lab.note(e.what());
    }
}

LAB_TEST(SignInLab, UntrustedCertificateIsATransportError, kUntrustedHost) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    try {
        // Made-up tokens, since no sign-in can succeed against this host. They expire now, which
        // forces a request.
        kx::PSNAccount::fresh({"untrustedAccess1", "untrustedRefresh1", kx::Instant::now()});
        FAIL() << "a certificate from an unknown root was accepted";
    } catch (const kx::TransportError &e) {
        EXPECT_EQ(e.curlCode(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
        lab.note(e.what());
    }
    lab.secret("untrustedRefresh1");
    // The handshake fails before any HTTP is sent, so the refresh token did not leave the client.
    EXPECT_EQ(lab.service().requests(kxaccount::OAuthService::Endpoint::Token), 0) << "nothing reached the service";
}

// Tries one TCP connection to the loopback address and closes it. If no socket could be made,
// connect fails on the bad descriptor and the answer is false.
bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The program itself as the peer: a sign-in and a refresh, then its log holds no secret.
LAB_TEST(SignInLab, ProgramServesSignIn) {
    const std::string dir = kxtest::labDir();
    // There is no Lab in this test to set the path, since the spawned program takes the server's
    // place.
    velnor_constants_set_path(constantsFile(dir));
    const std::string logFile = dir + "/service.log";
    const std::string program = KX_BINARY_DIR "/bin/kx-account-service";
    // The form is host=certificate,key.
    const std::string cert = std::string(kAuthHost) + "=" + dir + "/" + kAuthHost + ".crt," + dir + "/" + kAuthHost + ".key";
    // Named, like program and cert, so that the pointers in argv stay valid through the spawn.
    const std::string constants = constantsFile(dir);
    const char *argv[] = {program.c_str(), "--constants", constants.c_str(), "--cert", cert.c_str(), "--log",
                          logFile.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    constexpr int kWaitRounds = 500;  // 5 s
    // Ends at the first accepted connection or after 500 rounds of 10 ms. If the program did not
    // come up, the sign-in below fails and reports it.
    for (int i = 0; i < kWaitRounds && !listening(443); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<std::string> secrets{kClientSecret};
    std::string failure;
    // An exception must not skip the kill and the wait below, or the program would outlive the
    // test. Its text is kept and checked once the program has ended.
    try {
        const auto signedIn = kx::PSNAccount::signIn(followLoginPage(kx::PSNAccount::loginURL()));
        EXPECT_EQ(signedIn.accountID, "OTAAAAAAAAA=");
        auto tokens = signedIn.tokens;
        tokens.expires = kx::Instant::now();
        const auto renewed = kx::PSNAccount::fresh(tokens);
        secrets.insert(secrets.end(), {signedIn.tokens.access, signedIn.tokens.refresh, renewed.access, renewed.refresh});
    } catch (const std::exception &e) {
        failure = e.what();
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Waiting for the end also means that the log is complete when it is read.
    waitpid(pid, &status, 0);
    EXPECT_EQ(failure, "");
    // Asks for a normal exit with 0 after SIGTERM. A program killed by the signal would fail
    // WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream f(logFile);
    const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("POST auth.kx.test /2.0/oauth/token 200"), std::string::npos) << log;
    // The braces are literal: the log must show this placeholder where the request path held the
    // access token.
    EXPECT_NE(log.find("GET auth.kx.test /2.0/oauth/token/{access token} 200"), std::string::npos) << log;
    for (const auto &s : secrets) EXPECT_EQ(kxtest::findLeak(log, s), "") << "a secret in the service's log";
    // Does what Lab's destructor does in the other tests, so that runOuter can scan the printed
    // output for these values too.
    std::ofstream(dir + "/" + kSecretsFile, std::ios::app) << [&] {
        std::string all;
        for (const auto &s : secrets) all += s + "\n";
        return all;
    }();
}

}  // namespace
