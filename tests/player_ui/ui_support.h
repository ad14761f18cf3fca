// One private X display (Xvfb 1920x1080 with openbox), a temporary HOME and the QApplication
// for a test suite of the player's windows; screenshots under build/ui-screenshots/<test>/.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Lumra/AppModel.h"
#include "Lumra/DiagnosticsView.h"
#include "Lumra/LumraApp.h"
#include "scoped_env.h"
#include "temp_home.h"
#include "xvfb_session.h"

namespace uitest {

// HOME and the XDG folders of this process point at a new folder (made before the display,
// which sets DISPLAY again).
using TempHome = kxtest::TempHome;
using ScopedEnv = kxtest::ScopedEnv;

inline kxtest::XvfbSession *gX = nullptr;
inline TempHome *gHome = nullptr;
inline QApplication *gApp = nullptr;

// The X display a suite runs on, and Qt's scale factor for it.
struct DisplaySetup {
    std::string screen = "1920x1080x24";
    std::vector<std::string> moreScreens;  // further screens (Qt sees each as a screen of its own)
    std::string scale;                     // QT_SCALE_FACTOR; empty: none
    bool operator==(const DisplaySetup &) const = default;
};
inline DisplaySetup gDisplay;
inline ScopedEnv *gScale = nullptr;

inline void stop();

// Starts the display, the home and the application; again (after stop()) when the display
// asked for differs from the running one, since Qt reads its scale factor once per application.
inline bool start(const DisplaySetup &display) {
    if (gApp && display == gDisplay) return true;
    if (gApp) stop();
    gDisplay = display;
    gHome = new TempHome;
    // A bus address where none listens. With no address, Qt's first bus call has libdbus start a
    // bus through the X display, forking this threaded process; under AddressSanitizer the fork
    // can hang in malloc before its exec (an allocator lock another thread held), and with it the
    // program, which waits for it (the pairing sheet's quit child froze so, now and then).
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (gHome->root() / "no-bus").string()).c_str(), 1);
    gScale = new ScopedEnv("QT_SCALE_FACTOR", display.scale.empty() ? nullptr : display.scale.c_str());
    gX = new kxtest::XvfbSession(true, display.screen, display.moreScreens);
    if (!gX->ok()) return false;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char arg0[] = "player-ui-test";
    static char *argv[] = {arg0, nullptr};
    gApp = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return true;
}
inline bool start(const std::vector<std::string> &moreScreens = {}) { return start(DisplaySetup{.moreScreens = moreScreens}); }

// Ends the application, the display (Xvfb and openbox, by their ids) and the home, so nothing
// outlives the test process; the scale factor goes back to what it was.
inline void stop() {
    delete gApp;
    gApp = nullptr;
    delete gX;
    gX = nullptr;
    delete gHome;
    gHome = nullptr;
    delete gScale;
    gScale = nullptr;
}

// Processes events until `done` holds or the time is up.
inline bool waitUntil(const std::function<bool()> &done, int ms = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}
inline void pump(int ms) { waitUntil([] { return false; }, ms); }

inline QString shotPath(const std::string &test, const std::string &state) {
    const QString dir = QStringLiteral(KX_BINARY_DIR "/ui-screenshots/") + QString::fromStdString(test);
    QDir().mkpath(dir);
    return dir + "/" + QString::fromStdString(state) + ".png";
}

// A window as it is on screen (the video included): read back from the X server.
inline QImage grabWindow(QWidget *w, const std::string &test, const std::string &state) {
    pump(150);  // let the last changes paint
    const QRect frame = w->frameGeometry();
    QImage img = QGuiApplication::primaryScreen()
                     ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                     .toImage();
    img.save(shotPath(test, state));
    return img;
}
// A dialog or popup: its own rendering.
inline QImage grabWidget(QWidget *w, const std::string &test, const std::string &state) {
    pump(100);
    QImage img = w->grab().toImage();
    img.save(shotPath(test, state));
    return img;
}

// How much of a popup's own rendering the X server shows where the popup is: the share of
// every third pixel, in from its edges, that is the same on the screen (1: nothing lies over it).
inline double shareOnScreen(QWidget *popup) {
    const QRect area = popup->geometry();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    const QImage own = popup->grab().toImage().convertToFormat(screen.format());
    int same = 0, n = 0;
    for (int y = 2; y < std::min(screen.height(), own.height()) - 2; y += 3)
        for (int x = 2; x < std::min(screen.width(), own.width()) - 2; x += 3, n++) same += screen.pixel(x, y) == own.pixel(x, y);
    return n > 0 ? double(same) / n : 0;
}

