// The sign-in page against the fake account service over real HTTPS, in a namespace whose hosts
// file points the service's names at its own loopback. The web engine trusts the test root
// through an NSS database in the test's HOME; curl (the token exchange) through the namespace's
// CA bundle. Each test builds the lab and runs itself again inside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QEventLoop>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Lumra/ContentView.h"
#include "Lumra/LoginWebView.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/SetupView.h"
#include "kxaccount/HttpsServer.h"
#include "kxaccount/OAuthService.h"
#include "signin_lab.h"
#include "ui_support.h"
#include "velnor/constants.h"

using lumra::SetupView;
using namespace uitest;

namespace {

constexpr const char *kAuthHost = "auth.kx.test";
constexpr const char *kRedirectHost = "remoteplay.kx.test";
constexpr const char *kClientID = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
constexpr const char *kClientSecret = "Sentinel7SecretQ";
constexpr const char *kShots = "setup_sheet";

// Outer half: the lab and the inner run.
void runOuter(const std::string &test) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    kxtest::SignInLab lab({kAuthHost, kRedirectHost}, {});
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    auto json = nlohmann::json::parse(velnor_constants_generate_json(7));
    json["psn_client_id"] = kClientID;
    json["psn_client_secret"] = kClientSecret;
    json["psn_auth_host"] = kAuthHost;
    json["psn_redirect_host"] = kRedirectHost;
    std::ofstream(lab.dir() / "constants.json") << json.dump();
    std::string output;
    const int rc = lab.runInside(test, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(output.find(kClientSecret), std::string::npos) << "the client secret in the output";
}

// Inner half: the service on the namespace's loopback, the X server, the player.
class Inner {
public:
    explicit Inner(bool trustRoot) : server_(serverConfig()), service_(serviceConfig()) {
        velnor_constants_set_path(kxtest::labDir() + "/constants.json");
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        if (!start()) return;
        if (trustRoot && !trust()) return;
        service_.install(server_);
        ok_ = server_.start();
    }
    ~Inner() {
        server_.stop();
        stop();
    }
    bool ok() const { return ok_; }
    std::vector<std::string> log() {
        std::lock_guard g(logLock_);
        return log_;
    }
    int count(const std::string &part) {
        int n = 0;
        for (const auto &l : log()) n += l.find(part) != std::string::npos;
        return n;
    }
    bool logged(const std::string &part) {
        for (const auto &l : log())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    kxaccount::OAuthService &service() { return service_; }

private:
    // The test root in an NSS database in this HOME, where the web engine looks.
    static bool trust() {
        const std::string db = std::string(getenv("HOME")) + "/.pki/nssdb";
        std::filesystem::create_directories(db);
        const std::string ca = kxtest::labDir() + "/trusted/ca.crt";
        return system(("certutil -d sql:" + db + " -N --empty-password && certutil -d sql:" + db +
                       " -A -n kx-test-root -t C,, -i " + ca)
                          .c_str()) == 0;
    }
    kxaccount::HttpsServer::Config serverConfig() {
        kxaccount::HttpsServer::Config c;
        const std::string dir = kxtest::labDir();
        for (const char *host : {kAuthHost, kRedirectHost})
            c.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
        c.log = [this](const std::string &line) {
            std::lock_guard g(logLock_);
            log_.push_back(line);
        };
        return c;
    }
    static kxaccount::OAuthService::Config serviceConfig() {
        kxaccount::OAuthService::Config c;
        c.authHost = kAuthHost;
        c.clientID = kClientID;
        c.clientSecret = kClientSecret;
        c.redirectPrefix = std::string("https://") + kRedirectHost + "/remoteplay/redirect";
        c.signInForm = true;
        return c;
    }

    std::mutex logLock_;
    ScopedEnv constants_{"KX_PROTOCOL_CONSTANTS", kxtest::labDir() + "/constants.json"};
    std::vector<std::string> log_;
    kxaccount::HttpsServer server_;
    kxaccount::OAuthService service_;
    bool ok_ = false;
};

SetupView *openSheet(Player &p) {
    p.app->pairAction()->trigger();
    SetupView *sheet = nullptr;
    waitUntil([&] {
        sheet = p.app->window().setupPresenter()->sheet();
        return sheet && sheet->isVisible();
    });
    return sheet;
}

// Waits for the sign-in page's load to end; its outcome, or none on time-out.
std::optional<bool> loaded(lumra::LoginWebView *view, int ms) {
    std::optional<bool> result;
    auto c = QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { result = ok; });
    waitUntil([&] { return result.has_value(); }, ms);
    QObject::disconnect(c);
    return result;
}

// Like waitUntil, inside a running event loop, as the player runs: what was closed with
// deleteLater goes only there.
bool inLoopUntil(const std::function<bool()> &done, int ms) {
    QEventLoop loop;
    QTimer tick;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool held = done();
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || std::chrono::steady_clock::now() >= until) loop.quit();
    });
    if (!held) {
        tick.start(5);
        loop.exec();
    }
    return held;
}

