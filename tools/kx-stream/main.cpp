// kx-stream: one headless stream with a console at an address, through the player's remote
// session, or over the internet route (--console-id: the account service, the push channel,
// the offers and the control punch as the console link runs them, then the engine session): the console's video is decoded into the frame pipeline (with frame generation
// unless switched off), frames come out at a
// simulated 60 Hz vsync, audio plays through the audio player (SDL's dummy driver unless
// SDL_AUDIODRIVER says otherwise), scripted controller input goes to the console. A status
// line each second; one JSON summary at the end on standard output.
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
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
#include "psn_connect.h"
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
    // The internet route: on with a console id; the token from a file or the environment.
    bool internet = false;
    std::array<uint8_t, 32> console_id{};
    std::string psn_token_file;
    uint64_t psn_wait_ms = 0;
    bool port_guessing = false;
};

void usage(FILE *out) {
    fputs("Usage: kx-stream [options]\n"
          "  --host ADDR          the console (default 127.0.0.2)\n"
          "  --ps4                the console is a PS4 (default PS5)\n"
          "  --codec h264|hevc    video codec (default h264)\n"
          "  --size WxH           resolution, even sides from 64x64 to 7680x4320 (default 1920x1080)\n"
          "  --fps N              stream frame rate, 30 or 60 (default 60)\n"
          "  --bitrate KBPS       video bitrate, 100 to 100000 (default 15000)\n"
          "  --seconds N          stream for N seconds after it started, up to 86400 (default 20; 0: until\n"
          "                       interrupted)\n"
          "  --no-generation      no generated frames\n"
          "  --output-fps N       frame generation's output rate, 1 to 240 (default 60)\n"
          "  --no-input           send no scripted controller input\n"
          "  --input-period MS    scripted input: one new state every MS, 1 to 60000 (default 100)\n"
          "  --regist-key HEX     32 hex digits (default the simulator's; a command line is readable by\n"
          "                       other users: prefer the file or KX_REGIST_KEY)\n"
          "  --morning HEX        32 hex digits (default the simulator's; or KX_MORNING)\n"
          "  --regist-key-file PATH, --morning-file PATH  the keys from files of 32 hex digits\n"
          "  --constants PATH     protocol-constants file\n"
          "  --json PATH          write the summary there too\n"
          "  --quiet              no status line\n"
          "  --embedded-console   run the console simulator in this process at --host, with the same keys\n"
          "    --impair SPEC        its link impairment (both ways), e.g. loss=0.02\n"
          "    --impair-seed N      a whole number (default 1)\n"
          "    --outage AT_MS:MS    pause its stream AT_MS after streaming began\n"
          "    --fec-ratio R        its FEC units per source unit, 0 to 4 (default 0.25)\n"
          "    --console-log        print its log\n"
          "  --console-id HEX       the internet route to this console (64 hex digits): the account\n"
          "                       service's session, its push channel, the offers and the control punch,\n"
          "                       then the session; the token from KX_PSN_TOKEN or --psn-token-file\n"
          "  --psn-token-file PATH  the account's access token (first line); never on the command line\n"
          "  --port-guessing      guess the NAT's ports even when STUN measured no step\n"
          "  --psn-wait-ms MS     each wait for a notification, 100 to 30000 (default 30000; for tests)\n"
          "Environment: KX_SESSION_LOG names a file for the engine's log (FEC repairs are counted there).\n"
          "Exit status: 0 after a stream that ended normally, 1 when none came up or it failed, 2 for\n"
          "bad options.\n",
          out);
}

// Whole decimal numbers only: no sign, no blanks, no trailing text, within [min, max].
bool parse_whole(const std::string &text, uint64_t min, uint64_t max, uint64_t *out) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno || v < min || v > max) return false;
    *out = v;
    return true;
}

// A finite decimal within [min, max] (NaN and infinities are refused).
bool parse_real(const std::string &text, double min, double max, double *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    if (errno || *end || !std::isfinite(v) || v < min || v > max) return false;
    *out = v;
    return true;
}

enum class Arg { Flag, Text, Whole, Real, Size, Key, KeyFile, Outage, Impair };

