// Wire formats pinned with bytes written out by hand, so that the engine and the simulator,
// which share code, cannot drift together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ctrl_fixture.h"
#include "velnor/ctrl.h"
#include "velnor/session.h"

namespace {

// Checks what the client puts on the wire: the session request, the control request, control
// messages and a 16-bit counter. Plain fields are compared with literals, and enciphered ones with
// kxtest::reference_cfb run at the counter value that the field must use, so a skipped or reused
// counter fails just like a wrong byte. The control request starts counting at 0, while the
// message test picks up at 5 on an open session. kKey is the registration key of the requests and
// also the plaintext behind RP-Auth.
const uint8_t kKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// Formats with the fixed port 9295 and returns exactly len bytes, so surplus or missing characters
// show in the comparison. It uses EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value.
std::string format_request(VelnorTarget target, const char *host, const uint8_t *key = kKey) {
    char out[512];
    size_t len = 0;
    EXPECT_EQ(velnor_session_request_format(target, host, 9295, key, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    return std::string(out, len);
}

TEST(SessionRequestText, ExactBytesPerTarget) {
    struct Case {
        VelnorTarget target;
        const char *host;
        std::string expected;
        const char *why;
    } cases[] = {
        {VELNOR_TARGET_PS5_1_0, "192.168.1.20",
         "GET /sie/ps5/rp/sess/init HTTP/1.1\r\n"
         "Host: 192.168.1.20:9295\r\n"
         "User-Agent: remoteplay Windows\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "RP-Registkey: 112233445566778899aabbccddeeff01\r\n"
         "Rp-Version: 1.0\r\n"
         "\r\n",
         "PS5 1.0"},
        {VELNOR_TARGET_PS4_10_0, "10.0.0.7",
         "GET /sie/ps4/rp/sess/init HTTP/1.1\r\n"
         "Host: 10.0.0.7:9295\r\n"
         "User-Agent: remoteplay Windows\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "RP-Registkey: 112233445566778899aabbccddeeff01\r\n"
         "Rp-Version: 10.0\r\n"
         "\r\n",
         "PS4 10.0"},
        {VELNOR_TARGET_PS4_9_0, "10.0.0.7",
         "GET /sce/rp/session HTTP/1.1\r\n"
         "Host: 10.0.0.7:9295\r\n"
         "User-Agent: remoteplay Windows\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "RP-Registkey: 112233445566778899aabbccddeeff01\r\n"
         "Rp-Version: 9.0\r\n"
         "\r\n",
         "PS4 9.0 uses the old path"},
        {VELNOR_TARGET_PS4_8_0, "10.0.0.7",
         "GET /sce/rp/session HTTP/1.1\r\n"
         "Host: 10.0.0.7:9295\r\n"
         "User-Agent: remoteplay Windows\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "RP-Registkey: 112233445566778899aabbccddeeff01\r\n"
         "Rp-Version: 8.0\r\n"
         "\r\n",
         "PS4 8.0 uses the old path"},
        {VELNOR_TARGET_PS5_1_0, "fe80::1",
         "GET /sie/ps5/rp/sess/init HTTP/1.1\r\n"
         "Host: [fe80::1]:9295\r\n"
         "User-Agent: remoteplay Windows\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "RP-Registkey: 112233445566778899aabbccddeeff01\r\n"
         "Rp-Version: 1.0\r\n"
         "\r\n",
         "an IPv6 host is bracketed"},
    };
    // The comparison is exact, down to letter case: this request spells the header "Rp-Version",
    // while the control request further down spells it "RP-Version".
    for (const Case &c : cases) EXPECT_EQ(format_request(c.target, c.host), c.expected) << c.why;
}

TEST(SessionRequestText, RegistKeyStopsAtFirstZeroByte) {
    uint8_t key[16];
    memcpy(key, kKey, 16);
    // Bytes 0 and 1 are printed as "1122" and the 13 non-zero bytes after the zero are dropped.
    // The line end in the searched text proves that nothing follows.
    key[2] = 0;
    const std::string text = format_request(VELNOR_TARGET_PS5_1_0, "1.2.3.4", key);
    EXPECT_NE(text.find("RP-Registkey: 1122\r\n"), std::string::npos) << text;
}

TEST(SessionRequestText, RefusedInputs) {
    char out[512];
    size_t len = 0;
    EXPECT_EQ(velnor_session_request_format(VelnorTarget(1000000), "1.2.3.4", 9295, kKey, out, sizeof(out), &len),
              VELNOR_ERR_INVALID_DATA)
        << "unknown PS5 version has no version text";
    // With this host the first two lines alone take 36 + 493 = 529 characters, more than the
    // 512-byte buffer holds.
    const std::string long_host(480, 'h');
    EXPECT_EQ(velnor_session_request_format(VELNOR_TARGET_PS5_1_0, long_host.c_str(), 9295, kKey, out, sizeof(out),
                                            &len),
              VELNOR_ERR_BUFFER_TOO_SMALL)
        << "longer than 511 characters";
    // Neither refused call may leave a length behind that a caller could take for a finished
    // request.
    EXPECT_EQ(len, 0u);
}

// The opening request of the control channel. Its enciphered values are computed with the
// reference cipher from the fixed keys and the counters 0, 1, 2 (3, 4).
TEST(CtrlRequestText, ExactBytesPerTarget) {
    // Ten bytes are given here, the loop sets bytes 10 to 25 to 70 up to 175, and the last six
    // stay zero. The whole 32 bytes are enciphered, zeros included.
    uint8_t did[32] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
    for (int i = 10; i < 26; i++) did[i] = uint8_t(i * 7);
    const std::vector<uint8_t> key_v(kKey, kKey + 16), did_v(did, did + 32);
    // The terminating zero belongs to the plaintext, which makes it 10 bytes for 9 characters.
    const std::vector<uint8_t> os = {'W', 'i', 'n', '1', '0', '.', '0', '.', '0', 0};

    struct Case {
        VelnorTarget target;
        VelnorCodec codec;
        const char *host;
        // Each enciphered header takes one counter value. RP-Auth, RP-Did and RP-OSType use 0, 1
        // and 2; the bitrate takes 3 and the streaming type 4. That leaves 5 for PS5, 4 for PS4
        // 10.0 and 3 for PS4 9.0.
        uint64_t counter_after;
        const char *why;
    } cases[] = {
        {VELNOR_TARGET_PS5_1_0, VELNOR_CODEC_HEVC_HDR, "192.168.1.20", 5, "PS5: pad, bitrate and streaming type 3"},
        {VELNOR_TARGET_PS5_1_0, VELNOR_CODEC_HEVC, "192.168.1.20", 5, "PS5 H.265: streaming type 2"},
        {VELNOR_TARGET_PS4_10_0, VELNOR_CODEC_H264, "10.0.0.7", 4, "PS4 10.0: bitrate only"},
        {VELNOR_TARGET_PS4_9_0, VELNOR_CODEC_H264, "::1", 3, "PS4 9.0: neither; IPv6 host bracketed"},
    };
    for (const Case &c : cases) {
        const VelnorRPCrypt keys = kxtest::fixed_keys(c.target);
        const bool ps5 = velnor_target_is_ps5(c.target);
        std::string expected =
            std::string("GET ") +
            (ps5 ? "/sie/ps5/rp/sess/ctrl"
                 : c.target == VELNOR_TARGET_PS4_10_0 ? "/sie/ps4/rp/sess/ctrl" : "/sce/rp/session/ctrl") +
            " HTTP/1.1\r\n" + "Host: " + (strchr(c.host, ':') ? std::string("[") + c.host + "]" : c.host) +
            ":9295\r\n" + "User-Agent: remoteplay Windows\r\n" + "Connection: keep-alive\r\n" +
            "Content-Length: 0\r\n" + "RP-Auth: " + kxtest::b64(kxtest::reference_cfb(keys, 0, key_v, true)) + "\r\n" +
            "RP-Version: " + velnor_rp_version_string(c.target) + "\r\n" +
            "RP-Did: " + kxtest::b64(kxtest::reference_cfb(keys, 1, did_v, true)) + "\r\n" +
            "RP-ControllerType: 3\r\n" + "RP-ClientType: 11\r\n" +
            "RP-OSType: " + kxtest::b64(kxtest::reference_cfb(keys, 2, os, true)) + "\r\n" + "RP-ConPath: 1\r\n";
        if (ps5) expected += "RP-PadProcNo: 3\r\n";
        // This relies on the target values being ordered, with PS5 above PS4 10.0, so PS5 sends
        // the bitrate too. Its four zero bytes are a real payload and use up counter 3.
        if (c.target >= VELNOR_TARGET_PS4_10_0)
            expected += "RP-StartBitrate: " + kxtest::b64(kxtest::reference_cfb(keys, 3, {0, 0, 0, 0}, true)) + "\r\n";
        if (ps5) {
            // The type sits in the first of four bytes. Counter 4 is right here because a PS5
            // target has already spent 3 on the bitrate.
            const uint8_t t = c.codec == VELNOR_CODEC_HEVC_HDR ? 3 : c.codec == VELNOR_CODEC_HEVC ? 2 : 1;
            expected += "RP-StreamingType: " + kxtest::b64(kxtest::reference_cfb(keys, 4, {t, 0, 0, 0}, true)) + "\r\n";
        }
        expected += "\r\n";

        char out[512];
        size_t len = 0;
        // The counter goes in as the first value to use and comes back as the next free one.
        uint64_t counter = 0;
        ASSERT_EQ(velnor_ctrl_request_format(&keys, c.target, c.host, 9295, kKey, did, c.codec, out, sizeof(out), &len,
                                             &counter),
                  VELNOR_ERR_SUCCESS)
            << c.why;
        EXPECT_EQ(std::string(out, len), expected) << c.why;
        EXPECT_EQ(counter, c.counter_after) << c.why;
    }
}

// Messages the client sends, byte for byte: header, then the payload enciphered with the
// next send counter; an empty payload uses no counter value.
class SentMessages : public kxtest::CtrlFixture {};

TEST_F(SentMessages, HeartbeatReplyAndFeatureMessages) {
    // The fixture's session is replaced by one with DualSense and keyboard on; the message list
    // below holds for that combination.
    close_session();
    open_session(true, /*dualsense=*/true, /*keyboard=*/true);

    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_HEARTBEAT_REQ, {}), VELNOR_ERR_SUCCESS);
    const std::vector<uint8_t> heartbeat = sent_bytes();
    // The header is a 4-byte length, a 2-byte type and two zero bytes, high byte first. Here the
    // length is 0 and the type 0x01fe.
    EXPECT_EQ(heartbeat, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x01, 0xfe, 0x00, 0x00}));
    EXPECT_EQ(session.ctrl.send_counter, 5u) << "an empty payload uses no counter";

    ctrl_enable_features(&session.ctrl);
    // The heartbeat reply was already taken by the earlier call, so this buffer begins with the
    // first feature message.
    const std::vector<uint8_t> raw = sent_bytes();
    // First message: header 00000003 0013 0000, payload 00 40 00 under counter 5.
    ASSERT_GE(raw.size(), 11u);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x03, 0x00, 0x13, 0x00, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 8, raw.begin() + 11),
              kxtest::reference_cfb(session.rpcrypt, 5, {0x00, 0x40, 0x00}, true));

    struct Expected {
        uint16_t type;
        std::vector<uint8_t> payload;
    } expected[] = {
        {0x0013, {0x00, 0x40, 0x00}},
        {0x0011, {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00}},
        {0x000d, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0020, {0x01}},
        {0x0036, {0x00, 0x01, 0x01, 0x59}},
        {0x0036, {0x00, 0x01, 0x01, 0x59}},
        {0x0910, {0x00, 0x00, 0x00, 0x00}},
    };
    // Seven messages with payloads of 48 bytes and headers of 56 make 104 bytes in total, and the
    // counter runs from 5 to 12.
    uint64_t counter = 5;
    size_t i = 0;
    for (const Expected &e : expected) {
        // Must be fatal: the iterators below would otherwise run past the end of a short buffer.
        ASSERT_LE(i + 8 + e.payload.size(), raw.size());
        const uint32_t n = uint32_t(e.payload.size());
        // The payloads are under 256 bytes, so the length fits in its lowest byte. Type 0x0910 is
        // sent as 09 10.
        EXPECT_EQ(std::vector<uint8_t>(raw.begin() + long(i), raw.begin() + long(i + 8)),
                  (std::vector<uint8_t>{0, 0, 0, uint8_t(n), uint8_t(e.type >> 8), uint8_t(e.type), 0, 0}));
        EXPECT_EQ(std::vector<uint8_t>(raw.begin() + long(i + 8), raw.begin() + long(i + 8 + n)),
                  kxtest::reference_cfb(session.rpcrypt, counter++, e.payload, true))
            << "type " << e.type;
        i += 8 + n;
    }
    // Nothing may follow the last expected message, and the session must have used one counter
    // value per payload.
    EXPECT_EQ(i, raw.size());
    EXPECT_EQ(session.ctrl.send_counter, counter);
}

// The result is the send counter minus one, reduced to 16 bits. For 65537 that is 65536, which
// becomes 0; for 0 the subtraction wraps to 65535.
TEST(RudpPinCounter, WrapsInSixteenBitsInsteadOfUnderflowing) {
    struct Case {
        uint64_t send_counter;
        uint64_t expected;
        const char *why;
    } cases[] = {
        {0, 65535, "0 wraps to 65535, not 2^64-1"},
        {1, 0, "one before 1"},
        {6, 5, "ordinary"},
        {65536, 65535, "a multiple of 65536 wraps too"},
        {65537, 0, "counted in 16 bits"},
    };
    for (const Case &c : cases) EXPECT_EQ(velnor_ctrl_pin_counter_rudp(c.send_counter), c.expected) << c.why;
}

}  // namespace
