// The registration request written out by hand, and the response parse. The constants file
// of this binary holds simple patterns, so every expected byte below follows from the rules
// of the request by hand (the enciphered text was worked out with an independent AES-CFB and
// HMAC-SHA256).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "session_harness.h"
#include "velnor/constants.h"
#include "velnor/regist.h"

namespace {

using kxtest::LogCapture;

// Writes two lower-case digits per byte, so {0x0a, 0xff} gives "0aff". Expected strings compared
// with it must be lower case as well. The 3-byte buffer holds two digits and the terminator.
std::string hex(const uint8_t *data, size_t size) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(b, sizeof(b), "%02x", data[i]);
        out += b;
    }
    return out;
}

// Calls byte with each index from 0 to size - 1. It takes a plain function pointer, so the lambdas
// passed to it cannot capture anything.
std::string pattern_hex(size_t size, uint8_t (*byte)(size_t)) {
    std::vector<uint8_t> v(size);
    for (size_t n = 0; n < size; n++) v[n] = byte(n);
    return hex(v.data(), v.size());
}

// Tables: ps4_keys_0[n] = n, ps5_keys_0[n] = n ^ 0x5a, ps4_keys_1[n] = 3n, ps5_keys_1[n] = 5n
// (mod 256); aeropause addends 0x11 (PS4) and 0x22 (PS5); pre-10 aeropause addends i + 1 and
// XOR 0x5c; regist_aes_key f0..ff; IV keys 01.., 02.., 03.. for pre-10, PS4, PS5.
std::string constants_json(const std::string &client_id) {
    // The JSON is put together by hand and nothing is escaped, so names and values must not
    // contain quotes or backslashes.
    std::string j = "{\n";
    auto add = [&](const char *name, const std::string &value) { j += std::string("\"") + name + "\": \"" + value + "\",\n"; };
    add("ps4_keys_0", pattern_hex(512, [](size_t n) { return uint8_t(n); }));
    add("ps5_keys_0", pattern_hex(512, [](size_t n) { return uint8_t(n ^ 0x5a); }));
    // The cast to uint8_t does the mod 256: index 100 gives 300, stored as 44. The tables
    // therefore repeat after 256 bytes.
    add("ps4_keys_1", pattern_hex(512, [](size_t n) { return uint8_t(n * 3); }));
    add("ps5_keys_1", pattern_hex(512, [](size_t n) { return uint8_t(n * 5); }));
    add("aeropause_ps4_add", pattern_hex(16, [](size_t) { return uint8_t(0x11); }));
    add("aeropause_ps5_add", pattern_hex(16, [](size_t) { return uint8_t(0x22); }));
    add("aeropause_pre10_add", pattern_hex(16, [](size_t i) { return uint8_t(i + 1); }));
    add("aeropause_pre10_xor", pattern_hex(16, [](size_t) { return uint8_t(0x5c); }));
    add("regist_aes_key", pattern_hex(16, [](size_t i) { return uint8_t(0xf0 + i); }));
    add("hmac_key_ps4_pre10", pattern_hex(16, [](size_t) { return uint8_t(0x01); }));
    add("hmac_key_ps4", pattern_hex(16, [](size_t) { return uint8_t(0x02); }));
    add("hmac_key_ps5", pattern_hex(16, [](size_t) { return uint8_t(0x03); }));
    add("regist_client_id", client_id);
    // Written without add(), which ends every entry with a comma; the last entry of a JSON object
    // must not have one.
    j += "\"regist_host_address\": \"192.168.0.20\"\n}\n";
    return j;
}

