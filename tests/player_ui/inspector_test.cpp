// The diagnostics inspector as a person uses it: the seven sections in the column beside the
// video, every row's text from the statistics (under a German locale, whose decimal comma
// must not leak in), the Inference picker, mute, the emergency stop latched and released, and
// the Wi-Fi row only when there is a summary.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "Lumra/ContentView.h"
#include "Lumra/DiagnosticsView.h"
#include "Lumra/UiText.h"
#include "ui_support.h"

using lumra::AppModel;
using lumra::DiagnosticsView;
using Row = lumra::DiagnosticsView::Row;
using kxtest::XvfbSession;
using namespace uitest;
namespace text = lumra::text;

namespace {

QString t(const char *s) { return QString::fromUtf8(s); }

// The C library's German locale, built into the test's home (the system has only C.UTF-8),
// and Qt's German default, for the life of the object.
struct GermanLocale {
    std::string old;
    QLocale oldQt;
    std::optional<ScopedEnv> locales;
    bool ok = false;
    GermanLocale() {
        const QString dir = QString::fromStdString(gHome->root().string()) + "/locales";
        QDir().mkpath(dir);
        if (!QFile::exists(dir + "/de_DE.UTF-8")) {
            // fork and exec, not QProcess: ThreadSanitizer's runtime stops in a child that Qt
            // starts. The arguments are made before the fork (the test has threads).
            const std::string out = (dir + "/de_DE.UTF-8").toStdString();
            const char *argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
            const pid_t child = fork();
            if (child == 0) {
                execvp(argv[0], const_cast<char *const *>(argv));
                _exit(127);
            }
            int status = 0;
            if (child > 0) waitpid(child, &status, 0);
        }
        locales.emplace("LOCPATH", dir.toStdString());
        old = setlocale(LC_ALL, nullptr);
        ok = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        oldQt = QLocale();
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~GermanLocale() {
        setlocale(LC_ALL, old.c_str());
        QLocale::setDefault(oldQt);
    }
};

kx::Series series(double mean, double p50, double p95, double p99) {
    kx::Series s;
    s.count = 100;
    s.mean = mean;
    s.p50 = p50;
    s.p95 = p95;
    s.p99 = p99;
    return s;
}

class Inspector : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

TEST_F(Inspector, TextsUnderAGermanLocale) {
    GermanLocale german;
    ASSERT_TRUE(german.ok) << "localedef could not build de_DE.UTF-8";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 16.68);
    ASSERT_STREQ(probe, "16,7") << "the German locale is not in force";

    kx::StatsSnapshot s;
    s.width = 1920;
    s.height = 1080;
    s.streamFPS = 59.94;
    s.distinctFPS = 29.6;
    s.cadencePattern = "2:2";
    s.networkFramesLost = 12345;
    s.decodeMs = series(3, 3.24, 4, 5);
    s.link = {21, 3, 140.26, true};
    s.linkStalls = 1234;
    s.linkLongStalls = 7;
    s.fecFailures = 2;
    s.arrivalJitterMs = series(2, 1.95, 6.04, 9);
    s.interpolator = "CPUFlowInterpolation";
    s.inferenceWidth = 0;
    s.generatedFPS = 30.4;
    s.interpolationMs = series(7, 7.25, 9.96, 12);
    s.generatedLate = 4;
    s.generatedFailed = 1;
    s.displayRefreshHz = 59.94;
    s.presentedFPS = 60;
    s.presentIntervalMs = series(16.68, 16.6, 17, 24.31);
    s.presentIntervalOutliers = 3;
    s.presentIntervalSamples = 1200;
    s.droppedLate = 5;
    s.droppedOverflow = 0;
    s.softwareDelayMs = series(40, 41.05, 48.75, 50);
    s.queueDepth = 2;
    s.targetDelayMs = 33.333;

