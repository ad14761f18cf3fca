// Frame assembly and FEC repair against frames encoded by jerasure_matrix_encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include <jerasure/galois.h>

#include "fec_frame.h"
#include "velnor/fec.h"
#include "velnor/frameprocessor.h"
#include "velnor/packetstats.h"

namespace {

// Collects the processor's log text so a test can check which message a refusal produced. SetUp()
// registers capture_cb() with a pointer to this object, each message adds one entry, and logged()
// searches them. Tests that check several messages in a row clear the list between cases.
struct Captured {
    std::vector<std::string> lines;
};

// The push builds a std::string, so the text outlives the msg pointer. The cast relies on SetUp()
// passing a Captured as the user pointer.
void capture_cb(uint32_t, const char *msg, void *user) { static_cast<Captured *>(user)->lines.push_back(msg); }

class FrameProcessorTest : public ::testing::Test {
protected:
    // The fixtures encode with word size 8, so jerasure's GF(2^8) field is set up once, before the
    // first test of the suite.
    static void SetUpTestSuite() { galois_init_default_field(8); }
    void SetUp() override {
        // The log comes first because the processor is initialised with a pointer to it.
        velnor_log_init(&log_, VELNOR_LOG_ALL, capture_cb, &captured_);
        velnor_frame_processor_init(&fp_, &log_);
    }
    void TearDown() override { velnor_frame_processor_fini(&fp_); }

    bool logged(const std::string &needle) const {
        return std::any_of(captured_.lines.begin(), captured_.lines.end(),
                           [&](const std::string &l) { return l.find(needle) != std::string::npos; });
    }

    // Feeds every unit not in lost (in the given order), flushes, returns the result.
    VelnorFrameProcessorFlushResult run(const FecFrame &f, const std::set<unsigned> &lost, std::vector<uint8_t> *out,
                                        std::vector<unsigned> order = {}) {
        // An empty order means index order, which delivers the source units first and the FEC
        // units after them.
        if (order.empty())
            for (unsigned i = 0; i < f.units.size(); i++) order.push_back(i);
        bool first = true;
        for (unsigned i : order) {
            if (lost.count(i)) continue;
            const VelnorFrameUnit u = f.unit(i);
            // The first unit that survives, source or FEC, sets up the frame and is then stored
            // like the others. At least one unit must survive, or the flush would act on whatever
            // state the previous frame left.
            if (first) {
                EXPECT_EQ(velnor_frame_processor_alloc_frame_unit(&fp_, &u), VELNOR_ERR_SUCCESS);
                first = false;
            }
            EXPECT_EQ(velnor_frame_processor_put_frame_unit(&fp_, &u), VELNOR_ERR_SUCCESS) << "unit " << i;
        }
        uint8_t *frame = nullptr;
        size_t size = 0;
        const auto res = velnor_frame_processor_flush(&fp_, &frame, &size);
        // Copying the bytes keeps the result valid when the processor is used again. After FAILED
        // the frame pointer is not read and out keeps its old content.
        if (res != VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) out->assign(frame, frame + size);
        return res;
    }

    // What the output must hold when repair is impossible: the received source payloads.
    static std::vector<uint8_t> received_payload(const FecFrame &f, const std::set<unsigned> &lost) {
        // Only indices below k count, as FEC units carry no payload of their own, and the 2-byte
        // prefix of each source unit is skipped. Missing units leave no gap: the next payload
        // follows directly.
        std::vector<uint8_t> p;
        for (unsigned i = 0; i < f.k; i++)
            if (!lost.count(i)) p.insert(p.end(), f.units[i].begin() + 2, f.units[i].end());
        return p;
    }

