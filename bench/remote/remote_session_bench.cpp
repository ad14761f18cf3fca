// bench_remote_session: the remote session against the console simulator on loopback. Prints
// one JSON line with each figure next to its goal:
//  - first decoded picture after start(), 20 sessions each at 1080p60 H.264 and HEVC (p95 <= 1 s);
//  - close() while the console is silent at each stage of the set-up and mid-stream (max <= 1 s);
//  - resident memory over 100 create/start/close cycles after a warm-up, the console in a
//    process of its own (< 2 MiB);
//  - a session and a pairing with KX_SESSION_LOG set and sentinel keys and PINs: none of them
//    may appear raw, in hex or in Base64 in the log file, the log slots, stdout or stderr.
// Options: --sessions N (per codec), --closes N (per stage), --cycles N.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxCore/PixelUtil.h"
#include "KxCore/Stats.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/RemoteSession.h"
#include "kxsim/console.h"
#include "kxsim/stream.h"
#include "leak_scan.h"
#include "velnor/constants.h"

// Runs four measurements one after another in one process, then prints their figures as a single
// JSON object. A console configuration comes first; the simulator is started from it, and the
// player's record is copied from the same configuration, so both ends hold the same keys without a
// pairing. A RemoteSession then feeds a FramePipeline, whose callback or trace tells the waiting
// thread that pictures arrive. The generated constants file is shared by all four parts and must
// exist until the last of them is done. Goals that are missed show up in the "pass" fields, not in
// the exit status.
extern char **environ;

namespace {

constexpr double kFirstFrameGoalS = 1.0;
constexpr double kCloseGoalS = 1.0;
constexpr double kMemoryGoalMiB = 2.0;
constexpr int kWaitMs = 30000;
constexpr int kWarmupCycles = 10;
const char kAccountID[] = "AQIDBAUGBwg=";

// One address per console role, clear of the fixed addresses the tests use.
std::string address(int n) { return "127.0.13." + std::to_string(n); }

// The static's initialiser runs on the first call only: it generates the file, makes it the
// engine's path for the whole process and caches the name. Later calls just return the name. The
// process ID in it keeps parallel runs apart.
std::string constants_path() {
    static const std::string path = [] {
        const std::string p = "/tmp/kx-bench-remote-" + std::to_string(getpid()) + ".json";
        if (velnor_constants_write_generated(p, 2026) != VELNOR_ERR_SUCCESS) abort();
        velnor_constants_set_path(p);
        return p;
    }();
    return path;
}

// Start of every console in this bench; callers change the result before they start the console,
// and must hand the same changed copy to paired_with().
kxsim::Config console_config(const std::string &addr) {
    kxsim::Config c;
    c.address = addr;
    c.constants_path = constants_path();
    c.heartbeat_interval_ms = 0;
    for (int i = 0; i < 16; i++) {
        // 7 and 16 share no factor, so the index visits each hex digit once: 0, 7, e, 5 and so on.
        // The key is 16 printable characters, all different.
        c.regist_key[size_t(i)] = uint8_t("0123456789abcdef"[(i * 7) % 16]);
        c.morning[size_t(i)] = uint8_t(0x30 + i);
    }
    return c;
}

// Builds the record that a pairing would have left, straight from the console's configuration. If
// the keys were changed in only one of the two, they would no longer match.
kx::RegisteredConsole paired_with(const kxsim::Config &c) {
    kx::RegisteredConsole r;
    r.nickname = c.nickname;
    r.address = c.address;
    r.isPS5 = true;
    r.registKey.assign(c.regist_key.begin(), c.regist_key.end());
    r.morning.assign(c.morning.begin(), c.morning.end());
    return r;
}

// Polls every 2 ms and tests the predicate before the deadline, so it is tried at least once, and
// a condition that comes true during the last sleep still counts as success.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double seconds(const std::function<void()> &work) {
    const double t0 = kx::Clock::now();
    work();
    return kx::Clock::now() - t0;
}

