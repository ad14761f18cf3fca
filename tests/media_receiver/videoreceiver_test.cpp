// The video receiver driven by scripted unit sequences against a recording host.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <jerasure/galois.h>

#include "bitstream_fixtures.h"
#include "fec_frame.h"
#include "log_capture.h"
#include "velnor/videoreceiver.h"

namespace {

// Runs scripted frames through the video receiver and compares what a recording host saw with what
// each script expects. A step is turned into an H.265 frame, split into source and FEC units, and
// fed in without the units marked lost. The receiver answers through the host's callbacks:
// deliveries, corrupt ranges, FEC events and IDR requests. The clock belongs to the host too, so
// timing is scripted. The 16-byte payload spreads even these small frames over at least three
// units, which leaves room to lose some.
constexpr size_t kUnitPayload = 16;

// The stream: H.265, slice_pic_order_cnt_lsb of 8 bits.
std::vector<uint8_t> codec_header() {
    return concat({h265_vps_nal(), annexb_nal(h265_header(33), h265_sps_rbsp({0, {}, 1, false, 4})),
                   annexb_nal(h265_header(34), {0xC1, 0x72, 0xB4, 0x62, 0x40})});
}

// An IDR frame, or a P frame whose first used negative entry is ref (16 entries listed).
std::vector<uint8_t> make_frame(uint16_t index, bool idr, uint32_t ref) {
    // NAL type 20 with slice type 2 is an IDR picture, type 1 with slice type 1 a P picture.
    // Entries before ref are listed but unused, so frame n points at frame n - ref - 1: frame 5
    // with ref 2 needs frame 2.
    H265SliceSpec s;
    s.nal_type = idr ? 20 : 1;
    s.slice_type = idr ? 2 : 1;
    // Cut to the 8 bits the stream declares: frame 65533 carries 253.
    s.poc = index & 0xff;
    if (!idr)
        for (uint32_t i = 0; i < 16; i++) s.negatives.push_back({0, i >= ref});
    std::vector<uint8_t> frame = annexb_nal(h265_header(s.nal_type), h265_slice_rbsp(s));
    // Picture data that names the frame, so deliveries can be told apart.
    for (int i = 0; i < 40; i++) frame.push_back(uint8_t(0x40 + ((index + i) & 0x3f)));
    // The filler lies between 0x40 and 0x7F, so it holds no zero byte and cannot form a start
    // code.
    return frame;
}

struct Host {
    struct Delivery {
        std::vector<uint8_t> bytes;
        int32_t lost;
        bool recovered;
    };
    std::vector<std::vector<uint8_t>> headers;
    std::vector<Delivery> frames;
    std::vector<std::pair<uint16_t, uint16_t>> corrupt;
    std::vector<std::pair<uint32_t, bool>> fec_events;
    size_t idr_requests = 0;
    // In milliseconds. It moves only when a step advances it, so the spacing of IDR requests does
    // not depend on the machine's speed.
    uint64_t now = 10000;
    bool accept = true;