// One row per option: its name, what its value is, its range and the message when it is bad.
struct OptionRow {
    const char *name;
    Arg arg;
    double min, max;
    const char *needs;
};
constexpr OptionRow kOptions[] = {
    {"--host", Arg::Text, 0, 0, "an address"},
    {"--ps4", Arg::Flag, 0, 0, ""},
    {"--codec", Arg::Text, 0, 0, "h264 or hevc"},
    {"--size", Arg::Size, 0, 0, "WxH with even sides from 64x64 to 7680x4320"},
    {"--fps", Arg::Whole, 30, 60, "30 or 60"},
    {"--bitrate", Arg::Whole, 100, 100000, "a bitrate from 100 to 100000 kbit/s"},
    {"--seconds", Arg::Whole, 0, 86400, "a whole number of seconds from 0 to 86400"},
    {"--no-generation", Arg::Flag, 0, 0, ""},
    {"--output-fps", Arg::Real, 1, 240, "a rate from 1 to 240"},
    {"--no-input", Arg::Flag, 0, 0, ""},
    {"--input-period", Arg::Whole, 1, 60000, "a whole number of milliseconds from 1 to 60000"},
    {"--regist-key", Arg::Key, 0, 0, "32 hex digits"},
    {"--morning", Arg::Key, 0, 0, "32 hex digits"},
    {"--regist-key-file", Arg::KeyFile, 0, 0, "a file of 32 hex digits"},
    {"--morning-file", Arg::KeyFile, 0, 0, "a file of 32 hex digits"},
    {"--constants", Arg::Text, 0, 0, "a path"},
    {"--json", Arg::Text, 0, 0, "a path"},
    {"--quiet", Arg::Flag, 0, 0, ""},
    {"--embedded-console", Arg::Flag, 0, 0, ""},
    {"--impair", Arg::Impair, 0, 0, "an impairment such as loss=0.02"},
    {"--impair-seed", Arg::Whole, 0, 1.8e19, "a whole number"},
    {"--outage", Arg::Outage, 0, 86400000, "AT_MS:MS, two whole numbers of milliseconds"},
    {"--fec-ratio", Arg::Real, 0, 4, "a ratio from 0 to 4"},
    {"--console-log", Arg::Flag, 0, 0, ""},
    {"--console-id", Arg::Text, 0, 0, "64 hex digits"},
    {"--psn-token-file", Arg::Text, 0, 0, "a path"},
    {"--port-guessing", Arg::Flag, 0, 0, ""},
    {"--psn-wait-ms", Arg::Whole, 100, 30000, "a whole number of milliseconds from 100 to 30000"},
};

// Applies one checked option to o.
void apply(const std::string &name, const std::string &v, uint64_t whole, double real, Options *o) {
    if (name == "--host") o->client.host = v;
    else if (name == "--ps4") o->client.ps5 = false;
    else if (name == "--codec") o->client.profile.codec = v == "hevc" ? VELNOR_CODEC_HEVC : VELNOR_CODEC_H264;
    else if (name == "--fps") o->client.profile.max_fps = unsigned(whole);
    else if (name == "--bitrate") o->client.profile.bitrate = unsigned(whole);
    else if (name == "--seconds") o->seconds = int(whole);
    else if (name == "--no-generation") o->generation = false;
    else if (name == "--output-fps") o->output_fps = real;
    else if (name == "--no-input") o->input = false;
    else if (name == "--input-period") o->input_period_ms = int(whole);
    else if (name == "--constants") o->constants = v;
    else if (name == "--json") o->json_path = v;
    else if (name == "--quiet") o->status = false;
    else if (name == "--embedded-console") o->embedded = true;
    else if (name == "--impair") o->impair = v;
    else if (name == "--impair-seed") o->impair_seed = whole;
    else if (name == "--outage") o->outage = v;
    else if (name == "--fec-ratio") o->fec_ratio = real;
    else if (name == "--console-log") o->console_log = true;
    else if (name == "--console-id") o->internet = true;
    else if (name == "--psn-token-file") o->psn_token_file = v;
    else if (name == "--port-guessing") o->port_guessing = true;
    else if (name == "--psn-wait-ms") o->psn_wait_ms = whole;
}