TEST(SignInPage, CapturesTheRedirectAndSignsIn) {
    if (!kxtest::inLab()) return runOuter("SignInPage.CapturesTheRedirectAndSignsIn");
    Inner lab(true);
    ASSERT_TRUE(lab.ok());
    Player player("web");
    player.app->window().show();
    SetupView *sheet = openSheet(player);
    ASSERT_NE(sheet, nullptr);

    // Sign In…: the page in its own off-the-record profile.
    QTest::mouseClick(sheet->signInButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->loginSheet() && sheet->loginSheet()->isVisible(); }));
    lumra::LoginWebView *view = sheet->loginSheet()->view();
    EXPECT_TRUE(view->profile()->isOffTheRecord());
    EXPECT_FALSE(view->profile()->httpUserAgent().contains("QtWebEngine"));
    EXPECT_EQ(sheet->loginSheet()->size(), QSize(520, 720));
    ASSERT_EQ(loaded(view, 20000), std::optional<bool>(true));
    pump(300);
    grabWidget(sheet->loginSheet(), kShots, "sign_in_page");

    // The form's answer is a server redirect to the redirect address: captured, never requested.
    view->page()->runJavaScript("document.getElementById('submit').click()");
    ASSERT_TRUE(waitUntil([&] { return !sheet->loginSheet(); }, 10000)) << "nothing captured";
    ASSERT_TRUE(waitUntil([&] { return player.model().credentials().isSignedIn(); }, 10000)) << sheet->error().toStdString();
    EXPECT_EQ(player.model().credentials().accountID, "OTAAAAAAAAA=");
    EXPECT_TRUE(player.creds->isSignedIn());
    EXPECT_FALSE(lab.logged(kRedirectHost)) << "the redirect address was requested";
    EXPECT_TRUE(lab.logged("POST auth.kx.test /2.0/oauth/authorize 302"));
    grabWidget(sheet, kShots, "signed_in_through_page");

    // Once a sheet has closed, the next page is made ahead (about:blank in a new off-the-record
    // profile) and "Sign In…" shows it. Cancel closes the sheet and changes nothing; a closed
    // sheet's page and profile are deleted. (Load times and memory: bench_lumra_signin.)
    auto *login = sheet->findChild<lumra::LoginSheet *>();
    ASSERT_NE(login, nullptr);
    const auto pressSignIn = [&]() -> QPointer<lumra::LoginWebView> {
        EXPECT_TRUE(inLoopUntil([&] { return login->nextView() && login->nextView()->warm(); }, 10000))
            << "no page was made ahead";
        QPointer<lumra::LoginWebView> ahead(login->nextView());
        QTest::mouseClick(sheet->signInButton(), Qt::LeftButton);
        EXPECT_EQ(sheet->loginSheet(), login);
        EXPECT_EQ(login->view(), ahead.data()) << "the page made ahead was not the one shown";
        EXPECT_EQ(login->nextView(), nullptr);
        return ahead;
    };
    for (int i = 0; i < 3; ++i) {
        QPointer<lumra::LoginWebView> page = pressSignIn();
        ASSERT_FALSE(page.isNull());
        QPointer<QWebEngineProfile> profile(page->profile());
        EXPECT_TRUE(profile->isOffTheRecord());
        EXPECT_TRUE(login->isVisible());
        ASSERT_EQ(loaded(page, 10000), std::optional<bool>(true));
        EXPECT_EQ(page->url().host(), kAuthHost);
        if (i == 0) grabWidget(login, kShots, "sign_in_page_made_ahead");
        auto *cancel = login->findChild<QPushButton *>();
        ASSERT_NE(cancel, nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !sheet->loginSheet(); }));
        EXPECT_FALSE(login->isVisible());
        EXPECT_TRUE(inLoopUntil([&] { return page.isNull() && profile.isNull(); }, 5000))
            << "the closed sheet's page or its profile was kept";
    }

    // "Sign In…" while the page made ahead is still starting: a page of its own, whose load is
    // not taken for the one still starting.
    {
        ASSERT_TRUE(inLoopUntil([&] { return login->nextView() != nullptr; }, 5000));
        QPointer<lumra::LoginWebView> starting(login->nextView());
        ASSERT_FALSE(starting->warm());
        QTest::mouseClick(sheet->signInButton(), Qt::LeftButton);
        ASSERT_NE(sheet->loginSheet(), nullptr);
        QPointer<lumra::LoginWebView> page(login->view());
        EXPECT_NE(page.data(), starting.data());
        ASSERT_EQ(loaded(page, 10000), std::optional<bool>(true));
        EXPECT_EQ(page->url().host(), kAuthHost);
        EXPECT_TRUE(inLoopUntil([&] { return starting.isNull(); }, 5000)) << "the page still starting was kept";
        QTest::mouseClick(login->findChild<QPushButton *>(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !sheet->loginSheet(); }));
    }

    // A sign-in through a page made ahead: its redirect is captured too, never requested.
    {
        QPointer<lumra::LoginWebView> page = pressSignIn();
        ASSERT_EQ(loaded(page, 10000), std::optional<bool>(true));
        page->page()->runJavaScript("document.getElementById('submit').click()");
        ASSERT_TRUE(waitUntil([&] { return !sheet->loginSheet(); }, 10000)) << "nothing captured";
        ASSERT_TRUE(waitUntil([&] { return lab.count("POST auth.kx.test /2.0/oauth/token ") == 2; }, 10000)) << sheet->error().toStdString();
        EXPECT_EQ(lab.count("POST auth.kx.test /2.0/oauth/authorize 302"), 2);
        EXPECT_FALSE(lab.logged(kRedirectHost)) << "the redirect address was requested";
        EXPECT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 10000));
        EXPECT_TRUE(player.model().credentials().isSignedIn());
        EXPECT_TRUE(sheet->error().isEmpty()) << sheet->error().toStdString();
    }

    // Done: the page made ahead goes with the pairing sheet.
    ASSERT_TRUE(inLoopUntil([&] { return login->nextView() != nullptr; }, 5000));
    QPointer<QWebEngineProfile> ahead(login->nextView()->profile());
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    EXPECT_TRUE(inLoopUntil([&] { return ahead.isNull(); }, 5000)) << "the page made ahead outlived the sheet";
    EXPECT_TRUE(lumra::SetupJobs::shared().waitIdle(5000));
}

