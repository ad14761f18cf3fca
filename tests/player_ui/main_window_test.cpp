// The player window and its shell as a person uses them: every state of the window on a real X
// server with its screenshot, the menus' titles, shortcuts and effects, the keyboard help, the
// statistics notice, the About panel and the quit sequence.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QThread>
#include <condition_variable>
#include <mutex>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>

#include "KxCore/Pipeline.h"
#include "KxRemote/RemoteError.h"
#include "Lumra/ContentView.h"
#include "Lumra/DotLabel.h"
#include "Lumra/Icons.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupView.h"
#include "Lumra/UiText.h"
#include "Lumra/VideoSurface.h"
#include "ui_support.h"

using lumra::AppModel;
using lumra::ContentView;
using Phase = lumra::AppModel::Phase;
using namespace uitest;
using kxtest::XvfbSession;
namespace text = lumra::text;

namespace {

QString t(const char *s) { return QString::fromUtf8(s); }

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

// ---- Texts that follow the model alone.

TEST(WindowText, PillsAndControllerOrder) {
    struct Case {
        Phase phase;
        const char *title;
        QColor color;
    };
    const Case cases[] = {
        {Phase::connecting("Looking for your PS5\u2026"), "Looking for your PS5\u2026", QColor(255, 204, 0)},
        {Phase::failed("The console refused."), text::disconnected, QColor(255, 59, 48)},
        {Phase::needsSetup(), text::notPaired, QColor(142, 142, 147)},
        {Phase::ready(), text::ready, QColor(142, 142, 147)},
        {Phase::streaming(), text::connected, QColor(52, 199, 89)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ContentView::connectionTitle(c.phase), t(c.title));
        EXPECT_EQ(ContentView::phaseColor(c.phase), c.color) << c.title;
    }
    struct Input {
        bool stop, synthetic, physical;
        const char *expect;
    };
    const Input inputs[] = {
        {true, true, true, text::inputStopped}, {false, true, true, text::agentInput},
        {false, false, true, "DualSense Wireless Controller"}, {false, false, false, text::keyboard},
        {true, false, false, text::inputStopped},
    };
    for (const Input &in : inputs) {
        kx::InputStatus s;
        s.emergencyStop = in.stop;
        s.syntheticActive = in.synthetic;
        s.physicalConnected = in.physical;
        s.physicalName = "DualSense Wireless Controller";
        EXPECT_EQ(ContentView::controllerText(s), t(in.expect));
    }
}

TEST(WindowText, KeyboardHelpRows) {
    struct Case {
        const char *label, *keys;
    };
    const Case cases[] = {
        {"Cross", "K or Return"}, {"Circle", "L or Backspace"}, {"Square", "J"}, {"L2", "Left Shift"},
        {"R2", "Space"}, {"L3 (press left stick)", "C"}, {"PS button", "P"}, {"No such label", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(lumra::KeyboardHelp::keys(t(c.label)), t(c.keys)) << c.label;
    const auto groups = lumra::KeyboardHelp::groups();
    ASSERT_EQ(groups.size(), 5u);
    const char *titles[] = {text::sticks, text::dpad, text::shoulders, text::buttons, text::system};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(groups[i].title, t(titles[i]));
    EXPECT_EQ(groups[0].rows[2].label, "L3");
    EXPECT_EQ(groups[0].rows[2].keys, "C");
    EXPECT_EQ(groups[1].rows[0].keys, t(text::dpadKeys));
}

// ---- The window in each state.

TEST_F(Window, EveryState) {
    const std::string test = "main_window";
    Player player("states");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.objectName(), "player");
    EXPECT_EQ(w.windowTitle(), "Lumra");
    EXPECT_GE(w.minimumWidth(), 800);

    auto cardIs = [&](const char *title, const QString &line, std::vector<const char *> buttons) {
        EXPECT_EQ(w.cardTitle()->text(), t(title));
        if (!line.isNull()) EXPECT_EQ(w.cardLine()->text(), line);
        for (const char *b : buttons) EXPECT_NE(w.cardButton(b), nullptr) << b;
        EXPECT_EQ(w.videoArea()->currentWidget(), w.idleCard());
    };

    // needsSetup: nothing is paired.
    ASSERT_TRUE(m.phase().is(Phase::Kind::needsSetup));
    cardIs(text::needsSetupTitle, t(text::needsSetupLine), {text::setUp});
    EXPECT_EQ(w.connectionPill()->text(), t(text::notPaired));
    EXPECT_FALSE(w.routePill()->isVisible());
    EXPECT_FALSE(w.fpsPill()->isVisible());
    EXPECT_EQ(w.controllerTextLabel()->text(), t(text::keyboard));
    EXPECT_EQ(w.startStopButton()->text(), t(text::start));
    EXPECT_EQ(w.startStopButton()->toolTip(), t(text::startTip));
    EXPECT_EQ(w.keysButton()->toolTip(), t(text::keysTip));
    EXPECT_EQ(w.diagnosticsButton()->toolTip(), t(text::diagnosticsTip));
    EXPECT_EQ(w.fullScreenButton()->toolTip(), t(text::fullScreenTip));
    grabWindow(&w, test, "needs_setup");

    // ready, "PS5" when nothing is paired, generation on then off (through the picker).
    m.setPhase(Phase::ready());
    cardIs(text::fallbackConsole, t(text::generationIs) + t(text::generationIsOn) + ".", {text::start});
    EXPECT_TRUE(w.generationOnButton()->isChecked());
    grabWindow(&w, test, "ready_generation_on");
    QTest::mouseClick(w.generationOffButton(), Qt::LeftButton);
    EXPECT_FALSE(m.enhancement());
    EXPECT_FALSE(m.pipeline().isEnhancementOn());
    cardIs(text::fallbackConsole, t(text::generationIs) + t(text::generationIsOff) + ".", {text::start});
    grabWindow(&w, test, "ready_generation_off");
    // The model's change shows without being taken for a choice.
    m.setEnhancement(true);
    EXPECT_TRUE(w.generationOnButton()->isChecked());
    EXPECT_FALSE(m.pipeline().isEnhancementOn()) << "showing a value changed the pipeline";
    m.pipeline().setEnhancement(true);
    m.setCredentials(paired("Living Room PS5"));
    m.setPhase(Phase::ready());
    cardIs("Living Room PS5", QString(), {text::start});
    grabWindow(&w, test, "ready_paired");

    // connecting: the video is active under the card.
    m.setPhase(Phase::connecting("Waking up Living Room PS5\u2026"));
    cardIs("Waking up Living Room PS5\u2026", QString(), {text::cancel});
    EXPECT_TRUE(w.cardProgress()->isVisible());
    EXPECT_TRUE(w.videoSurface()->isActive());
    EXPECT_EQ(w.connectionPill()->text(), "Waking up Living Room PS5\u2026");
    EXPECT_EQ(w.startStopButton()->text(), t(text::stop));
    EXPECT_EQ(w.startStopButton()->toolTip(), t(text::stopTip));
    grabWindow(&w, test, "connecting");

    // failed.
    m.setPhase(Phase::failed("Living Room PS5 did not answer. Check that it is on and on this network."));
    cardIs(text::failedTitle, "Living Room PS5 did not answer. Check that it is on and on this network.",
           {text::setUp, text::tryAgain});
    EXPECT_EQ(w.connectionPill()->text(), t(text::disconnected));
    EXPECT_FALSE(w.videoSurface()->isActive());
    grabWindow(&w, test, "failed");
    QTest::mouseClick(w.cardButton(text::setUp), Qt::LeftButton);
    EXPECT_TRUE(m.showSetup());
    m.setShowSetup(false);

    // streaming: the video instead of the card; route pill by route, the frame rate.
    m.setPhase(Phase::streaming());
    EXPECT_EQ(w.videoArea()->currentWidget(), w.videoSurface());
    EXPECT_TRUE(w.routePill()->isVisible());
    EXPECT_TRUE(w.fpsPill()->isVisible());
    EXPECT_EQ(w.routeText()->text(), t(text::localNetwork));  // route none
    EXPECT_EQ(w.fpsPill()->text(), "0 FPS");
    grabWindow(&w, test, "streaming_route_none");

    // Inspector column beside the video.
    m.setShowDiagnostics(true);
    EXPECT_TRUE(w.inspector()->isVisible());
    EXPECT_GE(w.inspector()->width(), 300);
    EXPECT_LE(w.inspector()->width(), 420);
    grabWindow(&w, test, "inspector");
    QTest::mouseClick(w.diagnosticsButton(), Qt::LeftButton);
    EXPECT_FALSE(m.showDiagnostics());
    EXPECT_FALSE(w.inspector()->isVisible());

    // Keyboard help: the button opens it, a click on the button closes it.
    QTest::mouseClick(w.keysButton(), Qt::LeftButton);
    EXPECT_TRUE(m.showKeys());
    ASSERT_TRUE(waitUntil([&] { return w.keyboardHelp()->isVisible(); }));
    auto *cross = w.keyboardHelp()->findChild<QLabel *>("keys:Cross");
    ASSERT_NE(cross, nullptr);
    EXPECT_EQ(cross->text(), "K or Return");
    EXPECT_EQ(w.keyboardHelp()->findChild<QLabel *>("helpFooter")->text(), t(text::helpFooter));
    {
        pump(150);
        const QRect r = w.keyboardHelp()->geometry().united(w.frameGeometry());
        QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(
            shotPath(test, "keyboard_help"));
    }
    grabWidget(w.keyboardHelp(), test, "keyboard_help_popup");
    // A click on the help's own button closes it, and it stays closed.
    const QPoint onButton = w.keyboardHelp()->mapFromGlobal(w.keysButton()->mapToGlobal(w.keysButton()->rect().center()));
    QTest::mouseClick(w.keyboardHelp(), Qt::LeftButton, {}, onButton);
    EXPECT_TRUE(waitUntil([&] { return !w.keyboardHelp()->isVisible(); }));
    pump(100);
    EXPECT_FALSE(w.keyboardHelp()->isVisible());
    EXPECT_FALSE(m.showKeys());
    m.setShowKeys(true);  // the menu's way
    EXPECT_TRUE(waitUntil([&] { return w.keyboardHelp()->isVisible(); }));
    m.setShowKeys(false);
    EXPECT_TRUE(waitUntil([&] { return !w.keyboardHelp()->isVisible(); }));

    // Internet route.
    m.setPhase(Phase::ready());
    EXPECT_FALSE(w.routePill()->isVisible());

    // Full screen of the player window, and back.
    QTest::mouseClick(w.fullScreenButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return w.isFullScreen() && w.width() == 1920; }));
    grabWindow(&w, test, "full_screen");
    QTest::mouseClick(w.fullScreenButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !w.isFullScreen(); }));

    // The open Playback menu.
    w.activateWindow();
    QMenu *playback = player.app->playbackMenu();
    w.menuBar()->setActiveAction(playback->menuAction());  // as a click on "Playback" opens it
    ASSERT_TRUE(waitUntil([&] { return playback->isVisible(); }));
    pump(150);
    {
        const QRect r = playback->geometry().united(w.frameGeometry());
        QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(
            shotPath(test, "playback_menu"));
    }
    playback->hide();
}

