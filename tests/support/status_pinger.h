// A "status" request over the player's control socket every 20 ms, on a thread of its own, each
// round trip kept: how long the player's UI thread, which makes every reply, kept a caller
// waiting. The caller runs the Qt event loop meanwhile (ready() and stop() do so themselves).
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KxCore/ControlServer.h"

namespace kxtest {

class StatusPinger {
public:
    struct Ping {
        double at;  // seconds since the pinger started
        double ms;  // the round trip
        int tag;    // what `tag` said when the request was sent
        bool ok;
    };

    // `tag` is read on the pinger's thread as each request is sent (what the test is doing then).
    StatusPinger(std::string path, std::function<int()> tag)
        : path_(std::move(path)), tag_(std::move(tag)), thread_([this] { run(); }) {}
    ~StatusPinger() { stop(); }
    StatusPinger(const StatusPinger &) = delete;
    StatusPinger &operator=(const StatusPinger &) = delete;

    // Once connected and answered once.
    bool ready() {
        return loopUntil([this] { return ready_.load(); }, 10000);
    }
    // Runs the loop until the last ping is answered, then hands back every ping.
    std::vector<Ping> stop() {
        running_ = false;
        loopUntil([this] { return finished_.load(); }, 10000);
        if (thread_.joinable()) thread_.join();
        return pings_;
    }

    // Runs the event loop, sleeping in the dispatcher as the player's own loop does (a spinning
    // wait would take a core from the threads measured), until `done` holds or the time is up.
    static bool loopUntil(const std::function<bool()> &done, int ms) {
        if (done()) return true;
        QEventLoop loop;
        QTimer check, limit;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        check.start(5);
        limit.setSingleShot(true);
        limit.start(ms);
        loop.exec();
        return done();
    }

private:
    void run() {
        std::unique_ptr<kx::ControlClient> client;
        // The connection and its first request are made before the clock starts.
        try {
            client = std::make_unique<kx::ControlClient>(path_);
            client->send({{"cmd", "status"}});
        } catch (const std::exception &) {
            client.reset();
        }
        ready_ = true;
        auto next = std::chrono::steady_clock::now();
        while (running_) {
            next += std::chrono::milliseconds(20);
            const int tag = tag_();
            const auto t0 = std::chrono::steady_clock::now();
            bool ok = false;
            try {
                if (!client) client = std::make_unique<kx::ControlClient>(path_);
                ok = client->send({{"cmd", "status"}}).value("ok", false);
            } catch (const std::exception &) {
                client.reset();
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            pings_.push_back({std::chrono::duration<double>(t0 - start_).count(), ms, tag, ok});
            std::this_thread::sleep_until(std::max(next, std::chrono::steady_clock::now()));
        }
        finished_ = true;
    }

    std::string path_;
    std::function<int()> tag_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<bool> running_{true}, finished_{false}, ready_{false};
    std::vector<Ping> pings_;  // the thread's until stop()
    std::thread thread_;
};

}  // namespace kxtest