// The 64 characters set the body size from 10.0 on: "Client-Type: " plus 64 plus the line end is
// 79 bytes, the account id line is 28, and with the 480-byte head that makes the Content-Length of
// 587.
const char kClientId[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The process id keeps test processes running side by side from overwriting each other's file, and
// the tag separates the files of one process. The caller removes the file.
std::string write_constants(const std::string &tag, const std::string &client_id) {
    const std::string path = "/tmp/kx-regist-golden-" + tag + "-" + std::to_string(getpid()) + ".json";
    FILE *f = fopen(path.c_str(), "w");
    const std::string json = constants_json(client_id);
    fwrite(json.data(), 1, json.size(), f);
    fclose(f);
    return path;
}

// The constants path is a setting of the whole process. It is set once for the suite, so a test
// that points it elsewhere has to put path_ back before it ends.
class RegistFormat : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path_ = write_constants("main", kClientId);
        velnor_constants_set_path(path_);
    }
    static void TearDownTestSuite() {
        unlink(path_.c_str());
        velnor_constants_set_path("");
    }
    // Static because the suite's set-up and tear-down run without a fixture object.
    static std::string path_;
};
std::string RegistFormat::path_;

// The low digit of each byte is its index, so a byte that lands in the wrong place shows up in the
// expected values.
const uint8_t kAmbassador[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const uint8_t kAccountId[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // Base64 "AQIDBAUGBwg="
constexpr uint32_t kPin = 12345678;                      // 00 bc 61 4e

// One request with all its expected results. The inputs are target and online_id; the ambassador,
// account id and PIN are the same for every case.
struct GoldenCase {
    VelnorTarget target;
    const char *online_id;
    // Content-Length here must equal 480 plus the length of plain. For PS4 9.0 the two lines have
    // 22 and 28 bytes, which gives 530.
    const char *header;
    // The halves need not be in order: from 10.0 on the first half is at 401 and the second at
    // 199.
    size_t aeropause_at[2];  // body offsets of the aeropause's first and second half
    // First bytes worked out: pre-10 (0xa0 - 1) ^ 0x5c = 0xc3; PS4 10.0 has K1[8] = 0x18, so (0x18
    // ^ 0xa0) + 0x11 = 0xc9; PS5 has K1[8] = 0x28, so (0x28 ^ 0xa0) + 0x22 = 0xaa.
    const char *aeropause;
    // The cipher key. The PIN 00 bc 61 4e turns the pre-10 start f0 f1 f2 f3 into f0 4d 93 bd. For
    // PS4 10.0 it turns the last four bytes 81 a1 c1 e1 into 81 1d a0 af.
    const char *bright;
    // The target that the call leaves in rpcrypt. It differs from the requested one for PS4 8.0,
    // which is enciphered as PS4 9.0.
    VelnorTarget cipher_target;
    const char *plain;
    const char *cipher;
    const char *why;
};

// Aeropause by hand: pre-10 out[i] = (amb[i] - (i+1)) ^ 0x5c (i < 15), out[15] = (amb[15] ^ 0x5c) - 16;
// 10.0 and later use column 0x41 >> 3 = 8: out[i] = (K1[i*32+8] ^ amb[i]) + add.
// Key by hand: pre-10 f0..ff with bytes 0-3 ^ PIN; 10.0 and later column 0x41 & 31 = 1 of
// the key table with bytes 12-15 ^ PIN.
const GoldenCase kGolden[] = {
    {VELNOR_TARGET_PS4_8_0, "kxuser",
     "POST /sce/rp/regist HTTP/1.1\r\n HTTP/1.1\r\nHOST: 192.168.0.20\r\nUser-Agent: remoteplay Windows\r\n"
     "Connection: close\r\nContent-Length: 524\r\n\r\n",
     {284, 292}, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3e3", "f04d93bdf4f5f6f7f8f9fafbfcfdfeff", VELNOR_TARGET_PS4_9_0,
     "Client-Type: Windows\r\nNp-Online-Id: kxuser\r\n",
     "978981174c3120e9e4fc5b0ea8ce72f3b095841a0a1eeab3acc6fbad275cce26e2ca17c70060af0a8ec8ec85",
     "PS4 8.0 with an online id: old path, no RP-Version"},
    {VELNOR_TARGET_PS4_9_0, nullptr,
     "POST /sce/rp/regist HTTP/1.1\r\n HTTP/1.1\r\nHOST: 192.168.0.20\r\nUser-Agent: remoteplay Windows\r\n"
     "Connection: close\r\nContent-Length: 530\r\nRP-Version: 9.0\r\n\r\n",
     {284, 292}, "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3e3", "f04d93bdf4f5f6f7f8f9fafbfcfdfeff", VELNOR_TARGET_PS4_9_0,
     "Client-Type: Windows\r\nNp-AccountId: AQIDBAUGBwg=\r\n",
     "978981174c3120e9e4fc5b0ea8ce72f3b095841a0a1eeab3acc8f6a22147c57f623d4696f7050647dfedbc37f33a459abf20",
     "PS4 9.0 with the account id"},
    {VELNOR_TARGET_PS4_10_0, nullptr,
     "POST /sie/ps4/rp/sess/rgst HTTP/1.1\r\n HTTP/1.1\r\nHOST: 192.168.0.20\r\nUser-Agent: remoteplay Windows\r\n"
     "Connection: close\r\nContent-Length: 587\r\nRP-Version: 10.0\r\n\r\n",
     {401, 199}, "c9ea8bac4d6e0f30c1e283a445660728", "0121416181a1c1e101214161811da0af", VELNOR_TARGET_PS4_10_0,
     "Client-Type: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\nNp-AccountId: AQIDBAUGBwg=\r\n",
     "4ab0fa7e276cf6aa192cd642237bccc7e5569d5df42dfedb169d7a1fd3ffd93164b1bd6c9c2698dc292d64275359a8979e202e80c273"
     "db1504390e1f65dd0aba97226d756574d56bcaad8cfa120988401636110fd1de8b72f5eae4d892423fbda3d74298ec59a802581bca",
     "PS4 10.0: the client identifier, split aeropause"},
    {VELNOR_TARGET_PS5_1_0, "ignored",
     "POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\n HTTP/1.1\r\nHOST: 192.168.0.20\r\nUser-Agent: remoteplay Windows\r\n"
     "Connection: close\r\nContent-Length: 587\r\nRP-Version: 1.0\r\n\r\n",
     {401, 199}, "aa8beccd2e0f7051a283e4c526076849", "5b7b1b3bdbfb9bbb5b7b1b3bdb47faf5", VELNOR_TARGET_PS5_1_0,
     "Client-Type: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\nNp-AccountId: AQIDBAUGBwg=\r\n",
     "996cd90dfea30e6e79826d0c83e3950f9e5ade5d4bb8f32e858b6fa7d6e28e95990eae462f2c803647f4f958156ab8e61fe4dcb84858"
     "0889f7945e1eafb8ecbdeb3224a4387908d59fc919f6d89c691784c726ff288da6263b2a639dd06dfabca2686929c55ccc41238bf1",
     "PS5 1.0: an online id does not matter from 10.0 on"},
};

// Runs every golden case through payload and header, then reads the body back with the rpcrypt
// that the payload call filled in. The plain text is thus checked apart from the fixed cipher
// bytes.
TEST_F(RegistFormat, GoldenRequests) {
    std::string host;
    ASSERT_EQ(velnor_constants_text(nullptr, "regist_host_address", &host), VELNOR_ERR_SUCCESS);
    for (const GoldenCase &c : kGolden) {
        SCOPED_TRACE(c.why);
        uint8_t body[1024];
        // Goes in as the capacity of body and comes back as the number of bytes written.
        size_t body_size = sizeof(body);
        VelnorRPCrypt rpcrypt;
        // The payload has to be made before the header, because the header carries body_size as
        // Content-Length.
        ASSERT_EQ(velnor_regist_request_payload_format(c.target, kAmbassador, body, &body_size, &rpcrypt, c.online_id,
                                                       kAccountId, kPin, nullptr),
                  VELNOR_ERR_SUCCESS);
        char header[256];
        size_t header_len = 0;
        ASSERT_EQ(velnor_regist_request_header_format(c.target, host.c_str(), body_size, header, sizeof(header),
                                                      &header_len),
                  VELNOR_ERR_SUCCESS);
        // Built from header_len, so a wrong reported length fails here too, not only wrong text.
        EXPECT_EQ(std::string(header, header_len), c.header);

        const size_t plain_len = strlen(c.plain);
        // CFB keeps the length, so the enciphered part is exactly as long as the plain text. This
        // is an ASSERT because the comparisons below read that many bytes.
        ASSERT_EQ(body_size, 480 + plain_len);
        // The 480-byte head: "A" everywhere but the aeropause.
        std::string head_expected(480, 'A');
        std::vector<uint8_t> aero(16);
        // Takes two hex digits at a time: for i = 1 it reads the characters 2 and 3.
        for (size_t i = 0; i < 16; i++) aero[i] = uint8_t(std::stoul(std::string(c.aeropause + 2 * i, 2), nullptr, 16));
        // Placing the halves into a head of plain "A" also proves that no other byte of the 480
        // was touched. The value of "A", 0x41, matters as well: the table columns 8 and 1 are
        // derived from it.
        memcpy(&head_expected[c.aeropause_at[0]], aero.data(), 8);
        memcpy(&head_expected[c.aeropause_at[1]], aero.data() + 8, 8);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(body), 480), head_expected);
        EXPECT_EQ(hex(body + 480, plain_len), c.cipher);

        EXPECT_EQ(hex(rpcrypt.bright, 16), c.bright);
        EXPECT_EQ(hex(rpcrypt.ambassador, 16), hex(kAmbassador, 16));
        EXPECT_EQ(rpcrypt.target, c.cipher_target);
        // Decryption works in place, so it gets a copy and body stays as the call made it.
        std::vector<uint8_t> plain(body + 480, body + body_size);
        ASSERT_EQ(velnor_rpcrypt_decrypt(&rpcrypt, 0, plain.data(), plain.data(), plain.size()), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), c.plain);
    }
}

