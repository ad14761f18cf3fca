/*
 * Runs H.264 and HEVC access units through VideoDecoder and checks decode()'s return value, the
 * pictures and errors its callbacks deliver, and the parameter sets it holds. The fixture tests
 * share streams that ffmpeg encodes once, and they skip when those could not be made. Most of them
 * take a unit apart into NAL units, drop, reorder or damage some, join the rest again and decode
 * the result. Counters are read straight after each decode() call, so the callbacks have to run
 * before it returns. The last test makes its own colour bar streams and compares pixels with the
 * source colours.
 */
#include <gtest/gtest.h>

#include <random>

#include "KxCore/Decoder.h"
#include "KxCore/ImageExport.h"
#include "KxCore/PixelUtil.h"
#include "fixtures.h"

using namespace kx;
using namespace kxtest;

namespace {

// Streams shared by every test of this file, encoded once.
struct Streams {
    std::vector<Bytes> h264;       // 320x240, IDR then P frames, CAVLC, delimiters and SEI
    std::vector<Bytes> h264Small;  // 160x128
    std::vector<Bytes> hevc;       // 320x240
    // Stays false unless all three encodes succeed and split into eight units each; the vectors
    // may be empty or short until then.
    bool ok = false;

    Streams() {
        // With -bf 0 no picture has to wait for a later one, so a unit can give its picture at
        // once. A keyframe interval of 60 is longer than the 8 frames, so no periodic keyframe
        // hides a lost reference.
        auto input = [](const std::string &size) {
            return "-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v 8 -pix_fmt yuv420p -bf 0 -g 60 ";
        };
        // Only this stream turns CABAC off: the two-PPS test changes the length of its slice
        // headers, and CAVLC slice data can follow at any bit position.
        const std::string a = cachedEncode("a-v1.h264", input("320x240") + "-c:v libx264 -preset veryfast -x264-params aud=1:cabac=0");
        const std::string b = cachedEncode("b-v1.h264", input("160x128") + "-c:v libx264 -preset veryfast -x264-params aud=1");
        const std::string c = cachedEncode("a-v1.hevc", input("320x240") + "-c:v libx265 -preset veryfast -x265-params aud=1:log-level=error");
        if (a.empty() || b.empty() || c.empty()) return;
        h264 = accessUnits(readFile(a), VideoCodec::h264);
        h264Small = accessUnits(readFile(b), VideoCodec::h264);
        hevc = accessUnits(readFile(c), VideoCodec::hevc);
        // The tests index units directly and expect one picture from each, so a split that gives
        // any other count must not pass as usable.
        ok = h264.size() == 8 && h264Small.size() == 8 && hevc.size() == 8;
    }
};

// The static is built on the first call, so the encoding runs when a test first asks for the
// streams and not at program start.
Streams &streams() {
    static Streams s;
    return s;
}

// Counts callbacks and keeps the last picture.
struct Probe {
    int frames = 0;
    int errors = 0;
    std::vector<int32_t> statuses;
    PixelBufferRef last;
    FrameContext lastContext;
    // Starts below zero so that a later check for at least 0 shows that a callback really stored a
    // time.
    double lastMs = -1;

    // The callbacks capture this probe's address, so it must neither move nor go away while the
    // decoder can still call them.
    void attach(VideoDecoder &d) {
        d.onFrame = [this](const PixelBufferRef &p, const FrameContext &c, double ms) {
            frames++;
            last = p;
            lastContext = c;
            lastMs = ms;
        };
        d.onError = [this](int32_t status) {
            errors++;
            statuses.push_back(status);
        };
    }
};

// The index is a label handed back with the picture. Tests reuse values, for example ctx(0) for
// the sets and again for their picture, so decoding must not depend on it growing.
FrameContext ctx(int64_t index) { return FrameContext{index, 30.0, Clock::now(), 0}; }

class DecoderStreams : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so bodies may use h264()[0] without
    // checking for an empty stream.
    void SetUp() override {
        if (!streams().ok) GTEST_SKIP() << "ffmpeg with libx264/libx265 is needed for the fixtures";
    }
    const std::vector<Bytes> &h264() { return streams().h264; }
    const std::vector<Bytes> &hevc() { return streams().hevc; }
};

}  // namespace