// Takes seconds and returns milliseconds: a sample of 0.25 becomes 250. Goals compared with its
// results must therefore be multiplied by 1000.
nlohmann::ordered_json summary(std::vector<double> samples_s) {
    std::vector<double> ms;
    for (double s : samples_s) ms.push_back(s * 1000.0);
    const kx::Series s = kx::Series::of(ms);
    return {{"count", s.count}, {"p50", s.p50}, {"p95", s.p95}, {"max", s.max}};
}

// The second number in statm is the resident size in pages; the first is read only to get past it.
// With 4096-byte pages, 25600 pages give 100 MiB.
double resident_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Time from start() to the first picture the pipeline took in.
std::vector<double> first_frames(kx::VideoCodec codec, int sessions, int *failures) {
    // Each codec has one console that serves all of its sessions in turn, so the console's own
    // start is not part of any sample.
    kxsim::Config cfg = console_config(address(codec == kx::VideoCodec::h264 ? 1 : 2));
    cfg.stream.enabled = true;
    kxsim::Console console(cfg);
    std::string error;
    if (!console.start(&error)) {
        fprintf(stderr, "console: %s\n", error.c_str());
        exit(1);
    }
    std::vector<double> out;
    for (int i = 0; i < sessions; i++) {
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        // 0 means that no picture has come yet.
        std::atomic<double> first{0};
        // Only the first call finds 0 and stores its time; later pictures fail the exchange and
        // leave it alone. Taking the time here keeps the 2 ms polling step out of the sample. The
        // callback refers to a local, so the session has to be closed before that goes out of
        // scope.
        pipeline->onVerdict = [&first](int64_t, const kx::FrameVerdict &) {
            double expected = 0;
            first.compare_exchange_strong(expected, kx::Clock::now());
        };
        kx::StreamProfile profile;  // 1920x1080 at 60
        profile.codec = codec;
        kx::RemoteSession s(paired_with(cfg), kAccountID, profile, pipeline, nullptr);
        // Taken before start(), so whatever start() itself costs is included.
        const double t0 = kx::Clock::now();
        s.start();
        // A session without a picture in 30 s adds a failure and no sample. The percentiles
        // therefore cover successful sessions only, and main() has to check the failure count as
        // well.
        if (wait_until([&] { return first.load() > 0; }, kWaitMs))
            out.push_back(first.load() - t0);
        else
            (*failures)++;
        s.close();
    }
    console.stop();
    return out;
}

// One way for the console to fall silent. The setup function changes the configuration before the
// console starts; mid_stream marks a stage where the silence is imposed later, on a running
// stream.
struct SilentStage {
    const char *name;
    std::function<void(kxsim::Config &)> setup;
    bool mid_stream;
};

// close() with the console silent at a stage, `count` times.
std::vector<double> closes(const SilentStage &stage, int count, int n) {
    std::vector<double> out;
    for (int i = 0; i < count; i++) {
        kxsim::Config cfg = console_config(address(10 + n));
        stage.setup(cfg);
        kxsim::Console console(cfg);
        std::string error;
        if (!console.start(&error)) {
            fprintf(stderr, "console: %s\n", error.c_str());
            exit(1);
        }
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        kx::StreamProfile profile;
        profile.width = 640;
        profile.height = 360;
        profile.fps = 30;
        profile.bitrateKbps = 2000;
        kx::RemoteSession s(paired_with(cfg), kAccountID, profile, pipeline, nullptr);
        s.start();
        // The outage is asked for only after the wait for three pictures, so that close() meets a
        // session which was already streaming.
        if (stage.mid_stream) {
            wait_until([&] { return pipeline->trace().size() >= 3; }, kWaitMs);
            console.stream()->outage(10000);
        }
        // Nothing signals that a set-up stage was reached, so a fixed pause gives the session time
        // to run into the silence. It lies outside the timed part.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Only close() is timed. The console is stopped afterwards, because stopping it first
        // could end the connection and spare close() the silent peer.
        out.push_back(seconds([&] { s.close(); }));
        console.stop();
    }
    return out;
}

// Two digits per byte, leading zero kept: 0x0a becomes "0a", so a 16-byte key is always 32
// characters.
std::string hex_text(const uint8_t *b, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
    }
    return s;
}