// ---- Menus: a table of phase x enhancement x stop latch.

TEST_F(Window, MenusTitlesShortcutsAndEffects) {
    Player player("menus");
    AppModel &m = player.model();
    lumra::LumraApp &app = *player.app;
    ContentView &w = app.window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // The menus and their order.
    const QList<QAction *> menus = w.menuBar()->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), "Lumra");
    EXPECT_EQ(menus[1]->text(), "File");
    EXPECT_EQ(menus[2]->text(), "Playback");
    QStringList appItems, fileItems;
    for (QAction *a : menus[0]->menu()->actions())
        if (!a->isSeparator()) appItems << a->text();
    for (QAction *a : menus[1]->menu()->actions()) fileItems << a->text();
    EXPECT_EQ(appItems, QStringList({t(text::about), t(text::checkForUpdates), t(text::settings), t(text::quit)}));
    EXPECT_EQ(fileItems, QStringList({t(text::closeWindow)}));
    EXPECT_FALSE(app.checkAction()->isEnabled()) << "no update feed is configured";
    struct Shortcut {
        QAction *action;
        const char *keys;
    };
    for (const Shortcut &s : {Shortcut{app.settingsAction(), "Ctrl+,"}, Shortcut{app.quitAction(), "Ctrl+Q"},
                              Shortcut{app.closeAction(), "Ctrl+W"}, Shortcut{app.startAction(), "Ctrl+R"},
                              Shortcut{app.generationAction(), "Ctrl+E"}, Shortcut{app.diagnosticsAction(), "Ctrl+D"},
                              Shortcut{app.inputAction(), "Ctrl+."}, Shortcut{app.keysAction(), "Ctrl+K"}}) {
        EXPECT_EQ(s.action->shortcut(), QKeySequence(QString::fromLatin1(s.keys))) << s.keys;
        EXPECT_EQ(s.action->shortcutContext(), Qt::ApplicationShortcut);
    }
    EXPECT_TRUE(app.pairAction()->shortcut().isEmpty());
    QStringList playbackItems;
    for (QAction *a : app.playbackMenu()->actions()) playbackItems << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(playbackItems, QStringList({t(text::start), t(text::generationOff), t(text::diagnostics), "-",
                                          t(text::stopInput), t(text::keyboardControls), t(text::pair)}));

    struct Case {
        Phase phase;
        bool enhancement, latched;
        const char *start, *generation, *input;
    };
    const Case cases[] = {
        {Phase::ready(), true, false, text::start, text::generationOff, text::stopInput},
        {Phase::needsSetup(), false, true, text::start, text::generationOn, text::resumeInput},
        {Phase::connecting("Connecting\u2026"), true, true, text::stop, text::generationOff, text::resumeInput},
        {Phase::streaming(), false, false, text::stop, text::generationOn, text::stopInput},
        {Phase::failed("No."), true, false, text::start, text::generationOff, text::stopInput},
    };
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase.name());
        m.setPhase(c.phase);
        m.setEnhancement(c.enhancement);
        m.pipeline().setEnhancement(c.enhancement);
        if (c.latched != m.input().emergencyStop) QTest::keyClick(&w, Qt::Key_Period, Qt::ControlModifier);
        EXPECT_EQ(m.input().emergencyStop, c.latched);
        EXPECT_EQ(app.startAction()->text(), t(c.start));
        EXPECT_EQ(app.generationAction()->text(), t(c.generation));
        EXPECT_EQ(app.inputAction()->text(), t(c.input));
        EXPECT_EQ(w.controllerTextLabel()->text(), t(c.latched ? text::inputStopped : text::keyboard));
        // Ctrl+E flips the model and the pipeline in the same step.
        QTest::keyClick(&w, Qt::Key_E, Qt::ControlModifier);
        EXPECT_EQ(m.enhancement(), !c.enhancement);
        EXPECT_EQ(m.pipeline().isEnhancementOn(), !c.enhancement);
        EXPECT_EQ(app.generationAction()->text(), t(c.enhancement ? text::generationOn : text::generationOff));
        // Ctrl+D toggles the inspector, twice back.
        QTest::keyClick(&w, Qt::Key_D, Qt::ControlModifier);
        EXPECT_TRUE(m.showDiagnostics());
        QTest::keyClick(&w, Qt::Key_D, Qt::ControlModifier);
        EXPECT_FALSE(m.showDiagnostics());
    }
    // Ctrl+R while connecting stops the attempt; the item then reads "Start".
    m.setPhase(Phase::connecting("Connecting\u2026"));
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(m.phase().is(Phase::Kind::connecting));
    EXPECT_EQ(app.startAction()->text(), t(text::start));
    // Ctrl+K and "Pair With a Console…" only set their flags.
    QTest::keyClick(&w, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(m.showKeys());
    QTest::keyClick(&w, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(m.showKeys());
    m.setShowKeys(false);
    waitUntil([&] { return !w.keyboardHelp()->isVisible(); });
    app.pairAction()->trigger();
    EXPECT_TRUE(m.showSetup());
    m.setShowSetup(false);
    // Under a sheet the shortcuts do nothing.
    QDialog sheet(&w);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.open();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeModalWidget() == &sheet; }));
    const bool before = m.enhancement();
    app.generationAction()->trigger();
    EXPECT_EQ(m.enhancement(), before);
    sheet.reject();
}

