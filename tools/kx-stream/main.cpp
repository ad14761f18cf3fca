// kx-stream: one headless stream with a console at an address, through the player's remote
// session: the console's video is decoded into the frame pipeline (with frame generation
// unless switched off), frames come out at a
// simulated 60 Hz vsync, audio plays through the audio player (SDL's dummy driver unless
// SDL_AUDIODRIVER says otherwise), scripted controller input goes to the console. A status
// line each second; one JSON summary at the end on standard output.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxCore/PixelUtil.h"
#include "input_script.h"
#include "kxsim/console.h"
#include "kxsim/stream.h"
#include "stream_client.h"
#include "velnor/constants.h"

namespace {
constexpr double kVsyncHz = 60.0;
constexpr int kDefaultSeconds = 20;
constexpr int kInputPeriodMs = 100;
constexpr int kConnectTimeoutSeconds = 60;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    kxstream::ClientOptions client;
    int seconds = kDefaultSeconds;
    bool generation = true;
    double output_fps = kVsyncHz;
    int input_period_ms = kInputPeriodMs;
    bool input = true;
    bool status = true;
    std::string constants;
    std::string json_path;
    // The console in this process (measures input-to-console time too).
    bool embedded = false;
    std::string impair;
    uint64_t impair_seed = 1;
    std::string outage;  // AT_MS:MS
    double fec_ratio = 0.25;
    bool console_log = false;
};

void usage(FILE *out) {
    fputs("Usage: kx-stream [options]\n"
          "  --host ADDR          the console (default 127.0.0.2)\n"
          "  --ps4                the console is a PS4 (default PS5)\n"
          "  --codec h264|hevc    video codec (default h264)\n"
          "  --size WxH           resolution (default 1920x1080)\n"
          "  --fps N              stream frame rate, 30 or 60 (default 60)\n"
          "  --bitrate KBPS       video bitrate (default 15000)\n"
          "  --seconds N          stream for N seconds after it started (default 20; 0: until interrupted)\n"
          "  --no-generation      no generated frames\n"
          "  --output-fps N       frame generation's output rate (default 60)\n"
          "  --no-input           send no scripted controller input\n"
          "  --input-period MS    scripted input: one new state every MS (default 100)\n"
          "  --regist-key HEX     32 hex digits (default zeros, as the simulator's)\n"
          "  --morning HEX        32 hex digits (default zeros)\n"
          "  --constants PATH     protocol-constants file\n"
          "  --json PATH          write the summary there too\n"
          "  --quiet              no status line\n"
          "  --embedded-console   run the console simulator in this process at --host\n"
          "    --impair SPEC        its link impairment (both ways), e.g. loss=0.02\n"
          "    --impair-seed N\n"
          "    --outage AT_MS:MS    pause its stream AT_MS after streaming began\n"
          "    --fec-ratio R        its FEC units per source unit (default 0.25)\n"
          "    --console-log        print its log\n"
          "Environment: KX_SESSION_LOG names a file for the engine's log (FEC repairs are counted there).\n",
          out);
}

bool parse_hex16(const char *text, uint8_t out[16]) {
    if (strlen(text) != 32) return false;
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
        out[i] = uint8_t(v);
    }
    return true;
}

bool parse_args(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "kx-stream: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") o->client.host = value();
        else if (a == "--ps4") o->client.ps5 = false;
        else if (a == "--codec") {
            const std::string c = value();
            if (c == "h264") o->client.profile.codec = VELNOR_CODEC_H264;
            else if (c == "hevc") o->client.profile.codec = VELNOR_CODEC_HEVC;
            else return false;
        } else if (a == "--size") {
            unsigned w = 0, h = 0;
            if (sscanf(value(), "%ux%u", &w, &h) != 2 || !w || !h) return false;
            o->client.profile.width = w;
            o->client.profile.height = h;
        } else if (a == "--fps") o->client.profile.max_fps = unsigned(atoi(value()));
        else if (a == "--bitrate") o->client.profile.bitrate = unsigned(atoi(value()));
        else if (a == "--seconds") o->seconds = atoi(value());
        else if (a == "--no-generation") o->generation = false;
        else if (a == "--output-fps") o->output_fps = atof(value());
        else if (a == "--no-input") o->input = false;
        else if (a == "--input-period") o->input_period_ms = std::max(1, atoi(value()));
        else if (a == "--regist-key") {
            if (!parse_hex16(value(), o->client.regist_key)) return false;
        } else if (a == "--morning") {
            if (!parse_hex16(value(), o->client.morning)) return false;
        } else if (a == "--constants") o->constants = value();
        else if (a == "--json") o->json_path = value();
        else if (a == "--quiet") o->status = false;
        else if (a == "--embedded-console") o->embedded = true;
        else if (a == "--impair") o->impair = value();
        else if (a == "--impair-seed") o->impair_seed = strtoull(value(), nullptr, 10);
        else if (a == "--outage") o->outage = value();
        else if (a == "--fec-ratio") o->fec_ratio = atof(value());
        else if (a == "--console-log") o->console_log = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else {
            fprintf(stderr, "kx-stream: unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

nlohmann::ordered_json percentiles(std::vector<double> samples) {
    const kx::Series s = kx::Series::of(samples);
    return {{"count", s.count}, {"p50", s.p50}, {"p95", s.p95}, {"max", s.max}};
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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
    if (!o.outage.empty() &&
        sscanf(o.outage.c_str(), "%d:%d", &c.stream.outage_at_ms, &c.stream.outage_ms) != 2) {
        *error = "--outage needs AT_MS:MS";
        return nullptr;
    }
    auto console = std::make_unique<kxsim::Console>(c);
    if (!console->start(error)) return nullptr;
    return console;
}
}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_args(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    if (const char *log = getenv("KX_SESSION_LOG")) o.client.log_path = log;
    if (!o.constants.empty()) velnor_constants_set_path(o.constants);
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
    kxstream::StreamClient client(o.client, *path, *audio);
    if (!client.start(&error)) {
        fprintf(stderr, "kx-stream: %s\n", error.c_str());
        return 1;
    }
    kxstream::InputScript script(o.input_period_ms, [&](const VelnorControllerState &s) { client.set_controller(s); });

    // Wait for the stream, then run the simulated display at 60 Hz.
    const double begun = kx::Clock::now();
    while (!client.connected() && !client.quit() && !g_stop && kx::Clock::now() - begun < kConnectTimeoutSeconds)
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
    summary["maxStallMs"] = client.max_stall_ms();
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

    client.close();
    summary["quit"] = client.quit_text();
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
    if (!o.json_path.empty())
        if (FILE *f = fopen(o.json_path.c_str(), "w")) {
            fprintf(f, "%s\n", text.c_str());
            fclose(f);
        }
    return connected ? 0 : 1;
}