// Resident memory over `cycles` sessions that each start, show a picture and close. The
// console runs in a process of its own, so that only the player's side is measured.
nlohmann::ordered_json memory(int cycles) {
    kxsim::Config cfg = console_config(address(30));
    const std::string program = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";
    // These strings are named locals because the argument array holds bare pointers into them,
    // which must stay valid until the spawn call returns.
    const std::string key = hex_text(cfg.regist_key.data(), 16), morning = hex_text(cfg.morning.data(), 16);
    const char *args[] = {program.c_str(), "--address", cfg.address.c_str(), "--constants", cfg.constants_path.c_str(),
                          "--regist-key", key.c_str(), "--morning", morning.c_str(), "--heartbeat-ms", "0", "--quiet",
                          nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char **>(args), environ) != 0) {
        fprintf(stderr, "cannot start %s\n", program.c_str());
        exit(1);
    }
    // The child gives no sign of being ready, so it gets half a second to start before the first
    // session connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // One pipeline and one audio player serve all cycles, so the growth measured is what sessions
    // leave behind, not the cost of building these two again.
    auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
    auto audio = std::make_shared<kx::AudioPlayer>();
    kx::StreamProfile profile;
    profile.width = 640;
    profile.height = 360;
    profile.fps = 30;
    profile.bitrateKbps = 2000;
    std::atomic<int64_t> ingested{0};
    pipeline->onVerdict = [&ingested](int64_t, const kx::FrameVerdict &) { ingested++; };
    int pictures = 0;
    double before = 0;
    for (int i = 0; i < kWarmupCycles + cycles; i++) {
        // The baseline is read once the ten warm-up sessions are gone and before the next one is
        // built. With 100 cycles the loop runs 110 times and the growth covers the last 100.
        if (i == kWarmupCycles) before = resident_mib();
        kx::RemoteSession s(paired_with(cfg), kAccountID, profile, pipeline, audio);
        // The counter runs on across cycles, so its value is noted before start(); any increase
        // after that belongs to this session.
        const int64_t seen = ingested.load();
        s.start();
        // The wait stands first in the condition so that warm-up cycles also run until a picture
        // comes; they are just not counted.
        if (wait_until([&] { return ingested.load() > seen; }, kWaitMs) && i >= kWarmupCycles) pictures++;
        s.close();
        // The pipeline and player are reused, so both are brought to a stop between sessions,
        // after close() has ended the source that feeds them.
        pipeline->discontinuity();
        audio->stop();
    }
    const double after = resident_mib();
    // The callback refers to a local counter that is destroyed before the pipeline, so it is
    // detached first.
    pipeline->onVerdict = nullptr;
    kill(child, SIGTERM);
    // Reaps the child, and so blocks until it has exited.
    waitpid(child, nullptr, 0);
    return {{"cycles", cycles}, {"withPictures", pictures}, {"residentBeforeMiB", before},
            {"residentAfterMiB", after}, {"growthMiB", after - before}, {"goalMiB", kMemoryGoalMiB},
            {"pass", after - before < kMemoryGoalMiB}};
}

// A file that cannot be opened gives an empty string, not an error.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Standard output and error go to files while the sessions run.
struct Capture {
    int saved_out = -1, saved_err = -1;
    std::string out_path, err_path;
    // Redirects descriptors 1 and 2 rather than the C++ streams, so text written by any library in
    // the process is caught. The flushes come first, or text buffered earlier would end up in the
    // files.
    void begin() {
        fflush(stdout);
        fflush(stderr);
        out_path = "/tmp/kx-bench-remote-out-" + std::to_string(getpid());
        err_path = "/tmp/kx-bench-remote-err-" + std::to_string(getpid());
        saved_out = dup(1);
        saved_err = dup(2);
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // Descriptors 1 and 2 now refer to the files themselves, so the originals can go.
        close(o);
        close(e);
    }
    // Undoes begin(), which must have run before. It flushes while the redirection still stands,
    // so that buffered text reaches the files, then restores the descriptors, and only then reads
    // and removes the files.
    std::string end() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        std::string all = file_text(out_path) + file_text(err_path);
        unlink(out_path.c_str());
        unlink(err_path.c_str());
        return all;
    }
};

