// The launch specification, written out by hand for a PS4 and for a PS5 with each codec.
#include <gtest/gtest.h>

#include <string>

#include "velnor/launchrequest.h"

namespace {
// The text up to the last member of the game's launch object, then the part after it.
constexpr const char kHead[] =
    R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":{"width":1920,"height":1080},"maxFps":60,)"
    R"("score":10}],"network":{"bwKbpsSent":15000,"bwLoss":0.001000,"mtu":1454,"rtt":1,"ports":[53,2053]},)"
    R"("slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"ps3","version":1,"timeLimit":1,)"
    R"("startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},"konan":{"ps3AccessToken":"accessToken",)"
    R"("ps3RefreshToken":"refreshToken"},"requestGameSpecification":{"model":"bravia_tv","platform":"android",)"
    R"("audioChannels":"5.1","language":"sp","acceptButton":"X","connectedControllers":["xinput","ds3","ds4"],)"
    R"("yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1")";
// Starts with the brace that closes requestGameSpecification, left open by kHead. Text placed
// before this piece therefore lands inside that object, and text placed after it lands at the top
// level.
constexpr const char kUser[] =
    R"(},"userProfile":{"onlineId":"psnId","npId":"npId","region":"US","languagesUsed":["en","jp"]},)";
// The key is the Base64 form of the bytes 0 to 15 that params() stores; the last brace closes the
// whole document.
constexpr const char kKey[] = R"("handshakeKey":"AAECAwQFBgcICQoLDA0ODw=="})";

// These values reappear in kHead, for example bitrate 15000 as bwKbpsSent and 1454 as mtu, so a
// change here needs the same change there.
VelnorLaunchSpec params(VelnorTarget target, VelnorCodec codec) {
    VelnorLaunchSpec p{};
    p.target = target;
    p.mtu = 1454;
    p.rtt = 1;
    for (uint8_t i = 0; i < 16; i++) p.handshake_key[i] = i;
    p.width = 1920;
    p.height = 1080;
    p.max_fps = 60;
    p.codec = codec;
    p.bitrate = 15000;
    return p;
}
}  // namespace

TEST(LaunchSpec, ExactText) {
    struct Case {
        const char *why;
        VelnorTarget target;
        VelnorCodec codec;
        std::string expected;
    };
    // String copies are needed because character arrays cannot be joined with +.
    const std::string head = kHead, user = kUser, key = kKey;
    // The space after the colon is part of the expected text, although the other members have
    // none.
    const std::string ps5 = R"(,"adaptiveStreamMode": "resize")";
    const Case cases[] = {
        {"PS4: no stream mode, codec or range", VELNOR_TARGET_PS4_10_0, VELNOR_CODEC_H264, head + user + key},
        {"PS4 ignores the codec", VELNOR_TARGET_PS4_9_0, VELNOR_CODEC_HEVC_HDR, head + user + key},
        {"PS5 H.264", VELNOR_TARGET_PS5_1_0, VELNOR_CODEC_H264,
         head + ps5 + user + R"("videoCodec":"avc","dynamicRange":"SDR",)" + key},
        {"PS5 HEVC", VELNOR_TARGET_PS5_1_0, VELNOR_CODEC_HEVC,
         head + ps5 + user + R"("videoCodec":"hevc","dynamicRange":"SDR",)" + key},
        {"PS5 HEVC HDR", VELNOR_TARGET_PS5_UNKNOWN, VELNOR_CODEC_HEVC_HDR,
         head + ps5 + user + R"("videoCodec":"hevc","dynamicRange":"HDR",)" + key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const VelnorLaunchSpec p = params(c.target, c.codec);
        char buf[VELNOR_LAUNCHSPEC_SIZE_MAX];
        const int len = velnor_launchspec_format(buf, sizeof(buf), &p);
        // Fatal, since a result of -1 turned into a size would make the string below read far past
        // buf.
        ASSERT_GT(len, 0);
        EXPECT_EQ(std::string(buf, size_t(len)), c.expected);
    }
}

TEST(LaunchSpec, TooSmallBufferFails) {
    const VelnorLaunchSpec p = params(VELNOR_TARGET_PS5_1_0, VELNOR_CODEC_HEVC);
    char buf[VELNOR_LAUNCHSPEC_SIZE_MAX];
    // The first call finds the true length, which leaves out the NUL. A buffer of len bytes must
    // then fail, and one of len + 1 must just suffice.
    const int len = velnor_launchspec_format(buf, sizeof(buf), &p);
    ASSERT_GT(len, 0);
    EXPECT_EQ(velnor_launchspec_format(buf, size_t(len), &p), -1) << "no room for the NUL";
    EXPECT_EQ(velnor_launchspec_format(buf, size_t(len) + 1, &p), len);
}