// Makes one request with a different identifier and one from a file that lacks it. Results are
// only collected at first and asserted after the normal path is back, so a failing ASSERT cannot
// leave the other tests with a deleted file.
TEST_F(RegistFormat, ClientIdentifierComesFromTheConstantsFile) {
    // Has the same length as the usual identifier but different text, so the difference shows in
    // the content and not in the size.
    const std::string other = write_constants("other", std::string(64, 'e'));
    velnor_constants_set_path(other);
    uint8_t body[1024];
    size_t size = sizeof(body);
    VelnorRPCrypt rpcrypt;
    const VelnorErrorCode err = velnor_regist_request_payload_format(VELNOR_TARGET_PS5_1_0, kAmbassador, body, &size,
                                                                     &rpcrypt, nullptr, kAccountId, kPin, nullptr);
    std::vector<uint8_t> plain(body + 480, body + size);
    if (err == VELNOR_ERR_SUCCESS) velnor_rpcrypt_decrypt(&rpcrypt, 0, plain.data(), plain.data(), plain.size());

    // Without the value the request cannot be made, with a message naming it.
    const std::string missing = "/tmp/kx-regist-golden-missing-" + std::to_string(getpid()) + ".json";
    FILE *f = fopen(missing.c_str(), "w");
    std::string json = constants_json(kClientId);
    // Renames the entry instead of cutting it out, which keeps the JSON valid. The failure then
    // comes from the absent name and not from a parse error.
    json.replace(json.find("\"regist_client_id\""), strlen("\"regist_client_id\""), "\"unused_name\"");
    fwrite(json.data(), 1, json.size(), f);
    fclose(f);
    velnor_constants_set_path(missing);
    // The first call overwrote size with the length it wrote, so the second call needs the full
    // capacity again.
    size_t size2 = sizeof(body);
    const VelnorErrorCode missing_err = velnor_regist_request_payload_format(
        VELNOR_TARGET_PS5_1_0, kAmbassador, body, &size2, &rpcrypt, nullptr, kAccountId, kPin, nullptr);
    // Copied before the path is set back, so the calls below cannot change the message being
    // checked.
    const std::string why = velnor_constants_last_error();

    velnor_constants_set_path(path_);
    unlink(other.c_str());
    unlink(missing.c_str());
    ASSERT_EQ(err, VELNOR_ERR_SUCCESS);
    EXPECT_EQ(std::string(plain.begin(), plain.end()),
              "Client-Type: " + std::string(64, 'e') + "\r\nNp-AccountId: AQIDBAUGBwg=\r\n");
    EXPECT_EQ(missing_err, VELNOR_ERR_UNINITIALIZED);
    EXPECT_NE(why.find("regist_client_id"), std::string::npos);
    // The same rpcrypt was filled by the successful call before, so this shows that a failed call
    // resets it.
    EXPECT_FALSE(rpcrypt.ready);
}