TEST(VideoCodecNames, RoundTrip) {
    struct Case {
        const char *text;
        std::optional<VideoCodec> expected;
        const char *why;
    } cases[] = {
        {"h264", VideoCodec::h264, "its own name"},
        {"hevc", VideoCodec::hevc, "its own name"},
        {"H264", std::nullopt, "names are case-sensitive"},
        {"h265", std::nullopt, "only the two names are accepted"},
        {"", std::nullopt, "empty"},
    };
    for (const auto &c : cases) EXPECT_EQ(parseVideoCodec(c.text), c.expected) << c.why;
    EXPECT_EQ(toString(VideoCodec::h264), "h264");
    EXPECT_EQ(toString(VideoCodec::hevc), "hevc");
}

// Ranges are half-open byte offsets that leave out the start code. In the first row the 4-byte
// code fills 0 to 3, the unit is bytes 4 and 5, giving {4, 6}, and the next code fills 6 to 8, so
// the second unit begins at 9.
TEST(SplitNALUnits, Table) {
    struct Case {
        Bytes input;
        std::vector<NalRange> expected;
        const char *why;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{4, 6}, {9, 11}}, "leading zero of a 4-byte start code trimmed"},
        {{0x67, 0xAA, 0xBB, 0xCC}, {}, "no start code"},
        {{0, 1}, {}, "shorter than a start code"},
        {{0, 0, 1}, {}, "ends right after a start code"},
        {{0, 0, 1, 0x65, 0, 0, 1}, {{3, 4}}, "no unit after the last start code"},
        {{0, 0, 1, 0, 0, 1, 0x41}, {{6, 7}}, "adjacent start codes give no empty unit"},
        {{9, 9, 0, 0, 1, 0x41, 0, 0}, {{5, 8}}, "bytes before the first start code ignored; last unit untrimmed"},
        {{0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x42}, {{3, 4}, {10, 11}}, "runs of zeros before a start code trimmed"},
    };
    for (const auto &c : cases) EXPECT_EQ(splitNALUnits(c.input), c.expected) << c.why;
}

TEST_F(DecoderStreams, DecodesH264AndHevcStreams) {
    for (auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
        const auto &units = codec == VideoCodec::h264 ? h264() : hevc();
        VideoDecoder d(codec);
        Probe p;
        p.attach(d);
        for (size_t i = 0; i < units.size(); i++) {
            // The real size goes into the context so that the checks below can tell this unit's
            // context from a stale or default one.
            auto c = ctx(int64_t(i));
            c.encodedBytes = int64_t(units[i].size());
            EXPECT_TRUE(d.decode(units[i], c)) << toString(codec) << " unit " << i;
            // Checked inside the loop, so a decoder that holds pictures back and delivers them
            // later fails here even if the total comes out right.
            EXPECT_EQ(p.frames, int(i) + 1) << "one picture per unit";
            EXPECT_EQ(p.lastContext.index, int64_t(i));
            EXPECT_EQ(p.lastContext.encodedBytes, int64_t(units[i].size()));
        }
        EXPECT_EQ(p.errors, 0);
        ASSERT_TRUE(p.last);
        EXPECT_EQ(p.last->width(), 320);
        EXPECT_EQ(p.last->height(), 240);
        EXPECT_EQ(p.last->format(), PixelUtil::nv12);
        // The encode arguments ask for no BT.709 tag, yet the delivered picture must carry one.
        EXPECT_TRUE(p.last->isTaggedBT709());
        EXPECT_GE(p.lastMs, 0.0);
        EXPECT_FALSE(d.isHardwareAccelerated()) << "no render node on this machine";
    }
}

