// The UI thread is never blocked: a control-channel "status" ping every 20 ms is answered in
// under 500 ms while every search, pairing and account call blocks its own thread for 850 ms,
// through start/stop cycles against a silent console and an unreachable one, with the
// inspector shown, and while the pairing sheet searches, pairs, closes in mid-pairing and opens
// again. The status reply is made on the GUI thread, so a long ping is a blocked UI thread.
#include <gtest/gtest.h>

// The engine's headers before Qt's, whose "slots" keyword they use as a name.
#include "../engine_session/e2e_support.h"
#include "kxsim/console.h"
#include "loopback.h"
#include "paired_credentials.h"
#include "status_pinger.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "KxCore/ControlServer.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/PSNAccount.h"
#include "Lumra/ContentView.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/SetupView.h"
#include "ui_support.h"

using lumra::AppModel;
using lumra::SetupView;
using namespace uitest;
using Kind = AppModel::Phase::Kind;

namespace {

constexpr auto kBlock = std::chrono::milliseconds(850);
constexpr double kLimitMs = 500;

// Calls of the outside services blocking right now, and all of them so far.
std::atomic<int> gBlocking{0};
std::atomic<int> gCalls{0};

void block() {
    gBlocking++;
    gCalls++;
    std::this_thread::sleep_for(kBlock);
    gBlocking--;
}

class UiThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        start();
    }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)";
        saved_ = SetupView::services();
    }
    void TearDown() override {
        EXPECT_TRUE(lumra::SetupJobs::shared().waitIdle(15000));
        pump(50);
        SetupView::services() = saved_;
    }
    SetupView::Services saved_;
};

