// The settings window as a person uses it: each picker's effect on the model, the pipeline, the
// presentation tunables and the settings file; opening a tab writes nothing; the Output picker
// by display rate; Updates and Privacy with and without their configuration; screenshots.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <fstream>

#include <QScreen>
#include <QWindow>

#include "KxCore/KeepAwake.h"
#include "KxCore/Pipeline.h"
#include "Lumra/ContentView.h"
#include "Lumra/DiagnosticsView.h"
#include "Lumra/PresentTuning.h"
#include "Lumra/PrivacyLink.h"
#include "Lumra/Settings.h"
#include "Lumra/SettingsView.h"
#include "Lumra/SetupView.h"
#include "Lumra/UiText.h"
#include "ui_support.h"
#include "velnor/constants.h"

using lumra::AppModel;
using lumra::ModelPicker;
using lumra::SettingsView;
using namespace uitest;
namespace text = lumra::text;

namespace {

// Texts are read as UTF-8, so characters such as the ellipsis in a button caption compare
// correctly with what the widgets return.
QString t(const char *s) { return QString::fromUtf8(s); }

// The tests share one display for the whole suite, while each test builds its own Player with its
// own directory name, so settings written by one are not read by another.
class SettingsWindow : public ::testing::Test {
protected:
    // start() runs once before the first test and stop() once after the last, so gX lives across
    // tests and must not be torn down by one of them.
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without a display each test
    // reports this message instead of failing at its first window.
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

// Used to compare the file before and after an action. A file that can't be opened gives an empty
// array, so a missing file and an empty one look the same to the caller.
QByteArray fileBytes(const std::string &path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Finds the picker by object name and the option by its visible text, so a renamed picker or a
// changed label fails here. The ASSERT macros leave only this function: the calling test goes on
// after a failure.
void choose(SettingsView &view, const char *picker, const QString &label) {
    auto *combo = view.findChild<ModelPicker *>(picker);
    ASSERT_NE(combo, nullptr) << picker;
    // findText returns -1 when no option has this text, which the next check turns into a failure
    // that names the label.
    const int index = combo->findText(label);
    ASSERT_GE(index, 0) << label.toStdString();
    combo->setCurrentIndex(index);
    // Qt emits activated only for user interaction, not for setCurrentIndex, so it is emitted by
    // hand. The index is set first so that a slot reading the current option sees the new one.
    emit combo->activated(index);  // as a person's choice
}

TEST_F(SettingsWindow, PickersReachModelPipelineTuningAndFile) {
    // Set before the player exists, so the Output picker starts out on a 120 Hz display and is
    // enabled when it is checked further down.
    lumra::setScreenRefreshRateForTesting(120);
    Player player("pickers");
    AppModel &m = player.model();
    const std::string file = player.dir + "/settings.json";
    // Any write will do. It gives the byte comparison below real contents to compare with, as
    // fileBytes returns an empty array for a missing file.
    m.settings().set("marker", true);  // the file exists
    player.app->settingsAction()->trigger();
    // The cast is unchecked and keeps a null pointer null, so the assertion after it still catches
    // a window that did not open.
    auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->size(), QSize(520, 420));
    QStringList tabs;
    for (int i = 0; i < view->tabs()->count(); ++i) tabs << view->tabs()->tabText(i);
    EXPECT_EQ(tabs, QStringList({t(text::tabStream), t(text::tabGeneration), t(text::tabUpdates), t(text::tabPrivacy)}));

    // Opening each tab writes nothing.
    const QByteArray before = fileBytes(file);
    // Screenshot names by tab index, in the same order as the tab titles checked above. A tab
    // added or moved needs the same change here.
    const char *names[] = {"stream", "generation", "updates", "privacy"};
    for (int i = 0; i < 4; ++i) {
        view->tabs()->setCurrentIndex(i);
        grabWindow(view, "settings", std::string("tab_") + names[i]);
    }
    EXPECT_EQ(fileBytes(file), before) << "opening a tab wrote the settings file";

    // Stream profile: the width follows the height, the profile is saved at once.
    view->tabs()->setCurrentIndex(0);
    pump(50);
    struct Profile {
        const char *picker;
        QString label;
        int64_t width, height;
    };
    // The rows build on each other, as nothing is reset between them. The heights give 16:9 widths
    // (540 × 16 / 9 = 960), and the last three rows change only rate, codec or bitrate, so they
    // expect the 1920 × 1080 left by the third.
    const Profile profiles[] = {{"resolution", "540p", 960, 540}, {"resolution", "720p", 1280, 720},
                                {"resolution", "1080p", 1920, 1080}, {"streamRate", "30 FPS", 1920, 1080},
                                {"codec", "HEVC", 1920, 1080}, {"bitrate", "25 Mbit/s", 1920, 1080}};
    for (const Profile &p : profiles) {
        SCOPED_TRACE(p.label.toStdString());
        choose(*view, p.picker, p.label);
        EXPECT_EQ(m.profile().width, p.width);
        EXPECT_EQ(m.profile().height, p.height);
        // A new Settings object on the same path is used so that the value comes from the file and
        // not from the player's own Settings object. It is read straight after the choice, with no
        // waiting, so a delayed save would fail.
        const auto stored = lumra::Settings(file).value("profile");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)["width"], p.width);
        EXPECT_EQ((*stored)["height"], p.height);
    }
    // Checked after the loop, which also shows that later choices kept the earlier ones: the rate
    // was chosen three rows from the end and survived the codec and bitrate changes.
    EXPECT_EQ(m.profile().fps, 30);
    EXPECT_EQ(m.profile().codec, kx::VideoCodec::hevc);
    EXPECT_EQ(m.profile().bitrateKbps, 25000);
    // A profile changed elsewhere while the tab is shown passes through the same rule.
    kx::StreamProfile other = m.profile();
    // Only the height changes, so the profile handed over still says 1920 wide. The 1280 expected
    // below can come only from the width being derived again (720 × 16 / 9).
    other.height = 720;
    m.setProfile(other);
    EXPECT_EQ(m.profile().width, 1280);
    EXPECT_EQ((*lumra::Settings(file).value("profile"))["height"], 720);