// ---- The statistics notice: (collector, seen, pairing open) -> shown.

TEST_F(Window, StatisticsNotice) {
    const std::string test = "statistics_notice";
    struct Case {
        bool collector, seen, pairing, shown;
    };
    const Case cases[] = {
        {true, false, false, true}, {false, false, false, false}, {true, true, false, false}, {true, false, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        const ScopedEnv collector("LUMRA_TELEMETRY_URL", c.collector ? "https://127.0.0.1:9/report" : "");
        Player player("notice" + std::to_string(n++));
        AppModel &m = player.model();
        if (c.seen) m.settings().set(ContentView::kNoticeSeenKey, true);
        if (c.pairing) m.setShowSetup(true);
        ContentView &w = player.app->window();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        pump(100);
        EXPECT_EQ(w.statisticsNotice() != nullptr && w.statisticsNotice()->isVisible(), c.shown);
        if (c.pairing) {
            // Shown once the pairing sheet closes.
            m.setShowSetup(false);
            ASSERT_TRUE(waitUntil([&] { return w.statisticsNotice() && w.statisticsNotice()->isVisible(); }));
            // Opening it again only hides the notice.
            m.setShowSetup(true);
            EXPECT_TRUE(waitUntil([&] { return !w.statisticsNotice(); }));
            EXPECT_FALSE(w.noticeSeen());
            m.setShowSetup(false);
            ASSERT_TRUE(waitUntil([&] { return w.statisticsNotice() && w.statisticsNotice()->isVisible(); }));
            // Esc closes it, and that counts as seen.
            QTest::keyClick(w.statisticsNotice(), Qt::Key_Escape);
            EXPECT_TRUE(waitUntil([&] { return !w.statisticsNotice(); }));
            EXPECT_TRUE(w.noticeSeen());
        }
        if (c.shown) {
            lumra::StatisticsNotice *notice = w.statisticsNotice();
            QStringList texts;
            for (QLabel *l : notice->findChildren<QLabel *>()) texts << l->text();
            for (const char *s : {text::noticeTitle, text::noticeBody, text::changeLater})
                EXPECT_TRUE(texts.contains(t(s))) << s;
            EXPECT_EQ(notice->shareSwitch()->text(), t(text::shareStatistics));
            EXPECT_TRUE(notice->shareSwitch()->isChecked());
            grabWindow(&w, test, "shown");
            grabWidget(notice, test, "sheet");
            // Off, then Continue: reporting stays off and the notice is seen.
            notice->shareSwitch()->click();
            EXPECT_FALSE(m.telemetry().enabled());
            QPushButton *cont = nullptr;
            for (QPushButton *b : notice->findChildren<QPushButton *>())
                if (b->text() == t(text::continueButton)) cont = b;
            ASSERT_NE(cont, nullptr);
            EXPECT_TRUE(cont->isDefault());
            cont->click();
            EXPECT_TRUE(waitUntil([&] { return !w.statisticsNotice(); }));
            EXPECT_TRUE(w.noticeSeen());
            EXPECT_FALSE(m.telemetry().enabled());
        }
        w.hide();
    }
}

// ---- About panel, and the quit sequence run once by closing the window.

// The secret store's tokens are read off the launch path: on a thread of their own, once the
// window is on screen. Meanwhile a paired console with an account reads as ready, a connect
// waits for the tokens and a save is held back (it would erase them from the store).
TEST_F(Window, StoredTokensAreReadOnceTheWindowIsOnScreen) {
    kx::StoredCredentials file = paired("Living Room");
    file.psn.reset();  // the tokens live in the secret store
    struct Read {
        std::mutex lock;
        std::condition_variable cv;
        bool release = false;
        int calls = 0;
        bool onMainThread = true;
    };
    auto read = std::make_shared<Read>();
    auto stored = std::make_shared<std::vector<kx::StoredCredentials>>();
    const std::string dir = gHome->root().string() + "/tokens";
    lumra::LumraApp::Options o;
    o.services.settingsPath = dir + "/settings.json";
    o.services.socketPath = dir + "/control.sock";
    o.services.inputAdapters = false;
    o.services.loadCredentials = [file] { return file; };
    o.services.loadTokens = [read, main = QThread::currentThread()] {
        std::unique_lock g(read->lock);
        read->calls++;
        read->onMainThread = QThread::currentThread() == main;
        read->cv.wait_for(g, std::chrono::seconds(10), [&] { return read->release; });
        return std::optional<kx::PSNTokens>(kx::PSNTokens{"access", "refresh", kx::Instant::now() + 3600});
    };
    o.services.storeCredentials = [stored](const kx::StoredCredentials &c) { stored->push_back(c); };
    o.services.discover = [](const std::optional<std::string> &, int64_t) { return std::vector<kx::ConsoleHost>{}; };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    // Nothing past the local search: no account service here.
    o.services.freshTokens = [](const kx::PSNTokens &t) { return t; };
    o.services.listConsoles = [](const std::string &) { return std::vector<kx::PSNConsole>{}; };
    auto app = std::make_unique<lumra::LumraApp>(std::move(o));
    AppModel &m = app->model();
    auto calls = [&] {
        std::lock_guard g(read->lock);
        return read->calls;
    };

    // Before the window shows: nothing read, ready on the file's word.
    EXPECT_EQ(calls(), 0);
    EXPECT_TRUE(m.tokensPending());
    EXPECT_TRUE(m.phase().is(Phase::Kind::ready));
    app->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
    ASSERT_TRUE(waitUntil([&] { return calls() == 1; }, 3000)) << "not read once the window showed";
    {
        std::lock_guard g(read->lock);
        EXPECT_FALSE(read->onMainThread);
    }
    EXPECT_TRUE(m.phase().is(Phase::Kind::ready));
    grabWindow(&app->window(), "main_window", "ready_tokens_being_read");

    // Start while they are read: connecting, the attempt waits; a save waits too.
    app->startAction()->trigger();
    EXPECT_TRUE(m.phase().is(Phase::Kind::connecting));
    EXPECT_EQ(m.attemptSerial(), 0u) << "an attempt without the tokens";
    auto c = m.credentials();
    c.consoleDUID = std::string(64, 'a');
    m.setCredentials(c);
    m.saveCredentials();
    EXPECT_TRUE(stored->empty()) << "saved without the tokens";

    // The tokens come: signed in, the held save written with them, the attempt under way.
    {
        std::lock_guard g(read->lock);
        read->release = true;
    }
    read->cv.notify_all();
    ASSERT_TRUE(waitUntil([&] { return !m.tokensPending(); }, 5000));
    EXPECT_TRUE(m.credentials().isSignedIn());
    EXPECT_EQ(m.credentials().psn->access, "access");
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_TRUE(stored->back().psn.has_value());
    EXPECT_EQ(stored->back().consoleDUID, c.consoleDUID);
    EXPECT_NE(m.attemptSerial(), 0u) << "the waiting connect did not start";
    m.disconnect();
    EXPECT_EQ(calls(), 1);
    app->terminate();
    app.reset();
    pump(20);
}

TEST_F(Window, AboutAndQuit) {
    Player player("quit");
    lumra::LumraApp &app = *player.app;
    ContentView &w = app.window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    app.aboutAction()->trigger();
    QDialog *about = app.aboutPanel();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    const QString credits = about->findChild<QLabel *>("aboutCredits")->text();
    EXPECT_EQ(credits.split("\n\n").size(), 3);
    EXPECT_TRUE(credits.startsWith(t(text::aboutDescription)));
    EXPECT_TRUE(credits.contains(t(text::aboutUnofficial)));
    EXPECT_TRUE(credits.contains("Qt 6 (GNU LGPL 3.0)"));
    EXPECT_TRUE(credits.contains("/usr/share/doc"));
    EXPECT_EQ(about->findChild<QLabel *>("aboutCredits")->font().pointSizeF(), 11.0);
    EXPECT_EQ(about->findChild<QLabel *>("aboutName")->text(), "Lumra");
    grabWidget(about, "about", "panel");
    about->close();

    // Closing the player window quits, also while Settings is open, and runs the quit sequence
    // once; the socket goes.
    app.settingsAction()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.settingsWindow()));
    const std::string socket = player.dir + "/control.sock";
    ASSERT_TRUE(exists(socket));
    QTimer::singleShot(50, &w, [&] { w.close(); });
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(2); });  // a bound on the wait
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(app.terminations(), 1);
    EXPECT_FALSE(app.terminate()) << "a second quit ran the sequence again";
    EXPECT_FALSE(exists(socket));
}