namespace {
// The two codecs number their NAL types separately, with 5 bits in H.264 and 6 in HEVC, so compare
// these only with a nalType() result for the same codec.
constexpr int kH264Sps = 7, kH264Pps = 8, kH264Sei = 6, kH264Aud = 9, kH264Idr = 5, kH264Slice = 1;
constexpr int kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcAud = 35;

// Splits the bytes the decoder passed on and reduces them to their types, in order and with
// repeats kept, so tests can count a type.
std::vector<int> forwardedTypes(const VideoDecoder &d) {
    const auto f = d.forwardedBytes();
    std::vector<int> types;
    for (const auto &n : nalUnits(Bytes(f.begin(), f.end()))) types.push_back(nalType(n, d.codec()));
    return types;
}

// Keeps matching units in stream order, whatever the order of types. Start codes are written anew
// by annexB, so the result need not be a byte-for-byte piece of the input.
Bytes nalsOfTypes(const Bytes &unit, VideoCodec codec, std::vector<int> types) {
    std::vector<Bytes> kept;
    for (auto &n : nalUnits(unit))
        if (std::find(types.begin(), types.end(), nalType(n, codec)) != types.end()) kept.push_back(n);
    return annexB(kept);
}

// Takes a by value, so appending never changes the shared streams that callers pass in.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Looping over types first gives VPS, SPS, PPS (or SPS, PPS) whatever their order in the unit;
// sets of one type keep their stream order. Tests compare this list directly with the decoder's
// parameterSets().
std::vector<Bytes> parameterSetsOf(const Bytes &unit, VideoCodec codec) {
    std::vector<Bytes> out;
    const std::vector<int> order = codec == VideoCodec::hevc ? std::vector<int>{kHevcVps, kHevcSps, kHevcPps}
                                                             : std::vector<int>{kH264Sps, kH264Pps};
    for (int t : order)
        for (auto &n : nalUnits(unit))
            if (nalType(n, codec) == t) out.push_back(n);
    return out;
}
}  // namespace

TEST_F(DecoderStreams, ParameterSetsAloneBuildTheSession) {
    for (auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
        const auto &units = codec == VideoCodec::h264 ? h264() : hevc();
        const std::vector<int> ps = codec == VideoCodec::h264 ? std::vector<int>{kH264Sps, kH264Pps}
                                                              : std::vector<int>{kHevcVps, kHevcSps, kHevcPps};
        VideoDecoder d(codec);
        Probe p;
        p.attach(d);
        EXPECT_TRUE(d.decode(nalsOfTypes(units[0], codec, ps), ctx(0))) << "no picture in the unit";
        // Both counters only go up from 0, so a zero sum means neither callback ran.
        EXPECT_EQ(p.frames + p.errors, 0);
        EXPECT_TRUE(d.hasSession());
        EXPECT_EQ(d.parameterSets(), parameterSetsOf(units[0], codec));
        // Succeeds only if the session built from the previous call is still there, since this
        // unit brings no sets of its own.
        EXPECT_TRUE(d.decode(withoutTypes(units[0], codec, ps), ctx(0))) << "the first picture, now without its sets";
        EXPECT_EQ(p.frames, 1);
    }
}

TEST_F(DecoderStreams, RepeatedParameterSetsDoNotRebuild) {
    // A rebuilt session would have lost the references the P frames need.
    for (auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
        const auto &units = codec == VideoCodec::h264 ? h264() : hevc();
        const Bytes sets = annexB(parameterSetsOf(units[0], codec));
        const int ppsType = codec == VideoCodec::h264 ? kH264Pps : kHevcPps;
        VideoDecoder d(codec);
        Probe p;
        p.attach(d);
        ASSERT_TRUE(d.decode(units[0], ctx(0)));
        EXPECT_TRUE(d.decode(concat(sets, units[1]), ctx(1))) << "complete repeat before a P frame";
        EXPECT_TRUE(d.decode(nalsOfTypes(units[0], codec, {ppsType}), ctx(2))) << "a PPS alone";
        // Index 2 is used again because the lone PPS gave no picture: four decode calls in this
        // test, three pictures.
        EXPECT_TRUE(d.decode(units[2], ctx(2))) << "the session was not disturbed";
        EXPECT_EQ(p.frames, 3);
        EXPECT_EQ(p.errors, 0);
        EXPECT_EQ(d.parameterSets(), parameterSetsOf(units[0], codec));
    }
}