    // Frame Generation tab.
    view->tabs()->setCurrentIndex(1);
    pump(50);
    choose(*view, "pacing", t(text::responsive));
    EXPECT_EQ(m.pacing(), kx::Pacing::responsive);
    EXPECT_EQ(lumra::Settings(file).string("pacing"), "responsive");
    auto *output = view->findChild<ModelPicker *>("output");
    EXPECT_TRUE(output->isEnabled());
    choose(*view, "output", t(text::output120));
    EXPECT_EQ(m.outputFPS(), 120);
    // The output rate also drives this global tunable: 120 gives 0.1 and 60 gives 0.5. The doubles
    // are compared exactly, so the values must be assigned as these literals and not computed to
    // something close.
    EXPECT_EQ(kx::PresentTuning::chooseAfter.load(), 0.1);
    EXPECT_EQ(lumra::Settings(file).number("outputFPS"), 120);
    choose(*view, "output", t(text::output60));
    EXPECT_EQ(kx::PresentTuning::chooseAfter.load(), 0.5);
    EXPECT_EQ(lumra::Settings(file).number("outputFPS"), 60);
    choose(*view, "scaling", t(text::standard));
    EXPECT_FALSE(m.sharpScaling());
    EXPECT_FALSE(kx::PresentTuning::sharpScaling.load());
    EXPECT_EQ(lumra::Settings(file).boolean("sharpScaling"), false);
    choose(*view, "generationSpeed", t(text::speedFastest));
    EXPECT_EQ(m.generationSpeed(), kx::GenerationSpeed::fastest);
    EXPECT_FALSE(m.generationSpeedAutomatic());
    auto *speed = view->findChild<ModelPicker *>("generationSpeed");
    EXPECT_EQ(speed->itemText(0), "Automatic (now Power saving)");
    choose(*view, "generationSpeed", t(text::speedNormal));
    EXPECT_EQ(lumra::Settings(file).string("generationSpeed"), "normal");
    // The first option's text changes with the state, so it is read from the picker at this moment
    // instead of being written out.
    choose(*view, "generationSpeed", speed->itemText(0));
    EXPECT_TRUE(m.generationSpeedAutomatic());
    // Automatic is stored as the absence of the key, not as a value of its own, so choosing it has
    // to remove the "normal" saved just before.
    EXPECT_FALSE(lumra::Settings(file).contains("generationSpeed"));
    EXPECT_EQ(speed->currentIndex(), 0);
    EXPECT_EQ(speed->itemText(0), getenv("KX_TEST_ON_BATTERY") ? "Automatic (now Power saving)" : "Automatic (now Fast)");
    auto *toggle = view->findChild<QCheckBox *>("frameGeneration");
    // The click flips whatever state the box started in. Model and pipeline are then compared with
    // the box itself, so the test does not depend on the default.
    toggle->click();
    EXPECT_EQ(m.enhancement(), toggle->isChecked());
    EXPECT_EQ(m.pipeline().isEnhancementOn(), toggle->isChecked());
    // A change from elsewhere shows at once and is not taken for a choice.
    m.setOutputFPS(120);
    EXPECT_EQ(output->currentText(), t(text::output120));
    EXPECT_EQ(lumra::Settings(file).number("outputFPS"), 60);
    grabWindow(view, "settings", "generation_chosen");
    // The override is not tied to the Player's lifetime, so it is cleared for the tests that run
    // after this one.
    lumra::setScreenRefreshRateForTesting(std::nullopt);
}

