// The player window against the console simulator on this process's own loopback address:
// Start brings the stream into the window (not black, moving), frame generation shows in the
// inspector, and Stop brings the ready card back. A console that refuses gives the failed card.
#include <gtest/gtest.h>

// The engine's headers before Qt's, whose "slots" keyword they use as a name.
#include "../engine_session/e2e_support.h"
#include "kxsim/console.h"
#include "loopback.h"
#include "paired_credentials.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <cstring>
#include <fstream>

#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/PSNConsole.h"
#include "KxRemote/RemoteError.h"
#include "Lumra/ContentView.h"
#include "Lumra/DiagnosticsView.h"
#include "Lumra/DotLabel.h"
#include "Lumra/UiText.h"
#include "Lumra/VideoSurface.h"
#include "ui_support.h"

using lumra::AppModel;
using namespace uitest;
namespace text = lumra::text;

namespace {

constexpr int kStreamMs = 30000;

class Stream : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

// The share of sampled pixels of `area` that are not black, and of those that differ between
// two grabs.
double litShare(const QImage &img, const QRect &area) {
    int lit = 0, n = 0;
    for (int y = area.top(); y <= area.bottom(); y += 8)
        for (int x = area.left(); x <= area.right(); x += 8, n++)
            if (qGray(img.pixel(x, y)) > 24) lit++;
    return n ? double(lit) / n : 0;
}
double changedShare(const QImage &a, const QImage &b, const QRect &area) {
    int changed = 0, n = 0;
    for (int y = area.top(); y <= area.bottom(); y += 8)
        for (int x = area.left(); x <= area.right(); x += 8, n++)
            if (a.pixel(x, y) != b.pixel(x, y)) changed++;
    return n ? double(changed) / n : 0;
}

// The player paired with the console `c`, its searches sent to that console's address.
std::unique_ptr<lumra::LumraApp> playerFor(const kxsim::Config &c, const std::string &name) {
    const kx::StoredCredentials creds = kxtest::pairedCredentials(c, c.address);

    const std::string dir = gHome->root().string() + "/" + name;
    std::filesystem::create_directories(dir);
    // A small stream keeps the test light.
    std::ofstream(dir + "/settings.json")
        << R"({"profile": {"width": 640, "height": 360, "fps": 30, "bitrateKbps": 2000, "codec": "h264"}})";
    lumra::LumraApp::Options o;
    o.services.settingsPath = dir + "/settings.json";
    o.services.socketPath = dir + "/control.sock";
    o.services.inputAdapters = false;
    o.services.loadCredentials = [creds] { return creds; };
    o.services.storeCredentials = [](const kx::StoredCredentials &) {};
    const std::string address = c.address;
    o.services.discover = [address](const std::optional<std::string> &host, int64_t ms) {
        return kx::ConsoleNetwork::discover(host ? *host : address, ms);
    };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    // Nothing reaches an account service from here.
    o.services.freshTokens = [](const kx::PSNTokens &) -> kx::PSNTokens {
        throw kx::RemoteError("No account service in this test.");
    };
    o.services.listConsoles = [](const std::string &) { return std::vector<kx::PSNConsole>{}; };
    return std::make_unique<lumra::LumraApp>(std::move(o));
}

TEST_F(Stream, StartShowsTheMovingStreamAndGeneratedFrames) {
    const std::string test = "streaming";
    kxsim::Config c = kxtest::sim_config(kxtest::process_loopback(0), true);
    memcpy(c.regist_key.data(), "0a1b2c3d4e5f6789", 16);
    c.heartbeat_interval_ms = 0;
    c.stream.enabled = true;
    c.nickname = "Sim Living Room";
    kxsim::Console console(c);
    ASSERT_TRUE(kxtest::start_console(console));
    auto app = playerFor(c, "stream");
    AppModel &m = app->model();
    lumra::ContentView &w = app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(m.phase().is(AppModel::Phase::Kind::ready));
    ASSERT_TRUE(m.enhancement());

    // Start from the ready card.
    QPushButton *startButton = w.cardButton(text::start);
    ASSERT_NE(startButton, nullptr);
    QTest::mouseClick(startButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.phase().is(AppModel::Phase::Kind::streaming); }, kStreamMs))
        << m.phase().text;
    EXPECT_EQ(w.videoArea()->currentWidget(), w.videoSurface());
    pump(2000);  // generation runs, the picture moves

    const QRect video(w.videoSurface()->mapTo(&w, QPoint(0, 0)) + (w.geometry().topLeft() - w.frameGeometry().topLeft()),
                      w.videoSurface()->size());
    const QImage first = grabWindow(&w, test, "streaming");
    // A later picture on screen, however long a busy machine takes to decode and paint it.
    QImage second;
    EXPECT_TRUE(waitUntil([&] {
        second = grabWindow(&w, test, "streaming_later");
        return changedShare(first, second, video) > 0.01;
    }, 10000)) << "the picture does not move";
    EXPECT_GT(litShare(second, video), 0.3) << "the video rectangle is black";

    // The inspector shows generated frames.
    m.setShowDiagnostics(true);
    auto *view = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(waitUntil([&] {
        m.refresh();
        return view->value("Generated")->text() != "0 FPS";
    }, 5000)) << view->value("Generated")->text().toStdString();
    EXPECT_GT(m.stats().generatedFPS, 0);
    grabWindow(&w, test, "streaming_inspector");
    m.setShowDiagnostics(false);

    // Stop: the ready card again.
    QTest::mouseClick(w.startStopButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return m.phase().is(AppModel::Phase::Kind::ready); }, 5000));
    EXPECT_EQ(w.videoArea()->currentWidget(), w.idleCard());
    app->terminate();
    app.reset();
    pump(20);
    console.stop();
}