    struct Case {
        std::vector<Row> got, want;
        const char *section;
    };
    const Case cases[] = {
        {DiagnosticsView::streamRows(s, true, 4.56),
         {{"Resolution", t("1920 \u00d7 1080")},
          {"Stream rate", "60 FPS"},
          {"New pictures", "30 FPS (2:2)"},
          {"Frames lost on network", "12345"},
          {"Decode", "3.2 ms hardware"},
          {"Round trip", "4.6 ms"}},
         "Stream"},
        {DiagnosticsView::networkRows(s),
         {{"Link", "Interrupting the stream"},
          {"Stalls in the last minute", "21, 3 over 100 ms"},
          {"Longest stall", "140.3 ms"},
          {"Stalls this session", "1234, 7 over 100 ms"},
          {"Frames lost / not rebuilt", "12345 / 2"},
          {"Arrival jitter", "1.9 ms (p95 6.0 ms)"}},
         "Network"},
        {DiagnosticsView::generationRows(s),
         {{"Engine", "Optical flow on the CPU"},
          {"Inference size", t("\u2013")},
          {"Generated", "30 FPS"},
          {"Generation time", "7.2 ms (p95 10.0 ms)"},
          {"Generated too late / skipped", "4 / 1"}},
         "Frame generation"},
        {DiagnosticsView::presentationRows(s),
         {{"Display", "60 Hz"},
          {"Shown on display", "60 FPS"},
          {"Frame interval", "16.7 ms (p99 24.3 ms)"},
          {"Uneven intervals", "3 of 1200"},
          {"Dropped late / overflow", "5 / 0"},
          {"Software delay", "41.0 ms (p95 48.8 ms)"},
          {"Queue", "2 frames, target 33.3 ms"}},
         "Presentation"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.got.size(), c.want.size()) << c.section;
        for (size_t i = 0; i < c.got.size(); i++) {
            EXPECT_EQ(c.got[i].label, c.want[i].label) << c.section;
            EXPECT_EQ(c.got[i].value, c.want[i].value) << c.section << ": " << c.want[i].label.toStdString();
        }
    }

    // Rows that follow a choice.
    kx::StatsSnapshot other = s;
    other.inferenceWidth = 1280;
    other.inferenceHeight = 720;
    other.interpolator = "none";
    other.link.poor = false;
    EXPECT_EQ(DiagnosticsView::generationRows(other)[1].value, t("1280 \u00d7 720"));
    EXPECT_EQ(DiagnosticsView::generationRows(other)[0].value, "none");
    EXPECT_EQ(DiagnosticsView::engineText("unavailable"), "unavailable");
    EXPECT_EQ(DiagnosticsView::networkRows(other)[0].value, "Steady");
    EXPECT_EQ(DiagnosticsView::streamRows(s, false, 0)[4].value, "3.2 ms");
    EXPECT_EQ(DiagnosticsView::networkExplanation(),
              t(text::stallExplainA) + "20" + t(text::stallExplainB) + "3" + t(text::stallExplainC));

    kx::AudioStatus a;
    a.bufferedMs = 42.46;
    a.targetMs = 60;
    a.underruns = 2;
    a.hardResyncs = 1;
    EXPECT_EQ(DiagnosticsView::audioRows(a), (std::vector<Row>{{"Buffer", "42.5 ms of 60.0 ms"},
                                                                 {"Underruns / resyncs", "2 / 1"}}));

    struct Input {
        bool stop, hasControl, synthetic, physical;
        std::vector<std::string> buttons;
        const char *controller, *agent, *pressed;
    };
    const Input inputs[] = {
        {true, true, true, true, {"cross", "l1"}, "DualSense", "Stopped", "cross l1"},
        {false, true, true, true, {}, "DualSense", "Paused: controller in use", "\u2013"},
        {false, false, true, false, {"options"}, "None", "Active", "options"},
        {false, false, false, false, {}, "None", "Idle", "\u2013"},
    };
    for (const Input &in : inputs) {
        kx::InputStatus st;
        st.emergencyStop = in.stop;
        st.physicalHasControl = in.hasControl;
        st.syntheticActive = in.synthetic;
        st.physicalConnected = in.physical;
        st.physicalName = "DualSense";
        st.buttons = in.buttons;
        const auto rows = DiagnosticsView::inputRows(st);
        EXPECT_EQ(rows[0].value, t(in.controller));
        EXPECT_EQ(rows[1].value, t(in.agent));
        EXPECT_EQ(rows[2].value, t(in.pressed));
    }