TEST_F(SettingsWindow, OutputAt60HzAndAutomaticOnBattery) {
    lumra::setScreenRefreshRateForTesting(60);
    // Declared before the player, so it is in place when the player starts and is destroyed after
    // it.
    const ScopedEnv onBattery("KX_TEST_ON_BATTERY", "1");
    Player player("battery");
    player.app->settingsAction()->trigger();
    auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    // At 60 Hz the picker is disabled, the counterpart of the 120 Hz case in the test above.
    EXPECT_FALSE(view->findChild<ModelPicker *>("output")->isEnabled());
    auto *speed = view->findChild<ModelPicker *>("generationSpeed");
    EXPECT_EQ(speed->itemText(0), "Automatic (now Power saving)");
    EXPECT_EQ(speed->currentIndex(), 0);
    lumra::setScreenRefreshRateForTesting(std::nullopt);
}

TEST_F(SettingsWindow, UpdatesAndPrivacyWithAndWithoutConfiguration) {
    // Each pass gets its own directory and its own Player. The name chosen below serves as
    // directory, player name and screenshot suffix, so the two passes do not overwrite each
    // other's files.
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured);
        const std::string name = configured ? "configured" : "development";
        const ScopedEnv collector("LUMRA_TELEMETRY_URL", configured ? "https://127.0.0.1:9/report" : "");
        {
            // A report sent earlier.
            std::filesystem::create_directories(gHome->root() / name);
            // Written before the player is built, so it is there to be read at start. The stream
            // is a temporary, closed at the end of the statement. In the raw string \n and \" are
            // JSON escapes, so the stored report is text of three lines once parsed.
            std::ofstream((gHome->root() / name / "settings.json").string())
                << R"({"telemetryLastReport":"{\n  \"fps\": 59.9\n}"})";
        }
        // A usable feed when configured: https and a 32-byte key (loopback, nothing answers).
        lumra::AppUpdater::Config feed;
        // Without configuration the feed keeps its default members, and the player is expected to
        // disable both ways of checking for updates: the action and the button on the tab.
        if (configured) feed = {"https://127.0.0.1:9/feed", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
        Player player(name, {}, feed);
        EXPECT_EQ(player.app->checkAction()->isEnabled(), configured);
        player.app->settingsAction()->trigger();
        auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        view->tabs()->setCurrentIndex(2);
        pump(50);
        QStringList labels;
        // The search goes through the whole window, including pages that are not showing. The list
        // therefore holds the Privacy tab's labels too and is used again below without being
        // gathered a second time.
        for (QLabel *l : view->findChildren<QLabel *>()) labels << l->text();
        EXPECT_EQ(labels.contains(t(text::updatesDevFooter)), !configured);
        EXPECT_EQ(view->findChild<QCheckBox *>("automaticUpdates")->isChecked(), configured);
        EXPECT_EQ(view->findChild<QPushButton *>("checkNow")->isEnabled(), configured);
        grabWindow(view, "settings", "updates_" + name);

        view->tabs()->setCurrentIndex(3);
        pump(50);
        EXPECT_EQ(labels.contains(t(text::privacyDevFooter)), !configured);
        EXPECT_TRUE(labels.contains(t(text::privacySent)));
        EXPECT_TRUE(labels.contains(t(text::privacyNeverSent)));
        grabWindow(view, "settings", "privacy_" + name);
        auto *privacy = view->findChild<lumra::PrivacySettings *>("privacy");
        ASSERT_NE(privacy, nullptr);
        ASSERT_TRUE(privacy->showReportButton()->isEnabled());
        privacy->showReportButton()->click();
        // The sheet may not exist yet when the click returns, so the condition tests the pointer
        // before asking whether it is visible.
        ASSERT_TRUE(waitUntil([&] { return privacy->reportSheet() && privacy->reportSheet()->isVisible(); }));
        // The text has real line breaks and quotes: the escapes in the stored JSON are decoded
        // once, and the report is shown as it was sent, without being formatted again.
        EXPECT_EQ(privacy->reportSheet()->findChild<QPlainTextEdit *>("reportText")->toPlainText(),
                  "{\n  \"fps\": 59.9\n}");
        grabWidget(privacy->reportSheet(), "settings", "last_report_" + name);
        // Return has to close the sheet and also clear the showReport state. The state is what is
        // checked, as a flag left set would disagree with what is on screen.
        QTest::keyClick(privacy->reportSheet(), Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return !privacy->showReport(); }));

        // The privacy link: the constants file has no https address here, so the message says
        // which file and which value.
        view->findChild<QPushButton *>("privacyDetails")->click();
        QWidget *problem = nullptr;
        // The lambda stores what it finds in problem, so the pointer is set for the lines below
        // once the wait succeeds. Being visible is a separate wait, as a dialog can exist before
        // it is shown.
        ASSERT_TRUE(waitUntil([&] { return (problem = view->findChild<QWidget *>("privacyProblem")) != nullptr; }));
        EXPECT_TRUE(waitUntil([&] { return problem->isVisible(); }));
        QStringList problemTexts;
        for (QLabel *l : problem->findChildren<QLabel *>()) problemTexts << l->text();
        EXPECT_TRUE(problemTexts.join(" ").contains("privacy_url")) << problemTexts.join(" ").toStdString();
        grabWidget(problem, "settings", "privacy_link_missing_" + name);
        // Closes the message before the next pass. The cast is unchecked, so the widget named
        // privacyProblem must stay a QDialog.
        static_cast<QDialog *>(problem)->reject();
    }
}