TEST_F(DecoderStreams, NewResolutionRebuilds) {
    const auto &small = streams().h264Small;
    VideoDecoder d(VideoCodec::h264);
    Probe p;
    p.attach(d);
    ASSERT_TRUE(d.decode(h264()[0], ctx(0)));
    ASSERT_TRUE(d.decode(h264()[1], ctx(1)));
    // The switch happens without invalidate(): the new sets inside this unit must be enough to
    // replace the running session.
    EXPECT_TRUE(d.decode(small[0], ctx(2)));
    // This unit refers to the small picture before it, so it also shows that the new session keeps
    // references.
    EXPECT_TRUE(d.decode(small[1], ctx(3)));
    EXPECT_EQ(p.errors, 0);
    ASSERT_TRUE(p.last);
    EXPECT_EQ(p.last->width(), 160);
    EXPECT_EQ(p.last->height(), 128);
    // The old sets must be replaced, not added to.
    EXPECT_EQ(d.parameterSets(), parameterSetsOf(small[0], VideoCodec::h264));
}

TEST_F(DecoderStreams, PicturesWithoutASessionFailQuietly) {
    struct Case {
        VideoCodec codec;
        std::vector<int> stripped;
        const char *why;
    } cases[] = {
        {VideoCodec::h264, {kH264Sps, kH264Pps}, "H.264 slice before any parameter sets"},
        {VideoCodec::h264, {kH264Pps}, "H.264 SPS without PPS is incomplete"},
        {VideoCodec::hevc, {kHevcVps, kHevcSps, kHevcPps}, "HEVC slice before any parameter sets"},
        {VideoCodec::hevc, {kHevcVps}, "HEVC without a VPS is incomplete"},
    };
    for (const auto &c : cases) {
        const auto &units = c.codec == VideoCodec::h264 ? h264() : hevc();
        VideoDecoder d(c.codec);
        Probe p;
        p.attach(d);
        // A missing session is reported by the return value alone. Compare the damaged pictures
        // further down, where a session exists and onError is called as well.
        EXPECT_FALSE(d.decode(withoutTypes(units[0], c.codec, c.stripped), ctx(0))) << c.why;
        EXPECT_EQ(p.frames + p.errors, 0) << c.why;
        EXPECT_FALSE(d.hasSession()) << c.why;
    }
}

TEST_F(DecoderStreams, InvalidateForgetsTheSession) {
    VideoDecoder d(VideoCodec::h264);
    Probe p;
    p.attach(d);
    ASSERT_TRUE(d.decode(h264()[0], ctx(0)));
    // Read before invalidate() because the flag has to keep its value when the session is gone.
    const bool hw = d.isHardwareAccelerated();
    d.invalidate();
    EXPECT_FALSE(d.hasSession());
    EXPECT_TRUE(d.parameterSets().empty());
    // Unit 1 has no usable session or sets here, so it fails without an error, like a picture at
    // the very start of a stream.
    EXPECT_FALSE(d.decode(h264()[1], ctx(1)));
    EXPECT_EQ(p.errors, 0);
    EXPECT_EQ(d.isHardwareAccelerated(), hw);
    EXPECT_TRUE(d.decode(h264()[0], ctx(2))) << "the next complete set builds again";
}

TEST_F(DecoderStreams, GarbageGivesOneErrorAndFalse) {
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    auto noise = [&](Bytes prefix, size_t n) {
        // Setting the top bit turns 0x00 into 0x80 and 0x01 into 0x81, so the noise cannot split a
        // unit in two.
        for (size_t i = 0; i < n; i++) prefix.push_back(uint8_t(rng() | 0x80));  // never a start code
        return prefix;
    };
    // The low five bits of the first byte give the H.264 type: 0x67 is 7 (SPS), 0x68 is 8 (PPS)
    // and 0x65 is 5 (IDR). The unit therefore looks complete and gets as far as building a session
    // from sets full of noise.
    const Bytes badSets = concat(concat(noise({0, 0, 0, 1, 0x67}, 24), noise({0, 0, 0, 1, 0x68}, 8)),
                                 noise({0, 0, 0, 1, 0x65}, 200));
    const Bytes badSlice = noise({0, 0, 0, 1, 0x65}, 400);
    // With withSession set, a good IDR is decoded first; expected and errors then describe the bad
    // unit alone.
    struct Case {
        Bytes unit;
        bool withSession;
        bool expected;
        int errors;
        const char *why;
    } cases[] = {
        {badSets, false, false, 1, "parameter sets the decoder cannot parse refuse the session"},
        {badSets, true, false, 1, "a failed rebuild leaves no session"},
        {badSlice, true, false, 1, "an undecodable slice"},
        {noise({}, 300), true, true, 0, "bytes without a start code hold no picture"},
    };
    for (const auto &c : cases) {
        VideoDecoder d(VideoCodec::h264);
        Probe p;
        p.attach(d);
        if (c.withSession) ASSERT_TRUE(d.decode(h264()[0], ctx(0)));
        EXPECT_EQ(d.decode(c.unit, ctx(1)), c.expected) << c.why;
        EXPECT_EQ(p.errors, c.errors) << c.why;
        // The one picture, where there is one, comes from the good IDR sent first; the bad unit
        // must add none.
        EXPECT_EQ(p.frames, c.withSession ? 1 : 0) << c.why;
        EXPECT_TRUE(d.decode(h264()[0], ctx(2))) << "an IDR with its sets recovers: " << c.why;
    }
}