// Each failing payload call must report size 0 and leave rpcrypt not ready, so a caller cannot go
// on with half a request. rpcrypt is not initialised here, so the flag has to be written by the
// call itself.
TEST_F(RegistFormat, PayloadAndHeaderErrors) {
    uint8_t body[1024];
    VelnorRPCrypt rpcrypt;
    struct Case {
        VelnorTarget target;
        // The size claimed to the function; body itself always has 1024 bytes. 479 is one byte
        // short of the head, while 500 holds the head but only 20 of the 107 text bytes.
        size_t capacity;
        const char *online_id;
        const uint8_t *account_id;
        VelnorErrorCode expected;
        const char *why;
    };
    const Case cases[] = {
        {VELNOR_TARGET_PS5_1_0, 479, nullptr, kAccountId, VELNOR_ERR_BUFFER_TOO_SMALL, "no room for the head"},
        {VELNOR_TARGET_PS5_1_0, 500, nullptr, kAccountId, VELNOR_ERR_BUFFER_TOO_SMALL, "no room for the text"},
        {VELNOR_TARGET_PS5_1_0, 1024, nullptr, nullptr, VELNOR_ERR_INVALID_DATA, "account id needed"},
        {VELNOR_TARGET_PS4_10_0, 1024, "kxuser", nullptr, VELNOR_ERR_INVALID_DATA, "10.0 needs the account id"},
        {VELNOR_TARGET_PS4_8_0, 1024, nullptr, nullptr, VELNOR_ERR_INVALID_DATA, "8.0 without either"},
        {VELNOR_TARGET_PS4_8_0, 1024, "kxuser", nullptr, VELNOR_ERR_SUCCESS, "8.0 with the online id only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        size_t size = c.capacity;
        EXPECT_EQ(velnor_regist_request_payload_format(c.target, kAmbassador, body, &size, &rpcrypt, c.online_id,
                                                       c.account_id, kPin, nullptr),
                  c.expected);
        if (c.expected != VELNOR_ERR_SUCCESS) {
            EXPECT_EQ(size, 0u);
            EXPECT_FALSE(rpcrypt.ready);
        }
    }

    char header[256];
    size_t len = 0;
    EXPECT_EQ(velnor_regist_request_header_format(VELNOR_TARGET_PS5_UNKNOWN, "192.168.0.20", 587, header,
                                                  sizeof(header), &len),
              VELNOR_ERR_INVALID_DATA)
        << "no version text for RP-Version";
    // The header has 147 bytes besides the host, so a host of 200 characters needs 347 and cannot
    // fit into 256.
    const std::string long_host(200, 'h');
    EXPECT_EQ(velnor_regist_request_header_format(VELNOR_TARGET_PS5_1_0, long_host.c_str(), 587, header,
                                                  sizeof(header), &len),
              VELNOR_ERR_BUFFER_TOO_SMALL);
    // This host makes a header of 159 bytes, which fits the array; the call fails only because it
    // is told the capacity is 64.
    EXPECT_EQ(velnor_regist_request_header_format(VELNOR_TARGET_PS5_1_0, "192.168.0.20", 587, header, 64, &len),
              VELNOR_ERR_BUFFER_TOO_SMALL);
}

// ---- response ----

struct HeaderCase {
    std::string header;
    VelnorErrorCode expected;
    // The length the call must report; 0 for every failure.
    size_t content_length;
    // Null where no log line is checked.
    const char *log_line;
    const char *why;
};

TEST(RegistResponse, HeaderTable) {
    // The size limit covers header and body together. The header with "Content-Length: 1460" has
    // 41 bytes, so the total is 1501, one above 1500. With the largest 64-bit length a plain
    // addition would wrap round to a small number and seem to fit, so that case must be rejected
    // as too big.
    const HeaderCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", VELNOR_ERR_SUCCESS, 100, nullptr, "plain"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0x40\r\n\r\n", VELNOR_ERR_SUCCESS, 64, nullptr, "C literal"},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", VELNOR_ERR_INVALID_RESPONSE, 0,
         "Regist response does not contain or contains invalid Content-Length", "missing length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", VELNOR_ERR_INVALID_RESPONSE, 0,
         "Regist response does not contain or contains invalid Content-Length", "zero length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", VELNOR_ERR_INVALID_RESPONSE, 0,
         "Regist response does not contain or contains invalid Content-Length", "length with garbage"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1460\r\n\r\n", VELNOR_ERR_BUFFER_TOO_SMALL, 0,
         "Regist response content too big", "header and body above 1500 bytes"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", VELNOR_ERR_BUFFER_TOO_SMALL, 0,
         "Regist response content too big", "a length that would wrap"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\n\r\n", VELNOR_ERR_UNKNOWN, 0,
         "Reported Application Reason: 0x80108b09 (Regist failed, probably invalid PIN)", "wrong PIN"},
        {"HTTP/1.1 500 Error\r\nContent-Length: 5\r\n\r\n", VELNOR_ERR_UNKNOWN, 0, "Regist received HTTP code 500",
         "status without reason"},
        {"RTSP/1.0 200 OK\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, "Regist failed to pare response HTTP header",
         "not HTTP/1.1"},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture logs;
        // Only the header has been received, in a buffer with room for 1500 bytes; the call gets
        // both sizes.
        std::vector<char> buf(1500, 0);
        memcpy(buf.data(), c.header.data(), c.header.size());
        // Starts at 1, so an expected 0 proves that the call really wrote it.
        size_t length = 1;
        EXPECT_EQ(velnor_regist_response_header_evaluate(logs.log(), buf.data(), c.header.size(), buf.size(), &length),
                  c.expected);
        EXPECT_EQ(length, c.content_length);
        if (c.log_line) EXPECT_TRUE(logs.contains(c.log_line));
    }
}