TEST(SignInPage, UntrustedCertificateCapturesNothing) {
    if (!kxtest::inLab()) return runOuter("SignInPage.UntrustedCertificateCapturesNothing");
    Inner lab(false);  // the test root is not in this HOME's NSS database
    ASSERT_TRUE(lab.ok());
    Player player("untrusted");
    player.app->window().show();
    SetupView *sheet = openSheet(player);
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->signInButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->loginSheet() != nullptr; }));
    EXPECT_EQ(loaded(sheet->loginSheet()->view(), 20000), std::optional<bool>(false));
    pump(1000);
    EXPECT_NE(sheet->loginSheet(), nullptr) << "something was captured";
    EXPECT_FALSE(lab.logged("/2.0/oauth/authorize")) << "a request passed the refused certificate";
    EXPECT_FALSE(player.model().credentials().isSignedIn());
    grabWidget(sheet->loginSheet(), kShots, "sign_in_page_untrusted");
    QTest::keyClick(sheet->loginSheet(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !sheet->loginSheet(); }));
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

TEST(SignInPage, SlowPageStops) {
    if (!kxtest::inLab()) return runOuter("SignInPage.SlowPageStops");
    Inner lab(true);
    ASSERT_TRUE(lab.ok());
    lab.service().inject(kxaccount::OAuthService::Endpoint::Authorize, {200, "text/html", "<p>late</p>", "", 8000});
    lumra::LoginWebView view(QUrl("https://auth.kx.test/2.0/oauth/authorize?x=1"),
                             "https://remoteplay.kx.test/remoteplay/redirect", [](const QString &) {});
    view.setLoadTimeoutForTesting(1000);
    view.resize(400, 300);
    view.show();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loaded(&view, 6000), std::optional<bool>(false));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(view.timedOut());
    EXPECT_LT(ms, 6000);
}

}  // namespace