TEST_F(DecoderStreams, DamagedPicturesAreFailures) {
    // The video receiver keeps only delivered frames as references, so a picture decoded
    // from missing references or with concealed errors is reported as a failure.
    {
        VideoDecoder d(VideoCodec::h264);
        Probe p;
        p.attach(d);
        // Sending only the sets gives a session with no reference picture, so the failure that
        // follows comes from the missing reference and not from a missing session.
        ASSERT_TRUE(d.decode(nalsOfTypes(h264()[0], VideoCodec::h264, {kH264Sps, kH264Pps}), ctx(0)));
        EXPECT_FALSE(d.decode(h264()[1], ctx(1))) << "P frame without its reference";
        EXPECT_EQ(p.errors, 1);
        EXPECT_EQ(p.frames, 0);
    }
    {
        VideoDecoder d(VideoCodec::h264);
        Probe p;
        p.attach(d);
        Bytes truncated = h264()[0];
        // The sets come before the slice, so cutting the tail removes picture data. Multiplying
        // before dividing keeps the fraction: 1000 bytes become 2000 / 3 = 666.
        truncated.resize(truncated.size() * 2 / 3);
        EXPECT_FALSE(d.decode(truncated, ctx(0))) << "IDR cut short";
        EXPECT_EQ(p.errors, 1);
        EXPECT_EQ(p.frames, 0);
    }
}

TEST_F(DecoderStreams, DelimitersAreNeverForwarded) {
    for (auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
        const auto &units = codec == VideoCodec::h264 ? h264() : hevc();
        const int aud = codec == VideoCodec::h264 ? kH264Aud : kHevcAud;
        VideoDecoder d(codec);
        for (size_t i = 0; i < units.size(); i++) {
            // Without a delimiter in the input, finding none among the forwarded types would prove
            // nothing. No probe is attached in this loop, so decoding also has to work with both
            // callbacks unset.
            ASSERT_EQ(nalType(nalUnits(units[i])[0], codec), aud) << "fixture units start with a delimiter";
            ASSERT_TRUE(d.decode(units[i], ctx(int64_t(i))));
            const auto types = forwardedTypes(d);
            EXPECT_FALSE(types.empty());
            EXPECT_EQ(std::count(types.begin(), types.end(), aud), 0) << toString(codec) << " unit " << i;
        }
        EXPECT_TRUE(d.decode(nalsOfTypes(units[1], codec, {aud}), ctx(9))) << "a delimiter alone holds no picture";
    }
    // SEI travels on but is no picture.
    VideoDecoder d(VideoCodec::h264);
    Probe p;
    p.attach(d);
    ASSERT_TRUE(d.decode(h264()[0], ctx(0)));
    const auto types = forwardedTypes(d);
    EXPECT_NE(std::count(types.begin(), types.end(), kH264Sei), 0);
    // A unit holding nothing but SEI is accepted, and the counts below must stay at the one
    // picture already delivered.
    EXPECT_TRUE(d.decode(nalsOfTypes(h264()[0], VideoCodec::h264, {kH264Sei}), ctx(1)));
    EXPECT_EQ(p.frames, 1);
    EXPECT_EQ(p.errors, 0);
}