const char kRegistKeyHex[] = "3161326233633464354b36663778386a";  // 32 digits
// Mixed case on purpose: StoredValues expects the same bytes from upper-case and lower-case
// digits.
const char kRpKeyHex[] = "00112233445566778899aAbBcCdDeEfF";

struct PayloadCase {
    VelnorTarget target;
    std::string body;
    VelnorErrorCode expected;
    // Every line listed must be in the log; further lines are not looked at.
    std::vector<const char *> log_lines;
    const char *why;
};

// With the defaults this is a complete, valid response, so a case can spoil one field through its
// argument and leave the rest intact. extra goes last, so a key repeated there comes after the
// first one.
std::string ps5_body(const std::string &extra, const std::string &key = kRegistKeyHex,
                     const std::string &mac = "0A1b2C3d4E5f", const std::string &rp_key = kRpKeyHex) {
    return "AP-Ssid: KXSIM\r\nPS5-Nickname: Living Room\r\nPS5-RegistKey: " + key + "\r\nRP-KeyType: 2\r\nRP-Key: " +
           rp_key + "\r\nPS5-Mac: " + mac + "\r\n" + extra;
}

TEST(RegistResponse, PayloadTable) {
    // Unknown keys are only logged, but a missing or invalid RegistKey, RP-Key or MAC fails the
    // parse. An invalid value counts as missing, hence the two log lines in some cases. The key
    // lengths sit at the edges: 34 digits are 17 bytes for a 16-byte field, and substr(2) leaves
    // 30 digits, one byte too few.
    const std::vector<PayloadCase> cases = {
        {VELNOR_TARGET_PS5_1_0, ps5_body("RP-SupportCmd: 0x3\r\nX-Other: 1\r\n"), VELNOR_ERR_SUCCESS,
         {"RP-Support Cmd: 3", "Regist received unknown key X-Other in response payload"}, "complete, mixed-case MAC"},
        {VELNOR_TARGET_PS4_10_0,
         "PS4-RegistKey: 3161326233633464\r\nRP-Key: " + std::string(kRpKeyHex) + "\r\nPS4-Mac: 0a1b2c3d4e5f\r\n",
         VELNOR_ERR_SUCCESS, {}, "16 digits give an 8-byte registration key"},
        {VELNOR_TARGET_PS4_10_0, ps5_body(""), VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received unknown key PS5-RegistKey in response payload",
          "Regist response is missing RegistKey (or it was invalid)"},
         "a PS4 target reads PS4- keys only"},
        {VELNOR_TARGET_PS5_1_0, ps5_body("", "316132623363346"), VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received invalid RegistKey in response", "Regist response is missing RegistKey (or it was invalid)"},
         "odd length"},
        {VELNOR_TARGET_PS5_1_0, ps5_body("", std::string(kRegistKeyHex) + "00"), VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received invalid RegistKey in response"}, "34 digits are more than 16 bytes"},
        {VELNOR_TARGET_PS5_1_0, ps5_body("", "3161zz"), VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received invalid RegistKey in response"}, "not hex"},
        {VELNOR_TARGET_PS5_1_0, ps5_body("", kRegistKeyHex, "0a1b2c3d4e5"), VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received invalid MAC Address in response",
          "Regist response is missing MAC Adress (or it was invalid)"},
         "MAC of 11 digits"},
        {VELNOR_TARGET_PS5_1_0, ps5_body("", kRegistKeyHex, "0a1b2c3d4e5g"), VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received invalid MAC Address in response"}, "MAC with a non-hex digit"},
        {VELNOR_TARGET_PS5_1_0, ps5_body("", kRegistKeyHex, "0A1b2C3d4E5f", std::string(kRpKeyHex).substr(2)),
         VELNOR_ERR_INVALID_RESPONSE,
         {"Regist received invalid key in response", "Regist response is missing key (or it was invalid)"},
         "RP-Key of 30 digits"},
        {VELNOR_TARGET_PS5_1_0, "PS5-Nickname: X\r\n", VELNOR_ERR_INVALID_RESPONSE,
         {"Regist response is missing RegistKey (or it was invalid)"}, "nothing required present"},
        {VELNOR_TARGET_PS5_1_0, "PS5-Nickname: X\r\nthis line has no colon\r\n", VELNOR_ERR_INVALID_DATA,
         {"Regist failed to parse response payload HTTP header", "Regist failed to parse response payload"},
         "lines that are no header lines"},
    };
    for (const PayloadCase &c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture logs;
        // A writable copy without a terminator, so the parser has to go by the size it is given.
        std::vector<char> buf(c.body.begin(), c.body.end());
        VelnorRegisteredConsole console;
        EXPECT_EQ(velnor_regist_response_payload_parse(logs.log(), c.target, buf.data(), buf.size(), &console),
                  c.expected);
        for (const char *line : c.log_lines) EXPECT_TRUE(logs.contains(line)) << line;
        // Holds for the failing cases as well: the target is set whatever the parse returns.
        EXPECT_EQ(console.target, c.target);
        // The keys are never in the log.
        for (const auto &l : logs.lines()) {
            // Looks for a part of each key, so a line that shows only a piece containing it is
            // caught too. These 16 digits are also the whole registration key of the PS4 case.
            EXPECT_EQ(l.find("3161326233633464"), std::string::npos) << l;
            EXPECT_EQ(l.find("8899aAbB"), std::string::npos) << l;
        }
    }
}

// Follows one valid response into the fields of the result. It covers text at the edge of its
// field and values that may be stored but must not be logged.
TEST(RegistResponse, StoredValues) {
    LogCapture logs;
    // Both fields have 32 bytes including the terminator: the name of 31 characters just fits, and
    // the 32 of AP-Bssid are one too many.
    std::string body = ps5_body("AP-Key: secretwifi\r\nAP-Name: " + std::string(31, 'n') + "\r\nAP-Bssid: " +
                                std::string(32, 'b') + "\r\n");
    std::vector<char> buf(body.begin(), body.end());
    VelnorRegisteredConsole c;
    ASSERT_EQ(velnor_regist_response_payload_parse(logs.log(), VELNOR_TARGET_PS5_1_0, buf.data(), buf.size(), &c),
              VELNOR_ERR_SUCCESS);
    EXPECT_EQ(hex(c.regist_key, 16), "3161326233633464354b36663778386a");
    // The response spells these digits in mixed case; hex() writes the stored bytes in lower case.
    EXPECT_EQ(hex(c.rp_key, 16), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(hex(c.console_mac, 6), "0a1b2c3d4e5f");
    EXPECT_STREQ(c.console_nickname, "Living Room");
    EXPECT_STREQ(c.ap_ssid, "KXSIM");
    EXPECT_STREQ(c.ap_key, "secretwifi");
    EXPECT_EQ(std::string(c.ap_name), std::string(31, 'n')) << "31 characters fit a 32-byte field";
    // A text that is too long is left out whole, not cut, and the parse still succeeds because the
    // field is not a required one.
    EXPECT_STREQ(c.ap_bssid, "") << "32 characters do not";
    EXPECT_EQ(c.rp_key_type, 2u);
    EXPECT_TRUE(logs.contains("Regist value for AP-Bssid in response is too long"));
    EXPECT_TRUE(logs.contains("  PS5-Nickname: Living Room"));
    // For keys the log gives the number of characters in place of the value.
    EXPECT_TRUE(logs.contains("  PS5-RegistKey: (32 characters, not shown)"));
    EXPECT_TRUE(logs.contains("  RP-Key: (32 characters, not shown)"));
    // The access point's key is stored in ap_key like any other text, but no log line may contain
    // it.
    for (const auto &l : logs.lines()) EXPECT_EQ(l.find("secretwifi"), std::string::npos) << l;
}

struct LengthCase {
    const char *key;
    // Size of the field in bytes with the terminator, so the longest text that fits is one
    // character shorter.
    size_t field_size;
};

TEST(RegistResponse, OverLongTextFields) {
    const LengthCase fields[] = {{"AP-Ssid", 48}, {"AP-Bssid", 32}, {"AP-Key", 80}, {"AP-Name", 32},
                                 {"PS5-Nickname", 32}};
    for (const LengthCase &f : fields) {
        // Takes the longest text that fits, the first that does not, and one far beyond: 47, 48
        // and 88 for AP-Ssid.
        for (size_t len : {f.field_size - 1, f.field_size, f.field_size + 40}) {
            SCOPED_TRACE(std::string(f.key) + " " + std::to_string(len));
            LogCapture logs;
            // ps5_body already has AP-Ssid and PS5-Nickname lines, so for these two the tested
            // line is a repeat, and a fitting repeat must replace the first value.
            std::string body = ps5_body(std::string(f.key) + ": " + std::string(len, 'v') + "\r\n");
            std::vector<char> buf(body.begin(), body.end());
            VelnorRegisteredConsole c;
            // Succeeds for all three lengths: an over-long text costs only its own field, not the
            // registration.
            ASSERT_EQ(velnor_regist_response_payload_parse(logs.log(), VELNOR_TARGET_PS5_1_0, buf.data(), buf.size(),
                                                           &c),
                      VELNOR_ERR_SUCCESS);
            const bool too_long = len >= f.field_size;
            EXPECT_EQ(logs.contains(std::string("Regist value for ") + f.key + " in response is too long"), too_long);
            // The names are compared as strings, and whatever matches none of the four is taken as
            // the nickname. A new entry in fields needs its own branch here.
            const char *stored = std::string(f.key) == "AP-Ssid"    ? c.ap_ssid
                                 : std::string(f.key) == "AP-Bssid" ? c.ap_bssid
                                 : std::string(f.key) == "AP-Key"   ? c.ap_key
                                 : std::string(f.key) == "AP-Name"  ? c.ap_name
                                                                    : c.console_nickname;
            // The nickname line of ps5_body comes first; a too-long later value keeps it.
            if (too_long)
                EXPECT_EQ(std::string(stored).find(std::string(len, 'v')), std::string::npos);
            else
                EXPECT_EQ(std::string(stored), std::string(len, 'v'));
        }
    }
}

}  // namespace
