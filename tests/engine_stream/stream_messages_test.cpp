// BIG and its fragmentation, BANG with the key agreement, STREAMINFO, the console's
// disconnect reason, and the client's small messages. Expected bytes are written by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../media_receiver/log_capture.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/streammessages.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Protobuf pieces written by hand: a tag and a varint or length-delimited field.
void varint(Bytes &out, uint64_t v) {
    // Each byte carries the low seven bits of what is left, with the top bit set to say that more
    // follow. 300 is 0b100101100, so it goes out as 0xac (0x2c with the top bit) and then 300 >> 7
    // = 2, giving ac 02.
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    // The last byte is below 0x80, so its clear top bit ends the number. Zero skips the loop and
    // still writes one byte, 0x00.
    out.push_back(uint8_t(v));
}
void field_varint(Bytes &out, unsigned field, uint64_t v) {
    // The tag is the field number shifted left by three, with the wire type in the low bits; type
    // 0 means a varint follows. The tag is itself a varint, so field numbers from 16 up take two
    // bytes.
    varint(out, field << 3);
    varint(out, v);
}
void field_bytes(Bytes &out, unsigned field, const Bytes &b) {
    // Wire type 2 is length-delimited and serves strings, bytes and nested messages alike. An
    // empty `b` still writes its tag and a zero length, so the field is present but empty; a
    // caller that wants it absent must not call this.
    varint(out, field << 3 | 2);
    varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Wraps a payload as the outer message: the type in field 1, then the payload as a nested message
// in the given field. Field number 0 is not valid in protobuf, so here it means a message with a
// type and no payload.
Bytes message(uint32_t type, unsigned payload_field, const Bytes &payload) {
    Bytes out;
    field_varint(out, 1, type);
    if (payload_field) field_bytes(out, payload_field, payload);
    return out;
}

// Puts a generated constants file in a directory of its own and points the library at it for the
// lifetime of the object. Declare it first in a test, so that it is destroyed after the objects
// that may use the constants.
struct ConstantsFile {
    std::string path;
    ConstantsFile() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velnor-stream-XXXXXX";
        path = std::string(mkdtemp(tmpl)) + "/constants.json";
        // A constructor cannot use the ASSERT macros, because they return from the function on
        // failure. A failure here is recorded and the test goes on.
        EXPECT_EQ(velnor_constants_write_generated(path, 12), VELNOR_ERR_SUCCESS);
        velnor_constants_set_path(path);
    }
    ~ConstantsFile() {
        // The file goes first, because rmdir removes only an empty directory. The directory name
        // is the path up to its last slash.
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
        velnor_constants_set_path("");
    }
};

// A console's side of the key agreement.
struct ConsoleKey {
    VelnorECDH ecdh{};
    Bytes key, sig;
    // Makes a fresh key pair and signs its public key with the given handshake key. Two objects
    // built from the same handshake key still hold different key pairs.
    explicit ConsoleKey(const uint8_t handshake_key[16]) {
        EXPECT_EQ(velnor_ecdh_init(&ecdh), VELNOR_ERR_SUCCESS);
        key.resize(128);
        sig.resize(32);
        // The sizes go in as the room available and come back as the bytes written. The vectors
        // are then cut to those sizes, so that no unused tail ends up in a message or a signature
        // check.
        size_t ks = key.size(), ss = sig.size();
        EXPECT_EQ(velnor_ecdh_get_local_pub_key(&ecdh, key.data(), &ks, handshake_key, sig.data(), &ss),
                  VELNOR_ERR_SUCCESS);
        key.resize(ks);
        sig.resize(ss);
    }
    ~ConsoleKey() { velnor_ecdh_fini(&ecdh); }
};

// Builds a BANG with the two acceptance flags under the caller's control. An empty key or
// signature leaves its field out altogether, which is how the table below gets its cases of a
// missing field.
Bytes bang(bool encrypted_key_ok, bool version_ok, const Bytes &key, const Bytes &sig) {
    Bytes p;
    field_varint(p, 1, 12);
    field_varint(p, 2, 0);
    field_varint(p, 3, encrypted_key_ok);
    field_varint(p, 4, version_ok);
    field_bytes(p, 5, {});
    if (!key.empty()) field_bytes(p, 8, key);
    if (!sig.empty()) field_bytes(p, 9, sig);
    return message(1, 3, p);
}