    static bool video(uint8_t *buf, size_t size, int32_t lost, bool recovered, void *user) {
        auto *h = static_cast<Host *>(user);
        std::vector<uint8_t> bytes(buf, buf + size);
        // Byte 4 follows a four-byte start code and holds the NAL type shifted left by one: VPS is
        // 32, giving 0x40. The test frames give 0x28 or 0x02 there, so they are not mistaken for
        // headers.
        if (bytes.size() > 8 && bytes[4] == 0x40) {  // a VPS: the codec header
            h->headers.push_back(bytes);
            return true;
        }
        // Recorded before the answer is given, so a refused frame still appears among the
        // deliveries.
        h->frames.push_back({bytes, lost, recovered});
        return h->accept;
    }
    static void event(VelnorEvent *e, void *user) {
        if (e->type == VELNOR_EVENT_FEC_FAILURE)
            static_cast<Host *>(user)->fec_events.push_back({e->fec_failure.frame_index, e->fec_failure.idr_requested});
    }
    // Both ends are inclusive: a single bad frame 3 arrives as 3, 3.
    static VelnorErrorCode corrupt_frame(void *user, uint16_t start, uint16_t end) {
        static_cast<Host *>(user)->corrupt.push_back({start, end});
        return VELNOR_ERR_SUCCESS;
    }
    static VelnorErrorCode idr(void *user) {
        static_cast<Host *>(user)->idr_requests++;
        return VELNOR_ERR_SUCCESS;
    }
    static uint64_t clock(void *user) { return static_cast<Host *>(user)->now; }
};

struct Step {
    uint16_t frame;
    bool idr;
    // Counts back from the previous frame: 0 names the one directly before, 1 the one before that.
    // Ignored for IDR frames.
    uint32_t ref;
    std::set<unsigned> lost = {};  // unit indices never sent (FEC units follow the source units)
    uint64_t advance_ms = 0;       // clock step before the frame
    bool accept = true;            // what the video callback answers
};

struct Expected {
    uint16_t frame;
    // The loss count handed over with the frame. A gap alone adds nothing, so frame 5 after frame
    // 2 arrives with 0. A frame that fails FEC brings in the gap before it: after 65534, a failed
    // frame 2 counts 65535, 0, 1 and 2, which makes 4.
    int32_t lost;
    bool recovered;
    uint32_t reference = 0xFFFF;  // when recovered: the reference the slice now names
};

struct Case {
    const char *why;
    bool request_idr;
    std::vector<Step> steps;
    std::vector<Expected> delivered;
    std::vector<std::pair<uint16_t, uint16_t>> corrupt;
    std::vector<std::pair<uint32_t, bool>> fec_events;
    // With the IDR option, frame 3 fails and asks for an IDR. The clock then reads 10200, 11700
    // and 11800 at the skipped frames 4, 5 and 6, and the total of 2 allows just one repeat among
    // them.
    size_t idr_requests;
    std::vector<int32_t> references = {};  // slots 0..15 at the end, when given
};

class VideoReceiverTest : public ::testing::Test {
protected:
    // Both the FEC encoding in the fixtures and the receiver's repair calculate in GF(2^8), so the
    // field has to be set up before any frame is built.
    static void SetUpTestSuite() { galois_init_default_field(8); }

    // Brings the receiver up with its profiles already announced. Tests that need packets to
    // arrive before STREAMINFO initialize it by hand instead.
    void start(bool request_idr, size_t profiles = 1) {
        VelnorVideoReceiverHost h{};
        h.log = &cap_.log;
        h.codec = VELNOR_CODEC_HEVC;
        h.request_idr_on_fec_failure = request_idr;
        h.video_cb = Host::video;
        h.video_cb_user = &host_;
        h.event_cb = Host::event;
        h.event_cb_user = &host_;
        h.send_corrupt_frame = Host::corrupt_frame;
        h.send_idr_request = Host::idr;
        h.connection = &host_;
        h.now_ms = Host::clock;
        ASSERT_EQ(velnor_video_receiver_init(&rx_, &h, &stats_), VELNOR_ERR_SUCCESS);
        std::vector<VelnorVideoProfile> p;
        for (size_t i = 0; i < profiles; i++) {
            const auto header = codec_header();
            // The receiver takes over these buffers, which is why the fixture does not free them.
            // Each profile therefore needs its own heap allocation; sharing one would release it
            // twice. The 64 extra bytes stay zero and are not part of the header size.
            auto *buf = static_cast<uint8_t *>(calloc(header.size() + 64, 1));
            memcpy(buf, header.data(), header.size());
            // Each further profile halves the resolution, so profile 1 is 960x540 and the log
            // tells the two apart.
            p.push_back({uint32_t(1920 >> i), uint32_t(1080 >> i), header.size(), buf});
        }
        velnor_video_receiver_stream_info(&rx_, p.data(), p.size());
        started_ = true;
    }
    void SetUp() override { velnor_packet_stats_init(&stats_); }
    void TearDown() override {
        // Finishing a receiver that was not initialized must be avoided, hence the flag. The
        // receiver goes before the statistics because it holds a pointer to them.
        if (started_) velnor_video_receiver_fini(&rx_);
        velnor_packet_stats_fini(&stats_);
    }

    // Sends one step's frame unit by unit. The clock and the callback's answer are set first
    // because delivery can happen during the loop, as soon as enough units are in. With two FEC
    // units per frame, two missing units can be repaired and three cannot.
    void send(const Step &s, uint8_t adaptive = 0) {
        host_.now += s.advance_ms;
        host_.accept = s.accept;
        const FecFrame f = packetize_frame(make_frame(s.frame, s.idr, s.ref), kUnitPayload, 2);
        for (unsigned i = 0; i < f.units.size(); i++) {
            if (s.lost.count(i)) continue;
            const VelnorFrameUnit u = f.unit(i);
            velnor_video_receiver_unit(&rx_, s.frame, adaptive, &u);
        }
    }

