/*
 * Checks level filtering, the output used when there is no log object, message formatting and the
 * hexdump. Most tests install a callback that stores each level and text in a Captured object,
 * which has to outlive the log that points to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velnor/log.h"

namespace {
struct Captured {
    std::vector<std::pair<uint32_t, std::string>> lines;
};
void capture(uint32_t level, const char *msg, void *user) {
    static_cast<Captured *>(user)->lines.emplace_back(level, msg);
}
}  // namespace

TEST(EngineLog, MaskFiltersLevels) {
    Captured c;
    VelnorLog log;
    // The mask 7 lets error, warning and info through and holds back the other two.
    velnor_log_init(&log, 7, capture, &c);
    VELNOR_LOGE(&log, "e");
    VELNOR_LOGW(&log, "w");
    VELNOR_LOGI(&log, "i");
    VELNOR_LOGV(&log, "v");
    VELNOR_LOGD(&log, "d");
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.lines[2].first, uint32_t(VELNOR_LOG_INFO));
}

TEST(EngineLog, NullLogPrintsEveryLevel) {
    testing::internal::CaptureStdout();
    velnor_log(nullptr, VELNOR_LOG_DEBUG, "debug %d", 1);
    velnor_log(nullptr, VELNOR_LOG_INFO, "info");
    // 64 matches no known level, so the tag becomes a question mark and the message is still
    // printed.
    velnor_log(nullptr, 64, "odd");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\033[38;5;34m[D]\033[0m debug 1\n"), std::string::npos);
    EXPECT_NE(out.find("[I] info\n"), std::string::npos);
    EXPECT_NE(out.find("[?] odd\n"), std::string::npos);
}

TEST(EngineLog, LongMessagesAreComplete) {
    Captured c;
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ALL, capture, &c);
    // Lengths just below, at and above 256, and one far larger. The x characters fill all but two
    // places, and the number 42 fills those.
    for (size_t len : {255u, 256u, 257u, 5000u}) {
        const std::string s(len - 2, 'x');
        // Two arguments: the second formatting pass must see the same arguments.
        velnor_log(&log, VELNOR_LOG_INFO, "%s%d", s.c_str(), 42);
        ASSERT_EQ(c.lines.back().second.size(), len);
        EXPECT_EQ(c.lines.back().second.substr(len - 2), "42");
    }
}

TEST(EngineLog, Hexdump) {
    Captured c;
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ALL, capture, &c);
    // 18 bytes make one full row and one row of two, whose missing columns are padded. Offsets are
    // hexadecimal, so the second row starts at 10. In the text column NUL, 0x7f, the blank and
    // 0xff all become dots, while ~ is kept.
    const uint8_t data[18] = {'A', 'b', 0, 0x7f, 0x20, '~', 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x41, 0x0a};
    velnor_log_hexdump(&log, VELNOR_LOG_DEBUG, data, sizeof(data));
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.lines[0].second, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
    EXPECT_EQ(c.lines[1].second, "     0 41 62 00 7f 20 7e ff 01 02 03 04 05 06 07 08 09 Ab...~..........");
    EXPECT_EQ(c.lines[2].second, "    10 41 0a                                           A.              ");
    velnor_log_init(&log, VELNOR_LOG_INFO, capture, &c);
    velnor_log_hexdump(&log, VELNOR_LOG_DEBUG, data, sizeof(data));
    EXPECT_EQ(c.lines.size(), 3u) << "masked-off level prints nothing";
}
