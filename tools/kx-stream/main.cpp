// kx-stream: one headless stream with a console, through the player's remote session: at an
// address, or over the internet route (--console-id: the session's connect steps with the
// account service, the push channel, the offers and the control punch, each step's result and
// time reported through the session's probe). The console's video is decoded into the frame
// pipeline (with frame generation unless switched off), frames come out at a simulated 60 Hz
// vsync, audio plays through the audio player (SDL's dummy driver unless SDL_AUDIODRIVER says
// otherwise), scripted controller input goes to the console. A status line each second; one
// JSON summary at the end on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CVelnorShim/shim.h"
#include "KxCore/PixelUtil.h"
#include "input_script.h"
#include "options.h"
#include "kxsim/console.h"
#include "kxsim/stream.h"
#include "stream_client.h"
#include "velnor/constants.h"

namespace {
using kxstream::kVsyncHz;
using kxstream::Options;
constexpr int kConnectTimeoutSeconds = 60;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

nlohmann::ordered_json percentiles(std::vector<double> samples) {
    const kx::Series s = kx::Series::of(samples);
    return {{"count", s.count}, {"p50", s.p50}, {"p95", s.p95}, {"max", s.max}};
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The token: KX_PSN_TOKEN, else the first line of the file.
bool read_token(const Options &o, std::string *token, std::string *error) {
    if (const char *env = getenv("KX_PSN_TOKEN"); env && *env) {
        *token = env;
        return true;
    }
    if (o.psn_token_file.empty()) {
        *error = "--console-id needs the token in KX_PSN_TOKEN or --psn-token-file";
        return false;
    }
    if (!kxstream::read_token_file(o.psn_token_file, token, error)) {
        *error = "--psn-token-file " + *error;
        return false;
    }
    return true;
}

// The summary file, written whole or not at all: a new file beside it, renamed over it (a link
// at the path is replaced, not written through). An existing file keeps its mode.
bool write_summary(const std::string &path, const std::string &text, std::string *error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temp = folder + "/.kx-stream-summary-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot make a file in ") + folder + ": " + strerror(errno);
        return false;
    }
    struct stat st = {};
    const mode_t mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 07777 : 0644;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    const int write_error = done == text.size() ? 0 : errno ? errno : EIO;
    const bool closed = fchmod(fd, mode) == 0 && close(fd) == 0;
    if (write_error || !closed || rename(temp.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot write ") + path + ": " + strerror(write_error ? write_error : errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

const char *psn_step_name(int32_t step) {
    static const char *const kNames[] = {"upnp", "session create", "offer", "session start", "control punch", "done"};
    return step >= KX_PSN_STEP_UPNP && step <= KX_PSN_STEP_DONE ? kNames[step] : "?";
}

std::string hex_of(const std::array<uint8_t, 32> &bytes) {
    std::string out;
    char b[3];
    for (uint8_t c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The internet connect as the session's probe reports it, on its connect thread.
struct ConnectReport {
    std::mutex mutex;
    nlohmann::ordered_json steps = nlohmann::ordered_json::object();  // each step's milliseconds
    nlohmann::ordered_json result;  // the summary's "internet" part, once the connect ended
    int32_t step = -1;
    std::atomic<bool> done{false};
};

std::unique_ptr<kxsim::Console> start_console(const Options &o, std::string *error) {
    kxsim::Config c;
    c.address = o.client.host;
    c.kind = o.client.ps5 ? kxsim::Kind::PS5 : kxsim::Kind::PS4;
    c.target = o.client.ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0;
    std::copy(o.client.regist_key, o.client.regist_key + 16, c.regist_key.begin());
    std::copy(o.client.morning, o.client.morning + 16, c.morning.begin());
    c.constants_path = o.constants;
    c.echo = o.console_log;
    c.stream.enabled = true;
    c.stream.fec_ratio = o.fec_ratio;
    c.network.impairment.seed = o.impair_seed;
    if (!o.impair.empty() && (!kxsim::parse_impairment(o.impair, &c.network.impairment.to_client, error) ||
                              !kxsim::parse_impairment(o.impair, &c.network.impairment.to_console, error)))
        return nullptr;
    if (!o.outage.empty()) {  // checked with the options
        c.stream.outage_at_ms = atoi(o.outage.c_str());
        c.stream.outage_ms = atoi(o.outage.c_str() + o.outage.find(':') + 1);
    }
    auto console = std::make_unique<kxsim::Console>(c);
    if (!console->start(error)) return nullptr;
    return console;
}
}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!kxstream::parse_args(argc, argv, &o)) return 2;
    if (const char *log = getenv("KX_SESSION_LOG")) o.client.log_path = log;
    // The file is read here, before any session thread: a bad file fails at once, in one line.
    if (!kxstream::check_constants(o)) return 2;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string error;
    std::unique_ptr<kxsim::Console> console;
    if (o.embedded) {
        console = start_console(o, &error);
        if (!console) {
            fprintf(stderr, "kx-stream: embedded console: %s\n", error.c_str());
            return 1;
        }
    }

    std::unique_ptr<kxstream::FramePath> path = kxstream::make_frame_path(o.generation, o.output_fps);
    std::unique_ptr<kxstream::AudioOut> audio = kxstream::make_audio_out();
    ConnectReport report;  // outlives the session, whose connect thread writes it
    kxstream::StreamClient client(o.client, *path, *audio);
    const double begun = kx::Clock::now();
    nlohmann::ordered_json internet;
    bool started = false;
    if (o.internet) {
        // The session's connect thread runs the steps; a signal cancels them (close()).
        std::optional<kx::InternetRoute> route(std::in_place);
        if (!read_token(o, &route->token, &error)) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return 2;
        }
        route->consoleDUID = hex_of(o.console_id);
        route->portGuessing = o.port_guessing;
        kx::RemoteSession::ConnectProbe probe;
        probe.notificationWaitMs = o.psn_wait_ms;
        probe.onStep = [&report, status = o.status](int32_t step, int32_t code, double ms) {
            {
                std::lock_guard lock(report.mutex);
                report.steps[psn_step_name(step)] = ms;
            }
            if (status)
                fprintf(stderr, "kx-stream: internet step %d (%s): %s, %.0f ms\n", int(step), psn_step_name(step),
                        kx_error_string(code), ms);
        };
        probe.onDone = [&report, begun](int32_t step, int32_t code, int32_t increment, bool random) {
            std::lock_guard lock(report.mutex);
            nlohmann::ordered_json &in = report.result;
            in["step"] = step;
            in["stepName"] = psn_step_name(step);
            in["code"] = kx_error_string(code);
            in["codeNumber"] = code;
            in["stepMs"] = report.steps;
            in["connectMs"] = (kx::Clock::now() - begun) * 1000.0;
            in["natIncrement"] = increment;
            in["natRandom"] = random;
            report.step = step;
            report.done = true;
        };
        started = client.start(&error, route, std::move(probe));
        explicit_bzero(route->token.data(), route->token.size());
        if (!started) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return 1;
        }
        while (!report.done && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!report.done) client.close();  // cancels the running step; the probe reports it
        {
            std::lock_guard lock(report.mutex);
            internet = report.result;
            started = report.step == KX_PSN_STEP_DONE;
        }
    } else {
        started = client.start(&error);
        if (!started) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return 1;
        }
    }
    kxstream::InputScript script(o.input_period_ms, [&](const VelnorControllerState &s) { client.set_controller(s); });

    // Wait for the stream, then run the simulated display at 60 Hz.
    while (started && !client.connected() && !client.quit() && !g_stop &&
           kx::Clock::now() - begun < kConnectTimeoutSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool connected = client.connected();
    if (connected && o.input) script.start();

    const double interval = 1.0 / kVsyncHz;
    const double stream_start = kx::Clock::now();
    const double cpu_start = cpu_seconds();
    double next_vsync = stream_start + interval;
    double next_status = stream_start + 1.0;
    int64_t presented = 0, presented_generated = 0;
    std::vector<double> present_intervals;
    double last_present = 0;
    while (connected && !client.quit() && !g_stop &&
           (o.seconds <= 0 || kx::Clock::now() - stream_start < double(o.seconds))) {
        const double now = kx::Clock::now();
        if (next_vsync > now) std::this_thread::sleep_for(std::chrono::duration<double>(next_vsync - now));
        const double vsync = next_vsync;
        next_vsync += interval;
        if (kx::Clock::now() > next_vsync) next_vsync = kx::Clock::now() + interval;  // fell behind
        if (auto frame = path->take(vsync + interval, interval)) {
            const double at = kx::Clock::now();
            presented++;
            if (frame->generated) presented_generated++;
            if (last_present > 0) present_intervals.push_back((at - last_present) * 1000.0);
            last_present = at;
        }
        audio->setVideoDelay(path->delay());
        if (o.status && kx::Clock::now() >= next_status) {
            next_status += 1.0;
            fprintf(stderr,
                    "\r\033[K%5.0fs  received %lld  lost %lld  fec failed %lld  decoded %lld  presented %lld (generated %lld)  "
                    "audio %lld  stall %.0f ms",
                    kx::Clock::now() - stream_start, (long long)client.frames_received(),
                    (long long)client.frames_lost(), (long long)client.fec_failures(),
                    (long long)client.frames_decoded(), (long long)presented, (long long)presented_generated,
                    (long long)client.audio_frames(), client.max_stall_ms());
            fflush(stderr);
        }
    }
    const double streamed = kx::Clock::now() - stream_start;
    const double cpu = cpu_seconds() - cpu_start;
    script.stop();
    if (o.status) fputc('\n', stderr);

    // Input states the console acknowledged: its picture showed their signature.
    const std::vector<kxstream::SentState> sent = script.sent();
    const std::vector<kxstream::StripSighting> seen = client.sightings();
    // Frames the console sent that were never decoded, from the frame indices in the pictures.
    int64_t missing = 0;
    for (size_t i = 1; i < seen.size(); i++) {
        const uint16_t gap = uint16_t(seen[i].frame_index - seen[i - 1].frame_index);
        if (gap > 1 && gap < 32768) missing += gap - 1;
    }
    std::map<uint16_t, double> first_seen;
    for (const auto &s : seen)
        if (!first_seen.count(s.word)) first_seen[s.word] = s.at;
    int64_t acknowledged = 0;
    std::vector<double> to_picture;
    for (const auto &s : sent) {
        auto it = first_seen.find(s.signature);
        if (it == first_seen.end() || it->second < s.at) continue;
        acknowledged++;
        to_picture.push_back((it->second - s.at) * 1000.0);
    }

    const kxstream::PathFigures figures = path->figures();
    const kxstream::AudioFigures audio_figures = audio->figures();
    nlohmann::ordered_json summary;
    summary["host"] = o.client.host;
    summary["console"] = o.client.ps5 ? "PS5" : "PS4";
    summary["codec"] = o.client.profile.codec == VELNOR_CODEC_H264 ? "h264" : "hevc";
    summary["width"] = o.client.profile.width;
    summary["height"] = o.client.profile.height;
    summary["fps"] = o.client.profile.max_fps;
    summary["bitrateKbps"] = o.client.profile.bitrate;
    summary["generation"] = o.generation;
    summary["connected"] = connected;
    summary["streamedSeconds"] = streamed;
    summary["framesReceived"] = client.frames_received();
    summary["framesLost"] = client.frames_lost();
    // Counted in the engine's log file (KX_SESSION_LOG); null without one.
    if (const int64_t repaired = client.fec_recovered(); repaired >= 0)
        summary["framesRecoveredByFec"] = repaired;
    else
        summary["framesRecoveredByFec"] = nullptr;
    summary["fecFailures"] = client.fec_failures();
    summary["framesDecoded"] = client.frames_decoded();
    summary["decodeErrors"] = client.decode_errors();
    summary["framesMissingFromPictures"] = missing;
    summary["framePath"] = "FramePipeline";
    summary["framesQueued"] = figures.queued;
    summary["framesGenerated"] = figures.generated;
    summary["framesPresented"] = presented;
    summary["framesPresentedGenerated"] = presented_generated;
    summary["audioFrames"] = client.audio_frames();
    summary["audioOutput"] = "AudioPlayer";
    summary["audioUnderruns"] = audio_figures.underruns;
    summary["decodeMs"] = {{"p50", figures.decodeMs.p50}, {"p95", figures.decodeMs.p95}};
    summary["interpolationMs"] = {{"p50", figures.interpolationMs.p50}, {"p95", figures.interpolationMs.p95}};
    summary["presentIntervalMs"] = percentiles(present_intervals);
    summary["inputStatesSent"] = int64_t(sent.size());
    summary["inputStatesAcknowledged"] = acknowledged;
    summary["inputToPictureMs"] = percentiles(to_picture);
    summary["cpuSecondsPerStreamSecond"] = streamed > 0 ? cpu / streamed : 0;

    summary["roundTripMs"] = client.round_trip_ms();
    // Connect (the internet steps included) to the first decoded picture.
    if (const double first = client.first_decoded_at(); first > 0)
        summary["firstFrameMs"] = (first - begun) * 1000.0;
    else
        summary["firstFrameMs"] = nullptr;
    if (o.internet) summary["internet"] = internet;

    client.close();
    summary["quit"] = client.quit_text();
    // A console that died or a stream that failed is a failure, whatever came before it.
    const bool failed = !connected || client.quit_is_error();
    summary["quitError"] = client.quit_is_error();
    summary["maxStallMs"] = client.max_stall_ms();  // the gap still open at the end included
    if (console) {
        // The console saw each state arrive: input-to-console time, from the same clock.
        const std::vector<kxsim::InputArrival> arrivals = console->stream()->input_arrivals();
        std::vector<double> to_console;
        int64_t reached = 0;
        for (const auto &s : sent) {
            for (const auto &a : arrivals) {
                if (a.signature != s.signature || double(a.at_us) * 1e-6 < s.at) continue;
                reached++;
                to_console.push_back((double(a.at_us) * 1e-6 - s.at) * 1000.0);
                break;
            }
        }
        const kxsim::StreamCounts c = console->stream()->counts();
        summary["inputStatesReachedConsole"] = reached;
        summary["inputToConsoleMs"] = percentiles(to_console);
        summary["consoleFramesSent"] = c.frames_sent;
        summary["consoleIdrFrames"] = c.idr_frames;
        summary["consoleIdrRequests"] = c.idr_requests;
        summary["consoleCorruptReports"] = c.corrupt_reports;
        console->stop();
    }
    const std::string text = summary.dump();
    printf("%s\n", text.c_str());
    const bool kept = o.json_path.empty() || write_summary(o.json_path, text + "\n", &error);
    if (!kept) fprintf(stderr, "kx-stream: --json %s\n", error.c_str());
    if (failed)
        fprintf(stderr, "kx-stream: %s\n",
                connected ? ("the stream failed: " + client.quit_text()).c_str() : "no stream came up");
    return failed || !kept ? 1 : 0;
}
