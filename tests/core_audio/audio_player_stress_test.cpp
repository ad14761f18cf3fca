// configure and stop from different threads while pushes, renders and snapshots run, on SDL's
// dummy output: no race, and output is off once the last call was a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KxCore/AudioPlayer.h"

using namespace kx;

TEST(AudioPlayerStress, ConfigureAndStopFromDifferentThreads) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    AudioPlayer player;
    std::atomic<bool> stop{false};
    std::vector<int16_t> block(960 * 2, 100);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // engine thread: audio headers
        int n = 0;
        while (!stop) {
            n++;
            player.configure(n % 3 == 0 ? 1 : 2, n % 2 ? 48000 : 44100);
        }
    });
    threads.emplace_back([&] {  // main thread: teardown, refresh
        while (!stop) {
            player.stop();
            player.setVideoDelay(0.05);
            player.setMuted(!player.muted());
            (void)player.snapshot();
        }
    });
    threads.emplace_back([&] {  // transport thread
        while (!stop) player.push(block.data(), 960);
    });
    threads.emplace_back([&] {  // a render thread besides SDL's own
        float out[512];
        while (!stop) player.render(out, out + 1, 256, 2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto &t : threads) t.join();
    player.stop();
    EXPECT_FALSE(player.snapshot().running);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(player.snapshot().running) << "nothing restarts output after the last stop";
}