TEST_F(DecoderStreams, HevcSetsAreOrderedVpsSpsPps) {
    const auto sets = parameterSetsOf(hevc()[0], VideoCodec::hevc);
    // Stops here if a set is missing or doubled, because the next lines index all three by
    // position.
    ASSERT_EQ(sets.size(), 3u);
    VideoDecoder d(VideoCodec::hevc);
    Probe p;
    p.attach(d);
    // Sends PPS, SPS, VPS and then the rest of the unit; the decoder must take them in this order
    // and still list them in the usual one.
    const Bytes reversed = concat(annexB({sets[2], sets[1], sets[0]}),
                                  withoutTypes(hevc()[0], VideoCodec::hevc, {kHevcVps, kHevcSps, kHevcPps}));
    EXPECT_TRUE(d.decode(reversed, ctx(0)));
    EXPECT_EQ(d.parameterSets(), sets);
    EXPECT_EQ(p.frames, 1);
}

TEST_F(DecoderStreams, StreamWithTwoPpsIdsDecodes) {
    // The fixture is CAVLC, so slice headers can be re-coded to name PPS 1, a copy of PPS 0
    // under another id. Odd frames use it.
    const VideoCodec c = VideoCodec::h264;
    const auto sets = parameterSetsOf(h264()[0], c);
    ASSERT_EQ(sets.size(), 2u);
    // The PPS id is the first Exp-Golomb field of a PPS, hence index 0. In a slice header it is
    // the third, after first_mb_in_slice and slice_type, hence index 2 where slices are rewritten
    // below.
    const Bytes pps1 = rewriteUE(sets[1], 1, 0, 1);
    std::vector<Bytes> twoIds;
    for (size_t i = 0; i < h264().size(); i++) {
        std::vector<Bytes> nals;
        for (auto &n : nalUnits(h264()[i])) {
            const int t = nalType(n, c);
            if (t == kH264Pps) {
                nals.push_back(n);
                nals.push_back(pps1);
            } else if ((t == kH264Slice || t == kH264Idr) && i % 2 == 1) {
                // Id 0 is coded as the single bit 1 and id 1 as the three bits 010, so all that
                // follows in the slice moves by two bits.
                nals.push_back(rewriteUE(n, 1, 2, 1));
            } else {
                nals.push_back(n);
            }
        }
        twoIds.push_back(annexB(nals));
    }
    struct Variant {
        bool pps1First;   // PPS 1 ahead of PPS 0 in the first unit
        bool pps1Later;   // PPS 1 only in a unit of its own after the session exists
        const char *why;
    } variants[] = {
        {false, false, "both PPS ids in the first unit"},
        {true, false, "both PPS ids, higher id first"},
        {false, true, "the second PPS id arrives on its own"},
    };
    for (const auto &v : variants) {
        // The reference decoder gets the untouched stream. PPS 1 differs from PPS 0 only by its
        // id, so both decoders should produce the same pictures.
        VideoDecoder reference(c), d(c);
        std::vector<PixelBufferRef> expected, got;
        reference.onFrame = [&](const PixelBufferRef &pic, const FrameContext &, double) { expected.push_back(pic); };
        d.onFrame = [&](const PixelBufferRef &pic, const FrameContext &, double) { got.push_back(pic); };
        for (size_t i = 0; i < h264().size(); i++) ASSERT_TRUE(reference.decode(h264()[i], ctx(int64_t(i))));
        for (size_t i = 0; i < twoIds.size(); i++) {
            Bytes unit = twoIds[i];
            // Strips the sets before adding the wanted ones, since the prepared first unit already
            // holds both PPS. The SPS stays in front because each PPS refers to it.
            if (i == 0 && v.pps1First) unit = concat(annexB({sets[0], pps1, sets[1]}), withoutTypes(unit, c, {kH264Sps, kH264Pps}));
            if (i == 0 && v.pps1Later) unit = concat(annexB(sets), withoutTypes(unit, c, {kH264Sps, kH264Pps}));
            // Has to come before unit 1, the first one whose slices name PPS 1.
            if (i == 1 && v.pps1Later) EXPECT_TRUE(d.decode(annexB({pps1}), ctx(0))) << v.why;
            EXPECT_TRUE(d.decode(unit, ctx(int64_t(i)))) << v.why << ", unit " << i;
        }
        // An assertion and not an expectation, because the loop below indexes both lists by the
        // same position.
        ASSERT_EQ(got.size(), expected.size()) << v.why;
        // Exactly zero, with no tolerance, because only ids were changed and the coded picture
        // data is the same.
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(PixelUtil::lumaMSE(*got[i], *expected[i]), 0.0) << v.why << ", frame " << i;
        // In the second variant PPS 1 arrived ahead of PPS 0, so a list kept in order of arrival
        // would fail here.
        if (!v.pps1Later) EXPECT_EQ(d.parameterSets(), (std::vector<Bytes>{sets[0], sets[1], pps1})) << "PPS by ascending id";
    }
}

