// The keyboard adapter in a real window: Xvfb with openbox, keys typed by xdotool through the
// X server, the adapter's filter in the application as the player installs it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "KxCore/Input.h"
#include "Lumra/KeyboardPad.h"
#include "xvfb_session.h"

using namespace kx;
using kxtest::XvfbSession;
using lumra::KeyboardPad;
using lumra::KeyLogRecord;

// x11_keyboard.cpp: the server's key repeat for the core keyboard, in milliseconds.
bool setKeyRepeat(int delayMs, int intervalMs);

namespace {

// A ceiling, not a delay: waitUntil returns as soon as its condition holds, so the full three
// seconds are spent only when a test is about to fail.
constexpr auto kWait = std::chrono::seconds(3);
// With these values a key pressed at 0 ms repeats at about 150, 180 and 210 ms, far inside kWait.
constexpr int kRepeatDelayMs = 150;
constexpr int kRepeatIntervalMs = 30;

XvfbSession *gX = nullptr;
QApplication *gApp = nullptr;

// Processes the application's events until `done` holds or the time is up.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = kWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds at once, and
    // one that came true during the last round of events still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        // Event handling and the condition share this thread, so the condition never sees a
        // half-handled event.
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The condition never holds, so the events are processed for the whole time and the false result
// is dropped. It serves where a test expects nothing to happen and has no event to wait for.
void pump(std::chrono::milliseconds d) {
    waitUntil([] { return false; }, d);
}

// Success does not mean that the application has handled the key: the event still has to come from
// the X server and be processed by Qt. Callers therefore follow up with waitUntil or sync.
bool xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return XvfbSession::run(argv);
}

void screenshot(const char *name) {
    pump(std::chrono::milliseconds(100));  // let the last changes paint
    const QString dir = QStringLiteral(KX_BINARY_DIR "/ui-screenshots");
    QDir().mkpath(dir);
    // Window 0 stands for the whole screen, so a dialog or another program's window is in the
    // picture too. A failed save is ignored and fails no test.
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + "/keyboard_" + name + ".png");
}

// The player's main window in miniature: a focusable picture area, a text field and a menu
// with a Ctrl shortcut.
struct TestWindow : QMainWindow {
    // The widgets start without a parent; adding them to the layout gives them to the central
    // widget, which deletes them with the window.
    QWidget *picture = new QLabel(QStringLiteral("Stream picture (keyboard drives the controller)"));
    QLineEdit *field = new QLineEdit;
    QLabel *controller = new QLabel(QStringLiteral("Controller: neutral"));
    QAction *reconnect = nullptr;
    int reconnects = 0;

    TestWindow() {
        setWindowTitle(QStringLiteral("Lumra keyboard test"));
        auto *central = new QWidget;
        auto *layout = new QVBoxLayout(central);
        // A label takes no focus by default, and the tests need a focused widget that is not a
        // text field.
        picture->setFocusPolicy(Qt::StrongFocus);
        picture->setMinimumSize(480, 240);
        picture->setStyleSheet(QStringLiteral("background: #203040; color: white; qproperty-alignment: AlignCenter;"));
        field->setPlaceholderText(QStringLiteral("A text field"));
        layout->addWidget(picture);
        layout->addWidget(controller);
        layout->addWidget(field);
        setCentralWidget(central);
        reconnect = menuBar()->addMenu(QStringLiteral("Session"))->addAction(QStringLiteral("Reconnect"));
        reconnect->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
        QObject::connect(reconnect, &QAction::triggered, [this] { ++reconnects; });
        resize(640, 400);
        move(40, 40);
    }
};

