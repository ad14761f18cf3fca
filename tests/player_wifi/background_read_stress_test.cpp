// The Wi-Fi summary's background read under ThreadSanitizer: what the read's thread makes, the
// GUI thread takes; sources replaced and requests made while reads run; readers destroyed in
// mid-read, after which nothing of theirs is delivered, without waiting for a read that hangs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Lumra/BackgroundRead.h"
#include "Lumra/MainHop.h"

namespace {

bool waitUntil(const std::function<bool()> &done, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

TEST(BackgroundRead, ReplacedSourcesRequestsAndDestruction) {
    static int argc = 1;
    static char arg0[] = "background-read-stress";
    static char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    lumra::prepareMainHop();

    constexpr int kRounds = 24, kSteps = 40;
    std::mt19937 rng(11);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> delivered;
        auto reader = std::make_unique<lumra::BackgroundRead>(
            "bgread", [&delivered](const lumra::BackgroundRead::Value &v) { delivered.push_back(v ? *v : "-"); });
        int source = 0;
        for (int step = 0; step < kSteps; ++step) {
            if (step % 9 == 0) {
                ++source;
                // Each source counts its reads; they run one at a time on the read's thread.
                const int sleepUs = int(rng() % 1500);
                reader->setSource([id = source, reads = std::make_shared<int>(0), sleepUs] {
                    std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
                    return std::optional<std::string>(std::to_string(id) + ":" + std::to_string(++*reads));
                });
            } else {
                reader->request();
            }
            if (rng() % 3 == 0) QCoreApplication::processEvents();
        }
        if (round % 3 == 2) {
            // Destroyed in mid-read: whatever was under way hands over nothing.
            const size_t count = delivered.size();
            reader.reset();
            for (int i = 0; i < 20; i++) {
                QCoreApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(delivered.size(), count) << "delivered after the reader was destroyed";
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return !reader->reading(); }));
        // Sources follow one another; the last value is the last source's, after every request.
        ASSERT_FALSE(delivered.empty());
        int last = 0;
        for (const std::string &v : delivered) {
            const int id = std::stoi(v.substr(0, v.find(':')));
            EXPECT_GE(id, last) << "a replaced source's value came after a newer one's";
            last = id;
        }
        EXPECT_EQ(last, source);
        // No source: none at once.
        reader->setSource({});
        EXPECT_EQ(delivered.back(), "-");
    }
}

// Readers destroyed while their read blocks: the destructor returns with the read still under
// way, and the read's thread, once the read returns, delivers nothing and lets go of it.
TEST(BackgroundRead, DestroyedWhileAReadHangs) {
    static int argc = 1;
    static char arg0[] = "background-read-hang";
    static char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    lumra::prepareMainHop();

    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        int started = 0, returned = 0;
        bool open = false;
    };
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto gate = std::make_shared<Gate>();
        int delivered = 0;
        auto reader = std::make_unique<lumra::BackgroundRead>(
            "bghang", [&delivered](const lumra::BackgroundRead::Value &) { delivered++; });
        reader->setSource([gate] {
            std::unique_lock g(gate->lock);
            gate->started++;
            gate->cv.notify_all();
            gate->cv.wait_for(g, std::chrono::seconds(10), [&] { return gate->open; });
            gate->returned++;
            gate->cv.notify_all();
            return std::optional<std::string>("late");
        });
        reader->request();  // asks for one more after the hanging one
        {
            std::unique_lock g(gate->lock);
            ASSERT_TRUE(gate->cv.wait_for(g, std::chrono::seconds(10), [&] { return gate->started == 1; }));
        }
        reader.reset();
        {
            std::unique_lock g(gate->lock);
            EXPECT_EQ(gate->returned, 0) << "the destructor waited for the read";
            gate->open = true;
            gate->cv.notify_all();
            ASSERT_TRUE(gate->cv.wait_for(g, std::chrono::seconds(10), [&] { return gate->returned == 1; }));
        }
        const std::weak_ptr<Gate> held = gate;
        gate.reset();
        ASSERT_TRUE(waitUntil([&] { return held.expired(); })) << "the read's thread kept the read";
        for (int i = 0; i < 20; i++) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(delivered, 0) << "delivered after the reader was destroyed";
    }
}

}  // namespace