    struct Scale {
        double scale;
        int option;
    };
    for (const Scale &c : {Scale{1.0, 0}, Scale{0.6667, 1}, Scale{0.5, 2}, Scale{0.75, -1}, Scale{2.0 / 3, -1}})
        EXPECT_EQ(DiagnosticsView::inferenceOption(c.scale), c.option) << c.scale;
    EXPECT_EQ(DiagnosticsView::fixed(-0.04, 1), "-0.0");
    EXPECT_EQ(DiagnosticsView::fixed(1e9, 0), "1000000000");
}

TEST_F(Inspector, ColumnSectionsPickersAndEmergencyStop) {
    const std::string test = "inspector";
    GermanLocale german;
    Player player("inspector");
    AppModel &m = player.model();
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setPhase(AppModel::Phase::streaming());
    m.setShowDiagnostics(true);
    ASSERT_TRUE(waitUntil([&] { return w.inspector()->isVisible(); }));
    auto *view = w.inspector()->findChild<DiagnosticsView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(w.inspector()->width(), 330);
    EXPECT_EQ(view->sectionTitles(),
              QStringList({"Stream", "Network", "Frame generation", "Presentation", "Audio", "Input", "Next session"}));

    // The refresh shows the statistics (the model copies them while the inspector is shown).
    m.pipeline().stats().update([](kx::StatsSnapshot &s) {
        s.width = 1280;
        s.height = 720;
        s.presentIntervalMs = series(16.68, 16.6, 17, 24.31);
    });
    m.refresh();
    EXPECT_EQ(view->value("Resolution")->text(), t("1280 \u00d7 720"));
    EXPECT_EQ(view->value(t(text::rowAgentInput))->text(), "Idle");
    EXPECT_EQ(view->value(t(text::rowWiFi)), nullptr) << "no Wi-Fi here: the row is absent";
    EXPECT_FALSE(view->allowButton()->isVisible());
    view->setWiFiSource([] { return std::optional<std::string>("5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s"); });
    ASSERT_TRUE(waitUntil([&] { return view->value(t(text::rowWiFi)) != nullptr; }));
    EXPECT_EQ(view->value(t(text::rowWiFi))->text(), "5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s");
    grabWindow(&w, test, "open");
    // Every value whole: as wide as its one line, and the Wi-Fi summary as tall as its lines.
    // A value whose text changed during the grab (the refresh timer runs) has its layout pass
    // queued; it runs before the next paint, so it is run here before the sizes are read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QLabel *l : w.inspector()->findChildren<QLabel *>()) {
        if (!l->objectName().startsWith("value:") || !l->isVisible()) continue;
        if (l->wordWrap()) EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->objectName().toStdString();
        else EXPECT_GE(l->width(), l->sizeHint().width()) << l->objectName().toStdString() << " is cut";
    }
    view->setWiFiSource({});
    EXPECT_EQ(view->value(t(text::rowWiFi)), nullptr);

    // Inference: a scale set elsewhere selects nothing; a choice sets the model.
    m.setInferenceScale(0.75);
    EXPECT_EQ(view->inferencePicker()->currentIndex(), -1);
    view->inferencePicker()->setCurrentIndex(2);
    emit view->inferencePicker()->activated(2);
    EXPECT_EQ(m.inferenceScale(), 0.5);
    m.setInferenceScale(0.6667);
    EXPECT_EQ(view->inferencePicker()->currentIndex(), 1);

    // Mute follows both ways.
    view->muteToggle()->click();
    EXPECT_TRUE(m.muted());
    m.setMuted(false);
    EXPECT_FALSE(view->muteToggle()->isChecked());