    // fp_ is given the address of log_, and log_ that of captured_, so all three have to live
    // until TearDown() has run.
    VelnorLog log_;
    Captured captured_;
    VelnorFrameProcessor fp_;
};

std::vector<size_t> sizes(unsigned k, size_t unit_size, uint32_t seed) {
    // The modulus leaves room for the 2-byte prefix, so the padding computed in make_fec_frame()
    // cannot drop below zero. With unit_size 3 the sizes are 0 or 1; unit_size must be at least 2.
    std::mt19937 rng(seed);
    std::vector<size_t> s;
    for (unsigned i = 0; i < k; i++) s.push_back(rng() % (unit_size - 1));  // 0 .. unit_size-2
    return s;
}

TEST_F(FrameProcessorTest, RoundTripTable) {
    struct Case {
        const char *why;
        std::vector<size_t> payloads;
        // Must be at least the largest payload plus 2. With 17, a payload of 15 has no padding and
        // a payload of 0 has 15 bytes of it.
        size_t unit_size;
        unsigned fec;
        // Unit indices, with FEC units numbered from k upwards. For 8 payloads and 2 FEC units,
        // {8, 9} loses only FEC units, so the result is plain SUCCESS without a repair.
        std::set<unsigned> lost;
        VelnorFrameProcessorFlushResult expected;
    };
    const std::vector<Case> cases = {
        {"T=10 F=2, every source unit arrives", sizes(8, 1400, 1), 1400, 2, {}, VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS},
        {"source 3 and 5 lost, both FEC units present", sizes(8, 1400, 2), 1400, 2, {3, 5},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS},
        {"three source units lost with two FEC units", sizes(8, 1400, 3), 1400, 2, {1, 3, 5},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED},
        {"only FEC units lost", sizes(8, 1400, 4), 1400, 2, {8, 9}, VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS},
        {"one source and one FEC unit lost", sizes(8, 999, 5), 999, 2, {0, 9},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS},
        {"odd unit size 1001, first source lost (frame set up from a later unit)", sizes(20, 1001, 6), 1001, 1, {0},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS},
        {"tiny odd unit size 17 with mixed paddings", {15, 0, 7, 15, 1, 3}, 17, 3, {1, 2, 5},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS},
        {"unit of 3 bytes, one payload byte each", {1, 1, 1, 0}, 3, 2, {0, 3},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS},
        {"every source unit lost, set up from an FEC unit", {100, 50, 20}, 103, 3, {0, 1, 2},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS},
        {"more losses than FEC units, FEC units lost too", sizes(10, 600, 7), 600, 3, {0, 2, 10, 11},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED},
        {"no FEC units, nothing lost", sizes(5, 700, 8), 700, 0, {}, VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS},
        {"no FEC units, one source lost", sizes(5, 700, 9), 700, 0, {2},
         VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED},
        {"single unit frame", {1000}, 1002, 0, {}, VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS},
    };
    // All cases share one processor. A new seed for each gives different payload bytes, so
    // leftovers from an earlier frame are unlikely to pass for a correct result.
    uint32_t seed = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const FecFrame f = make_fec_frame(c.payloads, c.unit_size, c.fec, seed++);
        std::vector<uint8_t> out;
        EXPECT_EQ(run(f, c.lost, &out), c.expected);
        // A failed repair still hands out data: losing 1, 3 and 5 of eight source units must yield
        // the payloads of 0, 2, 4, 6 and 7 joined together.
        if (c.expected == VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED)
            EXPECT_EQ(out, received_payload(f, c.lost));
        else
            EXPECT_EQ(out, f.payload);
    }
}

TEST_F(FrameProcessorTest, RandomErasurePatternsAgainstOracle) {
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 400; iter++) {
        // At most 60 source and 8 FEC units, so each frame stays well under the 256-unit limit of
        // the code and is really encoded.
        const unsigned k = 1 + rng() % 60;
        const unsigned fec = rng() % 9;
        const size_t unit_size = 3 + rng() % 1500;
        const FecFrame f = make_fec_frame(sizes(k, unit_size, rng()), unit_size, fec, rng());
        std::set<unsigned> lost;
        // Ranges from 0 to fec + 2, so some patterns exceed what the FEC units can repair. The cap
        // of k + fec - 1 leaves one unit for run() to set the frame up with; for k = 1 and fec = 0
        // nothing is lost.
        const unsigned losses = rng() % (fec + 3);
        while (lost.size() < std::min<size_t>(losses, k + fec - 1)) lost.insert(rng() % (k + fec));
        std::vector<unsigned> order(k + fec);
        for (unsigned i = 0; i < order.size(); i++) order[i] = i;
        // Shuffling lets an FEC unit or a late source unit set up the frame, and makes source
        // units arrive after FEC units.
        std::shuffle(order.begin(), order.end(), rng);

        unsigned lost_source = 0;
        for (unsigned i : lost) lost_source += i < k;
        // The oracle looks at source losses first, then at all losses, because a lost FEC unit
        // cannot help a repair. With k = 5 and fec = 2, losing {5, 6} is SUCCESS, {0, 6} is
        // FEC_SUCCESS and {0, 1, 6} is FEC_FAILED.
        VelnorFrameProcessorFlushResult expected;
        if (lost_source == 0)
            expected = VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS;
        else if (fec > 0 && lost.size() <= fec)
            expected = VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS;
        else
            expected = VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;

        SCOPED_TRACE("iteration " + std::to_string(iter) + " k=" + std::to_string(k) + " fec=" +
                     std::to_string(fec) + " unit=" + std::to_string(unit_size) + " lost=" +
                     std::to_string(lost.size()));
        std::vector<uint8_t> out;
        ASSERT_EQ(run(f, lost, &out, order), expected);
        ASSERT_EQ(out, expected == VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED ? received_payload(f, lost)
                                                                                    : f.payload);
    }
}