    LogCapture cap_;
    Host host_;
    VelnorPacketStats stats_;
    VelnorVideoReceiver rx_;
    bool started_ = false;
};

// Corrupt reports name each frame once: a range already reported is not sent again.
TEST_F(VideoReceiverTest, ScriptedSequences) {
    const std::set<unsigned> fec_fail = {0, 1, 2};  // three source units lost, two FEC units
    const std::set<unsigned> repaired = {1, 3};     // two lost: repaired
    // Expected reference slots after three deliveries: they fill from the top down, so frame 1
    // sits in slot 15, frame 2 in 14 and frame 3 in 13, while -1 marks the empty ones.
    std::vector<int32_t> three(16, -1);
    three[15] = 1;
    three[14] = 2;
    three[13] = 3;
    // Two outcomes follow from a missing reference. Frame 5 with ref 0 needs frame 4, which did
    // not arrive; entry 1 names the delivered frame 3, so the slice is rewritten to 1 and marked
    // recovered. Frame 20 can reach back 16 frames at most, to frame 4, so the delivered frame 1
    // is out of range and frame 20 is dropped and reported. A frame the callback refused counts as
    // missing too: frame 3 moves from frame 2 to frame 1.
    const std::vector<Case> cases = {
        {"in order", false, {{1, true, 0}, {2, false, 0}, {3, false, 0}}, {{1, 0, false}, {2, 0, false}, {3, 0, false}},
         {}, {}, 0, three},
        {"units repaired by FEC", false, {{1, true, 0, repaired}, {2, false, 0, repaired}},
         {{1, 0, false}, {2, 0, false}}, {}, {}, 0},
        {"a gap is reported before the next frame is assembled", false,
         {{1, true, 0}, {2, false, 0}, {5, false, 2}}, {{1, 0, false}, {2, 0, false}, {5, 0, false}}, {{3, 4}}, {}, 0},
        {"FEC failure without the IDR option", false,
         {{1, true, 0}, {2, false, 0}, {3, false, 0, fec_fail}, {4, false, 1}},
         {{1, 0, false}, {2, 0, false}, {4, 1, false}}, {{3, 3}}, {{3, false}}, 0},
        {"consecutive FEC failures count each lost frame once", false,
         {{1, true, 0}, {2, false, 0}, {3, false, 0, fec_fail}, {4, false, 0, fec_fail}, {5, false, 2}},
         {{1, 0, false}, {2, 0, false}, {5, 2, false}}, {{3, 3}, {4, 4}}, {{3, false}, {4, false}}, 0},
        {"FEC failure with the IDR option skips P frames until an I frame", true,
         {{1, true, 0}, {2, false, 0}, {3, false, 0, fec_fail}, {4, false, 1, {}, 200}, {5, false, 0, {}, 1500},
          {6, false, 0, {}, 100}, {7, true, 0}},
         {{1, 0, false}, {2, 0, false}, {7, 1, false}},
         {{3, 3}, {4, 4}, {5, 5}, {6, 6}}, {{3, true}}, 2},
        {"the wrap from 65534 to 2", false, {{65533, true, 0}, {65534, false, 0}, {2, false, 0, fec_fail}, {3, true, 0}},
         {{65533, 0, false}, {65534, 0, false}, {3, 4, false}}, {{65535, 1}, {2, 2}}, {{2, false}}, 0},
        {"a lost reference is retargeted to an older delivered frame", false,
         {{1, true, 0}, {2, false, 0}, {3, false, 0}, {5, false, 0}},
         {{1, 0, false}, {2, 0, false}, {3, 0, false}, {5, 0, true, 1}}, {{4, 4}}, {}, 0},
        {"no delivered frame within 15: dropped, and counted once", false,
         {{1, true, 0}, {20, false, 0}, {21, true, 0}}, {{1, 0, false}, {21, 1, false}}, {{2, 19}, {20, 20}}, {}, 0},
        {"a frame the callback refuses is no reference", false,
         {{1, true, 0}, {2, false, 0, {}, 0, false}, {3, false, 0}},
         {{1, 0, false}, {2, 0, false}, {3, 0, true, 1}}, {{2, 2}}, {}, 0},
        {"a drop then an FEC failure count the dropped frame once", false,
         {{1, true, 0}, {20, false, 0}, {21, false, 0, fec_fail}, {22, true, 0}},
         {{1, 0, false}, {22, 20, false}}, {{2, 19}, {20, 20}, {21, 21}}, {{21, false}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case needs a fresh receiver, since references, loss counts and the IDR wait carry
        // over between frames. The host is reset in place, so the address given to the callbacks
        // stays valid.
        if (started_) velnor_video_receiver_fini(&rx_);
        host_ = Host{};
        cap_.clear();
        start(c.request_idr);
        for (const Step &s : c.steps) send(s);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same number.
        ASSERT_EQ(host_.frames.size(), c.delivered.size());
        for (size_t i = 0; i < c.delivered.size(); i++) {
            SCOPED_TRACE("delivery " + std::to_string(i));
            const Expected &e = c.delivered[i];
            const auto &got = host_.frames[i];
            EXPECT_EQ(got.lost, e.lost);
            EXPECT_EQ(got.recovered, e.recovered);
            // Finds the step by frame number, so a script must not use the same number twice.
            const Step *step = nullptr;
            for (const Step &s : c.steps)
                if (s.frame == e.frame) step = &s;
            ASSERT_NE(step, nullptr);
            const auto original = make_frame(e.frame, step->idr, step->ref);
            // Frames rebuilt by FEC take this branch as well: repair has to restore the sent bytes
            // exactly.
            if (!e.recovered) {
                EXPECT_EQ(got.bytes, original);
            } else {
                // Retargeting changes the reference inside the slice header but not the frame's
                // length. The bytes differ from the original, so the slice is parsed again, using
                // the receiver's bitstream state because field widths in a slice header depend on
                // the SPS.
                EXPECT_EQ(got.bytes.size(), original.size());
                VelnorBitstreamSlice slice{};
                ASSERT_TRUE(velnor_bitstream_slice(&rx_.bitstream, got.bytes.data(), uint32_t(got.bytes.size()), &slice));
                EXPECT_EQ(slice.reference_frame, e.reference);
            }
        }
        EXPECT_EQ(host_.corrupt, c.corrupt);
        EXPECT_EQ(host_.fec_events, c.fec_events);
        EXPECT_EQ(host_.idr_requests, c.idr_requests);
        EXPECT_EQ(host_.headers.size(), 1u);  // the codec header at the first profile switch
        if (!c.references.empty())
            EXPECT_EQ(std::vector<int32_t>(rx_.reference_frames, rx_.reference_frames + 16), c.references);
    }
}

TEST_F(VideoReceiverTest, WholeFramesFromParsedMediaPackets) {
    // The same frames, sent as version-7 media packets through the transport's own header
    // writer and parser: the record's fields reach the frame processor unchanged.
    start(false);
    // Frame 2 loses a unit so that repair also runs on units that came through the packet parser.
    const std::vector<Step> steps = {{1, true, 0}, {2, false, 0, {1}}, {3, false, 0}};
    for (const Step &s : steps) {
        const FecFrame f = packetize_frame(make_frame(s.frame, s.idr, s.ref), kUnitPayload, 2);
        for (unsigned i = 0; i < f.units.size(); i++) {
            if (s.lost.count(i)) continue;
            VelnorTakionAVPacket rec{};
            rec.frame_index = s.frame;
            rec.is_video = true;
            rec.unit_index = uint16_t(i);
            rec.units_in_frame_total = uint16_t(f.units.size());
            rec.units_in_frame_fec = 2;
            rec.codec = 1;
            rec.adaptive_stream_index = 0;
            uint8_t wire[128];
            size_t header_size = 0;
            ASSERT_EQ(velnor_takion_v7_av_packet_format_header(wire, sizeof(wire), &header_size, &rec),
                      VELNOR_ERR_SUCCESS);
            // The writer fills in the header alone and reports its size; the payload goes directly
            // behind it, and the parser gets the sum of both as the packet length.
            memcpy(wire + header_size, f.units[i].data(), f.units[i].size());
            VelnorTakionAVPacket packet{};
            ASSERT_EQ(velnor_takion_v7_av_packet_parse(&packet, nullptr, wire, header_size + f.units[i].size()),
                      VELNOR_ERR_SUCCESS);
            velnor_video_receiver_av_packet(&rx_, &packet);
        }
    }
    ASSERT_EQ(host_.frames.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(host_.frames[i].bytes, make_frame(steps[i].frame, steps[i].idr, steps[i].ref));
}

TEST_F(VideoReceiverTest, LogLinesOfTheMainPaths) {
    start(true);
    send({1, true, 0});
    send({2, false, 0});
    // Three lost source units against two FEC units start the IDR wait; frame 4 is then skipped as
    // a P frame and frame 5 ends the wait.
    send({3, false, 0, {0, 1, 2}});
    send({4, false, 0});
    send({5, true, 0});
    EXPECT_TRUE(cap_.has("Switched to profile 0, resolution: 1920x1080", VELNOR_LOG_INFO));
    EXPECT_TRUE(cap_.has("Failed to complete frame 3", VELNOR_LOG_WARNING));
    EXPECT_TRUE(cap_.has("FEC failed, waiting for IDR frame", VELNOR_LOG_INFO));
    EXPECT_TRUE(cap_.has("Skipping P-frame 4 while waiting for IDR", VELNOR_LOG_VERBOSE));
    EXPECT_TRUE(cap_.has("Received IDR frame, resuming decode", VELNOR_LOG_INFO));
    EXPECT_TRUE(cap_.has("Added reference I frame 5", VELNOR_LOG_VERBOSE));
    // The logged range runs from the frame after the last delivered one, 2, up to the frame before
    // 5.
    EXPECT_TRUE(cap_.has("Detected missing or corrupt frame(s) from 3 to 4", VELNOR_LOG_WARNING));
}

TEST_F(VideoReceiverTest, ProfilesAndAdaptiveIndex) {
    start(false, 2);
    send({1, true, 0}, 2);  // only profiles 0 and 1 exist
    EXPECT_TRUE(cap_.has("Packet has invalid adaptive stream index 2 >= 2", VELNOR_LOG_ERROR));
    EXPECT_TRUE(host_.frames.empty());
    // The same frame number is accepted now, which shows that the refused packets did not mark
    // frame 1 as seen.
    send({1, true, 0}, 1);
    EXPECT_TRUE(cap_.has("Switched to profile 1, resolution: 960x540", VELNOR_LOG_INFO));
    EXPECT_EQ(host_.frames.size(), 1u);
    // Going back to profile 0 is a switch like any other, so its codec header is delivered again
    // and the count reaches 2.
    send({2, false, 0}, 0);
    EXPECT_EQ(host_.headers.size(), 2u);
    EXPECT_EQ(host_.frames.size(), 2u);

    // A second STREAMINFO is refused and its headers released.
    auto *buf = static_cast<uint8_t *>(calloc(64, 1));
    VelnorVideoProfile again{640, 360, 0, buf};
    velnor_video_receiver_stream_info(&rx_, &again, 1);
    EXPECT_TRUE(cap_.has("Video Receiver profiles already set", VELNOR_LOG_ERROR));
    // The first two profiles must survive the refused call.
    EXPECT_EQ(rx_.profiles_count.load(), 2u);
}

TEST_F(VideoReceiverTest, PacketsBeforeStreamInfoAreDropped) {
    VelnorVideoReceiverHost h{};
    h.log = &cap_.log;
    h.codec = VELNOR_CODEC_HEVC;
    ASSERT_EQ(velnor_video_receiver_init(&rx_, &h, nullptr), VELNOR_ERR_SUCCESS);
    // Set by hand because start() is bypassed; without it TearDown would not finish the receiver.
    started_ = true;
    send({1, true, 0});
    // With no profiles the count is 0, so even index 0 is out of range.
    EXPECT_TRUE(cap_.has("Packet has invalid adaptive stream index 0 >= 0", VELNOR_LOG_ERROR));
}

TEST_F(VideoReceiverTest, OldPacketsAndUnitStatistics) {
    start(false);
    send({10, true, 0});
    send({11, false, 0, {1}});  // one unit lost, repaired
    cap_.clear();
    // Frame 9 lies behind frame 11, the newest seen, so its packets are refused as old.
    send({9, false, 0});
    EXPECT_TRUE(cap_.has("Video Receiver received old frame packet", VELNOR_LOG_WARNING));
    // A frame's unit counts reach the statistics when the next frame begins, so one more frame is
    // needed before reading them.
    send({12, false, 0});  // reports frame 11's units
    uint64_t received, lost;
    velnor_packet_stats_get(&stats_, false, &received, &lost);
    // A repaired unit still counts as lost: the statistics describe what arrived, not what could
    // be decoded.
    EXPECT_EQ(lost, 1u);
    EXPECT_GT(received, 0u);
}

}  // namespace
