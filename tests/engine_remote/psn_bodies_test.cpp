// Account-service request bodies byte for byte, and the checks on what the service answers:
// device lists, hex ids, session ids, customData1 and the PS4 profile URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velnor/base64.h"
#include "velnor/holepunch.h"

namespace {

// Compares request bodies built from a session's fields with literal JSON, then feeds tables of
// good and bad input to the functions that read the service's answers. Session ties an engine
// session to a scope: the log is set up first because init takes its address, and it outlives the
// fini call in the destructor. The body tests write the session's fields directly, so they run
// without the create and start calls. b64 and custom_data build the encoded text that the tests
// expect or feed in.
struct Session {
    VelnorLog log{};
    VelnorHolepunchSession *s;
    Session() {
        velnor_log_init(&log, 0, nullptr, nullptr);
        s = velnor_holepunch_session_init("tok", &log);
    }
    ~Session() { velnor_holepunch_session_fini(s); }
};

// The result is read back up to its terminator, so the 128-byte buffer takes at most 93 input
// bytes (124 characters). The longest input here is the 36-character session id, which gives 48.
std::string b64(const uint8_t *d, size_t n) {
    char buf[128];
    velnor_base64_encode(d, n, buf, sizeof buf);
    return buf;
}

TEST(PsnBodies, SessionCommandAndWakeUpMatchTheWireFormat) {
    Session session;
    VelnorHolepunchSession *s = session.s;
    // Bytes that give "/" and "+" in Base64: plain values go out unescaped.
    for (int i = 0; i < 16; i++) {
        // The first three bytes, ff fe fd, encode to "//79"; those of data2, fb fe 01 (0x101 cut
        // to a byte), encode to "+/4B".
        s->data1[i] = uint8_t(0xff - i);
        s->data2[i] = uint8_t(0xfb + i * 3);
    }
    s->account_id = 4242424242LL;
    strcpy(s->session_id, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
    for (int i = 0; i < 32; i++) s->console_duid[i] = uint8_t(i);
    s->console_type = VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5;
    const std::string d1 = b64(s->data1, 16), d2 = b64(s->data2, 16);
    // Guards the test's own input: with no slash in the text, a builder that escapes slashes would
    // pass unnoticed.
    ASSERT_NE(d1.find('/'), std::string::npos);

    char expected[2048];
    snprintf(expected, sizeof expected,
             "{\"remotePlaySessions\":[{\"members\":[{\"accountId\":\"me\",\"deviceUniqueId\":\"me\",\"platform\":\"me\","
             "\"pushContexts\":[{\"pushContextId\":\"%s\"}]}]}]}",
             s->push_context_id);
    EXPECT_EQ(velnor_holepunch_create_session_body(s), expected);

    char params[512];
    // These parameters are JSON carried inside a JSON string, so their quotes must go out with a
    // backslash before them. The account id stays a bare number.
    snprintf(params, sizeof params,
             "{\\\"accountId\\\":%lld,\\\"roomId\\\":0,\\\"sessionId\\\":\\\"%s\\\",\\\"clientType\\\":\\\"Windows\\\","
             "\\\"data1\\\":\\\"%s\\\",\\\"data2\\\":\\\"%s\\\"}",
             (long long)s->account_id, s->session_id, d1.c_str(), d2.c_str());
    std::string duid;
    for (int i = 0; i < 32; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", i);
        duid += h;
    }
    snprintf(expected, sizeof expected,
             "{\"commandDetail\":{\"commandType\":\"remotePlay\",\"duid\":\"%s\",\"messageDestination\":\"SQS\","
             "\"parameters\":{\"initialParams\":\"%s\"},\"platform\":\"%s\"}}",
             duid.c_str(), params, "PS5");
    std::string body;
    ASSERT_EQ(velnor_holepunch_ps5_command_body(s, &body), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(body, expected);

    // The PS4 body, "roomId": 0 with its blank.
    const std::string sid = b64(reinterpret_cast<const uint8_t *>(s->session_id), 36);
    // Here the fields are plain nested JSON, not a quoted string. The session id is encoded from
    // its 36 characters without the terminator, which gives 48 characters and no padding.
    snprintf(expected, sizeof expected,
             "{\"data\":{\"clientType\":\"Windows\",\"data1\":\"%s\",\"data2\":\"%s\",\"roomId\": 0,\"protocolVer\":"
             "\"10.0\",\"sessionId\":\"%s\"},\"dataTypeSuffix\":\"remotePlay\"}",
             d1.c_str(), d2.c_str(), sid.c_str());
    // The string still holds the PS5 body, so equality also shows that the builder replaces the
    // text and does not append to it.
    ASSERT_EQ(velnor_holepunch_ps4_wakeup_body(s, &body), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(body, expected);
}

TEST(PsnBodies, PushContextIdIsARandomVersion4Uuid) {
    Session a, b;
    for (const char *id : {a.s->push_context_id, b.s->push_context_id}) {
        EXPECT_TRUE(velnor_holepunch_uuid_valid(id)) << id;
        // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version; index 19
        // opens the fourth, whose top two bits must be 10, hence 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
    EXPECT_STRNE(a.s->push_context_id, b.s->push_context_id);
}

TEST(PsnAnswers, HexAndUuidAreStrict) {
    // On failure the count tells how many whole pairs were converted before the bad one: "abc"
    // yields the byte for "ab" and then fails on the lone "c", so 1.
    struct Hex {
        const char *text;
        VelnorErrorCode result;
        size_t written;
    } hexes[] = {
        {"00ff10", VELNOR_ERR_SUCCESS, 3},
        {"", VELNOR_ERR_SUCCESS, 0},
        {"0g", VELNOR_ERR_INVALID_DATA, 0},
        {" f", VELNOR_ERR_INVALID_DATA, 0},
        {"+f", VELNOR_ERR_INVALID_DATA, 0},
        {"abc", VELNOR_ERR_INVALID_DATA, 1},
        {"0x10", VELNOR_ERR_INVALID_DATA, 0},
    };
    for (const auto &h : hexes) {
        uint8_t out[32] = {};
        // Starts at a value no row expects, so a call that leaves the count unwritten fails, on
        // the error rows too.
        size_t n = 99;
        EXPECT_EQ(velnor_holepunch_hex_to_bytes(h.text, out, &n), h.result) << h.text;
        EXPECT_EQ(n, h.written) << h.text;
    }
    // 70 digits stand for 35 bytes. The conversion stops at the 32 bytes that the output holds and
    // still reports success.
    std::string longer(70, 'a');
    uint8_t out[32];
    size_t n = 0;
    EXPECT_EQ(velnor_holepunch_hex_to_bytes(longer.c_str(), out, &n), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(n, 32u);

    // The second and third ids are one character short and one too long. The fourth has the right
    // length, so it must fail on its characters.
    struct Uuid {
        const char *text;
        bool ok;
    } uuids[] = {
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", true},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff0", false},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e/..", false},
        {"0f1e2d3c-4b5a-4978-8695\r\nb3c2d1e0ff", false},
    };
    for (const auto &u : uuids) EXPECT_EQ(velnor_holepunch_uuid_valid(u.text), u.ok) << u.text;
}

// Encodes the bytes 0x30, 0x31 and so on twice. 16 or 17 bytes become 24 characters and then 32;
// 15 become 20 and then 28, so padding has to fill the last four. At most 32 bytes fit in raw.
std::string custom_data(size_t bytes, size_t pad_to = 32) {
    uint8_t raw[32];
    for (size_t i = 0; i < bytes; i++) raw[i] = uint8_t(0x30 + i);
    const std::string once = b64(raw, bytes);
    std::string twice = b64(reinterpret_cast<const uint8_t *>(once.data()), once.size());
    if (twice.size() < pad_to) twice.resize(pad_to, '=');
    return twice;
}

TEST(PsnAnswers, CustomData1Sizes) {
    struct Case {
        size_t bytes;
        VelnorErrorCode result;
    } cases[] = {{16, VELNOR_ERR_SUCCESS}, {17, VELNOR_ERR_SUCCESS}, {15, VELNOR_ERR_UNKNOWN}};
    for (const auto &c : cases) {
        const std::string text = custom_data(c.bytes);
        // With all three texts at 32 characters, the differing results can come only from the
        // decoded size.
        ASSERT_EQ(text.size(), 32u) << c.bytes;
        uint8_t out[16] = {};
        EXPECT_EQ(velnor_holepunch_decode_custom_data1(nullptr, text.c_str(), out), c.result) << c.bytes;
        // Index 15 is the last of the 16 bytes kept, 0x30 + 15 = 0x3f. With 17 bytes of input, the
        // extra one is dropped.
        if (c.result == VELNOR_ERR_SUCCESS) EXPECT_EQ(out[15], 0x3f);
    }
    uint8_t out[16];
    // The first text has the wrong length; the second has the right length but no Base64
    // characters.
    EXPECT_NE(velnor_holepunch_decode_custom_data1(nullptr, std::string(31, 'A').c_str(), out), VELNOR_ERR_SUCCESS);
    EXPECT_NE(velnor_holepunch_decode_custom_data1(nullptr, std::string(32, '!').c_str(), out), VELNOR_ERR_SUCCESS);
}

TEST(PsnAnswers, ProfileUrlMustBeHttpsUnderTheDomain) {
    const std::string domain = "np.kx.test";
    // The domain must end the host and start at a dot or at the host's beginning, so
    // "evilnp.kx.test" fails. Text before an "@" does not count as the host, and a port is kept in
    // the result. The last two rows mark the length limit: the prefix has 21 characters, so the
    // URLs have 127 and 128.
    struct Case {
        std::string url;
        bool ok;
        const char *host;
    } cases[] = {
        {"https://profile.np.kx.test/base", true, "profile.np.kx.test"},
        {"https://np.kx.test", true, "np.kx.test"},
        {"https://profile.np.kx.test:8443/x?y#z", true, "profile.np.kx.test:8443"},
        {"http://profile.np.kx.test/base", false, ""},
        {"https://evil.test/base", false, ""},
        {"https://evilnp.kx.test/base", false, ""},
        {"https://np.kx.test.evil.test/", false, ""},
        {"https://user@evil.test/", false, ""},
        {"https://np.kx.test@evil.test/", false, ""},
        {"ftp://np.kx.test/", false, ""},
        {"https://a.np.kx.test/" + std::string(127 - 21, 'p'), true, "a.np.kx.test"},
        {"https://a.np.kx.test/" + std::string(128 - 21, 'p'), false, ""},
    };
    for (const auto &c : cases) {
        std::string host;
        EXPECT_EQ(velnor_holepunch_check_profile_url(nullptr, c.url.c_str(), domain, &host) == VELNOR_ERR_SUCCESS, c.ok)
            << c.url;
        if (c.ok) EXPECT_EQ(host, c.host) << c.url;
    }
}

TEST(PsnAnswers, DeviceList) {
    const std::string duid(64, 'a');
    // One bad entry fails the whole list: a duid that is missing or not hex, or no feature array.
    // An element of that array that is not a string, like the 3, is passed over.
    struct Case {
        std::string body;
        VelnorErrorCode result;
        size_t count;
        bool remote_play;
    } cases[] = {
        {R"({"clients":[]})", VELNOR_ERR_SUCCESS, 0, false},
        {R"({"clients":[{"duid":")" + duid + R"(","device":{"enabledFeatures":["remotePlay"],"name":"Living room"}}]})",
         VELNOR_ERR_SUCCESS, 1, true},
        {R"({"clients":[{"duid":"0102","device":{"enabledFeatures":["x",3],"name":"A name that is longer than thirty-two characters"}}]})",
         VELNOR_ERR_SUCCESS, 1, false},
        {R"({"clients":[{"duid":"zz","device":{"enabledFeatures":[],"name":"a"}}]})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"({"clients":[{"duid":"00","device":{"name":"a"}}]})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"({"clients":[{"device":{"enabledFeatures":[],"name":"a"}}]})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"({"clients":{}})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"(not json)", VELNOR_ERR_UNKNOWN, 0, false},
    };
    for (const auto &c : cases) {
        VelnorHolepunchDevice *devices = nullptr;
        size_t count = 99;
        EXPECT_EQ(velnor_holepunch_parse_device_list(nullptr, c.body.data(), c.body.size(), &devices, &count), c.result)
            << c.body;
        if (c.result == VELNOR_ERR_SUCCESS) {
            EXPECT_EQ(count, c.count);
            if (count) {
                EXPECT_EQ(devices[0].remote_play_enabled, c.remote_play);
                EXPECT_EQ(devices[0].type, 1);
            }
        } else {
            // A failed parse must leave no list behind for the caller to free.
            EXPECT_EQ(devices, nullptr);
        }
        if (c.count && c.body.find("0102") != std::string::npos) {
            EXPECT_EQ(devices[0].duid[1], 2);
            EXPECT_EQ(devices[0].duid[2], 0);  // a short id fills only the leading bytes
            // Compares exactly 32 bytes, so the check does not depend on a terminator within the
            // field.
            EXPECT_EQ(std::string(devices[0].name, 32), "A name that is longer than thirt");
        }
        // Runs after failed parses as well, so the call must accept a pointer that is already
        // null; it resets the caller's pointer.
        velnor_holepunch_free_device_list(&devices);
        EXPECT_EQ(devices, nullptr);
    }
}

TEST(PsnAnswers, ClientDeviceUidNeeds49Bytes) {
    char buf[64];
    // The size goes in as the buffer's capacity: 48 characters and the terminator need 49, so 48
    // is one too few.
    size_t size = 48;
    EXPECT_EQ(velnor_holepunch_generate_client_device_uid(buf, &size), VELNOR_ERR_BUFFER_TOO_SMALL);
    size = 49;
    ASSERT_EQ(velnor_holepunch_generate_client_device_uid(buf, &size), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(strlen(buf), 48u);
    EXPECT_EQ(std::string(buf, 16), "0000000700410080");
}

}  // namespace
