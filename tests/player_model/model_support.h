// A model on a private settings file and socket, with the Qt loop run by the test thread while
// other threads talk to it.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "KxCore/ControlServer.h"
#include "Lumra/AppModel.h"
#include "netlab.h"

namespace kxtest {

inline QCoreApplication &qtApp() {
    static int argc = 1;
    static char arg0[] = "player-model-test";
    static char *argv[] = {arg0, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                 : new QCoreApplication(argc, argv);
    return *app;
}

// Spins the loop until pred holds or timeout_ms passed; true when it holds.
inline bool spinUntil(const std::function<bool()> &pred, int timeout_ms = 10000) {
    qtApp();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Polls pred (without the Qt loop) until it holds or timeout_ms passed.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs work on another thread while the loop runs here; returns when it finished. The loop
// sleeps in the event dispatcher like the player's own, so hops are served at once.
inline void whileLooping(const std::function<void()> &work, int timeout_ms = 60000) {
    qtApp();
    QEventLoop loop;
    std::atomic<bool> done{false};
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    // The loop looks for the end itself: a call queued from the worker would hand Qt's slot
    // object between threads through reference counts ThreadSanitizer cannot see in Qt.
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done) loop.quit();
    });
    check.start(5);
    std::thread t([&] {
        work();
        done = true;
    });
    loop.exec();
    // Past the time limit: serve hops by polling until the work ends.
    spinUntil([&] { return done.load(); }, timeout_ms);
    t.join();
}

// Runs the event loop for ms milliseconds, as the player's idle loop does.
inline void runLoopFor(int ms) {
    qtApp();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct StoredCreds {
    kx::StoredCredentials value;
    int saves = 0;
};

class ModelRig {
public:
    kxtest::TempDir dir;
    std::shared_ptr<StoredCreds> creds = std::make_shared<StoredCreds>();
    lumra::AppModel::Services services;
    std::unique_ptr<lumra::AppModel> model;

    ModelRig() {
        qtApp();
        services.settingsPath = dir.path() + "/config/Lumra/settings.json";
        services.socketPath = dir.path() + "/control.sock";
        services.inputAdapters = false;
        services.loadCredentials = [c = creds] { return c->value; };
        services.storeCredentials = [c = creds](const kx::StoredCredentials &v) {
            c->value = v;
            ++c->saves;
        };
        // Nothing leaves loopback: a search without a host never broadcasts here.
        services.discover = [](const std::optional<std::string> &host, int64_t) -> std::vector<kx::ConsoleHost> {
            (void)host;
            return {};
        };
        services.wake = [](const kx::RegisteredConsole &) {};
    }
    lumra::AppModel &make() {
        model = std::make_unique<lumra::AppModel>(services);
        return *model;
    }
    nlohmann::json ask(const nlohmann::json &request) {
        nlohmann::json reply;
        whileLooping([&] {
            kx::ControlClient client(services.socketPath);
            reply = client.send(request);
        });
        return reply;
    }
};

}  // namespace kxtest