    // The emergency stop: latched by the button, shown at the next refresh, released by
    // "Allow Again".
    view->stopButton()->click();
    EXPECT_TRUE(m.mixer().status().emergencyStop);
    m.refresh();
    EXPECT_EQ(view->value(t(text::rowAgentInput))->text(), "Stopped");
    EXPECT_TRUE(view->allowButton()->isVisible());
    EXPECT_EQ(view->allowButton()->text(), t(text::allowAgain));
    EXPECT_EQ(w.controllerTextLabel()->text(), t(text::inputStopped));
    view->ensureWidgetVisible(view->allowButton());
    grabWindow(&w, test, "emergency_stop_latched");
    view->allowButton()->click();
    EXPECT_FALSE(m.mixer().status().emergencyStop);
    m.refresh();
    EXPECT_FALSE(view->allowButton()->isVisible());
    EXPECT_EQ(view->value(t(text::rowAgentInput))->text(), "Idle");

    m.setShowDiagnostics(false);
    EXPECT_FALSE(w.inspector()->isVisible());
}

// The Wi-Fi summary waits for the kernel's answers: it is read on a thread of its own, never on
// the GUI thread, and shown when it comes. A read that hangs holds up no refresh, and the
// refreshes meanwhile ask for one more read after it, not one each.
TEST_F(Inspector, WiFiSummaryIsReadOffTheGuiThread) {
    Player player("wifi");
    AppModel &m = player.model();
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setShowDiagnostics(true);
    ASSERT_TRUE(waitUntil([&] { return w.inspector()->isVisible(); }));
    auto *view = w.inspector()->findChild<DiagnosticsView *>();
    ASSERT_NE(view, nullptr);

    // Each read counts itself, waits while the test holds reads past `through` (at most 10 s)
    // and answers with its number in the signal field, so the test sees which read is shown.
    struct Reads {
        std::mutex lock;
        std::condition_variable cv;
        int count = 0, onGui = 0;
        int through = std::numeric_limits<int>::max();
    };
    auto reads = std::make_shared<Reads>();
    auto count = [&] {
        std::lock_guard g(reads->lock);
        return reads->count;
    };
    auto letThrough = [&](int n) {
        {
            std::lock_guard g(reads->lock);
            reads->through = n;
        }
        reads->cv.notify_all();
    };
    auto summaryOf = [](int read) {
        return "5 GHz channel 36, 80 MHz, signal -" + std::to_string(40 + read) + " dBm, 866 Mbit/s";
    };
    view->setWiFiSource([reads, summaryOf, gui = std::this_thread::get_id()] {
        std::unique_lock g(reads->lock);
        const int n = ++reads->count;
        if (std::this_thread::get_id() == gui) reads->onGui++;
        reads->cv.notify_all();
        reads->cv.wait_for(g, std::chrono::seconds(10), [&] { return n <= reads->through; });
        return std::optional<std::string>(summaryOf(n));
    });
    ASSERT_TRUE(waitUntil([&] { return view->value(t(text::rowWiFi)) != nullptr; }));
    EXPECT_TRUE(view->value(t(text::rowWiFi))->text().startsWith("5 GHz channel 36, 80 MHz, signal -"));

    // The next read hangs; the refreshes go on.
    const int before = count();
    letThrough(before);
    m.refresh();
    ASSERT_TRUE(waitUntil([&] { return count() > before; })) << "a refresh did not read the summary";
    const int hung = count();  // this read hangs (the model's own refresh timer may have started it)
    for (int i = 0; i < 5; i++) {
        m.refresh();  // returns with the read still hanging
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(count(), hung) << "a second read started while one hung";
    EXPECT_TRUE(view->value(t(text::rowWiFi))->text().startsWith("5 GHz channel 36")) << "the last summary went";

    // Closed, the inspector asks for no more reads (the model's timer would add one every half
    // second): what follows answers the refreshes made while the read hung.
    m.setShowDiagnostics(false);
    ASSERT_TRUE(waitUntil([&] { return !view->isVisible(); }));
    letThrough(std::numeric_limits<int>::max());
    ASSERT_TRUE(waitUntil([&] { return count() > hung && !view->wifiReading(); }))
        << "no read followed the hanging one";
    EXPECT_EQ(count(), hung + 1) << "the refreshes during the hanging read asked for one more read each, not one";
    EXPECT_EQ(view->value(t(text::rowWiFi))->text().toStdString(), summaryOf(hung + 1));
    {
        std::lock_guard g(reads->lock);
        EXPECT_EQ(reads->onGui, 0) << "the summary was read on the GUI thread";
    }
    m.setShowDiagnostics(true);
    ASSERT_TRUE(waitUntil([&] { return view->isVisible(); }));
    view->ensureWidgetVisible(view->value(t(text::rowWiFi)));
    grabWindow(&w, "inspector", "wifi_summary");
    view->setWiFiSource({});
    EXPECT_EQ(view->value(t(text::rowWiFi)), nullptr);
}

// A Wi-Fi read that hangs holds up neither the inspector's end nor the window's: the player
// closes while the read still waits, and the read, once it returns, hands nothing over.
TEST_F(Inspector, HangingWiFiReadHoldsNotTheWindowsEnd) {
    struct Read {
        std::mutex lock;
        std::condition_variable cv;
        bool started = false, open = false, returned = false;
    };
    auto read = std::make_shared<Read>();
    auto player = std::make_unique<Player>("wifi-hangs");
    lumra::ContentView &w = player->app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    player->model().setShowDiagnostics(true);
    auto *view = w.inspector()->findChild<DiagnosticsView *>();
    ASSERT_NE(view, nullptr);
    view->setWiFiSource([read] {
        std::unique_lock g(read->lock);
        read->started = true;
        read->cv.notify_all();
        read->cv.wait_for(g, std::chrono::seconds(10), [&] { return read->open; });
        read->returned = true;
        read->cv.notify_all();
        return std::optional<std::string>("5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s");
    });
    auto state = [&](bool Read::*flag) {
        std::lock_guard g(read->lock);
        return (*read).*flag;
    };
    ASSERT_TRUE(waitUntil([&] { return state(&Read::started); }));

    player.reset();  // the quit sequence and the window's end, with the read under way
    EXPECT_FALSE(state(&Read::returned)) << "the window's end waited for the read";
    {
        std::unique_lock g(read->lock);
        read->open = true;
        read->cv.notify_all();
        // Its thread lets go of the read once it returns (bounded by the read's own 10 s).
        EXPECT_TRUE(read->cv.wait_for(g, std::chrono::seconds(11), [&] { return read->returned; }));
    }
    const std::weak_ptr<Read> gone = read;
    read.reset();
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); })) << "the reading thread kept its read";
}