// The screens' picture of a window and what lies around it, as a person sees it.
void grabAround(const QRect &area, const std::string &test, const std::string &state) {
    pump(150);
    QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(
        shotPath(test, state));
}

// The settings window opens over the player, wherever the player is, not where the window
// manager puts new windows.
TEST_F(SettingsWindow, OpensOverThePlayer) {
    Player player("placed");
    lumra::ContentView &w = player.app->window();
    w.resize(1000, 640);
    // Two places well apart, so a settings window put at a fixed spot could not be centred on the
    // player both times.
    const QPoint places[] = {{860, 380}, {40, 60}};
    for (const QPoint &at : places) {
        SCOPED_TRACE(at.x());
        w.move(at);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // The window manager may shift the window for its frame, so the corner only has to come
        // within 60 pixels, counted as horizontal plus vertical distance. Waiting also keeps the
        // settings window from being placed by an old player position.
        ASSERT_TRUE(waitUntil([&] { return (w.frameGeometry().topLeft() - at).manhattanLength() < 60; }));
        player.app->settingsAction()->trigger();
        QWidget *view = player.app->settingsWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        // The window manager has framed and placed it by now.
        EXPECT_TRUE(waitUntil([&] {
            // The distance is again the sum of both axes: 25 across and 15 down gives 40 and just
            // passes.
            return (view->frameGeometry().center() - w.frameGeometry().center()).manhattanLength() <= 40;
        })) << "settings at " << view->frameGeometry().x() << "," << view->frameGeometry().y() << ", player at "
            << w.frameGeometry().x() << "," << w.frameGeometry().y();
        // With the player at 1000 × 640 and settings at 520 × 420, centring leaves about 240
        // pixels at each side and 110 above and below, frames aside. The 40 pixels allowed above
        // therefore fit within the player.
        EXPECT_TRUE(w.frameGeometry().contains(view->frameGeometry()));
        grabAround(w.frameGeometry().united(view->frameGeometry()), "settings", "over_the_player_" + std::to_string(at.x()));
        view->close();
        // The window must be gone before the next pass, so that the next trigger really opens it
        // and has to place it again.
        ASSERT_TRUE(waitUntil([&] { return !view->isVisible(); }));
    }
}