// A pairing and a session with a login PIN, every secret a sentinel; then every place a line
// can go is searched for each of them.
nlohmann::ordered_json secrets() {
    const std::string log_path = "/tmp/kx-bench-remote-log-" + std::to_string(getpid());
    unlink(log_path.c_str());
    // Set before the session exists and removed after the capture ends, so only this part logs to
    // the file.
    setenv("KX_SESSION_LOG", log_path.c_str(), 1);

    kxsim::Config cfg = console_config(address(40));
    memcpy(cfg.regist_key.data(), "5e7a9c1b3d2f4e6a", 16);
    // Runs from 0xc1 to 0xc1 + 45 = 0xee, so no byte wraps round.
    for (int i = 0; i < 16; i++) cfg.morning[size_t(i)] = uint8_t(0xc1 + i * 3);
    cfg.regist_pin = "73914682";
    cfg.login_pin = "58372941";
    cfg.stream.enabled = true;
    const uint8_t account[8] = {0x9a, 0x41, 0x7e, 0x03, 0xd2, 0x66, 0x18, 0xb5};
    const std::string account_b64 = kx::base64Encode(account, 8);

    std::mutex m;
    std::vector<std::string> slot_lines;
    Capture capture;
    capture.begin();
    bool paired = false, streamed = false;
    {
        // The console lives in an inner scope, so what it prints while shutting down is captured
        // too.
        kxsim::Console console(cfg);
        std::string error;
        if (console.start(&error)) {
            try {
                // The PIN is given with a space although the console's is 73914682. The pairing
                // counts only if the key that comes back equals the configured one.
                const kx::RegisteredConsole rc =
                    kx::ConsoleNetwork::registerConsole(cfg.address, true, account_b64, "7391 4682");
                paired = rc.registKey == paired_with(cfg).registKey;
                auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
                kx::RemoteSession s(rc, account_b64, kx::StreamProfile(), pipeline, nullptr);
                std::atomic<bool> pin_asked{false};
                s.onEvent = [&](const kx::SessionEvent &e) {
                    if (e.kind == kx::SessionEvent::Kind::loginPinRequested) pin_asked = true;
                };
                s.onLog = [&](const std::string &line) {
                    std::lock_guard<std::mutex> lock(m);
                    slot_lines.push_back(line);
                };
                s.start();
                // The callback only sets a flag; the PIN is sent from this thread once the flag is
                // seen.
                if (wait_until([&] { return pin_asked.load(); }, kWaitMs)) s.setLoginPin("58372941");
                streamed = wait_until([&] { return pipeline->trace().size() >= 5; }, kWaitMs);
                s.close();
            } catch (const std::exception &e) {
                // The error text joins the lines to be searched, since a message could carry a
                // secret as well.
                slot_lines.push_back(std::string("error: ") + e.what());
            }
            console.stop();
        }
    }
    std::string everywhere = capture.end();
    unsetenv("KX_SESSION_LOG");
    const std::string file = file_text(log_path);
    unlink(log_path.c_str());
    everywhere += file;
    // The line breaks keep the end of one line and the start of the next from forming a false
    // match.
    for (const auto &l : slot_lines) everywhere += l + "\n";

    struct Secret {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // PINs are listed as their ASCII digits, the form in which they would appear in text.
    const Secret list[] = {
        {"registKey", {cfg.regist_key.begin(), cfg.regist_key.end()}},
        {"morning", {cfg.morning.begin(), cfg.morning.end()}},
        {"accountID", {account, account + 8}},
        {"pairingPIN", {'7', '3', '9', '1', '4', '6', '8', '2'}},
        {"loginPIN", {'5', '8', '3', '7', '2', '9', '4', '1'}},
    };
    nlohmann::ordered_json found = nlohmann::ordered_json::array();
    // The engine's hex dumps are read back as bytes, so a secret sent in a logged packet, or
    // split across two lines of a dump, is found too.
    const std::string dumped = kxtest::hexDumpBytes(file);
    for (const Secret &s : list) {
        const std::string secret(s.bytes.begin(), s.bytes.end());
        // The cast gives both list elements the same pointer type; without it the braces would not
        // compile, as only one of the strings is const.
        for (const std::string *text : {static_cast<const std::string *>(&everywhere), &dumped})
            if (const std::string form = kxtest::findLeakAnyForm(*text, secret); !form.empty())
                found.push_back(std::string(s.name) + ": " + form + (text == &dumped ? " (in a hex dump)" : ""));
    }
    // A run that never paired or streamed would leave little to search and find nothing, so both
    // are required for a pass. The byte and line counts show how much was searched.
    return {{"paired", paired}, {"streamed", streamed}, {"logFileBytes", file.size()}, {"hexDumpBytes", dumped.size()},
            {"slotLines", slot_lines.size()}, {"secretsFound", found}, {"pass", paired && streamed && found.empty()}};
}

}  // namespace

