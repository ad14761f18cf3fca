/*
 * Pins the texts and tables that the common library exposes: error codes, quit reasons,
 * application reasons and protocol versions, including values outside each table. A last test
 * covers library start-up, random bytes, aligned memory and the monotonic clock. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "velnor/common.h"

// Codes are plain integers so that gaps and out-of-range values can be passed. For example, 5, 20
// and -1 must all fall back to "Unknown" instead of indexing past a table.
TEST(EngineStrings, ErrorTexts) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},       {1, "Unknown"},          {2, "Failed to parse host address"},
        {5, "Unknown"},       {7, "Connection Refused"}, {14, "Canceled"},
        {19, "FEC failed"},   {20, "Unknown"},         {21, "Unknown"},
        {-1, "Unknown"},      {1000, "Unknown"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(velnor_error_string(VelnorErrorCode(c.code)), c.text) << "code " << c.code;
}

TEST(EngineStrings, QuitReasonTexts) {
    EXPECT_STREQ(velnor_quit_reason_string(VELNOR_QUIT_REASON_NONE), "Unknown");
    EXPECT_STREQ(velnor_quit_reason_string(VelnorQuitReason(14)), "Unknown");
    EXPECT_STREQ(velnor_quit_reason_string(VELNOR_QUIT_REASON_STOPPED), "Stopped");
    EXPECT_STREQ(velnor_quit_reason_string(VELNOR_QUIT_REASON_CONSOLE_IN_USE),
                 "Remote Play on Console is already in use");
    EXPECT_STREQ(velnor_quit_reason_string(VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED),
                 "The Console Registration using PSN has failed");
    // Values 1 to 13 must each have a text of their own; 0 and 14, checked above, mark the two
    // ends of the range.
    for (int r = 1; r <= 13; r++) EXPECT_STRNE(velnor_quit_reason_string(VelnorQuitReason(r)), "Unknown") << r;
}

TEST(EngineStrings, ApplicationReasons) {
    EXPECT_STREQ(velnor_rp_application_reason_string(0x80108b09), "Regist failed, probably invalid PIN");
    EXPECT_STREQ(velnor_rp_application_reason_string(0x80108b10), "Remote is already in use");
    EXPECT_STREQ(velnor_rp_application_reason_string(0x80108b11), "RP-Version mismatch");
    EXPECT_STREQ(velnor_rp_application_reason_string(0x80108b15), "Remote Play on Console crashed");
    EXPECT_STREQ(velnor_rp_application_reason_string(0x80108b02), "Invalid PSN ID");
    EXPECT_STREQ(velnor_rp_application_reason_string(0), "unknown");
}

// Parsing depends on the exact text and on the console flag: "1.0" is a known version with ps5
// true but unknown with it false, and "10.0 " fails because of its trailing space.
TEST(EngineStrings, VersionTable) {
    struct Case {
        const char *text;
        bool ps5;
        VelnorTarget target;
    } parse[] = {
        {"1.0", true, VELNOR_TARGET_PS5_1_0},   {"2.0", true, VELNOR_TARGET_PS5_UNKNOWN},
        {"8.0", false, VELNOR_TARGET_PS4_8_0},  {"9.0", false, VELNOR_TARGET_PS4_9_0},
        {"10.0", false, VELNOR_TARGET_PS4_10_0}, {"5.0", false, VELNOR_TARGET_PS4_UNKNOWN},
        {"10.0 ", false, VELNOR_TARGET_PS4_UNKNOWN}, {"1.0", false, VELNOR_TARGET_PS4_UNKNOWN},
        {nullptr, true, VELNOR_TARGET_PS5_UNKNOWN},
    };
    // A null text is replaced before it is streamed, because streaming a null char pointer is
    // undefined.
    for (const auto &c : parse)
        EXPECT_EQ(velnor_rp_version_parse(c.text, c.ps5), c.target) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(velnor_rp_version_string(VELNOR_TARGET_PS4_10_0), "10.0");
    EXPECT_STREQ(velnor_rp_version_string(VELNOR_TARGET_PS5_1_0), "1.0");
    // An unknown target yields null, not a placeholder text, so callers have to check before using
    // the result.
    EXPECT_EQ(velnor_rp_version_string(VELNOR_TARGET_PS5_UNKNOWN), nullptr);
    EXPECT_TRUE(velnor_target_is_ps5(VELNOR_TARGET_PS5_UNKNOWN));
    EXPECT_FALSE(velnor_target_is_ps5(VELNOR_TARGET_PS4_10_0));
}

TEST(EngineRuntime, LibInitAndRandom) {
    ASSERT_EQ(velnor_lib_init(), VELNOR_ERR_SUCCESS);
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(velnor_random_bytes_crypt(a, sizeof(a)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_random_bytes_crypt(b, sizeof(b)), VELNOR_ERR_SUCCESS);
    // Both buffers start as zeros, so a generator that reported success without writing would be
    // caught here. A chance match of 32 random bytes is negligible.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    // The size is deliberately not a multiple of the alignment, and the block goes back through
    // the matching free function.
    void *p = velnor_aligned_alloc(4096, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    velnor_aligned_free(p);
    const uint64_t t0 = velnor_time_now_monotonic_us();
    // Equality is allowed because two readings can fall within the same microsecond.
    EXPECT_GE(velnor_time_now_monotonic_us(), t0);
}
