// The internet route's failures as the player meets them: the model's connect, with nothing
// answering on the LAN, against the fake account service over real HTTPS in a namespace of its
// own (the token refresh and the account's console list). Checked: the phase's sentence, the
// stored credentials afterwards, and what the next connect does. The real program too, quit while
// a request of the service hangs.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

// GLib before Qt: Qt's "signals" keyword would break its D-Bus headers.
#include "secret_rig.h"

#include "KxRemote/CredentialStore.h"
#include "KxRemote/PSNAccount.h"
#include "KxRemote/PSNAnswers.h"
#include "KxRemote/PSNConsoles.h"
#include "KxRemote/RemoteError.h"
#include "kxaccount/HttpsServer.h"
#include "kxaccount/OAuthService.h"
#include "kxaccount/SessionService.h"
#include "lumra_process.h"
#include "model_support.h"
#include "signin_lab.h"
#include "silent_host.h"
#include "stored_credentials.h"
#include "temp_home.h"
#include "velnor/constants.h"

using kxaccount::SessionService;
using kxtest::ModelRig;
using lumra::AppModel;
using Phase = lumra::AppModel::Phase;

namespace {

constexpr const char *kAuthHost = "auth.kx.test";
constexpr const char *kRedirectHost = "remoteplay.kx.test";
constexpr const char *kApiHost = "api.kx.test";
constexpr const char *kClientID = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
constexpr const char *kClientSecret = "Sentinel7SecretQ";
constexpr const char *kRedirect = "https://remoteplay.kx.test/remoteplay/redirect";
// The access token the service issues and takes: refreshed tokens reach the console list too.
constexpr const char *kAccess = "labAccessToken0001";
const std::string kNickname = "Den PS5";
const std::string kStudy(64, 'a'), kBedroom(64, 'b'), kDen(64, 'c');

std::string constantsFile(const std::string &dir) { return dir + "/constants.json"; }

void runOuter(const std::string &test) {
    if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
    kxtest::SignInLab lab({kAuthHost, kRedirectHost, kApiHost}, {});
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    auto constants = nlohmann::json::parse(velnor_constants_generate_json(5));
    constants["psn_client_id"] = kClientID;
    constants["psn_client_secret"] = kClientSecret;
    constants["psn_auth_host"] = kAuthHost;
    constants["psn_redirect_host"] = kRedirectHost;
    constants["psn_api_host"] = kApiHost;
    std::ofstream(constantsFile(lab.dir())) << constants.dump();
    std::string output;
    EXPECT_EQ(lab.runInside(test, &output), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

#define LAB_TEST(suite, name)                                    \
    void suite##_##name##_inside();                              \
    TEST(suite, name) {                                          \
        if (!kxtest::inLab()) return runOuter(#suite "." #name); \
        suite##_##name##_inside();                               \
    }                                                            \
    void suite##_##name##_inside()

// The fake account service on the namespace's loopback: sign-in and the remote-play part.
class AccountService {
public:
    AccountService() : server_(serverConfig()), oauth_(oauthConfig()), sessions_(sessionConfig()) {
        velnor_constants_set_path(constantsFile(kxtest::labDir()));
        oauth_.install(server_);
        sessions_.install(server_);
        started_ = server_.start();
    }
    ~AccountService() { server_.stop(); }
    bool started() const { return started_; }
    SessionService &sessions() { return sessions_; }
    kxaccount::OAuthService &oauth() { return oauth_; }

    // Tokens as the sign-in sheet gets them: the service's page, its redirect, the code exchanged.
    kx::PSNTokens signIn() {
        CURL *c = curl_easy_init();
        const std::string page = kx::PSNAccount::loginURL();
        curl_easy_setopt(c, CURLOPT_URL, page.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
        char *location = nullptr;
        std::string redirect;
        if (curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location)
            redirect = location;
        curl_easy_cleanup(c);
        return kx::PSNAccount::signIn(redirect).tokens;
    }

private:
    static kxaccount::HttpsServer::Config serverConfig() {
        kxaccount::HttpsServer::Config c;
        const std::string dir = kxtest::labDir();
        for (const char *host : {kAuthHost, kApiHost})
            c.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
        return c;
    }
    static kxaccount::OAuthService::Config oauthConfig() {
        kxaccount::OAuthService::Config c;
        c.authHost = kAuthHost;
        c.clientID = kClientID;
        c.clientSecret = kClientSecret;
        c.redirectPrefix = kRedirect;
        c.accessToken = kAccess;
        return c;
    }
    static SessionService::Config sessionConfig() {
        SessionService::Config c;
        c.apiHost = kApiHost;
        c.token = kAccess;
        c.consoleDuid = kDen;
        return c;
    }

    kxaccount::HttpsServer server_;
    kxaccount::OAuthService oauth_;
    SessionService sessions_;
    bool started_ = false;
};

// The tokens a case starts with.
enum class Tokens {
    valid,        // an hour left: no refresh
    expiredLive,  // expired, with a refresh token the service takes
    expiredDead,  // expired, with a refresh token the service no longer takes
};
// What the stored tokens are afterwards.
enum class Kept { same, refreshed, removed };

LAB_TEST(PlayerInternetRoute, FailuresAsThePlayerMeetsThem) {
    AccountService service;
    ASSERT_TRUE(service.started());
    const std::string expired = "Your PlayStation sign-in has expired. Choose Set Up and sign in.";
    const std::string othersListed = "PlayStation Network lists Study PS5, Bedroom PS5, but not Den PS5.";
    const std::string noneListed =
        "PlayStation Network lists no PS5 for this account. Check that you signed in with the same account as on the "
        "console.";
    const auto switchedOff = [](const std::string &name) {
        return "PlayStation Network says Remote Play is switched off on " + name +
               ". It has to be switched on at the console: Settings → System → Remote Play → Enable Remote Play.";
    };
    // The list's own error while the service refuses the token, and its frame.
    service.sessions().setFault(SessionService::Fault::RefuseToken);
    std::string refusedList;
    try {
        kx::PSNConsoles::list(kAccess);
    } catch (const kx::RemoteError &e) {
        refusedList = e.message;
    }
    service.sessions().setFault(SessionService::Fault::None);
    ASSERT_EQ(refusedList.rfind("PlayStation Network did not return your consoles (", 0), 0u) << refusedList;
    ASSERT_TRUE(refusedList.ends_with("). Check this computer's internet connection.")) << refusedList;

    struct Case {
        const char *why;
        std::vector<SessionService::Device> devices;
        std::optional<std::string> storedDuid;
        Tokens tokens;
        bool refuseToken;
        std::string text;  // the failed phase's; "": the user pressed Stop while the list was asked for
        Kept kept;
    };
    const Case cases[] = {
        {"the sign-in expired", {{kNickname, kDen}}, std::nullopt, Tokens::expiredDead, false, expired, Kept::removed},
        {"two other consoles listed", {{"Study PS5", kStudy}, {"Bedroom PS5", kBedroom}}, std::nullopt, Tokens::valid,
         false, othersListed, Kept::same},
        {"no console listed", {}, std::nullopt, Tokens::valid, false, noneListed, Kept::same},
        {"Remote Play switched off", {{"Study PS5", kStudy}, {kNickname, kDen, false}}, std::nullopt, Tokens::valid,
         false, switchedOff(kNickname), Kept::same},
        {"Remote Play switched off on the console renamed, known by its id",
         {{"Study PS5", kStudy}, {"Living Room", kDen, false}}, kDen, Tokens::valid, false, switchedOff("Living Room"),
         Kept::same},
        {"refreshed, then not listed", {{"Study PS5", kStudy}, {"Bedroom PS5", kBedroom}}, std::nullopt,
         Tokens::expiredLive, false, othersListed, Kept::refreshed},
        {"refreshed, then the list refused", {{kNickname, kDen}}, std::nullopt, Tokens::expiredLive, true, refusedList,
         Kept::refreshed},
        {"refreshed, then Stop during the list", {{kNickname, kDen}}, std::nullopt, Tokens::expiredLive, false, "",
         Kept::refreshed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        service.sessions().setDevices(c.devices);
        service.sessions().setFault(c.refuseToken ? SessionService::Fault::RefuseToken : SessionService::Fault::None);
        kx::PSNTokens tokens{kAccess, "deadRefreshToken01", kx::Instant::now() + 3600};
        if (c.tokens == Tokens::expiredLive) tokens = service.signIn();
        if (c.tokens != Tokens::valid) tokens.expires = kx::Instant::now() + -5;

        ModelRig rig;
        kx::StoredCredentials stored = kxtest::unreachableCredentials(kNickname, tokens);
        stored.consoleDUID = c.storedDuid;
        rig.creds->value = stored;
        std::atomic<bool> listing{false}, release{false};
        if (c.text.empty())
            rig.services.listConsoles = [&](const std::string &token) {
                listing = true;
                kxtest::wait_until([&] { return release.load(); }, 10000);
                return kx::PSNConsoles::list(token);
            };
        auto &m = rig.make();
        m.connect();
        if (c.text.empty()) {
            ASSERT_TRUE(kxtest::spinUntil([&] { return listing.load(); }));
            m.disconnect();
            release = true;
            // The attempt's answer arrives after the Stop.
            kxtest::spinUntil([&] { return rig.creds->value.psn != tokens; }, 10000);
            EXPECT_EQ(m.phase(), Phase::ready());
        } else {
            ASSERT_TRUE(kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, 30000))
                << m.phase().text;
            EXPECT_EQ(m.phase(), Phase::failed(c.text));
        }
        EXPECT_FALSE(m.hasSession());

        // The stored record: only the tokens may have changed, and only as the case says.
        const kx::StoredCredentials &after = rig.creds->value;
        EXPECT_EQ(after.accountID, stored.accountID);
        EXPECT_EQ(after.console, stored.console);
        EXPECT_EQ(after.consoleDUID, stored.consoleDUID);
        EXPECT_EQ(m.credentials().psn, after.psn) << "the model's tokens are the stored ones";
        switch (c.kept) {
            case Kept::same: EXPECT_EQ(after.psn, tokens); break;
            case Kept::removed:
                EXPECT_FALSE(after.psn.has_value());
                // The next connect opens the sheet instead of starting an attempt.
                m.connect();
                EXPECT_TRUE(m.showSetup());
                EXPECT_EQ(m.phase(), Phase::failed(c.text));
                break;
            case Kept::refreshed: {
                ASSERT_TRUE(after.psn.has_value());
                EXPECT_NE(after.psn->refresh, tokens.refresh);
                EXPECT_GT(after.psn->expires, kx::Instant::now() + 3000);
                // The stored refresh token is the live one: the service took the old one.
                kx::PSNTokens due = *after.psn;
                due.expires = kx::Instant::now();
                EXPECT_NO_THROW(kx::PSNAccount::fresh(due));
                EXPECT_FALSE(kx::PSNAccount::requestTokens("grant_type=refresh_token&refresh_token=" +
                                                           kx::PSNAnswers::formEncode(tokens.refresh)));
                break;
            }
        }
        rig.model.reset();
    }
}

// Quit (SIGTERM) while the connect attempt waits for the account service: the program ends at
// once, not when the request times out. Tokens the service renewed before the quit are kept; a
// refresh cut short has nothing to keep.
LAB_TEST(PlayerInternetRoute, QuitCutsShortAnAccountServiceRequest) {
    AccountService service;
    ASSERT_TRUE(service.started());
    struct Case {
        const char *why;
        const char *silent;  // the host constant that names the silent host
        bool liveRefresh;    // expired tokens the service renews; else ones it never sees
        Kept kept;
    };
    const Case cases[] = {
        {"the token refresh hangs", "psn_auth_host", false, Kept::same},
        {"the console list hangs, after a refresh", "psn_api_host", true, Kept::refreshed},
    };
    // One keyring for the cases: this process's secret-store client stays on its first bus.
    kxtest::TempHome home;
    kxtest::SecretRig secrets(home);
    ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxtest::SilentHost silent;
        ASSERT_TRUE(silent.ok());
        auto constants = nlohmann::json::parse(std::ifstream(constantsFile(kxtest::labDir())));
        constants[c.silent] = silent.host();
        const std::string constantsPath = (home.root() / "constants.json").string();
        std::ofstream(constantsPath) << constants.dump();

        kx::PSNTokens tokens{kAccess, "neverSeenRefresh01", kx::Instant::now() + -5};
        if (c.liveRefresh) {
            tokens = service.signIn();
            tokens.expires = kx::Instant::now() + -5;
        }
        const kx::StoredCredentials stored = kxtest::unreachableCredentials(kNickname, tokens);
        const auto report = kx::CredentialStore::save(stored);
        ASSERT_TRUE(report.fileWritten && report.secretStored) << report.secretStoreError;

        kxtest::LumraProcess program;
        ASSERT_TRUE(program.start({.args = {"--connect"},
                                   .socket = (home.root() / "lumra.sock").string(),
                                   .constants = constantsPath,
                                   .log = (home.root() / "lumra.log").string()}));
        ASSERT_TRUE(silent.waitRequest(60000)) << "the request never reached the silent host; the log:\n"
                                               << program.output();
        // The limit only catches a program that does not end (a hanging request holds it 60 s).
        program.signal(SIGTERM);
        ASSERT_TRUE(program.waitEnd(std::chrono::seconds(10))) << "Lumra did not end after the quit; the log:\n"
                                                               << program.output();
        EXPECT_TRUE(program.endedCleanly()) << "status " << program.status();

        const kx::StoredCredentials after = kx::CredentialStore::load();
        ASSERT_TRUE(after.psn.has_value());
        EXPECT_EQ(after.console, stored.console);
        if (c.kept == Kept::same) {
            EXPECT_EQ(*after.psn, tokens);
        } else {
            EXPECT_NE(after.psn->refresh, tokens.refresh) << "the renewed tokens were lost in the quit";
            kx::PSNTokens due = *after.psn;
            due.expires = kx::Instant::now();
            EXPECT_NO_THROW(kx::PSNAccount::fresh(due)) << "the stored refresh token is not the live one";
        }
    }
}

// The account service's requests end on their stop check, as soon as it says so: before any
// connection when it says so at once, and while the service keeps silent, closing the
// connection. A request so ended is RequestCanceled, never a failure to show.
LAB_TEST(PlayerInternetRoute, RequestsEndOnTheirStopCheck) {
    kxtest::SilentHost silent;
    ASSERT_TRUE(silent.ok());
    auto constants = nlohmann::json::parse(std::ifstream(constantsFile(kxtest::labDir())));
    constants["psn_auth_host"] = silent.host();
    constants["psn_api_host"] = silent.host();
    kxtest::TempDir dir;
    const std::string path = dir.path() + "/constants.json";
    std::ofstream(path) << constants.dump();
    velnor_constants_set_path(path);
    const kx::PSNTokens expired{kAccess, "neverSeenRefresh01", kx::Instant::now() + -5};
    struct Case {
        const char *why;
        std::function<void(const kx::StopCheck &)> request;
    };
    const Case cases[] = {
        {"the token refresh", [&](const kx::StopCheck &stop) { kx::PSNAccount::fresh(expired, stop); }},
        {"the console list", [&](const kx::StopCheck &stop) { kx::PSNConsoles::list(kAccess, stop); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_THROW(c.request([] { return true; }), kx::RequestCanceled);

        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            if (silent.waitRequest(10000)) stop = true;
        });
        const auto asked = [&] { return stop.load(); };
        EXPECT_THROW(c.request(asked), kx::RequestCanceled);
        stopper.join();
        EXPECT_TRUE(stop.load()) << "the request never reached the service";
        EXPECT_TRUE(silent.waitClosed(10000)) << "the connection outlived the request";
    }
}

// Stop while the token refresh waits for its answer: the phase is ready at once, the refresh
// goes on (cut short, the service could have spent the refresh token with its answer lost),
// and the tokens it brings are kept.
LAB_TEST(PlayerInternetRoute, StopDuringTheRefreshKeepsItsTokens) {
    AccountService service;
    ASSERT_TRUE(service.started());
    const kx::PSNTokens issued{kAccess, "lateRefreshToken01", {}};
    const nlohmann::json answer{{"access_token", issued.access},
                                {"token_type", "bearer"},
                                {"expires_in", 3600},
                                {"refresh_token", issued.refresh}};
    service.oauth().inject(kxaccount::OAuthService::Endpoint::Token,
                           {200, "application/json", answer.dump(), "", 1500});

    ModelRig rig;
    const kx::PSNTokens tokens{kAccess, "spentRefreshToken1", kx::Instant::now() + -5};
    rig.creds->value = kxtest::unreachableCredentials(kNickname, tokens);
    auto &m = rig.make();
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil(
        [&] { return service.oauth().requests(kxaccount::OAuthService::Endpoint::Token) == 1; }, 30000));
    m.disconnect();
    EXPECT_EQ(m.phase(), Phase::ready());
    ASSERT_TRUE(kxtest::spinUntil([&] { return rig.creds->value.psn != tokens; }, 10000))
        << "the refresh's tokens were not kept";
    EXPECT_EQ(rig.creds->value.psn->refresh, issued.refresh);
    EXPECT_EQ(m.credentials().psn, rig.creds->value.psn);
    EXPECT_EQ(m.phase(), Phase::ready());
    rig.model.reset();
}

// Stop while the token refresh waits for a slow service, then Connect again: the new attempt
// takes the refresh in flight (the service takes a refresh token once) instead of trading the
// same token a second time and being told the sign-in expired. The attempt goes on to the
// console list, and the tokens stored are the live ones. A refresh the service refuses still
// ends both attempts as an expired sign-in, with the tokens removed.
LAB_TEST(PlayerInternetRoute, ConnectAgainDuringASlowRefreshTakesItsTokens) {
    AccountService service;
    ASSERT_TRUE(service.started());
    service.sessions().setDevices({});
    service.oauth().setRefreshDelay(1500);
    const std::string noneListed =
        "PlayStation Network lists no PS5 for this account. Check that you signed in with the same account as on the "
        "console.";
    const std::string expired = "Your PlayStation sign-in has expired. Choose Set Up and sign in.";
    struct Case {
        const char *why;
        bool live;  // the service takes the stored refresh token
        std::string text;
    };
    const Case cases[] = {
        {"a refresh token the service takes", true, noneListed},
        {"a refresh token the service refuses", false, expired},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kx::PSNTokens tokens{kAccess, "deadRefreshToken02", {}};
        if (c.live) tokens = service.signIn();
        tokens.expires = kx::Instant::now() + -5;
        const int before = service.oauth().requests(kxaccount::OAuthService::Endpoint::Token);

        ModelRig rig;
        rig.creds->value = kxtest::unreachableCredentials(kNickname, tokens);
        auto &m = rig.make();
        m.connect();
        ASSERT_TRUE(kxtest::spinUntil(
            [&] { return service.oauth().requests(kxaccount::OAuthService::Endpoint::Token) == before + 1; }, 30000));
        m.disconnect();
        EXPECT_EQ(m.phase(), Phase::ready());
        m.connect();
        EXPECT_TRUE(m.phase().is(Phase::Kind::connecting));
        ASSERT_TRUE(kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, 30000))
            << m.phase().text;
        EXPECT_EQ(m.phase(), Phase::failed(c.text));
        EXPECT_EQ(service.oauth().requests(kxaccount::OAuthService::Endpoint::Token), before + 1)
            << "the refresh token was traded twice";
        const kx::StoredCredentials &after = rig.creds->value;
        EXPECT_EQ(m.credentials().psn, after.psn);
        if (c.live) {
            ASSERT_TRUE(after.psn.has_value()) << "the tokens the refresh brought were lost";
            EXPECT_NE(after.psn->refresh, tokens.refresh);
            kx::PSNTokens due = *after.psn;
            due.expires = kx::Instant::now();
            service.oauth().setRefreshDelay(0);
            EXPECT_NO_THROW(kx::PSNAccount::fresh(due)) << "the stored refresh token is not the live one";
            service.oauth().setRefreshDelay(1500);
        } else {
            EXPECT_FALSE(after.psn.has_value());
        }
        rig.model.reset();
    }
}

}  // namespace