// When the audio system cannot start at all (here: an audio driver this machine does not
// have), the inspector's Audio section says so before any session, and the session's output
// cannot be opened either; with a driver that plays, nothing is said.
TEST_F(Inspector, AudioThatCannotStartIsSaid) {
    struct Case {
        const char *driver, *says, *shot;
    };
    const Case cases[] = {
        {"no-such-driver", "Audio target 'no-such-driver' not available", "audio_cannot_start"},
        {"dummy", nullptr, "audio_plays"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.driver);
        const ScopedEnv driver("SDL_AUDIODRIVER", c.driver);
        Player player(std::string("audio-") + c.driver);
        AppModel &m = player.model();
        lumra::ContentView &w = player.app->window();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        m.setShowDiagnostics(true);
        ASSERT_TRUE(waitUntil([&] { return w.inspector()->isVisible(); }));
        auto *view = w.inspector()->findChild<DiagnosticsView *>();
        ASSERT_NE(view, nullptr);
        // As at a session's audio header, on the engine's thread; the refresh shows the outcome.
        std::thread([&] { m.audio().configure(2, 48000); }).join();
        m.refresh();
        const QString all = sectionTexts(view, text::sectionAudio).join(" | ");
        if (c.says) {
            EXPECT_TRUE(all.contains(t(c.says))) << all.toStdString();
            ASSERT_NE(view->outputProblem(), nullptr);
        } else {
            EXPECT_EQ(view->outputProblem(), nullptr) << all.toStdString();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // the row's new height
        view->ensureWidgetVisible(view->muteToggle());
        grabWindow(&w, "inspector", c.shot);
        m.audio().stop();
    }
}

// Scrolling the inspector with the wheel over its pickers scrolls the column and changes no
// setting; a picker takes the wheel once the user has focused it. Real wheel clicks from the X
// server (xdotool), with the pointer kept on one spot while the pickers pass under it.
TEST_F(Inspector, WheelScrollsThePanelPastItsPickers) {
    Player player("wheel");
    AppModel &m = player.model();
    lumra::ContentView &w = player.app->window();
    w.resize(1280, 600);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setShowDiagnostics(true);
    ASSERT_TRUE(waitUntil([&] { return w.inspector()->isVisible(); }));
    auto *view = w.inspector()->findChild<DiagnosticsView *>();
    ASSERT_NE(view, nullptr);
    QScrollBar *bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the column does not scroll at this height";

    // Every setting a picker of the column writes, and the settings file.
    const std::string file = player.dir + "/settings.json";
    m.settings().set("marker", true);
    auto fileText = [&] {
        std::ifstream f(file);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    auto settings = [&] {
        return std::make_tuple(int(m.pacing()), m.outputFPS(), int(m.generationSpeed()), m.generationSpeedAutomatic(),
                               m.inferenceScale(), m.sharpScaling(), m.profile());
    };
    const auto before = settings();
    const std::string fileBefore = fileText();

    // The pointer on the Pacing picker, which the wheel then scrolls away; every picker below it
    // passes under the pointer on the way down.
    auto *pacing = view->findChild<QComboBox *>("pacing");
    ASSERT_NE(pacing, nullptr);
    view->ensureWidgetVisible(pacing);
    ASSERT_TRUE(waitUntil([&] { return pacing->visibleRegion().boundingRect() == pacing->rect(); }));
    const QPoint spot = pacing->mapToGlobal(pacing->rect().center());
    ASSERT_TRUE(XvfbSession::run({"xdotool", "mousemove", std::to_string(spot.x()), std::to_string(spot.y())}));
    int clicks = 0;
    while (bar->value() < bar->maximum() && clicks < 60) {
        const int at = bar->value();
        ASSERT_TRUE(XvfbSession::run({"xdotool", "click", "5"}));
        clicks++;
        // Either the column scrolls or (the fault) a picker under the pointer changes.
        ASSERT_TRUE(waitUntil([&] { return bar->value() != at || settings() != before; }))
            << "the wheel did nothing at " << at;
        ASSERT_EQ(settings(), before) << "a wheel click changed a picker under the pointer (click " << clicks << ")";
    }
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(fileText(), fileBefore) << "scrolling wrote the settings file";
    grabWindow(&w, "inspector", "wheel_scrolled_down");

    // Focused, the picker under the pointer takes the wheel.
    view->ensureWidgetVisible(pacing);
    ASSERT_TRUE(waitUntil([&] { return pacing->visibleRegion().boundingRect() == pacing->rect(); }));
    const QPoint on = pacing->mapToGlobal(pacing->rect().center());
    ASSERT_TRUE(XvfbSession::run({"xdotool", "mousemove", std::to_string(on.x()), std::to_string(on.y())}));
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    pacing->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return pacing->hasFocus(); }));
    const int at = bar->value();
    ASSERT_TRUE(XvfbSession::run({"xdotool", "click", "5"}));
    EXPECT_TRUE(waitUntil([&] { return m.pacing() == kx::Pacing::responsive; })) << "a focused picker ignored the wheel";
    EXPECT_EQ(bar->value(), at) << "the column scrolled under a focused picker";
    grabWindow(&w, "inspector", "wheel_on_focused_picker");
}

}  // namespace