TEST(DecodedPixels, ColourBarsMatchTheSourceInRgbGrid) {
    // Red and blue bars sit far apart in RGB, so Cb and Cr swapped anywhere shows.
    TempDir dir;
    const std::string raw = dir.path + "/bars.rgb";
    writeBarsRGB(raw, 320, 240, 2);
    // Raw video has no header, so size, pixel format and rate must be given here, and the size has
    // to match the one passed to writeBarsRGB.
    const std::string in = "-f rawvideo -pix_fmt rgb24 -s 320x240 -r 30 -i " + raw + " ";
    // The scale filter converts the pixels, while -colorspace and -color_range only label the
    // stream. Both must agree, or a decoder that follows the labels would show wrong colours.
    const std::string tv = "-vf scale=out_color_matrix=bt709:out_range=tv -colorspace bt709 -color_range tv ";
    // Full range spreads 8-bit luma over 0 to 255 instead of 16 to 235. These cases are held to
    // the same bar colours, so the difference has to be evened out on the way.
    const std::string pc = "-vf scale=out_color_matrix=bt709:out_range=pc -colorspace bt709 -color_range pc ";
    struct Case {
        VideoCodec codec;
        std::string args;
        const char *file;
        const char *why;
    } cases[] = {
        {VideoCodec::h264, tv + "-pix_fmt yuv420p -bf 0 -c:v libx264 -qp 4 -x264-params aud=1", "bars-v1.h264", "H.264"},
        {VideoCodec::hevc, tv + "-pix_fmt yuv420p -bf 0 -c:v libx265 -x265-params aud=1:qp=4:log-level=error", "bars-v1.hevc",
         "HEVC"},
        {VideoCodec::h264, pc + "-pix_fmt yuvj420p -bf 0 -c:v libx264 -qp 4 -x264-params aud=1", "barsfull-v1.h264",
         "a full-range stream lands in video range"},
        {VideoCodec::hevc, pc + "-pix_fmt yuv420p -bf 0 -c:v libx265 -x265-params aud=1:qp=4:log-level=error",
         "barsfull-v1.hevc", "a full-range HEVC stream lands in video range"},
    };
    for (const auto &c : cases) {
        const std::string out = cachedEncode(c.file, in + c.args);
        if (out.empty()) GTEST_SKIP() << "ffmpeg with libx264/libx265 is needed";
        const auto units = accessUnits(readFile(out), c.codec);
        ASSERT_FALSE(units.empty());
        VideoDecoder d(c.codec);
        PixelBufferRef picture;
        d.onFrame = [&](const PixelBufferRef &p, const FrameContext &, double) { picture = p; };
        // Fails with the status in the message, which the false return from decode() would not
        // show.
        d.onError = [&](int32_t s) { ADD_FAILURE() << c.why << ": decode error " << s; };
        ASSERT_TRUE(d.decode(units[0], FrameContext{})) << c.why;
        ASSERT_TRUE(picture);
        // Eight columns by three rows over 320x240 makes cells of 40x80 pixels, one column for
        // each bar.
        const auto grid = ImageExport::rgbGrid(*picture, Rect{0, 0, 320, 240}, 8, 3);
        ASSERT_TRUE(grid);
        ASSERT_EQ(grid->size(), 8u * 3 * 3);
        // The expected colour depends on the bar alone, so all three rows must agree. Values are
        // packed by row, then bar, then channel: row 1, bar 2, channel 0 is at (8 + 2) * 3 = 30.
        for (int row = 0; row < 3; row++)
            for (int bar = 0; bar < 8; bar++)
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR((*grid)[size_t(row * 8 + bar) * 3 + k], kBarColours[bar][k], 6)
                        << c.why << ": bar " << bar << " channel " << k;
    }
}
