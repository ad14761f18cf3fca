// close() of an internet remote session during the gateway lookup, under ThreadSanitizer, in a
// namespace of its own with the fake account service: the session lets the lookup go instead
// of waiting out its 2 s, and the lookup's thread ends after the session is gone, so that end
// must touch nothing of the session. Root, else skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "KxRemote/RemoteSession.h"
#include "psn_lab.h"

namespace {

constexpr const char *kToken = "LabAccessToken-5c1d2e7a";
constexpr const char *kAccountID = "AQIDBAUGBwg=";
const std::string kDuid = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
constexpr int kCloses = 12;
constexpr int kLookupEndMs = 3000;  // the lookup's 2 s delay, with room

kxtest::PsnLabOptions labOptions() {
    kxtest::PsnLabOptions o;
    o.token = kToken;
    o.consoleDuid = kDuid;
    o.constantsSeed = 12;
    return o;
}

}  // namespace

PSN_LAB_TEST(labOptions(), InternetCloseStress, CloseDuringTheGatewayLookup) {
    kxtest::PsnLab lab(labOptions());
    ASSERT_TRUE(lab.started());
    kx::RegisteredConsole console;
    console.isPS5 = true;
    console.registKey.assign(16, uint8_t('b'));
    console.morning.assign(16, 0x5a);
    std::mt19937 random(7);
    std::atomic<int> events{0};
    for (int i = 0; i < kCloses; i++) {
        kx::RemoteSession session(console, kAccountID, kx::StreamProfile(), nullptr, nullptr,
                                  kx::InternetRoute(kToken, kDuid, false));
        session.onEvent = [&](const kx::SessionEvent &) { events++; };
        session.onLog = [](const std::string &) {};
        session.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        session.close();
    }
    EXPECT_EQ(events.load(), 0) << "a canceled connect reports nothing";
    // The lookups let go end now, on their own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLookupEndMs));
}