// A profile value that is none of the pickers' options (the demo's 8000 kbps, a profile the
// control channel set) shows as it is in Settings and in the inspector, and showing it writes
// nothing; once a listed value is chosen the extra option goes.
TEST_F(SettingsWindow, ProfileValuesOutsideTheChoicesShowAsTheyAre) {
    const std::string dir = gHome->root().string() + "/bitrate";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/settings.json")
        << R"({"profile": {"width": 1280, "height": 720, "fps": 60, "bitrateKbps": 8000, "codec": "h264"}})";
    Player player("bitrate");
    AppModel &m = player.model();
    // Confirms that the player read the prepared file. With any other starting bitrate the checks
    // below would say nothing about unlisted values.
    ASSERT_EQ(m.profile().bitrateKbps, 8000);
    // Taken after the player has started, so only writes caused by showing the pickers count.
    const QByteArray before = fileBytes(dir + "/settings.json");
    player.app->settingsAction()->trigger();
    auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    auto *bitrate = view->findChild<ModelPicker *>("bitrate");
    ASSERT_NE(bitrate, nullptr);
    EXPECT_EQ(bitrate->currentText(), "8 Mbit/s");
    EXPECT_EQ(view->findChild<ModelPicker *>("resolution")->currentText(), "720p");
    grabWindow(view, "settings", "bitrate_8000");
    // The inspector's pickers too.
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The inspector is looked up after diagnostics are switched on.
    m.setShowDiagnostics(true);
    auto *inspector = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(inspector, nullptr);
    auto *nextBitrate = inspector->findChild<ModelPicker *>("bitrate");
    ASSERT_NE(nextBitrate, nullptr);
    EXPECT_EQ(nextBitrate->currentText(), "8 Mbit/s");
    // Needed for the screenshot only: the inspector scrolls, and the picker could lie outside the
    // visible part.
    inspector->ensureWidgetVisible(nextBitrate);
    grabWindow(&w, "inspector", "bitrate_8000");
    EXPECT_EQ(fileBytes(dir + "/settings.json"), before) << "showing the value wrote the file";

    // Values set elsewhere: each shows as it is; a listed one leaves the four options.
    struct Case {
        int64_t height, fps, kbps;
        QString resolution, rate, bitrate;
        int bitrateOptions;
    };
    // The last column counts the bitrate options: four listed ones, plus one for an unlisted
    // value. 12500 and then 50000 both expect five, so the second extra replaces the first instead
    // of adding to it. 25000 is listed, so the count falls back to four.
    const Case cases[] = {
        {1080, 60, 12500, "1080p", "60 FPS", "12.5 Mbit/s", 5},
        {1440, 120, 50000, "1440p", "120 FPS", "50 Mbit/s", 5},
        {720, 30, 25000, "720p", "30 FPS", "25 Mbit/s", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bitrate.toStdString());
        // Starts from the current profile so that the codec is kept. The width is left stale on
        // purpose, as setProfile derives it from the height.
        kx::StreamProfile p = m.profile();
        p.height = c.height;
        p.fps = c.fps;
        p.bitrateKbps = c.kbps;
        m.setProfile(p);
        // Both windows use the same object names for their pickers, so one set of checks serves
        // both. The casts give the list a single element type.
        for (QWidget *host : {static_cast<QWidget *>(view), static_cast<QWidget *>(inspector)}) {
            EXPECT_EQ(host->findChild<ModelPicker *>("resolution")->currentText(), c.resolution);
            EXPECT_EQ(host->findChild<ModelPicker *>("streamRate")->currentText(), c.rate);
            EXPECT_EQ(host->findChild<ModelPicker *>("bitrate")->currentText(), c.bitrate);
            EXPECT_EQ(host->findChild<ModelPicker *>("bitrate")->count(), c.bitrateOptions);
        }
    }
    // A person's choice from the four.
    m.setProfile([&] {
        kx::StreamProfile p = m.profile();
        p.bitrateKbps = 8000;
        return p;
    }());
    choose(*view, "bitrate", "35 Mbit/s");
    EXPECT_EQ(m.profile().bitrateKbps, 35000);
    EXPECT_EQ(bitrate->count(), 4);
}

