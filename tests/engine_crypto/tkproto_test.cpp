// Control messages: bytes written out by hand, cross-checked with `protoc --decode_raw`, and
// the callbacks' limits.
#include "velnor/tkproto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"

namespace {

// The 2048 bytes are larger than any message built here, and the result is cut to what was
// written. EXPECT is used because gtest's ASSERT macros need a function that returns void; after a
// failure the incomplete bytes also fail the caller's comparison.
Bytes encode(const tkproto_TakionMessage &msg) {
    Bytes out(2048);
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    EXPECT_TRUE(pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) << PB_GET_ERROR(&stream);
    out.resize(stream.bytes_written);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The terminating NUL is left out, since a protobuf string carries its length in front and no
// terminator.
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

// `protoc --decode_raw` of the bytes: an independent reader of the wire format.
std::string decode_raw(const Bytes &bytes) {
    TempDir dir;
    const std::string path = dir.path() + "/msg";
    {
        // The file has to be closed before protoc starts, because fclose flushes the buffered
        // bytes and protoc could otherwise read an empty or partial file.
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // Standard error is merged in, so a complaint from protoc about malformed bytes appears in the
    // failed comparison instead of being lost.
    const std::string cmd = "protoc --decode_raw < '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // This comes after the read loop has seen the end of the output; pclose then waits for the
    // child process to finish.
    pclose(p);
    return out;
}

// Every case is built first and encoded in the loop at the end. The messages hold plain pointers
// to their callback arguments, so whatever they point at must live until that loop; this is why
// the buffers and lists are declared up here, outside the blocks.
TEST(TkProto, EncodedMessagesMatchHandWrittenBytes) {
    const Bytes key = pattern(65, 0x04), sig = pattern(32, 0x80);
    const VelnorPbBuf key_buf{key.size(), key.data()}, sig_buf{sig.size(), sig.data()};
    static const uint8_t mic_header[14] = {0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00,
                                           0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01};
    const VelnorPbBuf mic_buf{sizeof(mic_header), mic_header};
    VelnorPbList versions{{9}, 1};

    struct Case {
        const char *what;
        tkproto_TakionMessage msg;
        Bytes expected;
        const char *raw;  // protoc --decode_raw text, or null when it holds binary noise
    };
    std::vector<Case> cases;

    {  // The network test's BIG: version 9 and three empty fields, 12 bytes.
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_BIG;
        // nanopb writes an optional submessage only when its presence flag is set. Without this
        // line the payload would silently be left out, however many of its fields are filled in.
        m.has_big_payload = true;
        m.big_payload.client_version = 9;
        m.big_payload.session_key.funcs.encode = velnor_pb_encode_string;
        m.big_payload.session_key.arg = const_cast<char *>("");
        m.big_payload.launch_spec.funcs.encode = velnor_pb_encode_string;
        m.big_payload.launch_spec.arg = const_cast<char *>("");
        m.big_payload.encrypted_key.funcs.encode = velnor_pb_encode_string;
        m.big_payload.encrypted_key.arg = const_cast<char *>("");
        // The type is 0 and still goes out as 08 00. The payload length is 08 because the version
        // takes 2 bytes and the other three fields a tag and a length byte each: 2 + 3 * 2 = 8.
        cases.push_back({"network-test BIG", m, hex_bytes("08001208080912001a002200"),
                         "1: 0\n2 {\n  1: 9\n  2: \"\"\n  3: \"\"\n  4: \"\"\n}\n"});
    }
    {  // The stream connection's BIG: version 12, texts, zero key, ECDH key and signature.
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_BIG;
        m.has_big_payload = true;
        m.big_payload.client_version = 12;
        m.big_payload.session_key.funcs.encode = velnor_pb_encode_string;
        // The cast is needed because nanopb's callback argument is a plain void pointer. The
        // target is a string literal, so an encode callback must never write through it.
        m.big_payload.session_key.arg = const_cast<char *>("abc");
        m.big_payload.launch_spec.funcs.encode = velnor_pb_encode_string;
        m.big_payload.launch_spec.arg = const_cast<char *>("LS==");
        // No argument is set, since this callback supplies its own content: tag 22, length 4 and
        // four zero bytes.
        m.big_payload.encrypted_key.funcs.encode = velnor_pb_encode_zero_encrypted_key;
        m.big_payload.ecdh_pub_key.funcs.encode = velnor_pb_encode_buf;
        // The 65 key bytes follow the tag 2a and the length 0x41, and the 32 signature bytes
        // follow 32 and 0x20. Both lengths are below 128 and take a single byte, which gives the
        // 67 and 34 in the sum below.
        m.big_payload.ecdh_pub_key.arg = const_cast<VelnorPbBuf *>(&key_buf);
        m.big_payload.ecdh_sig.funcs.encode = velnor_pb_encode_buf;
        m.big_payload.ecdh_sig.arg = const_cast<VelnorPbBuf *>(&sig_buf);
        // 2 + 5 + 6 + 6 + 67 + 34 = 120 (0x78) bytes of payload.
        cases.push_back({"stream BIG", m,
                         cat({hex_bytes("0800" "1278" "080c" "1203"), text("abc"), hex_bytes("1a04"), text("LS=="),
                              hex_bytes("220400000000" "2a41"), key, hex_bytes("3220"), sig}),
                         nullptr});
    }
    for (auto [type, name] : {std::pair{3, "HEARTBEAT"}, {14, "STREAMINFO_ACK"}, {25, "IDR_REQUEST"}}) {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = uint32_t(type);
        // With no presence flag set just the type is written. These numbers are below 128, so the
        // varint is a single byte and the whole message two.
        cases.push_back({name, m, Bytes{0x08, uint8_t(type)}, nullptr});
    }
    {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_TAKION_PROTOCOL_REQUEST;
        m.has_takion_protocol_request = true;
        // nanopb runs the encode callbacks of a submessage twice, first to learn its length and
        // then to write it. A callback must produce the same bytes both times and must not use up
        // its argument.
        m.takion_protocol_request.supported_takion_versions.funcs.encode = velnor_pb_encode_list;
        m.takion_protocol_request.supported_takion_versions.arg = &versions;
        // Field 31's tag (31 << 3 | 2 = 250) takes two varint bytes: fa 01.
        cases.push_back({"TAKION_PROTOCOL_REQUEST", m, hex_bytes("081ffa01020809"), "1: 31\n31 {\n  1: 9\n}\n"});
    }
    {  // The client's own STREAMINFO: only the microphone audio header.
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_STREAMINFO;
        m.has_stream_info_payload = true;
        m.stream_info_payload.audio_header.funcs.encode = velnor_pb_encode_buf;
        m.stream_info_payload.audio_header.arg = const_cast<VelnorPbBuf *>(&mic_buf);
        // The payload is tag 12, length 0e and 14 header bytes, so its own length is 2 + 14 = 16 =
        // 0x10. Its tag 7a is 15 << 3 | 2.
        cases.push_back({"client STREAMINFO", m, hex_bytes("080d7a10120e011000" "00bb80000001e0000000" "01"),
                         "1: 13\n15 {\n  2: \"\\001\\020\\000\\000\\273\\200\\000\\000\\001\\340\\000\\000\\000\\001\"\n}\n"});
    }
    {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_DISCONNECT;
        m.has_disconnect_payload = true;
        m.disconnect_payload.reason.funcs.encode = velnor_pb_encode_string;
        m.disconnect_payload.reason.arg = const_cast<char *>("Client Disconnecting");
        // The text has 20 characters (0x14); with its tag and length byte the payload is 22 (0x16)
        // bytes long.
        cases.push_back({"DISCONNECT", m, cat({hex_bytes("0808" "5216" "0a14"), text("Client Disconnecting")}),
                         "1: 8\n10 {\n  1: \"Client Disconnecting\"\n}\n"});
    }
    {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_SENKUSHA;
        m.has_senkusha_payload = true;
        m.senkusha_payload.command = 0;
        // The nested command needs a presence flag of its own besides the one on the payload. The
        // command number 0 is written even so, as 08 00.
        m.senkusha_payload.has_echo_command = true;
        m.senkusha_payload.echo_command.state = true;
        cases.push_back({"SENKUSHA echo on", m, hex_bytes("080c" "7206" "0800" "12020801"),
                         "1: 12\n14 {\n  1: 0\n  2 {\n    1: 1\n  }\n}\n"});
    }
    {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_SENKUSHA;
        m.has_senkusha_payload = true;
        m.senkusha_payload.command = 4;
        m.senkusha_payload.has_client_mtu_command = true;
        // Five initialisers give four fields on the wire, because one of the two true values is
        // the presence flag of an optional member. The order is that of the generated struct, so a
        // change to the message definition can shift these values.
        m.senkusha_payload.client_mtu_command = {1, 1454, true, true, 1454};
        // 1454 = 0x5ae: varint ae 0b.
        cases.push_back({"SENKUSHA client MTU", m, hex_bytes("080c" "720e" "0804" "2a0a" "0801" "10ae0b" "1801" "20ae0b"),
                         "1: 12\n14 {\n  1: 4\n  5 {\n    1: 1\n    2: 1454\n    3: 1\n    4: 1454\n  }\n}\n"});
    }
    {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_CONTROLLER_CONNECTION;
        m.has_controller_connection_payload = true;
        // An optional scalar needs both its flag and its value. Field 1 of this payload has no
        // flag set, so the bytes start with field 2, as 10 01. The payload's own tag is 22 << 3 |
        // 2 = 178, which takes two varint bytes: b2 01.
        m.controller_connection_payload.has_connected = true;
        m.controller_connection_payload.connected = true;
        m.controller_connection_payload.has_controller_type = true;
        m.controller_connection_payload.controller_type = 6;
        cases.push_back({"CONTROLLER_CONNECTION", m, hex_bytes("0815" "b20104" "1001" "1806"),
                         "1: 21\n22 {\n  2: 1\n  3: 6\n}\n"});
    }
    {
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = tkproto_TakionMessageType_CORRUPTFRAME;
        m.has_corrupt_payload = true;
        m.corrupt_payload = {5, 7};
        cases.push_back({"CORRUPTFRAME", m, hex_bytes("0805" "3204" "0805" "1007"), "1: 5\n6 {\n  1: 5\n  2: 7\n}\n"});
    }

    for (const Case &c : cases) {
        EXPECT_EQ(to_hex(encode(c.msg)), to_hex(c.expected)) << c.what;
        // protoc reads the expected bytes and not the encoder's output, so a mistake in the
        // hand-written fixture is found even if the encoder happens to share it.
        if (c.raw) EXPECT_EQ(decode_raw(c.expected), c.raw) << c.what;
    }
    // This relies on the network test's BIG staying the first entry in the list.
    EXPECT_EQ(cases[0].expected.size(), 12u);
}

// A BANG as the console sends it, written by hand.
Bytes bang_bytes(size_t key_size, size_t sig_size) {
    const Bytes key = pattern(key_size, 0x04), sig = pattern(sig_size, 0x80);
    // 0x42 is the tag of field 8, the key (8 << 3 | 2). The tag stands last because the length and
    // the key bytes are appended to it below, and the length may need one or two bytes.
    Bytes payload = cat({hex_bytes("0801" "1002" "1801" "2001" "2a00"), Bytes{0x42}, Bytes{}, Bytes{}});
    // Lengths above 127 take two varint bytes.
    auto put_len = [](Bytes &to, size_t n) {
        if (n < 128) {
            to.push_back(uint8_t(n));
        } else {
            // The low seven bits go first with the top bit set to announce another byte, then the
            // rest: 129 becomes 81 01. Two bytes are enough up to 16383, well above the sizes used
            // here.
            to.push_back(uint8_t(n | 0x80));
            to.push_back(uint8_t(n >> 7));
        }
    };
    put_len(payload, key.size());
    payload.insert(payload.end(), key.begin(), key.end());
    payload.push_back(0x4a);
    put_len(payload, sig.size());
    payload.insert(payload.end(), sig.begin(), sig.end());
    Bytes out = hex_bytes("0801" "1a");
    // The outer length can be written only once the payload is complete. A 129-byte key and a
    // 32-byte signature give 10 + 3 + 129 + 2 + 32 = 176 bytes, written as b0 01.
    put_len(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The decode arguments point at the arrays in the same object, so it must not be copied or moved:
// a copy's arguments would still refer to the first object's arrays. Each decode in the tests gets
// a new object with both sizes back at 0.
struct BangDecode {
    uint8_t key[128], sig[32];
    VelnorPbDecodeBuf key_arg{sizeof(key), 0, key}, sig_arg{sizeof(sig), 0, sig};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;

    bool decode(const Bytes &bytes) {
        // The callbacks have to be in place before pb_decode runs, because nanopb calls them while
        // it reads the field and skips a callback field that has none.
        msg.bang_payload.ecdh_pub_key.funcs.decode = velnor_pb_decode_buf;
        msg.bang_payload.ecdh_pub_key.arg = &key_arg;
        msg.bang_payload.ecdh_sig.funcs.decode = velnor_pb_decode_buf;
        msg.bang_payload.ecdh_sig.arg = &sig_arg;
        pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
        return pb_decode(&stream, tkproto_TakionMessage_fields, &msg);
    }
};

// The sizes sit on both sides of the two limits, 128 for the key and 32 for the signature. An
// oversized field is never cut to fit; it makes the whole decode fail.
TEST(TkProto, BangDecodesIntoBoundedBuffers) {
    struct Case {
        size_t key_size, sig_size;
        bool ok;
        const char *why;
    };
    const Case cases[] = {
        {65, 32, true, "a console's key and signature"},
        {128, 32, true, "key exactly at the buffer size"},
        {129, 32, false, "key one byte past the buffer fails the whole decode"},
        {65, 33, false, "signature past its buffer"},
        {0, 0, true, "empty fields decode (the stream connection refuses them later)"},
    };
    for (const Case &c : cases) {
        BangDecode d;
        EXPECT_EQ(d.decode(bang_bytes(c.key_size, c.sig_size)), c.ok) << c.why;
        // After a failed decode the message may be half filled, so its fields are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(d.msg.type, uint32_t(tkproto_TakionMessageType_BANG));
        ASSERT_TRUE(d.msg.has_bang_payload);
        EXPECT_TRUE(d.msg.bang_payload.version_accepted);
        EXPECT_TRUE(d.msg.bang_payload.encrypted_key_accepted);
        // The size starts at 0 and ends as the number of bytes received, while the capacity is
        // held apart from it. A caller has to use this size and not that of the array.
        EXPECT_EQ(d.key_arg.size, c.key_size);
        EXPECT_EQ(d.sig_arg.size, c.sig_size);
        EXPECT_EQ(Bytes(d.key, d.key + d.key_arg.size), pattern(c.key_size, 0x04)) << c.why;
        EXPECT_EQ(Bytes(d.sig, d.sig + d.sig_arg.size), pattern(c.sig_size, 0x80)) << c.why;
    }
    BangDecode d;
    ASSERT_FALSE(d.decode(bang_bytes(129, 32)));
    // The refused key leaves the size at 0, so a caller that looks at it does not mistake leftover
    // bytes for a key.
    EXPECT_EQ(d.key_arg.size, 0u);
    // A short fixture through protoc: the field layout reads as written.
    EXPECT_EQ(decode_raw(bang_bytes(2, 1)),
              "1: 1\n3 {\n  1: 1\n  2: 2\n  3: 1\n  4: 1\n  5: \"\"\n  8: \"\\004\\013\"\n  9: \"\\200\"\n}\n");
}

// Resolutions, decoded the way the stream connection does: each with its own callback.
struct Resolution {
    uint32_t width, height;
    Bytes header;
};

// nanopb calls this once for each occurrence of the repeated field, with a stream limited to that
// one submessage, so each call appends one entry. Returning false makes the outer decode fail too.
bool decode_resolution(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
    auto *list = static_cast<std::vector<Resolution> *>(*arg);
    tkproto_ResolutionPayload r = tkproto_ResolutionPayload_init_zero;
    // Starting from null and 0 covers a resolution without a header: the copy is then empty and
    // the free does nothing.
    VelnorPbDecodeBufAlloc header{0, nullptr};
    r.video_header.funcs.decode = velnor_pb_decode_buf_alloc;
    r.video_header.arg = &header;
    const bool ok = pb_decode(stream, tkproto_ResolutionPayload_fields, &r);
    if (ok) list->push_back({r.width, r.height, Bytes(header.buf, header.buf + header.size)});
    // The decode callback allocates the buffer and this function owns it. The bytes are copied
    // into the list before this point, and the free runs on failure as well, since the header may
    // have been read before a later field failed.
    free(header.buf);
    return ok;
}

TEST(TkProto, StreamInfoDecodesResolutionsAndAudioHeader) {
    // This array has 16 bytes, but just the first 14 go into the message, matching the length 0e
    // there.
    const Bytes audio = hex_bytes("0210000000bb8000000001e000000001");
    // The payload length 2c is 44: two resolutions of 2 + 12 bytes and an audio header of 2 + 14.
    // The width 80 0f is 15 * 128 = 1920, and the height b8 08 is 56 + 8 * 128 = 1080.
    const Bytes info = cat({hex_bytes("080d" "7a2c"),
                            hex_bytes("0a0c" "08800f" "10b808" "1a0400000001"),              // 1920x1080
                            hex_bytes("0a0c" "08800a" "10d005" "1a0400000002"),              // 1280x720
                            hex_bytes("120e"), Bytes(audio.begin(), audio.begin() + 14)});  // 14-byte header
    EXPECT_EQ(decode_raw(info),
              "1: 13\n15 {\n  1 {\n    1: 1920\n    2: 1080\n    3: \"\\000\\000\\000\\001\"\n  }\n"
              "  1 {\n    1: 1280\n    2: 720\n    3: \"\\000\\000\\000\\002\"\n  }\n"
              "  2: \"\\002\\020\\000\\000\\000\\273\\200\\000\\000\\000\\001\\340\\000\\000\"\n}\n");

    std::vector<Resolution> resolutions;
    uint8_t header[14];
    // The buffer is exactly as large as the field, which must be accepted; one more byte in the
    // field would fail the decode.
    VelnorPbDecodeBuf header_arg{sizeof(header), 0, header};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.stream_info_payload.resolution.funcs.decode = decode_resolution;
    msg.stream_info_payload.resolution.arg = &resolutions;
    msg.stream_info_payload.audio_header.funcs.decode = velnor_pb_decode_buf;
    msg.stream_info_payload.audio_header.arg = &header_arg;
    pb_istream_t stream = pb_istream_from_buffer(info.data(), info.size());
    ASSERT_TRUE(pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) << PB_GET_ERROR(&stream);
    EXPECT_EQ(msg.type, uint32_t(tkproto_TakionMessageType_STREAMINFO));
    // This has to stop the test on failure, since the lines below index both entries. Repeated
    // fields arrive in the order they have on the wire.
    ASSERT_EQ(resolutions.size(), 2u);
    EXPECT_EQ(resolutions[0].width, 1920u);
    EXPECT_EQ(resolutions[0].height, 1080u);
    EXPECT_EQ(resolutions[0].header, hex_bytes("00000001"));
    EXPECT_EQ(resolutions[1].width, 1280u);
    EXPECT_EQ(resolutions[1].header, hex_bytes("00000002"));
    EXPECT_EQ(header_arg.size, 14u);
    EXPECT_EQ(Bytes(header, header + 14), Bytes(audio.begin(), audio.begin() + 14));
}

TEST(TkProto, CallbackEdgeCases) {
    // decode_buf_alloc: a field that occurs twice keeps the last copy; an empty one gives nothing.
    const Bytes twice = hex_bytes("0801" "1a0401020304" "1a020506");
    VelnorPbDecodeBufAlloc out{0, nullptr};
    tkproto_ResolutionPayload r = tkproto_ResolutionPayload_init_zero;
    r.video_header.funcs.decode = velnor_pb_decode_buf_alloc;
    r.video_header.arg = &out;
    pb_istream_t stream = pb_istream_from_buffer(twice.data(), twice.size());
    // Field 2 (height) is missing: required-field check fails after the callbacks ran.
    EXPECT_FALSE(pb_decode(&stream, tkproto_ResolutionPayload_fields, &r));
    // The second copy replaces the first, giving 2 bytes and not 4 or 6. The buffer is still there
    // although the decode failed, so a caller has to free it on that path too.
    EXPECT_EQ(Bytes(out.buf, out.buf + out.size), hex_bytes("0506"));
    free(out.buf);

    // encode_list: counts below 1 write nothing; a count past the array stops at its end.
    struct Case {
        int32_t count;
        const char *expected;
    };
    // The list has room for four entries, so a count of 7 writes 4 * 2 = 8 bytes. The count is
    // signed, and -1 must be treated as empty and not as a huge number.
    const Case cases[] = {{-1, "081f" "fa0100"}, {0, "081f" "fa0100"}, {2, "081f" "fa0104" "0809" "080c"},
                          {7, "081f" "fa0108" "0809" "080c" "0807" "0801"}};
    for (const Case &c : cases) {
        VelnorPbList list{{9, 12, 7, 1}, c.count};
        tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
        m.type = 31;
        // With the flag set the submessage is written even when the list adds nothing, which is
        // the fa 01 00 with length 0 in the first two rows.
        m.has_takion_protocol_request = true;
        m.takion_protocol_request.supported_takion_versions.funcs.encode = velnor_pb_encode_list;
        m.takion_protocol_request.supported_takion_versions.arg = &list;
        EXPECT_EQ(to_hex(encode(m)), c.expected) << c.count;
    }

    // An encode that does not fit the output fails instead of writing past it.
    tkproto_TakionMessage m = tkproto_TakionMessage_init_zero;
    m.type = 8;
    m.has_disconnect_payload = true;
    m.disconnect_payload.reason.funcs.encode = velnor_pb_encode_string;
    m.disconnect_payload.reason.arg = const_cast<char *>("Client Disconnecting");
    // The whole message takes 26 bytes: 2 for the type, 4 for the two tags and lengths, and 20 of
    // text. Ten bytes are therefore enough for its start but not for the payload.
    uint8_t small[10];
    pb_ostream_t os = pb_ostream_from_buffer(small, sizeof(small));
    EXPECT_FALSE(pb_encode(&os, tkproto_TakionMessage_fields, &m));
}

}  // namespace
