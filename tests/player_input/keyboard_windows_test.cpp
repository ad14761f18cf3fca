// The keyboard adapter in the player as a person meets it: while streaming, keys typed with
// Settings, About or the pairing sheet in front belong to that window, and nothing of them
// reaches the console. Real key events through the X server (xdotool) on Xvfb with openbox.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <QAction>
#include <QKeyEvent>
#include <QTest>
#include <nlohmann/json.hpp>

#include "KxCore/Input.h"
#include "Lumra/ContentView.h"
#include "Lumra/KeyboardPad.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupView.h"
#include "ui_support.h"

using lumra::AppModel;
using lumra::KeyboardPad;
using Phase = lumra::AppModel::Phase;
using namespace uitest;

namespace {

constexpr const char *kShots = "keyboard_windows";

bool xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxtest::XvfbSession::run(argv);
}

// Sees each key release before the adapter does (a filter installed later runs first), and
// notes what the adapter held and what the controller showed at that moment: a press the
// adapter took is still held when its release comes.
struct ReleaseSpy : QObject {
    struct Seen {
        int code;  // evdev
        std::set<uint16_t> held;
        kx::ControllerState state;
        QString window;
    };
    KeyboardPad *pad = nullptr;
    AppModel *model = nullptr;
    std::vector<Seen> seen;

    bool eventFilter(QObject *watched, QEvent *e) override {
        if (!watched->isWindowType() || e->type() != QEvent::KeyRelease) return false;
        const auto *key = static_cast<QKeyEvent *>(e);
        if (key->isAutoRepeat()) return false;
        seen.push_back({int(key->nativeScanCode()) - 8, pad->held(), model->mixer().status().state,
                        watched->objectName()});
        return false;
    }
    const Seen *release(int code) const {
        for (const Seen &s : seen)
            if (s.code == code) return &s;
        return nullptr;
    }
};

class KeyboardWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

// The window a test brings to the front, and what a key does there.
struct Front {
    const char *name;
    std::function<QWidget *(Player &)> open;
};

QWidget *openSettings(Player &p) {
    p.app->settingsAction()->trigger();
    return p.app->settingsWindow();
}
QWidget *openAbout(Player &p) {
    p.app->aboutAction()->trigger();
    return p.app->aboutPanel();
}
QWidget *openSheet(Player &p) {
    p.app->pairAction()->trigger();
    QWidget *sheet = nullptr;
    waitUntil([&] { return (sheet = p.app->window().setupPresenter()->sheet()) && sheet->isVisible(); });
    return sheet;
}

TEST_F(KeyboardWindows, KeysInOtherWindowsNeverReachTheConsole) {
    Player player("keys", paired("Living Room PS5"), {}, true);
    AppModel &m = player.model();
    KeyboardPad *pad = m.keyboard();
    ASSERT_NE(pad, nullptr) << "no keyboard adapter";
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setPhase(Phase::streaming());
    ReleaseSpy spy;
    spy.pad = pad;
    spy.model = &m;
    qApp->installEventFilter(&spy);
    struct RemoveSpy {
        ReleaseSpy &spy;
        ~RemoveSpy() { qApp->removeEventFilter(&spy); }
    } removeSpy{spy};

    auto playerInFront = [&] {
        w.activateWindow();
        return waitUntil([&] { return QGuiApplication::focusWindow() == w.windowHandle(); }, 5000);
    };
    // The player in front: W drives the left stick (the rig sees keys at all).
    ASSERT_TRUE(playerInFront());
    ASSERT_TRUE(xdotool({"keydown", "w"}));
    EXPECT_TRUE(waitUntil([&] { return pad->held().count(KEY_W) == 1; })) << "W never reached the adapter";
    EXPECT_TRUE(waitUntil([&] { return m.mixer().status().state.ly == -32767; }));
    ASSERT_TRUE(xdotool({"keyup", "w"}));
    ASSERT_TRUE(waitUntil([&] { return spy.release(KEY_W) != nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return pad->held().empty(); }));

    const Front fronts[] = {{"settings", openSettings}, {"about", openAbout}, {"pairing_sheet", openSheet}};
    struct Key {
        const char *name;  // for xdotool
        int code;
    };
    const Key keys[] = {{"Tab", KEY_TAB}, {"Escape", KEY_ESC}, {"Return", KEY_ENTER}, {"w", KEY_W}, {"Down", KEY_DOWN}};
    for (const Front &f : fronts) {
        for (const Key &k : keys) {
            SCOPED_TRACE(std::string(f.name) + ", " + k.name);
            // Fresh each time: Escape and Return may close it.
            QWidget *front = f.open(player);
            ASSERT_NE(front, nullptr);
            ASSERT_TRUE(waitUntil([&] {
                front->activateWindow();
                return QGuiApplication::focusWindow() == front->windowHandle();
            }, 5000)) << "the window never came to the front";
            if (&k == keys) grabWindow(front, kShots, f.name);
            spy.seen.clear();
            const size_t logged = pad->log().size();
            ASSERT_TRUE(xdotool({"key", k.name}));
            ASSERT_TRUE(waitUntil([&] { return spy.release(k.code) != nullptr; })) << "the key never arrived";
            const ReleaseSpy::Seen &r = *spy.release(k.code);
            EXPECT_TRUE(r.held.empty()) << "the adapter held the key, in " << r.window.toStdString();
            EXPECT_EQ(r.state, kx::ControllerState{}) << "the console saw the key: " << kx::toJSON(r.state).dump();
            for (size_t i = logged; i < pad->log().size(); i++) EXPECT_FALSE(pad->log()[i].used) << "a key was used";
            EXPECT_TRUE(pad->held().empty());
            // Back to the player for the next key.
            if (QWidget *about = player.app->aboutPanel()) about->close();
            if (QWidget *settings = player.app->settingsWindow()) settings->close();
            m.setShowSetup(false);
            ASSERT_TRUE(waitUntil([&] { return !player.app->window().setupPresenter()->sheet(); }));
            ASSERT_TRUE(playerInFront());
        }
    }
}

}  // namespace