// Ctrl+Q typed through the X server quits from every window of the player, modal ones too
// (the pairing sheet blocked the menus' shortcuts, and Quit was refused under a sheet).
TEST_F(Window, CtrlQQuitsFromEveryWindow) {
    struct Case {
        const char *where;
        bool collector;  // a report collector, so the statistics notice opens
        std::function<QWidget *(lumra::LumraApp &)> front;  // the window in front, its focus set
    };
    auto sheet = [](lumra::LumraApp &app) -> lumra::SetupView * {
        app.pairAction()->trigger();
        lumra::SetupView *s = nullptr;
        waitUntil([&] { return (s = app.window().setupPresenter()->sheet()) && s->isVisible(); });
        return s;
    };
    const Case cases[] = {
        {"player", false, [](lumra::LumraApp &app) { return static_cast<QWidget *>(&app.window()); }},
        {"settings", false,
         [](lumra::LumraApp &app) {
             app.settingsAction()->trigger();
             return app.settingsWindow();
         }},
        {"about", false,
         [](lumra::LumraApp &app) -> QWidget * {
             app.aboutAction()->trigger();
             return app.aboutPanel();
         }},
        {"pairing_sheet_address_field", false,
         [&](lumra::LumraApp &app) -> QWidget * {
             lumra::SetupView *s = sheet(app);
             if (s) s->addressField()->setFocus();
             return s;
         }},
        {"pairing_sheet_search_button", false,
         [&](lumra::LumraApp &app) -> QWidget * {
             lumra::SetupView *s = sheet(app);
             if (s) s->searchButton()->setFocus();
             return s;
         }},
        {"statistics_notice", true,
         [](lumra::LumraApp &app) -> QWidget * {
             waitUntil([&] { return app.window().statisticsNotice() && app.window().statisticsNotice()->isVisible(); });
             return app.window().statisticsNotice();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        const auto player = [&] {
            const ScopedEnv collector("LUMRA_TELEMETRY_URL", c.collector ? "https://127.0.0.1:9/report" : "");
            return std::make_unique<Player>(std::string("ctrl-q-") + c.where);
        }();
        lumra::LumraApp &app = *player->app;
        app.window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));
        QWidget *front = c.front(app);
        ASSERT_NE(front, nullptr);
        ASSERT_TRUE(waitUntil([&] {
            front->activateWindow();
            return QGuiApplication::focusWindow() == front->windowHandle();
        }, 5000)) << "the window never came to the front";
        grabWindow(front, "ctrl_q", c.where);
        QTimer::singleShot(0, qApp, [] { XvfbSession::run({"xdotool", "key", "ctrl+q"}); });
        QTimer bound;  // the wait has an end
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
        bound.start(10000);
        EXPECT_EQ(QApplication::exec(), 0) << "Ctrl+Q did not quit";
        EXPECT_EQ(app.terminations(), 1) << "the quit sequence did not run";
    }
}

