/*
 * Checks when the keep-awake thread puts load on the GPU and when it sleeps. The decision itself
 * is a static function of mode, time, window and busy flag, so it is tested from a table without a
 * thread or a clock. The other tests mostly drive a live object: setting a fast mode starts its
 * thread, expectJob announces a job, and jobStarted and jobFinished bracket the time it runs.
 * Since OpenGL may be absent and set-up time varies, these tests poll with a deadline until
 * hasLoad() has a value, and only then judge the load. Sleeping is measured from outside, through
 * the context switch counts Linux keeps in /proc.
 */
#include <dirent.h>

#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "KxCore/KeepAwake.h"
#include "KxCore/PixelUtil.h"

namespace kx {
namespace {

// Stands for a window start that never comes: no time reaches infinity, so it marks that no
// announced job is still awaited.
constexpr double kNever = std::numeric_limits<double>::infinity();

// Each name must convert back to its own value, and matching is exact: a capital letter or a
// trailing space is refused.
TEST(GenerationSpeed, Strings) {
    for (GenerationSpeed s : {GenerationSpeed::normal, GenerationSpeed::fast, GenerationSpeed::fastest})
        EXPECT_EQ(generationSpeedFromString(toString(s)), s);
    EXPECT_STREQ(toString(GenerationSpeed::fastest), "fastest");
    for (const char *bad : {"", "Fast", "faster", "normal "})
        EXPECT_FALSE(generationSpeedFromString(bad)) << bad;
}

// Voluntary context switches of this process's thread with the given name (-1: none).
long thread_switches(const std::string &name) {
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    long switches = -1;
    while (dirent *e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        // If a thread ends during the scan, its file cannot be read and comm stays empty, so the
        // entry is passed over like any other name. Linux keeps at most 15 characters of a thread
        // name; the 13 of gpu.keepawake fit.
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task + "/status");
        // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line, which contains the
        // same words. The label is 24 characters long, so substr(24) starts right after the colon,
        // and stol skips the white space before the number.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
    closedir(dir);
    return switches;
}

TEST(GPUKeepAwake, SleepsThroughARunningJob) {
    GPUKeepAwake k;
    k.setMode(GenerationSpeed::fastest);
    k.expectJob(Clock::now() + 10.0);  // pending: the loop would poll every 0.2 ms
    k.jobStarted();
    // The thread's GL set-up (its own waits and threads) is done before the count starts: on a
    // loaded machine it can outlast any fixed pause.
    for (int i = 0; i < 500 && !k.hasLoad(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lets the thread get from the end of its set-up to its wait on the job, so those last
    // switches fall before the first count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long before = thread_switches("gpu.keepawake");
    ASSERT_GE(before, 0) << "the thread is named gpu.keepawake";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const long during = thread_switches("gpu.keepawake") - before;
    // Called only after the second count, because ending the job wakes the thread.
    k.jobFinished();
    k.idle();
    // Polling would wake it about 2,000 times in 0.4 s; waiting on the job, hardly ever.
    EXPECT_LT(during, 20) << "wake-ups while one job ran";
}

TEST(GPUKeepAwake, Decisions) {
    // A job announced for t = 1.0: window from 0.988 to 1.04.
    const double from = 1.0 - GPUKeepAwake::kLeadSeconds, until = 1.0 + GPUKeepAwake::kTailSeconds;
    struct Case {
        GenerationSpeed mode;
        double now, from, until;
        bool busy;
        bool work;
        double pause;
        const char *why;
    };
    // The short pause applies while a job is announced or the window has not ended, the long one
    // once neither holds. At 1.05 the window (until 1.04) is over, yet an announcement still open
    // keeps the short pause; with kNever as its start, the long one applies.
    const double pending = GPUKeepAwake::kPendingPause, idle = GPUKeepAwake::kIdlePause;
    const Case cases[] = {
        {GenerationSpeed::normal, 0.99, from, until, false, false, pending, "normal never works"},
        {GenerationSpeed::fast, 0.95, from, until, false, false, pending, "fast: window not yet open"},
        {GenerationSpeed::fast, 0.99, from, until, false, true, pending, "fast: window open"},
        {GenerationSpeed::fast, 0.99, from, until, true, false, pending, "no load while a job runs"},
        {GenerationSpeed::fast, 1.05, from, until, false, false, pending, "fast: window over, announcement kept"},
        {GenerationSpeed::fast, 1.05, kNever, until, false, false, idle, "job came and the window is over"},
        {GenerationSpeed::fast, 1.00, kNever, until, false, false, pending, "fast: the job came, nothing more"},
        {GenerationSpeed::fastest, 0.95, from, until, false, true, pending, "fastest works from the announcement"},
        {GenerationSpeed::fastest, 1.00, kNever, until, false, true, pending, "fastest goes on until the tail"},
        {GenerationSpeed::fastest, 1.00, kNever, until, true, false, pending, "paused while a job runs"},
        {GenerationSpeed::fastest, 1.05, kNever, until, false, false, idle, "fastest stops after the tail"},
        {GenerationSpeed::fastest, 5.0, kNever, 0, false, false, idle, "nothing ever announced"},
    };
    for (const Case &c : cases) {
        const auto d = GPUKeepAwake::decide(c.mode, c.now, c.from, c.until, c.busy);
        EXPECT_EQ(d.work, c.work) << c.why;
        // Exact comparison of doubles works here because the expected values are the class's own
        // pause constants, not results of arithmetic.
        EXPECT_EQ(d.pause, c.pause) << c.why;
    }
}

TEST(GPUKeepAwake, ThreadStartsOnceForFastModesAndStopsWithItsOwner) {
    GPUKeepAwake normal;
    normal.setMode(GenerationSpeed::normal);
    EXPECT_FALSE(normal.threadStarted());

    // Held by pointer so that the destructor can be run, and timed, at a chosen point.
    auto k = std::make_unique<GPUKeepAwake>();
    k->setMode(GenerationSpeed::fast);
    EXPECT_TRUE(k->threadStarted());
    k->setMode(GenerationSpeed::fast);
    k->setMode(GenerationSpeed::normal);
    EXPECT_TRUE(k->threadStarted()) << "the thread keeps running in mode normal";
    EXPECT_EQ(k->mode(), GenerationSpeed::normal);
    const double start = Clock::now();
    k.reset();  // must not wait out the 50 ms sleep of mode normal
    EXPECT_LT(Clock::now() - start, 5.0);
}

TEST(GPUKeepAwake, EarlyJobKeepsTheWindow) {
    GPUKeepAwake k;
    // Ten seconds ahead puts the start and finish below well before the window, which opens 12 ms
    // before t. The time checked afterwards, t - 0.005, lies inside it.
    const double t = Clock::now() + 10;
    k.expectJob(t);
    k.jobStarted();  // before the window opens
    k.jobFinished();
    // The window stays: in mode fast, load resumes once it opens.
    EXPECT_TRUE(GPUKeepAwake::decide(GenerationSpeed::fast, t - 0.005, t - GPUKeepAwake::kLeadSeconds,
                                     t + GPUKeepAwake::kTailSeconds, false)
                    .work);
}

TEST(GPUKeepAwake, LoadRunsOnARealContext) {
    // Allowing a software renderer lets the load run on machines without a graphics card, such as
    // build servers.
    GPUKeepAwake k(GPUKeepAwake::Options{.allowSoftwareRenderer = true});
    k.setMode(GenerationSpeed::fastest);
    const double deadline = Clock::now() + 30;
    // hasLoad() is an optional: empty while the thread has not yet looked for a context, then true
    // or false. The loop therefore also ends on a false, which the skip below handles.
    while (!k.hasLoad() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(k.hasLoad().has_value()) << "the thread never looked for a context";
    if (!*k.hasLoad())
        GTEST_SKIP() << "no OpenGL context on this machine";
    // The job is announced anew in each round because its window closes 40 ms after the announced
    // time; a single announcement could expire before the first load is done. Both loops share the
    // one 30-second deadline.
    while (k.activeSeconds() == 0 && Clock::now() < deadline) {
        k.expectJob(Clock::now() + 0.02);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(k.activeSeconds(), 0.0);
    k.idle();
}

TEST(GPUKeepAwake, SoftwareRendererGetsNoLoadByDefault) {
    GPUKeepAwake k;
    k.setMode(GenerationSpeed::fastest);
    // Announcing a job for right now opens the window, so a missing load comes from the renderer
    // and not from a lack of work.
    k.expectJob(Clock::now());
    const double deadline = Clock::now() + 30;
    while (!k.hasLoad() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives any load time to show up in activeSeconds() before zero is expected of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Either a hardware context works, or there is none and nothing is spent.
    if (!k.hasLoad().value_or(false))
        EXPECT_EQ(k.activeSeconds(), 0.0);
}

}  // namespace
}  // namespace kx