// "Pair With a Console…" opens the pairing sheet over the player window and brings that window
// forward; the inspector's "All Settings…" opens the settings window.
TEST_F(SettingsWindow, PairWithAConsoleAndAllSettings) {
    Player player("pair-button");
    AppModel &m = player.model();
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setShowDiagnostics(true);
    auto *inspector = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(inspector, nullptr);
    auto *all = inspector->findChild<QPushButton *>("allSettings");
    ASSERT_NE(all, nullptr);
    // The button is scrolled into view and given time to settle, because mouseClick aims at the
    // middle of the widget.
    inspector->ensureWidgetVisible(all);
    pump(50);
    QTest::mouseClick(all, Qt::LeftButton);
    auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
    ASSERT_NE(view, nullptr) << "All Settings… opened nothing";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_TRUE(QTest::qWaitForWindowActive(view));

    view->tabs()->setCurrentIndex(0);
    QPushButton *pair = nullptr;
    // The button is found by its caption. If none matches, pair stays null and the assertion after
    // the loop reports it.
    for (QPushButton *b : view->findChildren<QPushButton *>())
        if (b->text() == t(text::pair)) pair = b;
    ASSERT_NE(pair, nullptr);
    QTest::mouseClick(pair, Qt::LeftButton);
    // The model's flag is set within the click, so it is checked at once. The sheet follows from
    // the flag and may come later, so it is waited for.
    EXPECT_TRUE(m.showSetup());
    lumra::SetupView *sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        sheet = w.setupPresenter()->sheet();
        return sheet && sheet->isVisible();
    }));
    // The button is in the settings window, but the sheet must belong to the player window.
    EXPECT_EQ(sheet->parentWidget(), &w);
    // The player is in front: its sheet (or the player itself) has the keyboard.
    EXPECT_TRUE(waitUntil([&] {
        // Activation goes through the window manager and takes time, and activeWindow can be null
        // in between, so the check is repeated until one of the two is active.
        QWidget *active = QApplication::activeWindow();
        return active == sheet || active == &w;
    })) << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : "none");
    grabAround(w.frameGeometry().united(view->frameGeometry()), "settings", "pair_with_a_console");
    sheet->doneButton()->click();
    EXPECT_FALSE(m.showSetup());
}