// Sees every key event that reaches a window before the adapter does (filters installed later
// run first), so a test knows when an event it sent has been handled.
struct KeySpy : QObject {
    // Lasts for one test, as each test gets a new fixture, and is not emptied in between. X key
    // codes are the evdev codes plus 8: W arrives as 25 and is stored as 17.
    std::vector<std::pair<QEvent::Type, int>> seen;  // event type, evdev code
    bool eventFilter(QObject *watched, QEvent *e) override {
        // Qt offers a key event to the application's filters for the window first and then again
        // for the focused widget. Taking only the window's turn counts each event once.
        if (watched->isWindowType() && (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease))
            seen.emplace_back(e->type(), int(static_cast<QKeyEvent *>(e)->nativeScanCode()) - 8);
        // Never swallows: the event must go on to the adapter and the widgets.
        return false;
    }
    bool saw(QEvent::Type type, int code) const {
        return std::find(seen.begin(), seen.end(), std::make_pair(type, code)) != seen.end();
    }
};

// One display and one application serve all tests, while each test has its own mixer, adapter, spy
// and window. A key goes from xdotool through the X server to Qt, passes the spy, then the
// adapter, and a change of the controller comes back through the mixer's callback into `states`.
// Keys held down live in the X server and so outlast a test unless they are lifted.
class KeyboardPadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gX = new XvfbSession(true);
        // Leaves gApp null; SetUp then fails each test with a message before anything touches Qt.
        if (!gX->ok()) return;
        // Has to be set before the QApplication exists, which picks its platform plugin while it
        // is constructed.
        qputenv("QT_QPA_PLATFORM", "xcb");
        // QApplication keeps references to argc and argv for its whole life, so they must not be
        // locals that end with this function.
        static int argc = 1;
        static char arg0[] = "test_player_keyboard";
        static char *argv[] = {arg0, nullptr};
        gApp = new QApplication(argc, argv);
        // Quick repeats so that a held key repeats within the test's time.
        setKeyRepeat(kRepeatDelayMs, kRepeatIntervalMs);
    }
    static void TearDownTestSuite() {
        // The application goes first because it is a client of the display that gX provides.
        delete gApp;
        gApp = nullptr;
        delete gX;
        gX = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)";
        mixer.setOnState([this](const ControllerState &s) {
            states.push_back(s);  // the keyboard's changes arrive on the GUI thread
            if (window) window->controller->setText(QString::fromStdString("Controller: " + toJSON(s).dump()));
        });
        // The adapter asks for the flag through this function, so a test can begin or end the
        // stream midway by assigning `streaming`.
        pad = std::make_unique<KeyboardPad>(mixer, [this] { return streaming; });
        // Must come after the adapter is made: Qt runs the newest filter first, and the spy has to
        // see events that the adapter swallows.
        qApp->installEventFilter(&spy);
        window = std::make_unique<TestWindow>();
        pad->setWindow(window.get());
        window->show();
        window->activateWindow();
        window->picture->setFocus();
        // Both views of the focus must agree before a test types; a key sent earlier could go to
        // no window or be passed over by the adapter.
        ASSERT_TRUE(waitUntil([this] {
            return QGuiApplication::focusWindow() == window->windowHandle() && pad->focus(window->windowHandle()).allowsInput();
        })) << "the test window never got the keyboard";
    }
    void TearDown() override {
        qApp->removeEventFilter(&spy);
        // A failed ASSERT leaves a test before its own keyup, and the key would then stay down in
        // the shared X server for the next test.
        xdotool({"keyup", "w", "a", "s", "d", "Shift_L", "Shift_R", "ctrl"});
        // The adapter was given the bare window pointer, so it goes before the window.
        pad.reset();
        window.reset();
        pump(std::chrono::milliseconds(20));
    }

    ControllerState keyboardState() { return mixer.status().state; }
    size_t logged() const { return pad->log().size(); }
    // Taps K and waits until its release has reached the window, so every event sent before it
    // has been handled.
    void sync() {
        // Counts releases instead of asking whether one was seen, since an earlier sync may
        // already have tapped K.
        const auto releases = [this] {
            return std::count(spy.seen.begin(), spy.seen.end(), std::make_pair(QEvent::KeyRelease, int(KEY_K)));
        };
        // Taken before the tap, or a quick release could be counted in it and the wait would never
        // end well.
        const auto before = releases();
        ASSERT_TRUE(xdotool({"key", "k"}));
        ASSERT_TRUE(waitUntil([&] { return releases() > before; }));
    }
    bool hasRecord(int key, const char *type) const {
        for (const KeyLogRecord &r : pad->log())
            if (r.key == key && std::string(r.type) == type) return true;
        return false;
    }

    // Declared before `pad`, which is built on it: members are destroyed in reverse order, so the
    // mixer outlives the adapter.
    InputMixer mixer{InputMixer::Options{{}, false}};
    KeySpy spy;
    // Each change in order. Its size reveals a press and release that cancel out, which a look at
    // the current state would miss.
    std::vector<ControllerState> states;
    bool streaming = true;
    std::unique_ptr<KeyboardPad> pad;
    std::unique_ptr<TestWindow> window;
};