TEST_F(FrameProcessorTest, FecDecodeDirect) {
    // velnor_fec_decode on its own: exact bytes back, and the refusals.
    const unsigned k = 6, m = 3;
    // The stride exceeds the unit size by 3, so slot i starts at i * 336 and ends in 3 bytes that
    // belong to no unit.
    const size_t unit = 333, stride = 336;
    const FecFrame f = make_fec_frame(sizes(k, unit, 77), unit, m, 78);
    // The zero fill matters: source units are shorter than 333 bytes, and the FEC units were
    // computed over their zero-padded form.
    std::vector<uint8_t> buf(stride * (k + m), 0), orig;
    for (unsigned i = 0; i < k + m; i++) std::copy(f.units[i].begin(), f.units[i].end(), buf.begin() + i * stride);
    orig = buf;
    // Units 1 and 4 are source, 7 is the second FEC unit. Three erasures equal m, the most that
    // can be repaired here.
    const unsigned erasures[] = {1, 4, 7};
    // Wiping the slots makes sure the comparison below sees repaired bytes and not the original
    // ones.
    for (unsigned e : erasures) std::fill_n(buf.begin() + e * stride, stride, 0);
    ASSERT_EQ(velnor_fec_decode(buf.data(), unit, stride, k, m, erasures, 3), VELNOR_ERR_SUCCESS);
    // The source slots come back exactly; the FEC slots served as scratch.
    EXPECT_TRUE(std::equal(orig.begin(), orig.begin() + k * stride, buf.begin()));
    // Restores the FEC slots, so that the comparisons with orig further down can cover the whole
    // buffer.
    for (unsigned i = 0; i < k + m; i++) std::copy(f.units[i].begin(), f.units[i].end(), buf.begin() + i * stride);

    const unsigned four[] = {0, 1, 2, 3};
    // Four erasures against m = 3 are one too many. The next call fails for another reason: a unit
    // size of 337 does not fit the stride of 336.
    EXPECT_EQ(velnor_fec_decode(buf.data(), unit, stride, k, m, four, 4), VELNOR_ERR_FEC_FAILED);
    EXPECT_EQ(velnor_fec_decode(buf.data(), stride + 1, stride, k, m, erasures, 3), VELNOR_ERR_INVALID_DATA);
    // An array needs at least one element; the count of 0 passed with it says that none is used.
    const unsigned none[] = {0};
    EXPECT_EQ(velnor_fec_decode(buf.data(), unit, stride, k, m, none, 0), VELNOR_ERR_SUCCESS);
    // Also covers the two refused calls above, which must have left the buffer untouched.
    EXPECT_EQ(buf, orig);
    const unsigned fec_only[] = {6, 8};  // nothing to repair
    EXPECT_EQ(velnor_fec_decode(buf.data(), unit, stride, k, m, fec_only, 2), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(buf, orig);
}

TEST_F(FrameProcessorTest, FramesOfMoreThan256UnitsCannotBeRepaired) {
    // GF(2^8) names at most 256 devices: such a frame still assembles, but a loss is final.
    const FecFrame f = make_fec_frame(sizes(300, 64, 5), 64, 4, 6);
    std::vector<uint8_t> out;
    EXPECT_EQ(run(f, {}, &out), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
    EXPECT_EQ(out, f.payload);
    // One loss against four FEC units would be repairable in a narrower frame; here the result is
    // the received payloads only.
    EXPECT_EQ(run(f, {7}, &out), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED);
    EXPECT_EQ(out, received_payload(f, {7}));
}

TEST_F(FrameProcessorTest, RefusedUnitsAndFrames) {
    struct Case {
        const char *why;
        // total includes the FEC units, so index 3 with total 4 and fec 1 is the FEC unit.
        uint16_t index, total, fec;
        std::vector<uint8_t> data;
        VelnorErrorCode expected;
        const char *message;
    };
    // The prefix 0x0010 claims 16 bytes of padding, which with the 5 bytes present makes a unit
    // size of 21.
    const std::vector<uint8_t> small = {0x00, 0x10, 1, 2, 3};
    // A frame without FEC units is expected to count one slot extra: T=512 with F=0 makes 513
    // slots and is refused, while T=512 with F=1 makes 512 and is accepted.
    const std::vector<Case> allocs = {
        {"fewer total than FEC units", 0, 2, 3, small, VELNOR_ERR_INVALID_DATA,
         "Packet has units_in_frame_total < units_in_frame_fec"},
        {"513 slots (T=513, F=1)", 0, 513, 1, small, VELNOR_ERR_INVALID_DATA, "Packet suggests more than 512 unit slots"},
        {"513 slots (T=512, F=0)", 0, 512, 0, small, VELNOR_ERR_INVALID_DATA, "Packet suggests more than 512 unit slots"},
        {"512 slots (T=512, F=1) accepted", 0, 512, 1, small, VELNOR_ERR_SUCCESS, nullptr},
        {"source unit without a prefix", 0, 4, 1, {0x01}, VELNOR_ERR_BUFFER_TOO_SMALL,
         "Packet too small to read buf size extension"},
        {"empty FEC unit", 3, 4, 1, {}, VELNOR_ERR_BUFFER_TOO_SMALL, "Frame Processor doesn't handle empty units"},
        {"padding claim far beyond any packet", 0, 10, 2, {0xff, 0xff, 0}, VELNOR_ERR_INVALID_DATA,
         "Packet suggests a unit size"},
    };
    for (const Case &c : allocs) {
        SCOPED_TRACE(c.why);
        // Without this, a message from an earlier case could satisfy logged().
        captured_.lines.clear();
        const VelnorFrameUnit u{c.index, c.total, c.fec, true, c.data.data(), c.data.size()};
        EXPECT_EQ(velnor_frame_processor_alloc_frame_unit(&fp_, &u), c.expected);
        if (c.message) EXPECT_TRUE(logged(c.message));
        if (c.expected != VELNOR_ERR_SUCCESS) {
            // A refused frame takes no bytes and flushes as FAILED.
            uint8_t *frame;
            size_t size;
            EXPECT_EQ(velnor_frame_processor_flush(&fp_, &frame, &size), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
        }
    }

    const FecFrame f = make_fec_frame({10, 10, 10}, 14, 1, 9);
    VelnorFrameUnit u0 = f.unit(0);
    ASSERT_EQ(velnor_frame_processor_alloc_frame_unit(&fp_, &u0), VELNOR_ERR_SUCCESS);
    // Storing unit 0 is what makes the first case below a duplicate. The other cases need the
    // frame to be set up with 4 slots.
    ASSERT_EQ(velnor_frame_processor_put_frame_unit(&fp_, &u0), VELNOR_ERR_SUCCESS);
    // One byte more than the unit size of 14 that u0 announces: 12 bytes carried plus 2 of
    // padding.
    const std::vector<uint8_t> big(15, 0);
    // The refused units must leave the frame as it is, since all cases share it. Index 4 fails
    // against the packet's own total of 4; index 5 passes its own total of 9 but exceeds the 4
    // slots of the frame.
    const std::vector<Case> puts = {
        {"duplicate unit", 0, 4, 1, f.units[0], VELNOR_ERR_INVALID_DATA, "Received duplicate unit"},
        {"empty unit", 1, 4, 1, {}, VELNOR_ERR_INVALID_DATA, "Unit is empty"},
        {"unit larger than the first one's size", 1, 4, 1, big, VELNOR_ERR_INVALID_DATA,
         "Unit is bigger than pre-calculated size!"},
        {"index outside the packet's own count", 4, 4, 1, f.units[1], VELNOR_ERR_INVALID_DATA,
         "Packet's unit index is outside frame unit count"},
        {"index beyond the frame's slots", 5, 9, 1, f.units[1], VELNOR_ERR_INVALID_DATA,
         "Packet's unit index is too high"},
    };
    for (const Case &c : puts) {
        SCOPED_TRACE(c.why);
        captured_.lines.clear();
        const VelnorFrameUnit u{c.index, c.total, c.fec, true, c.data.data(), c.data.size()};
        EXPECT_EQ(velnor_frame_processor_put_frame_unit(&fp_, &u), c.expected);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(FrameProcessorTest, UnitsOfARefusedFrameNeverReachTheBuffer) {
    // A small frame sets up the buffer; then a frame with a huge stride is refused. Its units
    // must not be copied with the refused stride.
    const FecFrame small = make_fec_frame({10, 10}, 12, 1, 3);
    std::vector<uint8_t> out;
    ASSERT_EQ(run(small, {}, &out), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
    // The prefix 0x3fff claims 16383 bytes of padding, so these 5 bytes suggest a unit size of
    // 16388, against 12 in the frame before.
    const std::vector<uint8_t> huge = {0x3f, 0xff, 1, 2, 3};
    const VelnorFrameUnit bad{0, 3, 0, true, huge.data(), huge.size()};
    EXPECT_NE(velnor_frame_processor_alloc_frame_unit(&fp_, &bad), VELNOR_ERR_SUCCESS);
    const VelnorFrameUnit next{1, 3, 0, true, huge.data(), huge.size()};
    velnor_frame_processor_put_frame_unit(&fp_, &next);  // may be refused; must not write
    uint8_t *frame;
    size_t size;
    // FAILED also shows that the earlier small frame is not handed out a second time.
    EXPECT_EQ(velnor_frame_processor_flush(&fp_, &frame, &size), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
}

TEST_F(FrameProcessorTest, PaddingClaimAfterRepairThatFillsTheUnitIsReported) {
    // A repaired unit whose prefix claims the whole unit as padding keeps its recorded size.
    FecFrame f = make_fec_frame({5, 5, 5}, 7, 1, 21);
    // Corrupt source unit 1's prefix before encoding: rebuild with a bad prefix by hand.
    std::vector<uint8_t> out;
    std::vector<std::vector<uint8_t>> padded(3, std::vector<uint8_t>(7, 0));
    for (unsigned i = 0; i < 3; i++) std::copy(f.units[i].begin(), f.units[i].end(), padded[i].begin());
    padded[1][0] = 0x00;
    padded[1][1] = 0x07;  // padding 7 == unit size
    f.units[1] = padded[1];
    // Unit 1 is never fed to the processor, so its altered prefix can only come back through the
    // FEC unit, which has to be encoded again from the changed bytes.
    int *matrix = cauchy_original_coding_matrix(3, 1, 8);
    std::vector<char *> dp = {reinterpret_cast<char *>(padded[0].data()), reinterpret_cast<char *>(padded[1].data()),
                              reinterpret_cast<char *>(padded[2].data())};
    std::vector<uint8_t> coding(7, 0);
    char *cp = reinterpret_cast<char *>(coding.data());
    jerasure_matrix_encode(3, 1, 8, matrix, dp.data(), &cp, 7);
    free(matrix);
    f.units[3] = coding;
    // The repair itself works, hence FEC_SUCCESS. f.payload still describes the frame before the
    // change, so the output bytes are not compared.
    EXPECT_EQ(run(f, {1}, &out), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS);
    EXPECT_TRUE(logged("Padding in unit (0x7) is larger or equals to the whole unit size (0x7)"));
}

TEST_F(FrameProcessorTest, LateUnitAfterFlushLeavesTheFrameAlone) {
    const FecFrame f = make_fec_frame({100, 100, 100}, 110, 1, 31);
    std::vector<uint8_t> out;
    // Unit 3 is the FEC unit, so all source units are there and the flush needs no repair.
    ASSERT_EQ(run(f, {3}, &out), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS);
    const VelnorFrameUnit late = f.unit(3);
    EXPECT_EQ(velnor_frame_processor_put_frame_unit(&fp_, &late), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), fp_.frame_buf));
    uint8_t *frame;
    size_t size;
    // A frame can be flushed only once; the accepted late unit must not make it available again.
    EXPECT_EQ(velnor_frame_processor_flush(&fp_, &frame, &size), VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED);
}

TEST_F(FrameProcessorTest, PacketStatsCountOnlyUnitsThatWereSent) {
    VelnorPacketStats stats;
    ASSERT_EQ(velnor_packet_stats_init(&stats), VELNOR_ERR_SUCCESS);
    struct Case {
        const char *why;
        unsigned k, fec;
        std::set<unsigned> lost;
        uint64_t received, lost_count;
    };
    // The first case guards against counting the extra slot of a frame without FEC units: five
    // units sent and received must give 0 lost.
    const std::vector<Case> cases = {
        {"no FEC units, all arrived: no phantom loss", 5, 0, {}, 5, 0},
        {"no FEC units, one lost", 5, 0, {1}, 4, 1},
        {"two FEC units, one source and one FEC lost", 8, 2, {0, 9}, 8, 2},
        {"every unit arrived", 8, 2, {}, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const FecFrame f = make_fec_frame(sizes(c.k, 200, 3), 200, c.fec, 4);
        std::vector<uint8_t> out;
        // The result is ignored because the second case ends in FEC_FAILED, and its units must be
        // counted all the same.
        run(f, c.lost, &out);
        velnor_frame_processor_report_packet_stats(&fp_, &stats);
        uint64_t received, lost;
        // One stats object serves all cases, so passing true has to clear the counts: the second
        // case expects 4 received, not 5 + 4.
        velnor_packet_stats_get(&stats, true, &received, &lost);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(lost, c.lost_count);
    }
    velnor_packet_stats_fini(&stats);
}

TEST(StreamStats, Bitrate) {
    VelnorStreamStats s;
    velnor_stream_stats_reset(&s);
    // With no frames counted the rate must be 0, not a division by zero.
    EXPECT_EQ(velnor_stream_stats_bitrate(&s, 60), 0u);
    s.frames = 60;
    s.bytes = 60 * 100000ull;
    // 60 frames at 60 per second last one second, and 6,000,000 bytes times 8 give 48,000,000
    // bits.
    EXPECT_EQ(velnor_stream_stats_bitrate(&s, 60), 48000000u);
}

TEST(PacketStats, AudioSequenceWindows) {
    struct Case {
        const char *why;
        // The last number of the previous window, so the span is the distance from here to the
        // newest number, modulo 65536: from 65529 to 5 it is 12.
        uint16_t window_end;
        std::vector<uint16_t> seqs;
        uint64_t received, lost;
    };
    // Loss is the span minus the packets received, but not below 0: 12 packets over a span of 10
    // give 0. The old number 60000 still counts as received, so 4 packets stand against a span of
    // 3.
    const std::vector<Case> cases = {
        {"65530..5 in order across the wrap: span 12, no loss", 65529,
         {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5}, 12, 0},
        {"12 packets for a span of 10 report no loss", 100,
         {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 105, 106}, 12, 0},
        {"8 packets for a span of 10 report 2 lost", 100, {101, 102, 104, 105, 106, 108, 109, 110}, 8, 2},
        {"an old number does not move the window back", 100, {101, 102, 60000, 103}, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        VelnorPacketStats s;
        ASSERT_EQ(velnor_packet_stats_init(&s), VELNOR_ERR_SUCCESS);
        s.seq_min = s.seq_max = c.window_end;  // a window that ended there
        uint64_t r, l;
        for (uint16_t q : c.seqs) velnor_packet_stats_push_seq(&s, q);
        velnor_packet_stats_get(&s, false, &r, &l);
        EXPECT_EQ(r, c.received);
        EXPECT_EQ(l, c.lost);
        velnor_packet_stats_fini(&s);
    }
}

}  // namespace