// An area of the screen once it is at rest (two reads 100 ms apart agree, an overlay's slide
// done), or as it is after 3 s.
inline QImage steadyGrab(const QRect &area) {
    auto read = [&] {
        return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    };
    QImage last = read();
    waitUntil([&] {
        pump(100);
        QImage now = read();
        const bool same = now == last;
        last = std::move(now);
        return same;
    });
    return last;
}

// A blocking call (run on a job's thread) held until the test opens it, at most 10 s, so that
// nothing hangs when a test fails first.
class Gate {
public:
    void wait() {
        std::unique_lock g(lock_);
        waiting_++;
        cv_.notify_all();
        cv_.wait_for(g, std::chrono::seconds(10), [this] { return open_; });
    }
    void open() {
        std::lock_guard g(lock_);
        open_ = true;
        cv_.notify_all();
    }
    // GUI thread: processes events until `n` calls wait (false after 3 s).
    bool waiting(int n = 1) {
        return waitUntil([&] {
            std::lock_guard g(lock_);
            return waiting_ >= n;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// The longest names a console can report (a discovery answer's name field holds 63 bytes, and
// a console paired without a nickname of its own is stored by that name): with blanks, without
// any, and in Japanese (21 letters of 3 bytes each).
inline const std::string kLongestName = "PlayStation 5 in the Living Room next to the Sofa by the Window";
inline const std::string kLongestWord = "LivingRoomPlayStation5ByTheBigSofaOnTheSecondFloorWestWingNo234";
inline const std::string kLongestJapanese =
    "\u30ea\u30d3\u30f3\u30b0\u30eb\u30fc\u30e0\u306e\u30d7\u30ec\u30a4\u30b9\u30c6\u30fc\u30b7"
    "\u30e7\u30f3\uff15\u4e8c\u968e\u897f";
inline constexpr size_t kNameBytes = 63;

// Signed in and paired with a console of that nickname at 127.0.0.1.
inline kx::StoredCredentials paired(const std::string &nickname) {
    kx::StoredCredentials c;
    c.accountID = "AAAAAAAAAAA=";
    c.psn = kx::PSNTokens{};
    kx::RegisteredConsole console;
    console.nickname = nickname;
    console.address = "127.0.0.1";
    console.isPS5 = true;
    c.console = console;
    return c;
}

// The texts of the inspector's section `title` as on screen: its visible labels, in order.
inline QStringList sectionTexts(const lumra::DiagnosticsView *view, const char *title) {
    QStringList texts;
    auto *box = view->findChild<QWidget *>(QStringLiteral("section:") + QString::fromUtf8(title));
    if (!box) return texts;
    for (const QLabel *l : box->findChildren<QLabel *>())
        if (l->isVisible()) texts << l->text();
    return texts;
}

// The player against nothing: private settings and socket, no keyring, no network.
struct Player {
    std::unique_ptr<lumra::LumraApp> app;
    std::shared_ptr<kx::StoredCredentials> creds = std::make_shared<kx::StoredCredentials>();
    std::string dir;

    // `inputAdapters`: the keyboard adapter (and the game-controller one) as the program has them.
    explicit Player(const std::string &name, const kx::StoredCredentials &stored = {},
                    lumra::AppUpdater::Config updater = {}, bool inputAdapters = false) {
        *creds = stored;
        dir = gHome->root().string() + "/" + name;
        lumra::LumraApp::Options o;
        o.services.settingsPath = dir + "/settings.json";
        o.services.socketPath = dir + "/control.sock";
        o.services.inputAdapters = inputAdapters;
        o.services.loadCredentials = [c = creds] { return *c; };
        o.services.storeCredentials = [c = creds](const kx::StoredCredentials &v) { *c = v; };
        o.services.discover = [](const std::optional<std::string> &, int64_t) { return std::vector<kx::ConsoleHost>{}; };
        o.services.wake = [](const kx::RegisteredConsole &) {};
        o.updater = updater;  // not configured unless given
        app = std::make_unique<lumra::LumraApp>(std::move(o));
    }
    ~Player() {
        app->terminate();
        app.reset();
        pump(20);
    }
    lumra::AppModel &model() { return app->model(); }
};

}  // namespace uitest