// One entry of the STREAMINFO resolution list. An empty header leaves field 3 out, which gives the
// "resolution without a header" case.
Bytes resolution(uint32_t width, uint32_t height, const Bytes &header) {
    Bytes r;
    field_varint(r, 1, width);
    field_varint(r, 2, height);
    if (!header.empty()) field_bytes(r, 3, header);
    return r;
}

// Fourteen bytes, the longest audio header that still decodes: the table of bad parts shows 13
// decoding and 15 failing.
const Bytes kAudioHeader = {0x02, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x00};
}  // namespace

TEST(StreamBig, FragmentTable) {
    // Each expected fragment lists its offset in the message, its size, whether it is a
    // continuation, and its chunk flags, which are 1 on the last fragment and 0 before it.
    struct Case {
        uint32_t mtu_in, mtu_out;
        size_t n;
        VelnorErrorCode err;
        std::vector<VelnorStreamFragment> expected;
        const char *why;
    };
    // The smaller MTU sets the limits: the first fragment holds up to MTU - 76 bytes and a middle
    // one MTU - 75. With 1454 that is 1378 and 1379, so 3000 splits into 1378 + 1379 + 243. The
    // final fragment holds one byte less than a middle one. At 2756 the remaining 1378 still fit
    // it, while at 2757 the remaining 1379 fill a middle fragment and an empty one has to follow
    // to carry the flag.
    const Case cases[] = {
        {1454, 1454, 1000, VELNOR_ERR_SUCCESS, {{0, 1000, false, 1}}, "fits: sent whole"},
        {1454, 1454, 1400, VELNOR_ERR_SUCCESS, {{0, 1378, false, 0}, {1378, 22, true, 1}}, "1378 + 22"},
        {1454, 1454, 1378, VELNOR_ERR_SUCCESS, {{0, 1378, false, 1}}, "exactly MTU - 50 with headers"},
        {1454, 1454, 1379, VELNOR_ERR_SUCCESS, {{0, 1378, false, 0}, {1378, 1, true, 1}}, "one byte over"},
        {1454, 1454, 0, VELNOR_ERR_SUCCESS, {}, "empty: nothing to send"},
        {1454, 1000, 924, VELNOR_ERR_SUCCESS, {{0, 924, false, 1}}, "the smaller MTU counts"},
        {576, 1454, 925, VELNOR_ERR_SUCCESS, {{0, 500, false, 0}, {500, 425, true, 1}}, "576: first 500"},
        {1454, 1454, 3000, VELNOR_ERR_SUCCESS,
         {{0, 1378, false, 0}, {1378, 1379, true, 0}, {2757, 243, true, 1}}, "a middle continuation of MTU - 75"},
        {1454, 1454, 2756, VELNOR_ERR_SUCCESS, {{0, 1378, false, 0}, {1378, 1378, true, 1}},
         "the rest fits the final fragment"},
        {1454, 1454, 2757, VELNOR_ERR_SUCCESS, {{0, 1378, false, 0}, {1378, 1379, true, 0}, {2757, 0, true, 1}},
         "an empty final fragment carries the last flag"},
        {76, 1454, 10, VELNOR_ERR_INVALID_DATA, {}, "an MTU that carries no byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        VelnorStreamFragment out[VELNOR_STREAM_BIG_FRAGMENTS_MAX];
        // Starts at a value no case expects, so the empty message proves that the function writes
        // a zero count and does not merely leave the variable alone.
        size_t count = 99;
        EXPECT_EQ(velnor_stream_big_fragments(c.mtu_in, c.mtu_out, c.n, out, VELNOR_STREAM_BIG_FRAGMENTS_MAX, &count),
                  c.err);
        // On an error neither the count nor the fragments are looked at; only the code is part of
        // the contract tested here.
        if (c.err != VELNOR_ERR_SUCCESS) continue;
        // This has to stop the test on a mismatch, since the loop below indexes `expected` by the
        // returned count.
        ASSERT_EQ(count, c.expected.size());
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(out[i].offset, c.expected[i].offset) << i;
            EXPECT_EQ(out[i].size, c.expected[i].size) << i;
            EXPECT_EQ(out[i].continuation, c.expected[i].continuation) << i;
            EXPECT_EQ(out[i].chunk_flags, c.expected[i].chunk_flags) << i;
        }
    }
    // 3000 bytes need three fragments, as in the table, and there is room for two. The call must
    // report that and not return a cut list.
    VelnorStreamFragment two[2];
    size_t count = 0;
    EXPECT_EQ(velnor_stream_big_fragments(1454, 1454, 3000, two, 2, &count), VELNOR_ERR_BUFFER_TOO_SMALL);
}

