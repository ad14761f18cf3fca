// The simulator's video and audio packets, encrypted as the console sends them, read back by
// the engine's media parser, cipher, video and audio receivers, the Opus sink and the decoder.
#include <gtest/gtest.h>

#include <jerasure/galois.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "KxCore/Decoder.h"
#include "kxsim/encoder.h"
#include "kxsim/media.h"
#include "velnor/audioreceiver.h"
#include "velnor/constants.h"
#include "velnor/opusdecoder.h"
#include "velnor/takion_avpacket.h"
#include "velnor/videoreceiver.h"

namespace {
// The stream cipher needs the protocol constants: a generated file for this test.
struct ConstantsFile {
    std::string dir, path;
    ConstantsFile() {
        char tmpl[] = "/tmp/kxsim-media-XXXXXX";
        // mkdtemp writes the final name into its argument, which is why the template is a writable
        // array.
        dir = mkdtemp(tmpl);
        path = dir + "/constants.json";
        EXPECT_EQ(velnor_constants_write_generated(path, 7), VELNOR_ERR_SUCCESS);
        // The path is a global setting of the library, so it must be in place before the first
        // cipher is set up.
        velnor_constants_set_path(path);
    }
    ~ConstantsFile() {
        // The file goes first, because rmdir removes only an empty folder.
        unlink(path.c_str());
        rmdir(dir.c_str());
        velnor_constants_set_path("");
    }
};

// Both ends of one encrypted stream, for the sender and for the receiver.
struct Ciphers {
    // Must stay the first member: it is built before the constructor body sets up the ciphers and
    // removed after they are finished.
    ConstantsFile constants;
    VelnorGKCrypt console{}, client{};
    Ciphers() {
        uint8_t handshake[16], secret[32];
        for (int i = 0; i < 16; i++) handshake[i] = uint8_t(i * 11);
        for (int i = 0; i < 32; i++) secret[i] = uint8_t(200 - i);
        // The two calls take identical arguments. Any difference would give different key streams,
        // and the client would decrypt to noise.
        EXPECT_EQ(velnor_gkcrypt_init(&console, nullptr, 0, 3, handshake, secret), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(velnor_gkcrypt_init(&client, nullptr, 0, 3, handshake, secret), VELNOR_ERR_SUCCESS);
    }
    ~Ciphers() {
        velnor_gkcrypt_fini(&console);
        velnor_gkcrypt_fini(&client);
    }
};

// What the client got out of the pictures: the two numbers read from each picture's strip, in the
// order of decoding, and a count of decoder errors.
struct Decoded {
    std::vector<uint16_t> frame_indices;
    std::vector<uint16_t> feedback;
    int errors = 0;
};

// The client's side: parse, decrypt, reassemble, decode.
struct Client {
    VelnorLog log;
    VelnorVideoReceiver rx;
    VelnorKeyState key_state;
    kx::VideoDecoder decoder;
    Decoded decoded;
    int64_t index = 0;
    VelnorGKCrypt *crypt;

    // The receiver and the decoder keep pointers to this object, its log included, so a Client
    // must not be copied or moved once built.
    Client(kx::VideoCodec codec, VelnorGKCrypt *c) : decoder(codec), crypt(c) {
        velnor_log_init(&log, VELNOR_LOG_ERROR, nullptr, nullptr);
        velnor_key_state_init(&key_state);
        VelnorVideoReceiverHost host{};
        host.log = &log;
        host.codec = codec == kx::VideoCodec::hevc ? VELNOR_CODEC_HEVC : VELNOR_CODEC_H264;
        // A plain C callback cannot capture, so the object comes back through the user pointer.
        // The decoder's result is returned to the receiver.
        host.video_cb = [](uint8_t *buf, size_t size, int32_t, bool, void *user) {
            auto *self = static_cast<Client *>(user);
            kx::FrameContext ctx;
            ctx.index = self->index++;
            ctx.streamFPS = 30;
            return self->decoder.decode(buf, size, ctx);
        };
        host.video_cb_user = this;
        EXPECT_EQ(velnor_video_receiver_init(&rx, &host, nullptr), VELNOR_ERR_SUCCESS);
        decoder.onFrame = [this](const kx::PixelBufferRef &pic, const kx::FrameContext &, double) {
            uint16_t fi = 0, fs = 0;
            // A failed assertion leaves only this callback. The picture is then not recorded, and
            // the frame count at the end of run_video falls short as well.
            ASSERT_TRUE(kxsim::read_picture_strip(pic->plane(0), int(pic->bytesPerRow(0)), pic->width(),
                                                  pic->height(), &fi, &fs));
            decoded.frame_indices.push_back(fi);
            decoded.feedback.push_back(fs);
        };
        decoder.onError = [this](int32_t) { decoded.errors++; };
    }
    ~Client() { velnor_video_receiver_fini(&rx); }