// Long names at the smallest size: the card shows them whole, wrapped (inside a word where a
// word is longer than the card is wide); the connection pill ends in "…" and has the whole text
// as its tooltip.
TEST_F(Window, LongNamesWrapOrEndInAnEllipsis) {
    Player player("long-names");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.resize(800, 450);
    ASSERT_TRUE(waitUntil([&] { return w.size() == QSize(800, 450); }, 5000));
    struct Case {
        const char *name;
        std::string nickname;
        bool connecting;
    };
    const Case cases[] = {
        {"ready_longest_name", kLongestName, false},
        {"ready_longest_word", kLongestWord, false},
        {"connecting_longest_name", kLongestName, true},
        {"connecting_japanese_name", kLongestJapanese, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m.setCredentials(paired(c.nickname));
        const std::string connecting = "Looking for " + c.nickname + " on this network\u2026";
        m.setPhase(c.connecting ? Phase::connecting(connecting) : Phase::ready());
        pump(100);
        const QString title = QString::fromStdString(c.connecting ? connecting : c.nickname);
        EXPECT_EQ(w.cardTitle()->text(), title);
        const QRect card = w.cardTitle()->geometry();
        EXPECT_GE(card.height(), w.cardTitle()->heightForWidth(card.width())) << "the title's lines are cut";
        EXPECT_GE(card.left(), 0);
        EXPECT_LE(card.right(), w.cardTitle()->parentWidget()->width());
        lumra::DotLabel *pill = w.connectionPill();
        if (c.connecting) {
            EXPECT_EQ(pill->text(), title);
            EXPECT_TRUE(pill->shownText().endsWith(QChar(0x2026))) << pill->shownText().toStdString();
            EXPECT_TRUE(title.startsWith(pill->shownText().chopped(1))) << "not elided at its end";
            EXPECT_EQ(pill->toolTip(), title);
        } else {
            EXPECT_EQ(pill->shownText(), t(text::ready));
            EXPECT_TRUE(pill->toolTip().isEmpty());
        }
        grabWindow(&w, "main_window", std::string("long_name_") + c.name);
    }
}

// The keyboard help opens under its button (or under More, where the button went) and lies
// within the window, at the window's default and smallest sizes.
TEST_F(Window, KeyboardHelpStaysWithinTheWindow) {
    Player player("help-within");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
        const char *name;
        Phase phase;
        QSize size;
    };
    const Case cases[] = {
        {"ready_default", Phase::ready(), {1280, 760}},
        {"streaming_default", Phase::streaming(), {1280, 760}},
        {"ready_smallest", Phase::ready(), {800, 450}},
        {"streaming_smallest", Phase::streaming(), {800, 450}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m.setPhase(c.phase);
        w.resize(c.size);
        ASSERT_TRUE(waitUntil([&] { return w.size() == c.size; }, 5000));
        pump(50);
        m.setShowKeys(true);
        ASSERT_TRUE(waitUntil([&] { return w.keyboardHelp()->isVisible(); }));
        pump(150);
        const QRect help = w.keyboardHelp()->frameGeometry();
        const QRect window(w.mapToGlobal(QPoint()), w.size());
        EXPECT_GE(help.left(), window.left()) << "the help sticks out past the window's left edge";
        EXPECT_LE(help.right(), window.right()) << "the help sticks out past the window's right edge by "
                                                << help.right() - window.right();
        const QWidget *anchor = w.keysButton()->isVisible() ? static_cast<QWidget *>(w.keysButton()) : w.toolbarMore();
        EXPECT_EQ(help.top(), anchor->mapToGlobal(QPoint(0, anchor->height())).y()) << "not under its button";
        const QRect r = help.united(w.frameGeometry());
        QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(
            shotPath("main_window", std::string("keyboard_help_") + c.name));
        m.setShowKeys(false);
        ASSERT_TRUE(waitUntil([&] { return !w.keyboardHelp()->isVisible(); }));
    }
}

// ---- The toolbar in a narrow window.

// The toolbar's controls as a person finds them: on the bar, or in its More menu.
QStringList menuEntries(QMenu *menu) {
    QStringList entries;
    for (QAction *a : menu->actions())
        if (!a->isSeparator()) entries << a->text();
    return entries;
}

// At the smallest size, while streaming (the most pills), the controls that do not fit are in
// the More menu, which opens over the video and reaches them; a wide window shows them all.
TEST_F(Window, NarrowToolbarReachesEveryControl) {
    const std::string test = "main_window";
    Player player("narrow");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setPhase(Phase::streaming());
    m.setRouteForTesting(AppModel::Route::internet);
    const std::vector<QToolButton *> buttons = {w.startStopButton(), w.fullScreenButton(), w.keysButton(),
                                                w.diagnosticsButton()};

    // Wide: everything on the bar.
    ASSERT_TRUE(waitUntil([&] { return w.width() == 1280; }));
    pump(50);
    EXPECT_FALSE(w.toolbarMore()->isVisible());
    for (QToolButton *b : buttons) EXPECT_TRUE(b->isVisible()) << b->text().toStdString();

    // The smallest window.
    w.resize(800, 450);
    ASSERT_TRUE(waitUntil([&] { return w.width() == 800 && w.height() == 450; }));
    pump(50);
    ASSERT_TRUE(w.toolbarMore()->isVisible()) << "nothing is in a More menu at 800 wide";
    const QRect bar(w.toolbarMore()->parentWidget()->mapTo(&w, QPoint()), w.toolbarMore()->parentWidget()->size());
    EXPECT_LE(bar.right(), w.width()) << "the toolbar runs past the window";
    EXPECT_LE(w.toolbarMore()->mapTo(&w, QPoint(w.toolbarMore()->width(), 0)).x(), w.width());
    for (QToolButton *b : buttons)
        if (b->isVisible()) EXPECT_LT(b->mapTo(&w, QPoint(b->width(), 0)).x(), w.toolbarMore()->mapTo(&w, QPoint()).x());
    EXPECT_FALSE(w.diagnosticsButton()->isVisible());
    grabWindow(&w, test, "narrow_toolbar");

    // Opened, the menu lists what is not on the bar, and lies above the video: the screen shows
    // its pixels where it is, and it is clicked through the X server, as a person clicks.
    auto clickAt = [](QPoint global) {
        return XvfbSession::run(
            {"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y()), "click", "1"});
    };
    auto openMenu = [&] {
        return clickAt(w.toolbarMore()->mapToGlobal(w.toolbarMore()->rect().center())) &&
               waitUntil([&] { return w.toolbarMenu()->isVisible(); });
    };
    ASSERT_TRUE(openMenu());
    const QStringList entries = menuEntries(w.toolbarMenu());
    for (QToolButton *b : buttons)
        EXPECT_EQ(entries.contains(b->text()), !b->isVisible()) << b->text().toStdString();
    if (!w.generationOnButton()->isVisible()) {
        EXPECT_TRUE(entries.contains(t(text::generationOffSegment)));
        EXPECT_TRUE(entries.contains(t(text::generationOnSegment)));
    }
    {
        // What the X server shows where the menu is, is the menu, not the video over it: waited
        // for, since the server shows the menu's pixels a little after it maps.
        double share = 0;
        EXPECT_TRUE(waitUntil([&] { return (share = shareOnScreen(w.toolbarMenu())) >= 0.9; }, 10000))
            << "the screen shows " << int(share * 100) << "% of the menu where it is: something lies over it";
        const QRect menu = w.toolbarMenu()->geometry();
        const QRect r = menu.united(w.frameGeometry());
        QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(
            shotPath(test, "narrow_toolbar_more_menu"));
    }
    // Diagnostics from the menu opens the inspector.
    QAction *diagnostics = nullptr;
    for (QAction *a : w.toolbarMenu()->actions())
        if (a->text() == t(text::diagnostics)) diagnostics = a;
    ASSERT_NE(diagnostics, nullptr);
    const QPoint onEntry = w.toolbarMenu()->mapToGlobal(w.toolbarMenu()->actionGeometry(diagnostics).center());
    const QRect video(w.videoSurface()->mapToGlobal(QPoint()), w.videoSurface()->size());
    ASSERT_TRUE(video.contains(onEntry)) << "the entry is not over the video: the click would prove nothing";
    ASSERT_TRUE(clickAt(onEntry));
    EXPECT_TRUE(waitUntil([&] { return m.showDiagnostics() && w.inspector()->isVisible(); }));
    EXPECT_FALSE(w.toolbarMenu()->isVisible());
    grabWindow(&w, test, "narrow_inspector_from_more_menu");

    // Back to wide: all on the bar again.
    m.setShowDiagnostics(false);
    w.resize(1280, 760);
    ASSERT_TRUE(waitUntil([&] { return w.width() == 1280; }));
    pump(50);
    EXPECT_FALSE(w.toolbarMore()->isVisible());
    for (QToolButton *b : buttons) EXPECT_TRUE(b->isVisible()) << b->text().toStdString();
}

// The route pill while streaming: through the internet, and on the local network.
TEST_F(Window, RoutePill) {
    Player player("route");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
        AppModel::Route route;
        const char *text, *tip, *symbol, *shot;
    };
    const Case cases[] = {
        {AppModel::Route::internet, text::internet, text::internetTip, "globe", "streaming_route_internet"},
        {AppModel::Route::local, text::localNetwork, text::localNetworkTip, "wifi", "streaming_route_local"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        m.setPhase(Phase::streaming());
        m.setRouteForTesting(c.route);
        EXPECT_TRUE(w.routePill()->isVisible());
        EXPECT_EQ(w.routeText()->text(), t(c.text));
        EXPECT_EQ(w.routePill()->toolTip(), t(c.tip));
        auto *icon = w.routePill()->findChildren<QLabel *>().value(0);
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->pixmap().toImage(), lumra::icons::icon(c.symbol).pixmap(14, 14).toImage()) << c.symbol;
        grabWindow(&w, "main_window", c.shot);
        // Gone once the stream is.
        m.setPhase(Phase::ready());
        EXPECT_FALSE(w.routePill()->isVisible());
    }
}

// Return on the ready card starts, as its default action; "Cancel" on the connecting card
// stops the attempt. The attempt is held in its search for the console meanwhile.
TEST_F(Window, ReturnStartsAndCancelStops) {
    struct Held {
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
        int searches = 0;
    };
    auto held = std::make_shared<Held>();
    const std::string dir = gHome->root().string() + "/return-cancel";
    lumra::LumraApp::Options o;
    o.services.settingsPath = dir + "/settings.json";
    o.services.socketPath = dir + "/control.sock";
    o.services.inputAdapters = false;
    const kx::StoredCredentials creds = paired("Living Room PS5");
    o.services.loadCredentials = [creds] { return creds; };
    o.services.storeCredentials = [](const kx::StoredCredentials &) {};
    o.services.discover = [held](const std::optional<std::string> &, int64_t) {
        std::unique_lock g(held->lock);
        held->searches++;
        held->cv.wait_for(g, std::chrono::seconds(10), [&] { return held->open; });
        return std::vector<kx::ConsoleHost>{};
    };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    // Nothing past the local search: no account service here.
    o.services.freshTokens = [](const kx::PSNTokens &) -> kx::PSNTokens {
        throw kx::RemoteError("No account service in this test.");
    };
    o.services.listConsoles = [](const std::string &) { return std::vector<kx::PSNConsole>{}; };
    auto app = std::make_unique<lumra::LumraApp>(std::move(o));
    AppModel &m = app->model();
    ContentView &w = app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_TRUE(m.phase().is(Phase::Kind::ready));
    ASSERT_NE(w.cardButton(text::start), nullptr);

    // Return, with nothing in the window holding the keyboard.
    const uint64_t before = m.attemptSerial();
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_TRUE(m.phase().is(Phase::Kind::connecting)) << m.phase().name();
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard g(held->lock);
        return held->searches == 1;
    })) << "Return did not start an attempt";
    EXPECT_GT(m.attemptSerial(), before);
    QPushButton *cancel = w.cardButton(text::cancel);
    ASSERT_NE(cancel, nullptr);
    grabWindow(&w, "main_window", "connecting_after_return");

    // Cancel: the attempt is stopped at once; its search's end changes nothing.
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(m.phase().is(Phase::Kind::ready)) << m.phase().name();
    EXPECT_EQ(w.videoArea()->currentWidget(), w.idleCard());
    EXPECT_NE(w.cardButton(text::start), nullptr);
    {
        std::lock_guard g(held->lock);
        held->open = true;
    }
    held->cv.notify_all();
    pump(300);
    EXPECT_TRUE(m.phase().is(Phase::Kind::ready)) << "the stopped attempt came back: " << m.phase().name();
    grabWindow(&w, "main_window", "ready_after_cancel");

    // Return in other phases does not start.
    m.setPhase(Phase::failed("No."));
    const uint64_t failedSerial = m.attemptSerial();
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_EQ(m.attemptSerial(), failedSerial);
    EXPECT_TRUE(m.phase().is(Phase::Kind::failed));
    app->terminate();
    app.reset();
    pump(20);
}

}  // namespace