// Builds a BIG, decodes it with the protobuf library, undoes the launch spec encryption, and then
// runs the key agreement from both ends with the key and signature found in the message.
TEST(StreamBig, BuildCarriesEncryptedSpecKeyAndSignature) {
    ConstantsFile constants;
    VelnorRPCrypt rpcrypt;
    uint8_t nonce[16], morning[16];
    for (int i = 0; i < 16; i++) nonce[i] = uint8_t(i * 3), morning[i] = uint8_t(0xa0 + i);
    ASSERT_EQ(velnor_rpcrypt_init_auth(&rpcrypt, VELNOR_TARGET_PS5_1_0, nonce, morning), VELNOR_ERR_SUCCESS);
    VelnorECDH ecdh;
    ASSERT_EQ(velnor_ecdh_init(&ecdh), VELNOR_ERR_SUCCESS);
    VelnorLaunchSpec spec{VELNOR_TARGET_PS5_1_0, 1454, 2, {}, 1280, 720, 60, VELNOR_CODEC_HEVC, 10000};
    // The handshake key must be in place before the build: the signature is made with it, and the
    // console end below verifies with the same bytes.
    for (int i = 0; i < 16; i++) spec.handshake_key[i] = uint8_t(0x55 ^ i);
    // The parameters refer to the spec, the crypt context and the key pair by address, so all
    // three must stay alive and unchanged until the build returns.
    const VelnorStreamBigParams params{12, "session-id-text", &spec, &rpcrypt, &ecdh};
    LogCapture log;
    uint8_t out[VELNOR_STREAM_MESSAGE_SIZE_MAX];
    size_t len = 0;
    ASSERT_EQ(velnor_stream_big_build(&log.log, &params, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);

    // Read it back as the console does.
    char session_key[64] = {}, launch_b64[2048] = {};
    uint8_t enc_key[8], pub[128], sig[32];
    // Each buffer descriptor holds the capacity, the bytes used so far and the destination. The
    // decode callback updates the size, which the checks below read.
    VelnorPbDecodeBuf session_buf{sizeof(session_key) - 1, 0, reinterpret_cast<uint8_t *>(session_key)};
    VelnorPbDecodeBuf launch_buf{sizeof(launch_b64) - 1, 0, reinterpret_cast<uint8_t *>(launch_b64)};
    VelnorPbDecodeBuf enc_buf{sizeof(enc_key), 0, enc_key}, pub_buf{sizeof(pub), 0, pub}, sig_buf{sizeof(sig), 0, sig};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    // The callbacks must be attached before pb_decode runs. nanopb skips a callback field that has
    // no decoder, so a field left out here would look empty although the message carries it.
    msg.big_payload.session_key = {{.decode = velnor_pb_decode_buf}, &session_buf};
    msg.big_payload.launch_spec = {{.decode = velnor_pb_decode_buf}, &launch_buf};
    msg.big_payload.encrypted_key = {{.decode = velnor_pb_decode_buf}, &enc_buf};
    msg.big_payload.ecdh_pub_key = {{.decode = velnor_pb_decode_buf}, &pub_buf};
    msg.big_payload.ecdh_sig = {{.decode = velnor_pb_decode_buf}, &sig_buf};
    pb_istream_t stream = pb_istream_from_buffer(out, len);
    ASSERT_TRUE(pb_decode(&stream, tkproto_TakionMessage_fields, &msg));
    EXPECT_EQ(msg.type, uint32_t(tkproto_TakionMessageType_BIG));
    EXPECT_EQ(msg.big_payload.client_version, 12u);
    EXPECT_STREQ(session_key, "session-id-text");
    EXPECT_EQ(Bytes(enc_key, enc_key + enc_buf.size), (Bytes{0, 0, 0, 0}));
    // 65 bytes with a leading 0x04 is the uncompressed form of a point: the marker byte and two
    // coordinates of 32 bytes each.
    ASSERT_EQ(pub_buf.size, 65u);
    EXPECT_EQ(pub[0], 0x04);
    ASSERT_EQ(sig_buf.size, 32u);

    uint8_t encrypted[1024];
    size_t encrypted_size = sizeof(encrypted);
    // The build encrypts and then encodes, so reading back goes the other way: base64 first, then
    // decryption with the same crypt context.
    ASSERT_EQ(velnor_base64_decode(launch_b64, launch_buf.size, encrypted, &encrypted_size), VELNOR_ERR_SUCCESS);
    uint8_t plain[1024];
    ASSERT_EQ(velnor_rpcrypt_decrypt(&rpcrypt, 0, encrypted, plain, encrypted_size), VELNOR_ERR_SUCCESS);
    char expected[VELNOR_LAUNCHSPEC_SIZE_MAX];
    const int expected_len = velnor_launchspec_format(expected, sizeof(expected), &spec);
    // The encrypted text includes its terminating NUL. This check stops the test on a wrong
    // length, before the next line reads `plain` as a C string and depends on that NUL.
    ASSERT_EQ(encrypted_size, size_t(expected_len) + 1) << "the text and its NUL";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain)), std::string(expected));

    // The signature is the client's key under the handshake key: the console can derive.
    ConsoleKey console(spec.handshake_key);
    uint8_t secret_console[32], secret_client[32];
    ASSERT_EQ(velnor_ecdh_derive_secret(&console.ecdh, secret_console, pub, pub_buf.size, spec.handshake_key, sig,
                                        sig_buf.size),
              VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_ecdh_derive_secret(&ecdh, secret_client, console.key.data(), console.key.size(),
                                        spec.handshake_key, console.sig.data(), console.sig.size()),
              VELNOR_ERR_SUCCESS);
    EXPECT_EQ(memcmp(secret_console, secret_client, 32), 0);

    // A session whose keys failed cannot encrypt the launch spec.
    VelnorRPCrypt broken{};
    const VelnorStreamBigParams bad{12, "x", &spec, &broken, &ecdh};
    EXPECT_NE(velnor_stream_big_build(&log.log, &bad, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(log.has("StreamConnection failed to encrypt LaunchSpec"));
    velnor_ecdh_fini(&ecdh);
}

// Runs each message through the two steps of the client: decoding, which may refuse it or find no
// BANG in it, and then deriving the secret, which checks the flags, the key and the signature.
TEST(StreamBang, FailureTable) {
    uint8_t handshake_key[16];
    for (int i = 0; i < 16; i++) handshake_key[i] = uint8_t(i + 1);
    uint8_t other_key[16] = {9};
    ConsoleKey console(handshake_key);
    ConsoleKey stranger(other_key);  // signs its key with another handshake key
    // It has the length and leading byte of an uncompressed point and stays under the 128-byte
    // limit, so the message decodes and the refusal comes from the derive step.
    Bytes bad_point(65, 0x04);
    // A signature over bytes that are not a curve point.
    ConsoleKey signer(handshake_key);
    VelnorECDH client;
    ASSERT_EQ(velnor_ecdh_init(&client), VELNOR_ERR_SUCCESS);

    // `err` is the result of the derive step. It is not looked at when `decodes` or `has_bang` is
    // false, so those rows carry VELNOR_ERR_SUCCESS as a filler.
    struct Case {
        const char *why;
        Bytes msg;
        bool decodes;
        bool has_bang;
        VelnorErrorCode err;
        const char *log_text;
    };
    // Several checks return the same VELNOR_ERR_UNKNOWN, so the log text is what tells which one
    // refused. The stranger's key and signature match each other and fail only because of the
    // handshake key. The truncated message announces 64 bytes (0x40) for field 3 and has a single
    // one left.
    const Case cases[] = {
        {"accepted with key and signature", bang(true, true, console.key, console.sig), true, true,
         VELNOR_ERR_SUCCESS, "BANG received"},
        {"version not accepted", bang(true, false, console.key, console.sig), true, true, VELNOR_ERR_UNKNOWN,
         "StreamConnection bang remote didn't accept version"},
        {"encrypted key not accepted", bang(false, true, console.key, console.sig), true, true, VELNOR_ERR_UNKNOWN,
         "StreamConnection bang remote didn't accept encrypted key"},
        {"no ECDH key", bang(true, true, {}, console.sig), true, true, VELNOR_ERR_UNKNOWN,
         "StreamConnection didn't get remote ECDH pub key from bang"},
        {"no signature", bang(true, true, console.key, {}), true, true, VELNOR_ERR_UNKNOWN,
         "StreamConnection didn't get remote ECDH sig from bang"},
        {"signature under another handshake key", bang(true, true, stranger.key, stranger.sig), true, true,
         VELNOR_ERR_UNKNOWN, "StreamConnection failed to derive secret from bang"},
        {"key that is not a point", bang(true, true, bad_point, console.sig), true, true, VELNOR_ERR_UNKNOWN,
         "StreamConnection failed to derive secret from bang"},
        {"key longer than 128 bytes fails the decode", bang(true, true, Bytes(129, 4), console.sig), false, false,
         VELNOR_ERR_SUCCESS, "StreamConnection failed to decode data protobuf"},
        {"signature longer than 32 bytes fails the decode", bang(true, true, console.key, Bytes(33, 1)), false,
         false, VELNOR_ERR_SUCCESS, "StreamConnection failed to decode data protobuf"},
        {"truncated", Bytes{0x08, 0x01, 0x1a, 0x40, 0x08}, false, false, VELNOR_ERR_SUCCESS,
         "StreamConnection failed to decode data protobuf"},
        {"another message type", message(13, 0, {}), true, false, VELNOR_ERR_SUCCESS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        uint32_t type = 99;
        bool has_bang = false;
        VelnorStreamBang b;
        ASSERT_EQ(velnor_stream_decode_awaiting_bang(&log.log, c.msg.data(), c.msg.size(), &type, &has_bang, &b),
                  c.decodes);
        // After a failed decode `type`, `has_bang` and `b` are not used; the log line is the
        // remaining evidence of why it failed.
        if (!c.decodes) {
            EXPECT_TRUE(log.has(c.log_text));
            continue;
        }
        EXPECT_EQ(has_bang, c.has_bang);
        // A message of another type is not an error while BANG is awaited: it decodes, reports its
        // type and leaves the flag false, so the caller can decide what to do with it.
        if (!c.has_bang) {
            EXPECT_EQ(type, 13u);
            continue;
        }
        EXPECT_EQ(type, 1u);
        uint8_t secret[32];
        EXPECT_EQ(velnor_stream_bang_derive(&log.log, &b, &client, handshake_key, secret), c.err);
        // The level counts as well as the text: refusals are logged as errors and acceptance as
        // information.
        EXPECT_TRUE(log.has(c.log_text, c.err ? VELNOR_LOG_ERROR : VELNOR_LOG_INFO));
        if (c.err == VELNOR_ERR_SUCCESS) {
            // Both ends hold the same secret.
            uint8_t client_pub[128], client_sig[32], console_secret[32];
            size_t ks = sizeof(client_pub), ss = sizeof(client_sig);
            ASSERT_EQ(velnor_ecdh_get_local_pub_key(&client, client_pub, &ks, handshake_key, client_sig, &ss),
                      VELNOR_ERR_SUCCESS);
            ASSERT_EQ(velnor_ecdh_derive_secret(&console.ecdh, console_secret, client_pub, ks, handshake_key,
                                                client_sig, ss),
                      VELNOR_ERR_SUCCESS);
            EXPECT_EQ(memcmp(secret, console_secret, 32), 0);
        }
    }
    velnor_ecdh_fini(&client);
}

// Sends one resolution more than the eight that are kept. The ninth is dropped with a single log
// line, and decoding goes on to the audio header behind it.
TEST(StreamInfo, NineResolutionsKeepTheFirstEight) {
    Bytes payload;
    for (uint32_t i = 0; i < 9; i++) {
        // Byte 5 holds the index and the length grows from 7 to 15, so a header stored under the
        // wrong profile or with the wrong length shows up in the checks below.
        Bytes header = {0x00, 0x00, 0x00, 0x01, 0x67, uint8_t(i), 0x42};
        header.resize(7 + i, 0xee);
        field_bytes(payload, 1, resolution(100 + i, 50 + i, header));
    }
    field_bytes(payload, 2, kAudioHeader);
    const Bytes msg = message(13, 15, payload);
    LogCapture log;
    VelnorStreamInfo info;
    uint32_t type = 0;
    ASSERT_TRUE(velnor_stream_decode_streaminfo(&log.log, msg.data(), msg.size(), &type, &info));
    EXPECT_EQ(type, 13u);
    ASSERT_EQ(info.profiles_count, 8u);
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(info.profiles[i].width, 100 + i);
        EXPECT_EQ(info.profiles[i].height, 50 + i);
        ASSERT_EQ(info.profiles[i].header_sz, 7 + i);
        EXPECT_EQ(info.profiles[i].header[5], i);
        // At least 64 zero bytes must follow each stored header. The headers are filled up with
        // 0xee, so the end of the data is easily told from the padding.
        for (size_t k = 0; k < 64; k++) ASSERT_EQ(info.profiles[i].header[7 + i + k], 0) << "padding";
    }
    EXPECT_EQ(log.count("Received more resolutions than the maximum"), 1u);
    EXPECT_EQ(info.audio_header_size, 14u);
    EXPECT_EQ(Bytes(info.audio_header, info.audio_header + 14), kAudioHeader);
    // Every successful decode that kept profiles is paired with a release, which also sets the
    // count back to zero.
    velnor_stream_info_release(&info);
    EXPECT_EQ(info.profiles_count, 0u);
}

// Separates the defects that cost one resolution from those that fail the whole message. A bad
// resolution is logged and skipped and the good one after it is kept; an oversized audio header
// refuses everything.
TEST(StreamInfo, BadPartsTable) {
    struct Case {
        const char *why;
        Bytes payload;
        bool decodes;
        size_t profiles;
        size_t audio_size;
        const char *log_text;
    };
    // Writes the resolutions first and the audio header last, so in the failing case a good
    // profile has already been taken when the audio header is refused.
    auto with = [](std::initializer_list<Bytes> resolutions, const Bytes &audio) {
        Bytes p;
        for (const Bytes &r : resolutions) field_bytes(p, 1, r);
        field_bytes(p, 2, audio);
        return p;
    };
    const Bytes h = {0, 0, 0, 1, 0x67};
    // A lone 0xff is a varint byte that promises another one, so the nested message ends in the
    // middle of its first tag.
    const Case cases[] = {
        {"a resolution without a header is skipped",
         with({resolution(1, 1, {}), resolution(2, 2, h)}, kAudioHeader), true, 1, 14,
         "Failed to decode video header"},
        {"a resolution that is not a message is skipped", with({Bytes{0xff}, resolution(2, 2, h)}, kAudioHeader),
         true, 1, 14, "Failed to decode video header"},
        {"short audio header decodes; the connection refuses it", with({resolution(2, 2, h)}, Bytes(13, 1)), true,
         1, 13, nullptr},
        {"audio header longer than 14 bytes fails the decode", with({resolution(2, 2, h)}, Bytes(15, 1)), false, 0, 0,
         "StreamConnection failed to decode data protobuf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes msg = message(13, 15, c.payload);
        LogCapture log;
        VelnorStreamInfo info;
        uint32_t type = 0;
        ASSERT_EQ(velnor_stream_decode_streaminfo(&log.log, msg.data(), msg.size(), &type, &info), c.decodes);
        if (c.log_text) EXPECT_TRUE(log.has(c.log_text));
        // The caller has nothing to release after a failed decode: the function gives back the
        // profile it had already read and leaves the count at zero.
        if (!c.decodes) {
            EXPECT_EQ(info.profiles_count, 0u) << "nothing stays allocated";
            continue;
        }
        EXPECT_EQ(info.profiles_count, c.profiles);
        EXPECT_EQ(info.audio_header_size, c.audio_size);
        velnor_stream_info_release(&info);
    }
    // Another message type while STREAMINFO is awaited keeps nothing.
    LogCapture log;
    VelnorStreamInfo info;
    uint32_t type = 0;
    Bytes reason;
    field_bytes(reason, 1, text("bye"));
    const Bytes disconnect = message(8, 10, reason);
    ASSERT_TRUE(velnor_stream_decode_streaminfo(&log.log, disconnect.data(), disconnect.size(), &type, &info));
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(info.profiles_count, 0u);
}

// Control characters are removed one by one, and the printable text around them stays.
TEST(StreamDisconnect, ReasonIsCleanedOfControlCharacters) {
    struct Case {
        std::string reason;
        bool decodes;
        std::string expected;
    };
    // Of an escape sequence only the ESC byte goes, so "\x1b[2J" becomes "[2J". The explicit
    // lengths 21 and 9 are needed to keep the count exact and to get past the embedded NUL, which
    // is dropped without ending the text. 255 bytes are accepted and 256 fail the decode. Bytes
    // from 0x80 up pass, so UTF-8 text survives.
    const Case cases[] = {
        {"Server shutting down", true, "Server shutting down"},
        {std::string("\x1b[2J\x1b[31mevil\r\nline\x07\x7f", 21), true, "[2J[31mevilline"},
        {std::string("cut\0after", 9), true, "cutafter"},
        {"", true, ""},
        {std::string(255, 'a'), true, std::string(255, 'a')},
        {std::string(256, 'a'), false, ""},
        {"caf\xc3\xa9 \xe2\x9c\x93", true, "caf\xc3\xa9 \xe2\x9c\x93"},
    };
    for (const Case &c : cases) {
        Bytes payload;
        field_bytes(payload, 1, text(c.reason));
        const Bytes msg = message(8, 10, payload);
        LogCapture log;
        // One byte more than the longest reason, for the terminating NUL.
        char reason[VELNOR_STREAM_DISCONNECT_REASON_MAX + 1];
        ASSERT_EQ(velnor_stream_decode_disconnect(&log.log, msg.data(), msg.size(), reason), c.decodes) << c.reason;
        if (c.decodes) EXPECT_EQ(std::string(reason), c.expected);
    }
}

TEST(StreamMessages, ClientMessagesGolden) {
    uint8_t out[256];
    size_t len = 0;
    // Captures by reference, so every call sees the output and length of the latest encode.
    auto got = [&] { return Bytes(out, out + len); };
    // 0x08 is the tag of field 1 as a varint, and the type follows; a bare message is these two
    // bytes.
    ASSERT_EQ(velnor_stream_encode_bare(3, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(got(), (Bytes{0x08, 0x03})) << "HEARTBEAT";
    ASSERT_EQ(velnor_stream_encode_bare(14, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(got(), (Bytes{0x08, 0x0e})) << "STREAMINFO_ACK";
    ASSERT_EQ(velnor_stream_encode_bare(25, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(got(), (Bytes{0x08, 0x19})) << "IDR_REQUEST";

    ASSERT_EQ(velnor_stream_encode_disconnect("Client Disconnecting", out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    // 0x52 is field 10, length-delimited (10 << 3 | 2), and its 0x16 = 22 bytes are the inner tag
    // 0x0a, the length 0x14 = 20 and the twenty characters of the text.
    Bytes disconnect = {0x08, 0x08, 0x52, 0x16, 0x0a, 0x14};
    for (char ch : std::string("Client Disconnecting")) disconnect.push_back(uint8_t(ch));
    EXPECT_EQ(got(), disconnect);

    ASSERT_EQ(velnor_stream_encode_corrupt_frame(3, 300, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    // Field 6 holds five bytes: 3 in field 1, and 300 in field 2 as the two-byte varint ac 02.
    EXPECT_EQ(got(), (Bytes{0x08, 0x05, 0x32, 0x05, 0x08, 0x03, 0x10, 0xac, 0x02}));

    ASSERT_EQ(velnor_stream_encode_controller_connection(false, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    // Field 22 gives the tag 22 << 3 | 2 = 178, which is above 127 and so takes two bytes, b2 01.
    // The two variants differ only in the value of inner field 3: 2 for false, 6 for true.
    EXPECT_EQ(got(), (Bytes{0x08, 0x15, 0xb2, 0x01, 0x04, 0x10, 0x01, 0x18, 0x02}));
    ASSERT_EQ(velnor_stream_encode_controller_connection(true, out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(got(), (Bytes{0x08, 0x15, 0xb2, 0x01, 0x04, 0x10, 0x01, 0x18, 0x06}));

    ASSERT_EQ(velnor_stream_encode_client_streaminfo(out, sizeof(out), &len), VELNOR_ERR_SUCCESS);
    // The outer length 0x10 = 16 covers the inner tag, its length byte and the 14 bytes of the
    // audio header.
    EXPECT_EQ(got(), (Bytes{0x08, 0x0d, 0x7a, 0x10, 0x12, 0x0e, 0x01, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00,
                            0x01, 0xe0, 0x00, 0x00, 0x00, 0x01}));

    // The message takes two bytes and one is offered. The encoder must return an error and not a
    // shortened message.
    EXPECT_EQ(velnor_stream_encode_bare(3, out, 1, &len), VELNOR_ERR_UNKNOWN) << "no room";
}