// Up is negative y. The other fields stay at their defaults, so comparing whole states also
// catches a stray button or trigger.
ControllerState leftStick(int16_t x, int16_t y) {
    ControllerState s;
    s.lx = x;
    s.ly = y;
    return s;
}

}  // namespace

TEST_F(KeyboardPadTest, HeldKeysSteerTheLeftStick) {
    // The steps build on each other: keys stay down until a later step lifts them, so the third
    // runs with W, D and A held. The diagonal is 32767 / √2 = 23169.77, cut to 23169 on each axis.
    struct Step {
        std::vector<std::string> xdotool;
        ControllerState expected;
        const char *why;
        const char *screenshot = nullptr;
    } steps[] = {
        {{"keydown", "w"}, leftStick(0, -32767), "W alone is full up"},
        {{"keydown", "d"}, leftStick(23169, -23169), "W and D point up-right at 23169 per axis", "held_w_d"},
        {{"keydown", "a"}, leftStick(0, -32767), "A and D cancel"},
        {{"keyup", "w"}, leftStick(0, 0), "A and D alone cancel to zero"},
        {{"keyup", "a", "d"}, leftStick(0, 0), "all released"},
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(xdotool(s.xdotool));
        // The state is already neutral before the last step, so waiting for neutral alone would
        // pass before the releases were handled.
        if (s.expected == ControllerState{}) sync();
        EXPECT_TRUE(waitUntil([&] { return keyboardState() == s.expected; })) << s.why;
        if (s.screenshot) screenshot(s.screenshot);
        // Only the first step checks the record: the front is the oldest entry, W's first press,
        // even if repeats have followed.
        if (&s == steps) {
            ASSERT_FALSE(pad->log().empty());
            EXPECT_EQ(pad->log().front().toJSON().dump(),
                      R"({"key":17,"type":"down","used":true,"streaming":true,"app_active":true,"app_frontmost":true,)"
                      R"("window_is_key":true,"source_pid":0})");
        }
    }
    EXPECT_TRUE(pad->held().empty());
    // The typed letters never reached the focused widget's text: the window's text field is empty.
    EXPECT_TRUE(window->field->text().isEmpty());
}

TEST_F(KeyboardPadTest, RepeatIsSwallowedAndChangesNothing) {
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    ASSERT_TRUE(waitUntil([&] { return keyboardState() == leftStick(0, -32767); }));
    // Read once the press has taken effect, so that the press itself is not counted as a change by
    // a repeat.
    const size_t changes = states.size();
    // The server repeats a held key after 150 ms, every 30 ms.
    ASSERT_TRUE(waitUntil([&] {
        // Three downs mean the press and at least two repeats.
        int downs = 0;
        for (const KeyLogRecord &r : pad->log()) downs += r.key == KEY_W && std::string(r.type) == "down";
        return downs >= 3;
    })) << "no key repeat arrived";
    EXPECT_EQ(states.size(), changes) << "a repeat changed the controller";
    for (const KeyLogRecord &r : pad->log()) EXPECT_TRUE(r.used);
    // Under X11 Qt reports a repeat as a release and a press, both marked as automatic. This check
    // has to precede the real keyup below.
    EXPECT_FALSE(hasRecord(KEY_W, "up")) << "the release half of a repeat is no release";
    ASSERT_TRUE(xdotool({"keyup", "w"}));
    EXPECT_TRUE(waitUntil([&] { return keyboardState() == ControllerState{}; }));
}

