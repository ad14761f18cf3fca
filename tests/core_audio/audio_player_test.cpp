/*
 * Checks the audio player's buffering by pushing numbered frames and reading back which numbers
 * come out of render, along with the counters in snapshot. Most tests go through Rig, which
 * configures a player, closes its device and then calls render itself, so that timing plays no
 * part and results are exact. The sample values identify the frames: a gap of 2 between neighbours
 * is a drop, a gap of 0 a repeat, and zeros are silence. The tests near the end open real SDL
 * output instead, and the last one changes the process environment to choose the driver.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "KxCore/AudioPlayer.h"

using namespace kx;

namespace {
// Headless runs use SDL's dummy driver unless the environment names another.
const bool kDummyDriver = (setenv("SDL_AUDIODRIVER", "dummy", 0), true);

// Frame k carries k (mod 30000) on the left and its negation on the right; further channels 7777.
std::vector<int16_t> frames(int64_t first, int64_t count, int64_t channels = 2) {
    std::vector<int16_t> v;
    for (int64_t k = first; k < first + count; k++) {
        // The wrap at 30000 keeps both the id and its negation within int16_t. Frame 0 is itself a
        // zero sample, so checks for sound look at index 1 or later.
        const int16_t id = int16_t(k % 30000);
        for (int64_t c = 0; c < channels; c++) v.push_back(c == 0 ? id : c == 1 ? int16_t(-id) : int16_t(7777));
    }
    return v;
}

// Undoes the player's scaling of 16-bit samples to floats: 3 / 32768 comes back as 3, with lround
// absorbing float error.
int sampleOf(float f) { return int(std::lround(double(f) * 32768)); }

// Holds one rendered block. The 99 fill lies far outside the sample range, so a sample that render
// leaves unwritten fails both silent() and the id checks.
struct Out {
    std::vector<float> l, r;
    explicit Out(int64_t n) : l(size_t(n), 99.f), r(size_t(n), 99.f) {}
    int left(size_t i) const { return sampleOf(l[i]); }
    int right(size_t i) const { return sampleOf(r[i]); }
    bool silent() const {
        for (size_t i = 0; i < l.size(); i++)
            if (l[i] != 0 || r[i] != 0) return false;
        return true;
    }
};

// A player with the ring and numbers of a 48 kHz stereo stream, output never opened (the render
// routine is driven by the test).
struct Rig {
    AudioPlayer player;
    int64_t next = 0;  // id of the next frame pushed

    // configure sizes the ring and stop empties it, so the first frame a test pushes has id 0 and
    // no device callback competes with the test for frames.
    explicit Rig(int64_t channels = 2, double rate = 48000) {
        player.configure(channels, rate);
        player.stop();  // keep the device closed; the ring keeps its capacity
    }
    // channels is the number of samples per frame handed over and must fit what the ring was
    // configured with. Ids run on across pushes, so a test can tell which push a sample came from.
    void push(int64_t n, int64_t channels = 2) {
        auto v = frames(next, n, channels);
        player.push(v.data(), n);
        next += n;
    }
    Out render(int64_t n) {
        Out o(n);
        player.render(o.l.data(), o.r.data(), n);
        return o;
    }
    // Lets the smoothed fill follow the current fill without consuming anything.
    void settle() {
        // Each zero-frame call advances the smoothing by a step, and no output is written, so null
        // buffers do. A fill at or above the target also becomes primed by this.
        for (int i = 0; i < 2000; i++) player.render(nullptr, nullptr, 0);
    }
};
}  // namespace

TEST(AudioPlayer, PushBeforeConfigureChangesNothing) {
    AudioPlayer p;
    auto v = frames(0, 100);
    p.push(v.data(), 100);
    // Comparing the whole status shows that even framesReceived stays 0 without a ring.
    EXPECT_EQ(p.snapshot(), AudioStatus{});
}

TEST(AudioPlayer, PrimesAtTargetExactly) {
    struct Case {
        int64_t pushed;
        bool plays;
        const char *why;
    } cases[] = {
        {1440, true, "a fill of exactly the target primes"},
        {1439, false, "one frame less stays silent"},
        {0, false, "nothing buffered"},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.push(c.pushed);
        Out o = rig.render(100);
        EXPECT_EQ(!o.silent(), c.plays) << c.why;
        // Index 1 is used because frame 0 sounds the same as silence.
        if (c.plays) EXPECT_EQ(o.left(1), 1) << c.why;
        // At 48 frames per millisecond, 1440 less the 100 rendered leaves 1340 / 48 ms, while a
        // player still priming keeps its 1439 untouched.
        EXPECT_DOUBLE_EQ(rig.player.snapshot().bufferedMs, double(c.plays ? c.pushed - 100 : c.pushed) / 48) << c.why;
    }
}

TEST(AudioPlayer, UnderrunRePrimesToTheFullTarget) {
    Rig rig;
    rig.push(1440);
    // Brings the smoothed fill to 1440, equal to the target, so that no drift correction shifts
    // the ids compared below.
    rig.settle();
    Out a = rig.render(1000);
    EXPECT_EQ(a.left(999), 999);
    Out b = rig.render(1000);
    // The first render took ids 0 to 999, so 440 frames remain: 1439 lands at index 439 and
    // silence starts at 440.
    EXPECT_EQ(b.left(439), 1439) << "the rest of the ring plays";
    EXPECT_EQ(b.left(440), 0) << "then silence";
    EXPECT_EQ(b.right(999), 0);
    EXPECT_EQ(rig.player.snapshot().underruns, 1);

    // 1000 frames would be plenty for this render, but after an underrun the player waits for all
    // 1440 again; the 440 below complete them.
    rig.push(1000);
    EXPECT_TRUE(rig.render(10).silent()) << "priming again";
    rig.push(440);
    Out c = rig.render(10);
    EXPECT_EQ(c.left(0), 1440) << "sound resumes at the full target";
    EXPECT_EQ(rig.player.snapshot().underruns, 1);
}

TEST(AudioPlayer, RingEmptyAtACallbackStartIsNoUnderrun) {
    Rig rig;
    rig.push(1440);
    rig.settle();
    // Takes exactly what is buffered, so the ring runs empty at the end of a call and not within
    // one.
    rig.render(1440);
    EXPECT_TRUE(rig.render(100).silent());
    EXPECT_EQ(rig.player.snapshot().underruns, 0);
    // Id 1440 plays at index 0 without a wait for the target, because an empty ring at the start
    // of a call does not undo the priming.
    rig.push(1);
    Out o = rig.render(100);
    EXPECT_EQ(o.left(0), 1440) << "still primed: a single frame plays at once";
    EXPECT_EQ(rig.player.snapshot().underruns, 1) << "and then runs dry inside the callback";
}

TEST(AudioPlayer, DriftCorrectionTable) {
    // The fill sits at 1440 frames; the target moves so that the smoothed error has the size
    // wanted (band 384 frames = 8 ms, wide band 1536 = 32 ms at 48 kHz).
    struct Case {
        double targetDelay;  // seconds on top of the 30 ms base
        int64_t fill;
        int64_t frameCount;
        int64_t period;  // 0: no correction
        bool repeat;
        const char *why;
    } cases[] = {
        {0.009, 1440, 1024, 256, true, "9 ms below: every 256th frame written twice"},
        {0.033, 1440, 256, 64, true, "33 ms below: every 64th"},
        {0.007, 1440, 1024, 0, true, "7 ms below: inside the band"},
        {0.0, 1440 + 1584, 256, 64, false, "33 ms above: the frame after every 64th is skipped"},
        {0.0, 1440 + 432, 1024, 256, false, "9 ms above: every 256th"},
        {0.0, 1440 + 384, 1024, 0, false, "8 ms above is not beyond the band"},
    };
    // The error is the fill less the target. A delay of 9 ms puts the target at 1872 frames, so a
    // fill of 1440 is 432 short: past 384 but not 1536, hence a period of 256. A delay of 33 ms
    // makes it 1584 short, past 1536, hence 64.
    for (const auto &c : cases) {
        Rig rig;
        rig.push(c.fill);
        // Must come before the delay is raised: a fill of 1440 would not prime at a target of
        // 1872, and the render below would be silent.
        rig.render(0);  // primes at the 30 ms target
        rig.player.setVideoDelay(c.targetDelay);
        rig.settle();
        Out o = rig.render(c.frameCount);
        int64_t corrections = 0;
        for (int64_t i = 0; i + 1 < c.frameCount; i++) {
            // Neighbouring ids differ by 1 in plain playback, by 0 where a frame is repeated and
            // by 2 where one is skipped.
            const int d = o.left(size_t(i + 1)) - o.left(size_t(i));
            const bool point = c.period && (i + 1) % c.period == 0;
            // After a repeat the next index is one further on, so points fall on the same
            // output indices: 255, 511, ... (or 63, 127, ...).
            if (point && c.repeat) {
                EXPECT_EQ(d, 0) << c.why << " at " << i;
                corrections++;
            } else if (point && !c.repeat) {
                EXPECT_EQ(d, 2) << c.why << " at " << i;
                corrections++;
            } else {
                EXPECT_EQ(d, 1) << c.why << " at " << i;
            }
        }
        auto st = rig.player.snapshot();
        // A drop due after the last output index is made but cannot be seen in the block. With 256
        // frames and a period of 64 the loop sees drops at 63, 127 and 191, and the counter says
        // 4. A repeat due there is not made, so inserted frames match the visible count.
        if (c.repeat) EXPECT_EQ(st.framesInserted, corrections) << c.why;
        else EXPECT_EQ(st.framesDropped, corrections + (c.period && c.frameCount % c.period == 0 ? 1 : 0)) << c.why;
        // Corrections apply to whole frames, so left and right stay paired.
        EXPECT_EQ(o.right(5), -o.left(5)) << c.why;
    }
}

TEST(AudioPlayer, NoRepeatAtTheLastIndexAndNoDropOfTheLastFrame) {
    {
        Rig rig;
        rig.push(1440);
        rig.render(0);
        rig.player.setVideoDelay(0.009);
        rig.settle();
        // The block ends at index 255, the very point where a period of 256 would call for a
        // repeat.
        Out o = rig.render(256);
        EXPECT_EQ(o.left(255), 255) << "the repeat due at the last index is not made";
        EXPECT_EQ(rig.player.snapshot().framesInserted, 0);
    }
    {
        Rig rig;
        rig.player.setBaseBufferMs(0);
        rig.player.setVideoDelay(0);  // target 0: 1000 buffered is 1000 over
        rig.push(1000);
        rig.settle();
        // Being 1000 over the target lies between 384 and 1536, so the period is 256. The 742
        // outputs plus 2 drops use ids 0 to 743.
        rig.render(742);  // drops at 255 and 511: 744 frames used, 256 left
        EXPECT_EQ(rig.player.snapshot().framesDropped, 2);
        // Ids 744 to 999 remain, so index 255 plays 999 just where a drop is due. Nothing is left
        // to skip, and index 256 runs dry, which gives the one underrun.
        Out o = rig.render(300);
        EXPECT_EQ(o.left(255), 999) << "the last buffered frame plays";
        EXPECT_EQ(rig.player.snapshot().framesDropped, 2) << "and is not dropped";
        EXPECT_EQ(rig.player.snapshot().underruns, 1);
    }
}

TEST(AudioPlayer, PushBoundariesAtTheResyncLimit) {
    Rig rig;  // target 1440, hard resync beyond 1440 + 5760
    // Two pushes bring the fill to 7200 frames, exactly 1440 + 5760, and the limit itself does not
    // trigger a resync.
    rig.push(7000);
    rig.push(200);
    auto st = rig.player.snapshot();
    EXPECT_EQ(st.hardResyncs, 0) << "exactly 120 ms over target keeps everything";
    EXPECT_DOUBLE_EQ(st.bufferedMs, 150.0);
    rig.push(1);
    st = rig.player.snapshot();
    EXPECT_EQ(st.hardResyncs, 1);
    // The single extra frame cuts the fill from 7201 to 1440, so 5761 frames go and id 5761 is the
    // next one heard.
    EXPECT_EQ(st.framesDropped, 7201 - 1440);
    EXPECT_DOUBLE_EQ(st.bufferedMs, 30.0) << "back to exactly the target";
    EXPECT_EQ(st.framesReceived, 7201);
    EXPECT_EQ(rig.render(1).left(0), 7201 - 1440) << "the oldest frames were skipped";

    // The ring holds 48000 frames, so 10 of the 48010 find no room. The target of 2.03 s is 97440
    // frames, which the fill cannot reach, so neither priming nor a resync happens.
    Rig full;
    full.player.setVideoDelay(2.0);  // target beyond the one-second ring: never resyncs
    full.push(48010);
    st = full.player.snapshot();
    EXPECT_EQ(st.framesReceived, 48010) << "frames that did not fit are counted as received";
    EXPECT_DOUBLE_EQ(st.bufferedMs, 1000.0);
    EXPECT_EQ(st.framesDropped, 0) << "and nowhere else";
    EXPECT_TRUE(full.render(64).silent()) << "a target above capacity is never reached";
}

TEST(AudioPlayer, ChannelLayouts) {
    struct Case {
        int64_t channels, perFrame;
        int expectRight;  // multiplier of the left sample heard on the right
        const char *why;
    } cases[] = {
        {1, 1, 1, "mono: both outputs carry the one sample"},
        {0, 1, 1, "zero channels: one channel in the ring"},
        {6, 6, -1, "six channels: the first two are heard"},
        {2, 2, -1, "stereo"},
    };
    // A wrong frame stride would show at index 3: in the six-channel row it would pick up 7777 or
    // an id from another frame. Expecting -1 on the right follows from the negated samples that
    // frames() writes.
    for (const auto &c : cases) {
        Rig rig(c.channels);
        EXPECT_EQ(rig.player.snapshot().channels, c.channels) << c.why << ": reported unchanged";
        rig.push(1440, c.perFrame);
        Out o = rig.render(8);
        EXPECT_EQ(o.left(3), 3) << c.why;
        EXPECT_EQ(o.right(3), 3 * c.expectRight) << c.why;
        EXPECT_DOUBLE_EQ(rig.player.snapshot().bufferedMs, (1440 - 8) / 48.0) << c.why;
    }
}

TEST(AudioPlayer, OutputLayouts) {
    Rig rig;
    rig.push(1440);
    std::vector<float> inter(16, 9.f);
    // Interleaved output passes the right pointer one sample on and a stride of 2, so frame 3
    // lands at elements 6 and 7.
    rig.player.render(inter.data(), inter.data() + 1, 8, 2);
    EXPECT_EQ(sampleOf(inter[6]), 3);
    EXPECT_EQ(sampleOf(inter[7]), -3);
    std::vector<float> single(8, 9.f);
    // The first render used ids 0 to 7, so this one starts at 8, and its right sample, -8,
    // overwrites the left in the shared buffer.
    rig.player.render(single.data(), nullptr, 8);
    EXPECT_EQ(sampleOf(single[0]), -8) << "one buffer: the right sample is written last";
}

TEST(AudioPlayer, MuteIsSilentButStillCounts) {
    Rig rig;
    rig.player.setMuted(true);
    EXPECT_TRUE(rig.player.muted());
    rig.push(1440);
    rig.settle();
    // 1440 frames are consumed although muted, and the remaining 560 outputs find the ring empty,
    // which counts as one underrun.
    Out o = rig.render(2000);
    EXPECT_TRUE(o.silent());
    auto st = rig.player.snapshot();
    EXPECT_EQ(st.underruns, 1) << "the ring drained as if audible";
    EXPECT_DOUBLE_EQ(st.bufferedMs, 0);
    rig.player.setMuted(false);
    // The underrun ended the priming, so a full 1440 frames are needed before ids from 1440 on are
    // heard.
    rig.push(1440);
    EXPECT_EQ(rig.render(4).left(1), 1441);
}

TEST(AudioPlayer, VideoDelayTable) {
    struct Case {
        double delay;
        double targetMs;
        const char *why;
    } cases[] = {
        {0, 30.0, "base buffer alone: 1440 frames"},
        {-1, 30.0, "negative counts as 0"},
        {std::nan(""), 30.0, "NaN counts as 0"},
        {0.5, 530.0, "delay plus base"},
        {0.00001, 30.0, "truncated to whole frames"},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.player.setVideoDelay(c.delay);
        // The tight tolerance matters for the last row: 0.00001 s is 0.48 frames, which truncates
        // to 0, while an untruncated target would be 30.01 ms.
        EXPECT_NEAR(rig.player.snapshot().targetMs, c.targetMs, 1e-9) << c.why;
    }
    Rig rig;
    // Only finiteness is checked here, so the bound itself can change without breaking the test.
    rig.player.setVideoDelay(std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(rig.player.snapshot().targetMs)) << "an infinite delay is bounded";
}

TEST(AudioPlayer, HeadersThatCannotBePlayed) {
    struct Case {
        int64_t channels;
        double rate;
        double reportedRate;
        const char *why;
    } cases[] = {
        {2, 0, 0, "zero rate"},
        {2, 4294967295.0, 4294967295.0, "a rate far past any device: the ring is not sized from it"},
        {100000, 48000, 48000, "too many channels"},
        {2, std::nan(""), 0, "not a number"},
        {2, -48000, -48000, "negative"},
    };
    for (const auto &c : cases) {
        AudioPlayer p;
        p.configure(c.channels, c.rate);
        // This holds 4000 samples, enough for 1000 stereo frames only. The row with 100000
        // channels therefore depends on push returning before it reads the data.
        auto v = frames(0, 2000);
        p.push(v.data(), 1000);
        AudioStatus st = p.snapshot();
        EXPECT_FALSE(st.running) << c.why;
        EXPECT_EQ(st.framesReceived, 0) << c.why << ": unconfigured, pushes ignored";
        EXPECT_EQ(st.channels, c.channels) << c.why;
        // A NaN rate has to be reported as 0, since NaN compares unequal to everything and
        // nlohmann::json would write it as null.
        EXPECT_EQ(st.sampleRate, c.reportedRate) << c.why;
        EXPECT_EQ(st.bufferedMs, 0) << c.why;
        EXPECT_EQ(st.targetMs, 0) << c.why;
        EXPECT_EQ(toJSON(st).dump().find("null"), std::string::npos) << c.why << ": no NaN in the record";
        Out o(64);
        // Even an unconfigured player must fill the buffers with zeros, as silent() fails on the
        // 99s left by Out.
        p.render(o.l.data(), o.r.data(), 64);
        EXPECT_TRUE(o.silent()) << c.why;
    }
}

TEST(AudioPlayer, StopKeepsCountersConfigureClearsThem) {
    Rig rig;
    // 9000 is beyond the limit of 7200 frames, so the single push causes exactly one resync.
    rig.push(9000);  // one hard resync
    rig.player.stop();
    auto st = rig.player.snapshot();
    EXPECT_EQ(st.hardResyncs, 1) << "stop keeps the counters";
    EXPECT_EQ(st.bufferedMs, 0) << "and empties the ring";
    rig.push(100);
    // The ring and its rate outlive stop, so the 100 frames are stored and still convert to
    // milliseconds.
    EXPECT_DOUBLE_EQ(rig.player.snapshot().bufferedMs, 100 / 48.0) << "a push after stop is still stored";
    rig.player.configure(2, 48000);
    st = rig.player.snapshot();
    EXPECT_EQ(st.hardResyncs, 0);
    EXPECT_EQ(st.framesReceived, 0);
    EXPECT_EQ(st.bufferedMs, 0);
    rig.player.stop();
}

TEST(AudioPlayer, JsonKeysInFieldOrder) {
    AudioStatus st;
    st.running = true;
    st.sampleRate = 48000;
    st.channels = 2;
    // A plain nlohmann::json sorts keys by name and would put bufferedMs first, so this string
    // holds only while toJSON keeps insertion order. Rates and times print with a decimal point
    // because they are doubles; counters are integers.
    EXPECT_EQ(toJSON(st).dump(),
              R"({"running":true,"sampleRate":48000.0,"channels":2,"bufferedMs":0.0,"targetMs":0.0,"underruns":0,)"
              R"("framesDropped":0,"framesInserted":0,"hardResyncs":0,"framesReceived":0})");
}

TEST(AudioPlayer, PlaysThroughSdlOutput) {
    AudioPlayer p;
    p.configure(2, 48000);
    if (!p.snapshot().running) GTEST_SKIP() << "no SDL audio driver could be opened";
    auto v = frames(0, 4800);
    // 4800 frames are 100 ms, well above the 30 ms target, so the device callback can prime and
    // start to consume.
    p.push(v.data(), 4800);
    const double start = p.snapshot().bufferedMs;
    bool drained = false;
    // Waits up to 3 seconds but stops at the first fall in the fill, so a slow machine does not
    // fail the test.
    for (int i = 0; i < 300 && !drained; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drained = p.snapshot().bufferedMs < start;
    }
    EXPECT_TRUE(drained) << "the device's callback pulls from the ring";
    p.stop();
    EXPECT_FALSE(p.snapshot().running);
}

// Why there is no sound: the audio system's message when it cannot start at all (kept through
// stop), or the open's when the output of a session cannot be opened (gone at stop). The JSON
// record leaves it out.
TEST(AudioPlayer, OutputThatCannotStartSaysWhy) {
    // An existing but empty configuration defines no ALSA devices, so the driver starts and only
    // opening the output fails.
    const std::string emptyConfig = std::string(KX_BINARY_DIR) + "/no-alsa-devices.conf";
    FILE *f = fopen(emptyConfig.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct Case {
        const char *driver, *alsaConfig, *diskFile;
        const char *atStart, *afterConfigure, *afterStop;  // the message's beginning, "" for none
        const char *why;
    };
    const Case cases[] = {
        {"dummy", nullptr, nullptr, "", "", "", "a driver that plays"},
        {"no-such-driver", nullptr, nullptr, "Audio target 'no-such-driver' not available",
         "Audio target 'no-such-driver' not available", "Audio target 'no-such-driver' not available",
         "the audio system cannot start"},
        {"alsa", emptyConfig.c_str(), nullptr, "", "ALSA: Couldn't open audio device", "", "ALSA without a device"},
        {"disk", nullptr, "/nonexistent/dir/audio.raw", "", "Couldn't open /nonexistent/dir/audio.raw", "",
         "a device that cannot be opened"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The environment has to be set before the player is constructed, because the driver's
        // start message is already expected right after construction.
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        if (c.alsaConfig) setenv("ALSA_CONFIG_PATH", c.alsaConfig, 1);
        if (c.diskFile) setenv("SDL_DISKAUDIOFILE", c.diskFile, 1);
        auto startsWith = [](const std::string &s, const char *prefix) {
            // An empty prefix demands an empty message. With rfind alone it would match anything,
            // and unexpected errors would pass.
            return *prefix ? s.rfind(prefix, 0) == 0 : s.empty();
        };
        {
            // The inner scope destroys the player before the variables are cleared and the next
            // row selects another driver.
            AudioPlayer p;
            EXPECT_TRUE(startsWith(p.snapshot().outputError, c.atStart)) << p.snapshot().outputError;
            // The engine's thread configures, as at a session's audio header.
            std::thread([&] { p.configure(2, 48000); }).join();
            const AudioStatus s = p.snapshot();
            EXPECT_TRUE(startsWith(s.outputError, c.afterConfigure)) << s.outputError;
            // Output runs exactly in the rows that expect no message after configure.
            EXPECT_EQ(s.running, *c.afterConfigure == 0);
            EXPECT_FALSE(toJSON(s).contains("outputError"));
            p.stop();
            EXPECT_TRUE(startsWith(p.snapshot().outputError, c.afterStop)) << p.snapshot().outputError;
        }
        // Cleared after each row, so one row's broken configuration does not reach the next or
        // later tests.
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("SDL_DISKAUDIOFILE");
    }
    // Puts the dummy driver back for tests that run later in the same process.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}