// The Output picker follows the screen its window is on: two screens, one at 60 Hz and one at
// 120 Hz; moving the window from one to the other enables and disables it.
class SettingsTwoScreens : public ::testing::Test {
protected:
    // A suite of its own, because the displays are set up once per suite. The extra entry adds to
    // the default screen, which makes the two screens the test asserts.
    static void SetUpTestSuite() { start(DisplaySetup{.moreScreens = {"1280x800x24"}}); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

TEST_F(SettingsTwoScreens, OutputFollowsTheScreenOfItsWindow) {
    const QList<QScreen *> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    QScreen *slow = screens[0], *fast = screens[1];
    // This form takes a function asked per screen, in place of one rate for all. The pointer is
    // captured by value, as the function is kept and called later.
    lumra::setScreenRefreshRateForTesting([fast](const QScreen *s) { return s == fast ? 120.0 : 60.0; });
    Player player("two-screens");
    AppModel &m = player.model();
    player.app->settingsAction()->trigger();
    auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    view->tabs()->setCurrentIndex(1);
    auto *output = view->findChild<ModelPicker *>("output");
    ASSERT_NE(output, nullptr);
    // The rest depends on starting on the slow screen: only then does the first move change the
    // picker from disabled to enabled.
    ASSERT_EQ(view->windowHandle()->screen(), slow);
    EXPECT_FALSE(output->isEnabled());

    // Each screen is an X screen of its own here: the window is made anew on the other one, and
    // shown there again.
    auto moveTo = [&](QScreen *screen) {
        view->setScreen(screen);
        view->hide();
        view->show();
        return QTest::qWaitForWindowExposed(view) && view->windowHandle()->screen() == screen;
    };
    ASSERT_TRUE(moveTo(fast));
    EXPECT_TRUE(waitUntil([&] { return output->isEnabled(); })) << "the 120 Hz screen left Output disabled";
    grabWidget(view, "settings", "output_on_120hz_screen");
    choose(*view, "output", t(text::output120));
    EXPECT_EQ(m.outputFPS(), 120);

    // Moving back shows that the picker is updated in both directions, and that being disabled
    // does not reset the 120 chosen on the fast screen.
    ASSERT_TRUE(moveTo(slow));
    EXPECT_TRUE(waitUntil([&] { return !output->isEnabled(); }));
    EXPECT_EQ(output->currentText(), t(text::output120)) << "the disabled picker keeps showing the value";
    lumra::setScreenRefreshRateForTesting(std::nullopt);
}

// A constants file that leaves the privacy page out (the demo's): no privacy link, so none opens
// an error. One that names an https page: the link opens it.
TEST_F(SettingsWindow, PrivacyLinkFollowsTheConstantsFile) {
    const std::string generated = velnor_constants_generate_json(5);
    // Replaces the whole privacy_url line, from its indent through its line break, so a
    // replacement must bring its own line break and an empty one removes the line. The generated
    // text must contain the key with exactly this two-space indent.
    auto withPrivacy = [&](const std::string &line) {
        const size_t at = generated.find("  \"privacy_url\":");
        const size_t end = generated.find('\n', at) + 1;
        return generated.substr(0, at) + line + generated.substr(end);
    };
    struct Case {
        const char *name;
        std::string file;
        bool shown;
    } cases[] = {
        {"left out", withPrivacy(""), false},
        {"an https page", withPrivacy("  \"privacy_url\": \"https://lumra.example/privacy\",\n"), true},
    };
    std::vector<QUrl> opened;
    // Records the addresses instead of starting a browser. Returning true reports that the page
    // was opened.
    lumra::setUrlOpener([&](const QUrl &url) {
        opened.push_back(url);
        return true;
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (gHome->root() / (std::string("privacy-") + (c.shown ? "on" : "off") + ".json")).string();
        std::ofstream(path) << c.file;
        // The path is set before the player is built, so the player and its Privacy tab start with
        // this pass's constants.
        velnor_constants_set_path(path);
        Player player(std::string("privacy-") + (c.shown ? "on" : "off"));
        player.app->settingsAction()->trigger();
        auto *view = static_cast<SettingsView *>(player.app->settingsWindow());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        // isVisible is false for any widget on a page that is not showing, so without this switch
        // the "left out" case would pass even with the link present.
        view->tabs()->setCurrentIndex(3);
        pump(50);
        auto *link = view->findChild<QPushButton *>("privacyDetails");
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->isVisible(), c.shown);
        if (c.shown) {
            link->click();
            // The list lives across both passes, so exactly one entry also shows that the first
            // pass opened nothing.
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].toString(), "https://lumra.example/privacy");
            EXPECT_EQ(view->findChild<QWidget *>("privacyProblem"), nullptr);
        }
        view->close();
    }
    // The recording function refers to the local list, which is gone once the test returns, so it
    // must be replaced before then.
    lumra::setUrlOpener([](const QUrl &url) { return QDesktopServices::openUrl(url); });
    velnor_constants_set_path("");
}

}  // namespace