// Checks the value of one row; false when it is bad.
bool check(const OptionRow &row, const std::string &v, Options *o, uint64_t *whole, double *real) {
    switch (row.arg) {
        case Arg::Flag:
            return true;
        case Arg::Text:
            if (std::string(row.name) == "--codec") return v == "h264" || v == "hevc";
            if (std::string(row.name) == "--console-id")
                return v.size() == 64 && velnor_holepunch_hex_to_bytes(v.c_str(), o->console_id.data(), nullptr) ==
                                              VELNOR_ERR_SUCCESS;
            return !v.empty();
        case Arg::Whole:
            if (!parse_whole(v, uint64_t(row.min), row.max >= 1.8e19 ? UINT64_MAX : uint64_t(row.max), whole))
                return false;
            return std::string(row.name) != "--fps" || *whole == 30 || *whole == 60;
        case Arg::Real:
            return parse_real(v, row.min, row.max, real);
        case Arg::Size: {
            const size_t x = v.find('x');
            uint64_t w = 0, h = 0;
            if (x == std::string::npos || !parse_whole(v.substr(0, x), 64, 7680, &w) ||
                !parse_whole(v.substr(x + 1), 64, 4320, &h) || w % 2 || h % 2)
                return false;
            o->client.profile.width = unsigned(w);
            o->client.profile.height = unsigned(h);
            return true;
        }
        case Arg::Key: {
            std::array<uint8_t, 16> key{};
            if (!kxsim::parse_key_hex(v, &key)) return false;
            std::copy(key.begin(), key.end(), std::string(row.name) == "--morning" ? o->client.morning
                                                                                   : o->client.regist_key);
            return true;
        }
        case Arg::KeyFile: {
            std::array<uint8_t, 16> key{};
            std::string error;
            if (!kxsim::read_key_file(v, &key, &error)) return false;
            std::copy(key.begin(), key.end(), std::string(row.name) == "--morning-file" ? o->client.morning
                                                                                        : o->client.regist_key);
            return true;
        }
        case Arg::Outage: {
            const size_t colon = v.find(':');
            uint64_t at = 0, ms = 0;
            return colon != std::string::npos && parse_whole(v.substr(0, colon), 0, uint64_t(row.max), &at) &&
                   parse_whole(v.substr(colon + 1), 0, uint64_t(row.max), &ms);
        }
        case Arg::Impair: {
            kxsim::ImpairmentConfig probe;
            std::string error;
            return kxsim::parse_impairment(v, &probe, &error);
        }
    }
    return false;
}