int main(int argc, char **argv) {
    int sessions = 20, close_count = 5, cycles = 100;
    // Options are read in pairs: a last option without a value is ignored, and so is an unknown
    // one together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sessions") sessions = atoi(argv[i + 1]);
        else if (a == "--closes") close_count = atoi(argv[i + 1]);
        else if (a == "--cycles") cycles = atoi(argv[i + 1]);
    }
    // The final 0 keeps a driver the caller has already chosen; otherwise no sound device is
    // needed.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    constants_path();
    nlohmann::ordered_json out;
    out["bench"] = "remote_session";

    int failures = 0;
    std::vector<double> all;
    nlohmann::ordered_json first;
    for (kx::VideoCodec codec : {kx::VideoCodec::h264, kx::VideoCodec::hevc}) {
        const auto t = first_frames(codec, sessions, &failures);
        first[std::string(kx::toString(codec))] = summary(t);
        all.insert(all.end(), t.begin(), t.end());
    }
    const nlohmann::ordered_json both = summary(all);
    first["all"] = both;
    first["failures"] = failures;
    first["goalP95Ms"] = kFirstFrameGoalS * 1000;
    // The goal is judged over both codecs together, 40 sessions by default; the figures per codec
    // are only reported. If any session failed, the percentile is not even looked at.
    first["pass"] = failures == 0 && both["p95"].get<double>() <= kFirstFrameGoalS * 1000;
    out["firstDecodedFrame1080p60"] = first;

    const SilentStage stages[] = {
        {"session-connect", [](kxsim::Config &c) { c.silent = kxsim::Stage::SessionConnect; }, false},
        {"session", [](kxsim::Config &c) { c.silent = kxsim::Stage::Session; }, false},
        {"ctrl-connect", [](kxsim::Config &c) { c.silent = kxsim::Stage::CtrlConnect; }, false},
        {"ctrl", [](kxsim::Config &c) { c.silent = kxsim::Stage::CtrlRequest; }, false},
        {"running", [](kxsim::Config &c) { c.silent = kxsim::Stage::CtrlRunning; }, false},
        {"after-pin", [](kxsim::Config &c) {
             c.silent = kxsim::Stage::AfterPin;
             c.login_pin = "1357";
         }, false},
        {"network-test", [](kxsim::Config &c) { c.network.network_test_silent = true; }, false},
        {"mid-stream", [](kxsim::Config &c) { c.stream.enabled = true; }, true},
    };
    nlohmann::ordered_json close_figures;
    double worst = 0;
    int n = 0;
    for (const SilentStage &stage : stages) {
        const auto t = closes(stage, close_count, n++);
        // The worst close is kept in seconds from the raw samples, unlike the figures in
        // milliseconds beside it, and so is compared with the unscaled goal.
        for (double s : t) worst = std::max(worst, s);
        const auto sum = summary(t);
        close_figures[stage.name] = {{"p50", sum["p50"]}, {"max", sum["max"]}};
    }
    close_figures["goalMaxMs"] = kCloseGoalS * 1000;
    close_figures["pass"] = worst <= kCloseGoalS;
    out["closeSilentConsole"] = close_figures;

    out["memory"] = memory(cycles);
    out["noSecretInLogs"] = secrets();
    // Comes after secrets() has restored standard output; printed earlier, the result would have
    // gone into the captured text.
    printf("%s\n", out.dump().c_str());
    unlink(constants_path().c_str());
    return 0;
}