    // Has to run before the first packet, since it gives the receiver the picture size and the
    // codec header.
    void stream_info(const std::vector<uint8_t> &header, unsigned w, unsigned h) {
        VelnorVideoProfile p;
        p.width = w;
        p.height = h;
        p.header_sz = header.size();
        // 64 zero bytes follow the header but are not counted in header_sz.
        p.header = static_cast<uint8_t *>(calloc(header.size() + 64, 1));
        memcpy(p.header, header.data(), header.size());
        velnor_video_receiver_stream_info(&rx, &p, 1);
    }

    // Takes its own copy, so decrypting in place does not change the caller's packet.
    void packet(std::vector<uint8_t> bytes) {
        VelnorTakionAVPacket av;
        ASSERT_EQ(velnor_takion_v12_av_packet_parse(&av, &key_state, bytes.data(), bytes.size()), VELNOR_ERR_SUCCESS);
        ASSERT_TRUE(av.is_video);
        // The payload's key stream starts 16 bytes after the packet's key position. The offset has
        // to match the one used in encryption.
        ASSERT_EQ(velnor_gkcrypt_decrypt(crypt, av.key_pos + 16, av.data, av.data_size), VELNOR_ERR_SUCCESS);
        const VelnorFrameUnit unit{av.unit_index, av.units_in_frame_total, av.units_in_frame_fec, true, av.data,
                                   av.data_size};
        velnor_video_receiver_unit(&rx, av.frame_index, av.adaptive_stream_index, &unit);
    }
};

// Sends 20 pictures through encoder, packetizer and cipher into a Client, and can lose one unit of
// every frame on the way. The two codec arguments must name the same codec.
void run_video(kxsim::VideoCodec codec, kx::VideoCodec client_codec, bool drop_one_unit_per_frame) {
    // Sets up the GF(2^8) arithmetic that jerasure uses for error correction, before any frame is
    // packetized.
    galois_init_default_field(8);
    Ciphers ciphers;
    kxsim::VideoProfile profile;
    profile.width = 640;
    profile.height = 360;
    profile.fps = 30;
    profile.bitrate_kbps = 2000;
    profile.codec = codec;
    kxsim::VideoEncoder encoder(profile);
    std::string error;
    ASSERT_TRUE(encoder.open(&error)) << error;
    Client client(client_codec, &ciphers.client);
    client.stream_info(encoder.codec_header(), profile.width, profile.height);

    kxsim::VideoPacketizer packetizer(300, 0.25);
    uint64_t key_pos = 0;
    // A fixed seed, so every run loses the same units.
    std::mt19937 rng(5);
    kxsim::PictureInput input;
    std::vector<uint8_t> frame;
    std::vector<std::vector<uint8_t>> packets;
    const int frames = 20;
    for (int i = 0; i < frames; i++) {
        // Comes back as the second number in the strip: picture 7 carries 1007.
        input.strip_word = uint16_t(1000 + i);
        input.left_x = int16_t(i * 1000);
        bool idr = false;
        ASSERT_TRUE(encoder.encode(input, i == 10, &frame, &idr, &error)) << error;
        EXPECT_EQ(idr, i == 0 || i == 10) << i;
        // Frame numbers on the wire start at 1, while the index drawn into the picture starts at
        // 0. That is why the check below expects i and not i + 1.
        packetizer.packetize(uint16_t(i + 1), frame.data(), frame.size(), &packets);
        // The units without the repair units. The lost one is picked below k, so with 8 packets of
        // which 2 are repair units it is one of 0 to 5. UINT32_MAX matches no packet and so loses
        // none.
        const unsigned k = unsigned(packets.size()) - packetizer.last_fec_units();
        const unsigned drop = drop_one_unit_per_frame ? unsigned(rng() % k) : UINT32_MAX;
        for (unsigned p = 0; p < packets.size(); p++) {
            ASSERT_TRUE(kxsim::encrypt_media(&ciphers.console, 12, &packets[p], key_pos));
            // Moves on for a lost packet too, as the sender does not know of the loss. Each packet
            // carries its own position, so the receiver can skip one.
            key_pos += packets[p].size();
            if (p != drop) client.packet(packets[p]);
        }
    }
    // Asserted first, since the loop below indexes both lists up to this count.
    ASSERT_EQ(client.decoded.frame_indices.size(), size_t(frames));
    for (int i = 0; i < frames; i++) {
        EXPECT_EQ(client.decoded.frame_indices[size_t(i)], i) << "the picture carries its frame index";
        EXPECT_EQ(client.decoded.feedback[size_t(i)], 1000 + i) << "and the feedback it answered";
    }
    EXPECT_EQ(client.decoded.errors, 0);
}
}  // namespace

TEST(SimMedia, H264FramesReachTheDecoder) { run_video(kxsim::VideoCodec::H264, kx::VideoCodec::h264, false); }

TEST(SimMedia, H264LostUnitsAreRepairedByFec) { run_video(kxsim::VideoCodec::H264, kx::VideoCodec::h264, true); }

// This one loses a unit per frame as well, so it covers repair and decoding of HEVC together.
TEST(SimMedia, HevcFramesReachTheDecoder) { run_video(kxsim::VideoCodec::HEVC, kx::VideoCodec::hevc, true); }

TEST(SimMedia, OpusAudioWithRedundancyIsDecoded) {
    Ciphers ciphers;
    kxsim::AudioSource source;
    std::string error;
    ASSERT_TRUE(source.open(&error)) << error;

    struct Sink {
        size_t samples = 0;
        double energy = 0;
        uint32_t channels = 0, rate = 0;
    } sink;
    VelnorOpusDecoder opus;
    ASSERT_EQ(velnor_opus_decoder_init(&opus, nullptr), VELNOR_ERR_SUCCESS);  // its log: the info line only
    velnor_opus_decoder_set_cb(
        &opus,
        [](uint32_t channels, uint32_t rate, void *u) {
            static_cast<Sink *>(u)->channels = channels;
            static_cast<Sink *>(u)->rate = rate;
        },
        [](int16_t *pcm, size_t n, void *u) {
            auto *s = static_cast<Sink *>(u);
            // n counts samples per channel, and the two channels are interleaved, so there are n *
            // 2 values.
            for (size_t i = 0; i < n * 2; i++) s->energy += double(pcm[i]) * pcm[i];
            s->samples += n;
        },
        &sink);
    VelnorAudioSink audio_sink;
    // Connects the audio receiver to the Opus decoder, whose callbacks in turn fill sink.
    velnor_opus_decoder_get_sink(&opus, &audio_sink);
    VelnorLog quiet;
    velnor_log_init(&quiet, VELNOR_LOG_ERROR, nullptr, nullptr);
    VelnorAudioReceiverHost host{&quiet, &audio_sink, nullptr};
    VelnorAudioReceiver rx;
    ASSERT_EQ(velnor_audio_receiver_init(&rx, &host, nullptr), VELNOR_ERR_SUCCESS);
    VelnorAudioHeader header;
    const std::vector<uint8_t> wire = kxsim::AudioSource::stream_header();
    velnor_audio_header_load(&header, wire.data());
    // Reaches the settings callback at once, so channels and rate can be checked before any packet
    // is sent.
    velnor_audio_receiver_stream_info(&rx, &header);
    EXPECT_EQ(sink.channels, 2u);
    EXPECT_EQ(sink.rate, 48000u);

    VelnorKeyState key_state;
    velnor_key_state_init(&key_state);
    uint64_t key_pos = 4096;
    std::vector<uint8_t> packet;
    const int packets = 100;
    for (int f = 1; f <= packets; f++) {
        ASSERT_TRUE(source.next_packet(12, uint16_t(f), 440.0f, &packet, &error)) << error;
        ASSERT_TRUE(kxsim::encrypt_media(&ciphers.console, 12, &packet, key_pos));
        key_pos += packet.size();
        // Skips 5, 15 and so on up to 95, ten packets in all. The last one sent is not among them,
        // so each lost frame has later packets to bring its copy.
        if (f % 10 == 5) continue;  // every tenth packet lost: its frame comes in the next ones' copies
        VelnorTakionAVPacket av;
        ASSERT_EQ(velnor_takion_v12_av_packet_parse(&av, &key_state, packet.data(), packet.size()), VELNOR_ERR_SUCCESS);
        ASSERT_FALSE(av.is_video);
        ASSERT_FALSE(av.is_haptics);
        ASSERT_EQ(velnor_gkcrypt_decrypt(&ciphers.client, av.key_pos + 16, av.data, av.data_size), VELNOR_ERR_SUCCESS);
        const VelnorAudioUnits units{av.frame_index, av.codec, av.is_haptics, av.units_in_frame_total,
                                     av.units_in_frame_fec, av.data, av.data_size};
        velnor_audio_receiver_units(&rx, &units);
    }
    // All but the last frame or two (still in the jitter buffer) play, none concealed.
    EXPECT_GE(sink.samples, size_t(packets - 3) * 480);
    // The root mean square over both channels, hence samples * 2.
    EXPECT_GT(std::sqrt(sink.energy / double(sink.samples * 2)), 1000.0) << "a tone, not silence";
    // The receiver goes first, because it still points to the decoder's sink.
    velnor_audio_receiver_fini(&rx);
    velnor_opus_decoder_fini(&opus);
}