// Reads the environment's keys, then the options. On bad input: one line on stderr and false.
bool parse_args(int argc, char **argv, Options *o) {
    std::copy(kxsim::kDefaultRegistKey.begin(), kxsim::kDefaultRegistKey.end(), o->client.regist_key);
    std::copy(kxsim::kDefaultMorning.begin(), kxsim::kDefaultMorning.end(), o->client.morning);
    for (const auto &[variable, out] : {std::pair{"KX_REGIST_KEY", o->client.regist_key},
                                        std::pair{"KX_MORNING", o->client.morning}}) {
        std::array<uint8_t, 16> key{};
        std::copy(out, out + 16, key.begin());
        std::string error;
        if (!kxsim::key_from_environment(variable, &key, &error)) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return false;
        }
        std::copy(key.begin(), key.end(), out);
    }
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        const OptionRow *row = nullptr;
        for (const OptionRow &r : kOptions)
            if (a == r.name) row = &r;
        if (!row) {
            fprintf(stderr, "kx-stream: unknown option %s (--help lists the options)\n", a.c_str());
            return false;
        }
        std::string v;
        if (row->arg != Arg::Flag) {
            if (i + 1 >= argc) {
                fprintf(stderr, "kx-stream: %s needs %s\n", a.c_str(), row->needs);
                return false;
            }
            v = argv[++i];
        }
        uint64_t whole = 0;
        double real = 0;
        if (!check(*row, v, o, &whole, &real)) {
            // Key values are never echoed.
            const bool secret = row->arg == Arg::Key;
            fprintf(stderr, "kx-stream: %s needs %s%s%s%s\n", a.c_str(), row->needs, secret ? "" : " (got \"",
                    secret ? "" : v.c_str(), secret ? "" : "\")");
            return false;
        }
        apply(a, v, whole, real, o);
    }
    // The key goes on the wire as text up to its first zero byte.
    if (o->client.regist_key[0] == 0) {
        fputs("kx-stream: a registration key that starts with a zero byte (or is all zeros) cannot be used: its "
              "text on the wire would be empty\n",
              stderr);
        return false;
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

// The engine's log on the internet route, as the console link keeps it: KX_SESSION_LOG names a
// file for every line (verbose included); errors and warnings also go to standard error.
void engine_log(uint32_t level, const char *text, void *) {
    if (!text) return;
    if (const char *path = getenv("KX_SESSION_LOG")) {
        if (FILE *f = fopen(path, "a")) {
            fprintf(f, "[%d] %s\n", int(level), text);
            fclose(f);
        }
    }
    if (level & (VELNOR_LOG_ERROR | VELNOR_LOG_WARNING)) fprintf(stderr, "\r\033[K[engine] %s\n", text);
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
    FILE *f = fopen(o.psn_token_file.c_str(), "r");
    char line[4096];
    const bool read = f && fgets(line, sizeof(line), f);
    if (f) fclose(f);
    if (read) {
        line[strcspn(line, "\r\n")] = '\0';
        *token = line;
        explicit_bzero(line, sizeof(line));
    }
    if (token->empty()) *error = "cannot read a token from " + o.psn_token_file;
    return !token->empty();
}

struct StepReport {
    bool status;
};
void report_step(int step, VelnorErrorCode code, double ms, void *user) {
    if (!static_cast<StepReport *>(user)->status) return;
    fprintf(stderr, "kx-stream: internet step %d (%s): %s, %.0f ms\n", step, kxstream::psn_step_name(step),
            velnor_error_string(code), ms);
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
    if (!parse_args(argc, argv, &o)) return 2;
    if (const char *log = getenv("KX_SESSION_LOG")) o.client.log_path = log;
    if (!o.constants.empty()) velnor_constants_set_path(o.constants);
    // The file is read here, before any session thread: a bad file fails at once, in one line.
    std::string bad;
    if (velnor_constants_load(&bad) != VELNOR_ERR_SUCCESS ||
        velnor_constants_require(
            velnor_constants_session_names(o.client.ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0), &bad) !=
            VELNOR_ERR_SUCCESS) {
        fprintf(stderr, "kx-stream: %s\n", bad.c_str());
        return 2;
    }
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
    const double begun = kx::Clock::now();
    nlohmann::ordered_json internet;
    VelnorLog engine{};
    bool started = false;
    if (o.internet) {
        // The console link's connect steps on a thread of their own; a signal cancels them.
        velnor_lib_init();
        velnor_log_init(&engine, getenv("KX_SESSION_LOG") ? 15 : 7, engine_log, nullptr);
        kxstream::PsnConnectOptions po;
        if (!read_token(o, &po.token, &error)) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return 2;
        }
        po.console_id = o.console_id;
        po.port_guessing = o.port_guessing;
        po.wait_ms = o.psn_wait_ms;
        kxstream::PsnConnect connect;
        const bool made = connect.init(po, &engine, &error);
        explicit_bzero(po.token.data(), po.token.size());
        if (!made) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return 1;
        }
        StepReport report{o.status};
        kxstream::PsnConnectResult r;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            r = connect.run(report_step, &report);
            done = true;
        });
        bool canceled = false;
        while (!done) {
            if (g_stop && !canceled) {
                connect.cancel();
                canceled = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        worker.join();
        nlohmann::ordered_json steps;
        for (size_t i = 0; i < r.step_ms.size(); i++) steps[kxstream::psn_step_name(int(i))] = r.step_ms[i];
        internet["step"] = r.step;
        internet["stepName"] = kxstream::psn_step_name(r.step);
        internet["code"] = velnor_error_string(r.code);
        internet["codeNumber"] = int(r.code);
        internet["stepMs"] = steps;
        internet["connectMs"] = (kx::Clock::now() - begun) * 1000.0;
        internet["natIncrement"] = r.nat_increment;
        internet["natRandom"] = r.nat_random;
        if (r.step == kxstream::kPsnSteps && !g_stop) {
            started = client.start_internet(connect.release(), &engine, &error);
            if (!started) fprintf(stderr, "kx-stream: %s\n", error.c_str());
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
    if (!o.json_path.empty())
        if (FILE *f = fopen(o.json_path.c_str(), "w")) {
            fprintf(f, "%s\n", text.c_str());
            fclose(f);
        }
    if (failed)
        fprintf(stderr, "kx-stream: %s\n",
                connected ? ("the stream failed: " + client.quit_text()).c_str() : "no stream came up");
    return failed ? 1 : 0;
}
