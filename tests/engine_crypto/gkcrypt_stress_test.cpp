// Concurrency of the stream cipher: consumers requesting key stream while the refill thread
// runs, GMAC key renewal from several threads, and fini right after init. Built with
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "velnor/gkcrypt.h"

namespace {

constexpr size_t kPacketData = 1400;
constexpr uint64_t kPacketStride = 1408;

class GKCryptStress : public ::testing::Test {
protected:
    void SetUp() override {
        velnor_log_init(&quiet, 0, nullptr, nullptr);  // the ring misses warn by design here
        ASSERT_EQ(velnor_gkcrypt_init(&reference, &quiet, 0, 3, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    }
    void TearDown() override { velnor_gkcrypt_fini(&reference); }

    // What decrypting zeros at key_pos must give.
    Bytes expected(uint64_t key_pos, size_t size) {
        Bytes out(size, 0);
        EXPECT_EQ(velnor_gkcrypt_decrypt(&reference, key_pos, out.data(), size), VELNOR_ERR_SUCCESS);
        return out;
    }

    GeneratedConstants constants{21};
    VelnorLog quiet;
    const Bytes handshake = pattern(16, 5);
    const Bytes secret = pattern(32, 6);
    VelnorGKCrypt reference;
};

TEST_F(GKCryptStress, ConsumersAndRefillThreadAgree) {
    VelnorGKCrypt g;
    ASSERT_EQ(velnor_gkcrypt_init(&g, &quiet, 16, 3, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    std::atomic<int> mismatches{0}, failures{0};

    // Media-like consumer: mostly in order, sometimes late, sometimes far ahead.
    std::thread media([&] {
        uint64_t pos = 0;
        for (int i = 0; i < 4000; i++) {
            uint64_t key_pos = pos + 16;
            if (i % 97 == 0 && pos > 20000) key_pos = pos - 20000 + 16;  // a late packet
            if (i % 331 == 0) pos += 200000;                         // a burst of loss
            Bytes buf(kPacketData, 0);
            uint8_t tag[4], want[4];
            if (velnor_gkcrypt_gmac(&g, key_pos - 16, buf.data(), buf.size(), tag) != VELNOR_ERR_SUCCESS) failures++;
            if (velnor_gkcrypt_decrypt(&g, key_pos, buf.data(), buf.size()) != VELNOR_ERR_SUCCESS) failures++;
            if (buf != expected(key_pos, kPacketData)) mismatches++;
            Bytes zero(kPacketData, 0);
            if (velnor_gkcrypt_gmac(&reference, key_pos - 16, zero.data(), zero.size(), want) != VELNOR_ERR_SUCCESS)
                failures++;
            if (memcmp(tag, want, 4) != 0) mismatches++;
            pos += kPacketStride;
        }
    });
    // A second direction-like user on the same instance: GMAC with renewing keys and small decrypts.
    std::thread mac([&] {
        const Bytes data = pattern(200, 9);
        for (int i = 0; i < 4000; i++) {
            uint8_t tag[4], again[4];
            const uint64_t key_pos = uint64_t(i) * 977;
            if (velnor_gkcrypt_gmac(&g, key_pos, data.data(), data.size(), tag) != VELNOR_ERR_SUCCESS) failures++;
            if (velnor_gkcrypt_gmac(&reference, key_pos, data.data(), data.size(), again) != VELNOR_ERR_SUCCESS)
                failures++;
            if (memcmp(tag, again, 4) != 0) mismatches++;
            Bytes small(33, 0);
            if (velnor_gkcrypt_decrypt(&g, key_pos + 3, small.data(), small.size()) != VELNOR_ERR_SUCCESS) failures++;
            if (small != expected(key_pos + 3, 33)) mismatches++;
        }
    });
    media.join();
    mac.join();
    velnor_gkcrypt_fini(&g);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(GKCryptStress, FiniWhileTheRefillThreadIsBusy) {
    for (int cycle = 0; cycle < 40; cycle++) {
        VelnorGKCrypt g;
        ASSERT_EQ(velnor_gkcrypt_init(&g, &quiet, 64, 2, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
        // Every other cycle ends at once, while the thread is still filling its fresh ring.
        for (int i = 0; i < (cycle % 2) * 20; i++) {
            Bytes buf(kPacketData, 0);
            ASSERT_EQ(velnor_gkcrypt_decrypt(&g, uint64_t(i) * 50000, buf.data(), buf.size()), VELNOR_ERR_SUCCESS);
        }
        velnor_gkcrypt_fini(&g);
    }
}

}  // namespace