TEST_F(KeyboardPadTest, ShortcutReleasesKeysAndReachesTheMenu) {
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    ASSERT_TRUE(waitUntil([&] { return pad->held().count(KEY_W) == 1; }));
    ASSERT_TRUE(xdotool({"key", "ctrl+r"}));
    EXPECT_TRUE(waitUntil([&] { return window->reconnects == 1; })) << "Ctrl+R never reached the menu";
    // W is still down in the X server, so only the shortcut can have emptied the set.
    EXPECT_TRUE(pad->held().empty());
    EXPECT_EQ(keyboardState(), ControllerState{});
    ASSERT_TRUE(hasRecord(KEY_R, "down"));
    for (const KeyLogRecord &r : pad->log()) {
        EXPECT_NE(r.key, KEY_LEFTCTRL) << "Ctrl is a modifier and never logged";
        if (r.key == KEY_R) EXPECT_FALSE(r.used);
    }
    // A bound key with Ctrl is not swallowed either.
    ASSERT_TRUE(xdotool({"key", "ctrl+k"}));
    sync();
    EXPECT_EQ(window->reconnects, 1);
}

TEST_F(KeyboardPadTest, LeftShiftIsL2RightShiftPasses) {
    ControllerState l2;
    l2.l2 = 255;
    ASSERT_TRUE(xdotool({"keydown", "Shift_L"}));
    EXPECT_TRUE(waitUntil([&] { return keyboardState() == l2; }));
    ASSERT_TRUE(xdotool({"keyup", "Shift_L"}));
    EXPECT_TRUE(waitUntil([&] { return keyboardState() == ControllerState{}; }));
    // A bare number is an X key code: 62 - 8 = 54, the evdev code of Right Shift.
    ASSERT_TRUE(xdotool({"keydown", "62"}));
    sync();
    EXPECT_EQ(keyboardState(), ControllerState{});
    ASSERT_TRUE(xdotool({"keyup", "62"}));
    sync();
    int modifiers = 0;
    for (const KeyLogRecord &r : pad->log()) {
        EXPECT_NE(r.key, KEY_RIGHTSHIFT);
        if (std::string(r.type) == "modifier") {
            EXPECT_EQ(r.key, KEY_LEFTSHIFT);
            EXPECT_TRUE(r.used);
            ++modifiers;
        }
    }
    // One record for the press of Left Shift and one for its release.
    EXPECT_EQ(modifiers, 2);
}

TEST_F(KeyboardPadTest, UnboundAndStrayKeysPass) {
    ASSERT_TRUE(xdotool({"key", "z"}));
    sync();
    ASSERT_TRUE(hasRecord(KEY_Z, "down"));
    for (const KeyLogRecord &r : pad->log())
        if (r.key == KEY_Z) EXPECT_FALSE(r.used);
    // A release of a bound key that was pressed before streaming began is not swallowed. The key
    // must not repeat meanwhile: a repeat while streaming would be swallowed (and logged).
    setKeyRepeat(5000, 30);
    streaming = false;
    ASSERT_TRUE(xdotool({"keydown", "e"}));
    // The press must be handled before the flag flips, or the adapter would take it as a press
    // within the stream.
    ASSERT_TRUE(waitUntil([&] { return spy.saw(QEvent::KeyPress, KEY_E); }));
    streaming = true;
    ASSERT_TRUE(xdotool({"keyup", "e"}));
    sync();
    ASSERT_TRUE(hasRecord(KEY_E, "up"));
    EXPECT_FALSE(hasRecord(KEY_E, "down")) << "nothing is logged outside a stream";
    for (const KeyLogRecord &r : pad->log())
        if (r.key == KEY_E) EXPECT_FALSE(r.used);
    EXPECT_EQ(keyboardState(), ControllerState{});
    // The rate belongs to the X server that the whole suite shares, and other tests count on quick
    // repeats.
    setKeyRepeat(kRepeatDelayMs, kRepeatIntervalMs);
}