TEST_F(UiThread, StatusPingsNeverWaitOnBlockingCalls) {
    // A console that grants the session and then never answers the control request.
    kxsim::Config c = kxtest::sim_config(kxtest::process_loopback(0), true);
    c.nickname = "Silent PS5";
    c.heartbeat_interval_ms = 0;
    c.silent = kxsim::Stage::CtrlRequest;
    kxsim::Console silent(c);
    ASSERT_TRUE(kxtest::start_console(silent));
    const std::string unreachable = kxtest::process_loopback(1);  // nothing serves there
    const kx::StoredCredentials silentCreds = kxtest::pairedCredentials(c, c.address),
                                goneCreds = kxtest::pairedCredentials(c, unreachable);

    // Every outside call blocks its thread first; searches only ever reach this process's addresses.
    SetupView::services().discover = [address = c.address](const std::optional<std::string> &, int64_t) {
        block();
        return kx::ConsoleNetwork::discover(address, 300);
    };
    std::atomic<int> pairings{0};
    SetupView::services().registerConsole = [&](const std::string &, bool, const std::string &,
                                                const std::string &) -> kx::RegisteredConsole {
        pairings++;
        block();
        throw kx::RemoteError("The console refused the pairing.");
    };
    const std::string dir = gHome->root().string() + "/ui-thread";
    std::filesystem::create_directories(dir);
    auto stored = std::make_shared<kx::StoredCredentials>(silentCreds);
    lumra::LumraApp::Options o;
    o.services.settingsPath = dir + "/settings.json";
    o.services.socketPath = dir + "/control.sock";
    o.services.inputAdapters = false;
    o.services.loadCredentials = [stored] { return *stored; };
    o.services.storeCredentials = [stored](const kx::StoredCredentials &v) { *stored = v; };
    o.services.discover = [address = c.address](const std::optional<std::string> &host, int64_t) {
        block();
        // The unreachable console, and the broadcast search, find nothing.
        if (!host || *host != address) return std::vector<kx::ConsoleHost>{};
        return kx::ConsoleNetwork::discover(address, 300);
    };
    o.services.wake = [](const kx::RegisteredConsole &) { block(); };
    o.services.freshTokens = [](const kx::PSNTokens &t) {
        block();
        return t;
    };
    o.services.listConsoles = [](const std::string &) {
        block();
        return std::vector<kx::PSNConsole>{};
    };
    auto app = std::make_unique<lumra::LumraApp>(std::move(o));
    AppModel &m = app->model();
    lumra::ContentView &w = app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    app->diagnosticsAction()->trigger();
    ASSERT_TRUE(m.showDiagnostics());

    kxtest::StatusPinger pinger(dir + "/control.sock", [] { return gBlocking.load(); });
    ASSERT_TRUE(pinger.ready());
    // Start/stop cycles: the silent console stays "connecting" until Stop ends its session in
    // mid-connect; the unreachable one fails after the account calls.
    int silentSessions = 0, unreachableFailures = 0;
    for (int cycle = 0; cycle < 4; cycle++) {
        const bool toSilent = cycle % 2 == 0;
        m.setCredentials(toSilent ? silentCreds : goneCreds);
        app->startAction()->trigger();
        ASSERT_TRUE(m.phase().is(Kind::connecting)) << m.phase().text;
        if (toSilent) {
            const int before = silent.session_request_count();
            waitUntil([&] { return silent.session_request_count() > before; }, 5000);
            silentSessions += silent.session_request_count() > before;
            pump(300);
        } else {
            unreachableFailures += waitUntil([&] { return m.phase().is(Kind::failed); }, 6000);
        }
        if (m.phase().is(Kind::connecting)) app->startAction()->trigger();  // Stop
        EXPECT_FALSE(m.phase().is(Kind::connecting)) << cycle;
        pump(100);
    }
    EXPECT_GE(silentSessions, 2) << "the silent console was never reached";
    EXPECT_GE(unreachableFailures, 2) << "the unreachable console never failed";

    // The pairing sheet: a search, a pairing and a second search at once; Done in mid-pairing;
    // opened again and searching.
    m.setCredentials(silentCreds);
    app->pairAction()->trigger();
    SetupView *sheet = nullptr;
    auto sheetShown = [&] {
        sheet = w.setupPresenter()->sheet();
        return sheet && sheet->isVisible();
    };
    ASSERT_TRUE(waitUntil(sheetShown));
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    sheet->addressField()->setText(QString::fromStdString(c.address));
    QTest::keyClicks(sheet->pinField(), "1234 5678");
    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->busyJobs(), 3);
    pump(300);
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !w.setupPresenter()->sheet(); }));
    app->pairAction()->trigger();
    ASSERT_TRUE(waitUntil(sheetShown));
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 5000));
    EXPECT_FALSE(sheet->consoleRows().empty()) << "the search found the console";
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    // Waited for with the loop running: SetupJobs::waitIdle() would block this thread itself.
    EXPECT_TRUE(waitUntil([] { return lumra::SetupJobs::shared().running() == 0; }, 5000));
    pump(100);
    const std::vector<kxtest::StatusPinger::Ping> pings = pinger.stop();

    EXPECT_EQ(pairings.load(), 1);
    EXPECT_GE(gCalls.load(), 12);
    ASSERT_FALSE(pings.empty());
    std::vector<double> all, blocked;
    int failed = 0;
    for (const auto &p : pings) {
        all.push_back(p.ms);
        if (p.tag > 0) blocked.push_back(p.ms);  // during a blocking call
        failed += !p.ok;
        if (p.ms > 100) printf("a long ping %.3f s in: %.1f ms\n", p.at, p.ms);
    }
    EXPECT_EQ(failed, 0);
    EXPECT_GE(blocked.size(), 100u) << "too few pings overlapped a blocking call";
    const double worst = *std::max_element(all.begin(), all.end());
    EXPECT_LT(worst, kLimitMs) << "a status ping waited " << worst << " ms";
    std::sort(all.begin(), all.end());
    printf("%zu pings (%zu during blocking calls): p50 %.1f ms, max %.1f ms\n", all.size(), blocked.size(),
           all[all.size() / 2], worst);

    app->terminate();
    app.reset();
    pump(20);
    silent.stop();
}

}  // namespace