// A session on a computer without a sound device (ALSA with no device configured: "Unknown PCM
// default"): the picture plays, and the inspector's Audio section says why there is no sound
// until the session stops.
TEST_F(Stream, NoSoundDeviceIsSaidInTheInspector) {
    const std::string test = "streaming";
    const std::string noDevices = gHome->root().string() + "/no-alsa-devices.conf";
    std::ofstream{noDevices};
    const ScopedEnv alsa("SDL_AUDIODRIVER", "alsa");
    const ScopedEnv noDevice("ALSA_CONFIG_PATH", noDevices);
    kxsim::Config c = kxtest::sim_config(kxtest::process_loopback(0), true);
    memcpy(c.regist_key.data(), "0a1b2c3d4e5f6789", 16);
    c.heartbeat_interval_ms = 0;
    c.stream.enabled = true;
    c.nickname = "Sim Study";
    kxsim::Console console(c);
    ASSERT_TRUE(kxtest::start_console(console));
    auto app = playerFor(c, "no-sound");
    AppModel &m = app->model();
    lumra::ContentView &w = app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setShowDiagnostics(true);
    auto *view = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->outputProblem(), nullptr) << "said before any session";

    QTest::mouseClick(w.cardButton(text::start), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.phase().is(AppModel::Phase::Kind::streaming); }, kStreamMs))
        << m.phase().text;
    // The console's audio header comes with the stream; the refresh shows what its open did.
    ASSERT_TRUE(waitUntil([&] {
        m.refresh();
        return view->outputProblem() != nullptr;
    }, 10000)) << "nothing in the inspector says there is no sound";
    const QStringList texts = sectionTexts(view, text::sectionAudio);
    ASSERT_FALSE(texts.isEmpty()) << "no Audio section";
    EXPECT_TRUE(texts.join(" ").contains("ALSA: Couldn't open audio device")) << texts.join(" | ").toStdString();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    view->ensureWidgetVisible(view->muteToggle());
    grabWindow(&w, test, "no_sound_device");

    // Stopped: the session's output is gone, and so is what was said about it.
    QTest::mouseClick(w.startStopButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.phase().is(AppModel::Phase::Kind::ready); }, 5000));
    EXPECT_TRUE(waitUntil([&] {
        m.refresh();
        return view->outputProblem() == nullptr;
    }));
    app->terminate();
    app.reset();
    pump(20);
    console.stop();
}

// A console that refuses the session: the failed card with the console's reason, Try Again and
// Set Up on it, the video inactive.
TEST_F(Stream, RefusingConsoleGivesTheFailedCard) {
    kxsim::Config c = kxtest::sim_config(kxtest::process_loopback(0), true);
    c.heartbeat_interval_ms = 0;
    c.nickname = "Sim Den";
    c.refuse_status = 403;
    c.refuse_reason = VELNOR_RP_APPLICATION_REASON_IN_USE;
    kxsim::Console console(c);
    ASSERT_TRUE(kxtest::start_console(console));
    auto app = playerFor(c, "refused");
    AppModel &m = app->model();
    lumra::ContentView &w = app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::mouseClick(w.cardButton(text::start), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.phase().is(AppModel::Phase::Kind::failed); }, kStreamMs)) << m.phase().text;
    EXPECT_GE(console.session_request_count(), 1);
    EXPECT_EQ(w.videoArea()->currentWidget(), w.idleCard());
    EXPECT_EQ(w.cardTitle()->text(), QString::fromUtf8(text::failedTitle));
    EXPECT_EQ(w.cardLine()->text(), QString::fromStdString(m.phase().text));
    EXPECT_FALSE(m.phase().text.empty());
    EXPECT_NE(w.cardButton(text::tryAgain), nullptr);
    EXPECT_NE(w.cardButton(text::setUp), nullptr);
    EXPECT_EQ(w.connectionPill()->text(), QString::fromUtf8(text::disconnected));
    EXPECT_FALSE(w.videoSurface()->isActive());
    grabWindow(&w, "streaming", "refused");
    app->terminate();
    app.reset();
    pump(20);
    console.stop();
}

}  // namespace