TEST_F(KeyboardPadTest, TextFieldTakesTheKeysUnlogged) {
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    ASSERT_TRUE(waitUntil([&] { return keyboardState() == leftStick(0, -32767); }));
    // Click into the field: the next watchdog tick lets go of W without any key event.
    const QPoint at = window->field->mapToGlobal(window->field->rect().center());
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"}));
    ASSERT_TRUE(waitUntil([&] { return window->field->hasFocus(); }));
    const auto focused = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return keyboardState() == ControllerState{}; }));
    EXPECT_LE(std::chrono::steady_clock::now() - focused, std::chrono::milliseconds(500));
    const auto before = pad->logJSON();
    // The still-held W repeats into the field, as it would for a person.
    ASSERT_TRUE(xdotool({"keyup", "w"}));
    ASSERT_TRUE(waitUntil([&] { return spy.saw(QEvent::KeyRelease, KEY_W); }));
    // Drops the letters that the held W typed into the field, so the comparison below sees only
    // the typed text.
    window->field->clear();
    ASSERT_TRUE(xdotool({"type", "--delay", "5", "wasd kl"}));
    EXPECT_TRUE(waitUntil([&] { return window->field->text() == "wasd kl"; }));
    screenshot("text_field");
    // Compares the contents, because a full log keeps its size when a new record pushes out an old
    // one.
    EXPECT_EQ(pad->logJSON(), before) << "typing was logged";
    EXPECT_TRUE(pad->held().empty());
    EXPECT_EQ(keyboardState(), ControllerState{});
}

TEST_F(KeyboardPadTest, SheetTakesTheKeys) {
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    ASSERT_TRUE(waitUntil([&] { return pad->held().count(KEY_W) == 1; }));
    QDialog sheet(window.get());
    sheet.setWindowModality(Qt::WindowModal);
    sheet.setWindowTitle(QStringLiteral("Sign in"));
    auto *layout = new QVBoxLayout(&sheet);
    auto *password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    auto *button = new QPushButton(QStringLiteral("Pair"));
    layout->addWidget(new QLabel(QStringLiteral("A sheet over the main window")));
    layout->addWidget(button);
    layout->addWidget(password);
    sheet.show();
    sheet.activateWindow();
    // A button takes the focus first, to show that the sheet itself keeps keys from the adapter,
    // not just a text field.
    button->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == sheet.windowHandle(); }));
    EXPECT_TRUE(waitUntil([&] { return keyboardState() == ControllerState{}; })) << "W stayed held under the sheet";
    ASSERT_TRUE(xdotool({"keyup", "w"}));
    ASSERT_TRUE(waitUntil([&] { return spy.saw(QEvent::KeyRelease, KEY_W); }));
    const auto before = pad->logJSON();
    // Keys over a button pass to the sheet; typed into its field they land there.
    ASSERT_TRUE(xdotool({"key", "k", "w", "d"}));
    // D is the last of the three keys and was not typed before, so its release means K and W have
    // been handled too.
    ASSERT_TRUE(waitUntil([&] { return spy.saw(QEvent::KeyRelease, KEY_D); }));
    password->clear();
    password->setFocus();
    ASSERT_TRUE(xdotool({"type", "--delay", "5", "secret"}));
    EXPECT_TRUE(waitUntil([&] { return password->text() == "secret"; })) << password->text().toStdString();
    screenshot("sheet");
    EXPECT_EQ(pad->logJSON(), before) << "keys into a sheet were logged";
    EXPECT_TRUE(pad->held().empty());
    EXPECT_EQ(keyboardState(), ControllerState{});
    sheet.close();
}

TEST_F(KeyboardPadTest, AnotherClientTakingFocusReleasesKeys) {
    ASSERT_TRUE(xdotool({"keydown", "w", "d"}));
    ASSERT_TRUE(waitUntil([&] { return keyboardState() == leftStick(23169, -23169); }));
    const pid_t other = XvfbSession::spawn({"xmessage", "-name", "othermessage", "-center", "Another program"});
    ASSERT_GT(other, 0);
    // Both --sync options make xdotool wait, first for the window to exist and then for it to be
    // active, so the clock below starts at the change of focus.
    ASSERT_TRUE(xdotool({"search", "--sync", "--classname", "othermessage", "windowactivate", "--sync"}));
    const auto activated = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return keyboardState() == ControllerState{}; }));
    const auto released = std::chrono::steady_clock::now() - activated;
    screenshot("other_client");
    // The watchdog's period, plus slack for a loaded machine.
    EXPECT_LT(released, std::chrono::milliseconds(400));
    EXPECT_TRUE(pad->held().empty());
    // Keys now go to the other program: nothing is held, nothing changes.
    const size_t changes = states.size();
    ASSERT_TRUE(xdotool({"key", "k"}));
    pump(std::chrono::milliseconds(100));
    EXPECT_EQ(states.size(), changes);
    XvfbSession::stop(other);
}

TEST_F(KeyboardPadTest, LogKeepsTheLatestFifty) {
    // 51 events: Z down and up, 24 taps of K, then Left Shift held (modifiers do not repeat).
    ASSERT_TRUE(xdotool({"key", "z"}));
    std::vector<std::string> taps{"key", "--delay", "10"};
    // 24 taps give 48 events; with two for Z and one for Left Shift that makes 51.
    for (int i = 0; i < 24; ++i) taps.push_back("k");
    ASSERT_TRUE(xdotool(taps));
    ASSERT_TRUE(xdotool({"keydown", "Shift_L"}));
    // Left Shift comes last, so once it is held all the earlier events have been handled.
    ASSERT_TRUE(waitUntil([&] { return pad->held().count(KEY_LEFTSHIFT) == 1; }));
    pump(std::chrono::milliseconds(50));
    ASSERT_EQ(logged(), KeyboardPad::logCapacity) << pad->logJSON().dump();
    EXPECT_EQ(pad->log().front().key, KEY_Z);
    EXPECT_EQ(std::string(pad->log().front().type), "up") << "the 51st record removes the first";
    EXPECT_EQ(pad->log().back().key, KEY_LEFTSHIFT);
    EXPECT_EQ(pad->logJSON().size(), KeyboardPad::logCapacity);
    // Lifted only after the checks, as the release would add a record and push out the one
    // expected at the front.
    ASSERT_TRUE(xdotool({"keyup", "Shift_L"}));
}

TEST_F(KeyboardPadTest, NothingHeldOrLoggedOutsideAStream) {
    streaming = false;
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    ASSERT_TRUE(xdotool({"keyup", "w"}));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    // Escape is typed last, so its release shows that both events of W have been handled.
    ASSERT_TRUE(waitUntil([&] { return spy.saw(QEvent::KeyRelease, KEY_ESC); }));
    // Proves that the keys did arrive; otherwise an empty log would say nothing.
    EXPECT_TRUE(spy.saw(QEvent::KeyPress, KEY_W));
    EXPECT_EQ(logged(), 0u);
    EXPECT_TRUE(states.empty());
}
