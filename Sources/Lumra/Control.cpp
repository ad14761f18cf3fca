// The control-channel commands: one request object in, one reply object out, on the
// connection's own thread. Model state is read and changed only through onMain(); the frame
// pipeline, the mixer, the audio player and discovery lock themselves.
#include <sys/stat.h>
#include <time.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>

#include "KxCore/ImageExport.h"
#include "KxRemote/RegisteredConsole.h"
#include "Lumra/AppModel.h"
#include "Lumra/PresentTuning.h"
#include "Lumra/SystemFacts.h"
#include "velnor/file.h"
#if __has_include("Lumra/KeyboardPad.h")
#include "Lumra/KeyboardPad.h"
// The key_log command tests this macro, so a build without the keyboard header still compiles and
// answers with an empty event list.
#define LUMRA_HAS_KEYBOARD 1
#endif

namespace lumra {

namespace {

using json = nlohmann::json;

constexpr int64_t kTraceDefault = 240;
constexpr int64_t kPressMs = 100;
constexpr int64_t kStickMs = 200;
constexpr int64_t kLatencyMs = 300;
constexpr double kLatencyX = 0.8;
// The probe must report more stillness than this before a plain latency measurement; a value
// exactly equal is refused.
constexpr double kStillNeeded = 0.5;
// The latency command's error text spells this limit out as "1.5 s", so the two must change
// together.
constexpr double kLatencyWait = 1.5;
// The largest value applies to each side of the grid, so one pixels reply holds at most 256 x 256
// = 65,536 cells.
constexpr int64_t kGridDefaultW = 64, kGridDefaultH = 36, kGridMax = 256;
constexpr int64_t kDiscoverMs = 2000;
// A search holds its connection for its whole time; no longer than the longest input the tool
// waits for.
constexpr int64_t kMaxDiscoverMs = kx::InputMixer::maxSequenceMs;
constexpr const char *kSequenceHelp = "sequence needs steps: [{at_ms, ms, buttons | stick,x,y | trigger,value}]";
// The eight bytes that open every PNG file; mayWrite() compares them with the start of an existing
// file.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

json fail(const std::string &text) { return {{"ok", false}, {"error", text}}; }
json ok() { return {{"ok", true}}; }

// A JSON number as an integer, truncated toward zero; out-of-range values saturate.
int64_t readInt(const json &req, const char *key, int64_t fallback) {
    auto it = req.find(key);
    // A value of the wrong type counts as absent: "ms": "100" gives the fallback, not 100 and not
    // an error.
    if (it == req.end() || !it->is_number()) return fallback;
    // Unsigned values are handled first because one above INT64_MAX would turn negative in a plain
    // conversion to int64_t.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    const double d = std::trunc(it->get<double>());
    // The negated comparisons decide the odd cases. NaN fails every comparison, so it leaves here
    // as INT64_MIN. double(INT64_MAX) rounds up to 2^63, which no longer fits, so only values
    // strictly below it may reach the cast. For example 2.9 gives 2, -2.9 gives -2 and 1e30 gives
    // INT64_MAX.
    if (!(d > double(INT64_MIN))) return INT64_MIN;
    if (!(d < double(INT64_MAX))) return INT64_MAX;
    return int64_t(d);
}

// An empty result lets the caller tell a missing member from a real 0. Integers pass as well, so
// 60 and 60.0 read the same.
std::optional<double> readDouble(const json &req, const char *key) {
    auto it = req.find(key);
    if (it == req.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Only a JSON true or false counts; 1 and "true" read as missing.
std::optional<bool> readBool(const json &req, const char *key) {
    auto it = req.find(key);
    if (it == req.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> readString(const json &req, const char *key) {
    auto it = req.find(key);
    if (it == req.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// One element that is not a string rejects the whole list, so a caller never acts on part of it.
// An empty array is a valid, empty list, and the caller has to refuse it if it needs a name.
std::optional<std::vector<std::string>> readStrings(const json &req, const char *key) {
    auto it = req.find(key);
    if (it == req.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto &v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

json shuttingDown() { return fail("shutting down"); }

// A change that took effect for this run but could not be written to the settings file: a
// refusal, so that a caller (and kxctl's exit status) sees it, with the command's own members.
json notStored(json members, const std::string &line) {
    members["ok"] = false;
    // The line continues a sentence, so its first letter is lowered: "Disk full" ends the message
    // as "not stored: disk full". The cast is needed because tolower() is undefined for a negative
    // char.
    std::string why = line;
    if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
    members["error"] = "the change holds until the player quits but was not stored: " + why;
    return members;
}

// With HOME set to /home/me, "~/a.png" becomes "/home/me/a.png" and "~" alone becomes "/home/me".
// Paths that do not start with "~" come back unchanged.
std::string expandHome(const std::string &path) {
    if (path.empty() || path[0] != '~') return path;
    if (path.size() > 1 && path[1] != '/') return path;  // ~user is not expanded
    const char *home = getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

// A default capture name may carry only these characters.
std::string safeName(const std::string &which) {
    // The name comes from the request and ends up in a file name, so a slash or dot must not
    // survive: "../a b" becomes "___a_b". An empty name becomes "source", so the file name never
    // starts with the dash before the time.
    std::string out;
    for (char c : which) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return out.empty() ? "source" : out;
}

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An explicit path is written only when nothing is there or a PNG file is: never through a
// symbolic link, never over another kind of file. The write itself renames a complete file.
bool mayWrite(const std::string &path) {
    struct stat st {};
    // lstat() describes a link itself, not its target, which is why a symbolic link fails the
    // regular-file test below. Only "nothing there" permits a new file; any other failure, such as
    // a directory that may not be searched, refuses the write.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    std::string head;
    if (velnor_file_read_head(path, sizeof kPngSignature, &head).status != VELNOR_FILE_OK) return false;
    // The size test must come first: std::equal runs over the bytes in head, so an empty or
    // shortened file would otherwise match. The cast to uint8_t matters for 0x89, which is
    // negative where char is signed.
    return head.size() == sizeof kPngSignature && std::equal(head.begin(), head.end(), kPngSignature,
                                                             [](char a, uint8_t b) { return uint8_t(a) == b; });
}

// The requested rectangle clamped to the picture, at least one pixel each way.
kx::Rect clampRect(int64_t x, int64_t y, int64_t w, int64_t h, int width, int height) {
    // Works on one axis, in double so that adding two saturated integers cannot overflow. A
    // negative length selects backwards: start 100, length -40 gives 60 to 100. With a limit of
    // 1920, start 1900 and length 100 gives 1900 and a length of 20, and start 5000 gives the last
    // pixel, 1919 with length 1. The limit must be at least 1, or the clamp bounds would cross.
    auto span = [](int64_t start, int64_t length, int limit, double *lo, double *len) {
        double a = double(start), b = double(start) + double(length);
        if (a > b) std::swap(a, b);
        a = std::clamp(a, 0.0, double(limit - 1));
        b = std::clamp(b, a + 1, double(limit));
        *lo = a;
        *len = b - a;
    };
    kx::Rect r;
    span(x, w, width, &r.x, &r.width);
    span(y, h, height, &r.y, &r.height);
    return r;
}

}  // namespace

// The entry for a request. Exceptions derived from std::exception, such as a JSON type error,
// become an error reply here, so a failing command still answers its caller.
nlohmann::json AppModel::handle(const nlohmann::json &request, int64_t client) {
    if (!open_.load()) return shuttingDown();
    try {
        return dispatch(request, client);
    } catch (const std::exception &e) {
        return fail(std::string("internal error: ") + e.what());
    }
}

// Each command is a block that returns on every path, so the last line is reached only by an
// unknown name. An empty result from onMain() is answered as "shutting down" throughout.
nlohmann::json AppModel::dispatch(const nlohmann::json &req, int64_t client) {
    // The order matters: the type is tested before the lookup, and the lookup before req["cmd"],
    // because operator[] on a constant object needs the key to exist.
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) return fail("missing cmd");
    const std::string cmd = req["cmd"].get<std::string>();

    // A record that cannot be written as JSON fails the request instead of answering {}.
    auto encoded = [](const auto &record, const char *what, json *out) {
        auto j = encode(record);
        if (!j) return false;
        *out = std::move(*j);
        (void)what;
        return true;
    };
    auto unencodable = [](const char *what) { return fail(std::string("could not encode the ") + what); };

    // Shared by press, stick, trigger and sequence. InputError is caught here so that its text
    // reaches the caller as it is; left to handle(), it would gain the prefix "internal error: ".
    auto runSteps = [&](const std::vector<kx::SyntheticStep> &steps) -> json {
        try {
            const int64_t duration = mixer_->run(steps, client);
            return {{"ok", true}, {"duration_ms", duration}};
        } catch (const kx::InputError &e) {
            return fail(e.what());
        }
    };

    if (cmd == "status") {
        struct Read {
            std::string phase, detail, console;
            bool enhancement;
            double rtt;
            bool hardware;
            kx::StreamProfile profile;
            std::string route;
            bool signedIn;
        };
        // One hop copies all these fields, so they belong to the same moment, and the reply can
        // then be built on this thread without touching the model again.
        auto r = onMain([](AppModel &m) {
            return Read{m.phase_.name(), m.phase_.text, m.credentials_.console ? m.credentials_.console->nickname : "",
                        m.enhancement_, m.rttMs_, m.hardwareDecode_, m.profile_, routeText(m.route_),
                        m.credentials_.psn.has_value()};
        });
        if (!r) return shuttingDown();
        const char *thermal = SystemFacts::thermalName(SystemFacts::thermalLevel());
        const bool battery = onBattery();
        // This is a second hop, so the value may be slightly newer than the fields copied above.
        auto automatic = onMain([](AppModel &m) { return m.generationSpeedAutomatic_; });
        if (!automatic) return shuttingDown();
        json profile, input, audio;
        if (!encoded(r->profile, "profile", &profile)) return unencodable("stream profile");
        if (!encoded(mixer_->status(), "input", &input)) return unencodable("input status");
        if (!encoded(audio_->snapshot(), "audio", &audio)) return unencodable("audio status");
        // JSON has no form for NaN or infinity, so a round trip that is not finite is reported as
        // 0 and the member stays a number.
        return {{"ok", true},
                {"phase", r->phase},
                {"detail", r->detail},
                {"console", r->console},
                {"enhancement", r->enhancement},
                {"round_trip_ms", std::isfinite(r->rtt) ? r->rtt : 0.0},
                {"hardware_decode", r->hardware},
                {"stream_profile", profile},
                {"route", r->route},
                {"internet_sign_in", r->signedIn},
                {"thermal_state", thermal},
                {"on_battery", battery},
                {"generation_speed_automatic", *automatic},
                {"input", input},
                {"audio", audio}};
    }
    if (cmd == "stats") {
        json stats, audio;
        if (!encoded(pipeline_->stats().snapshot(), "stats", &stats)) return unencodable("statistics");
        if (!encoded(audio_->snapshot(), "audio", &audio)) return unencodable("audio status");
        return {{"ok", true}, {"stats", stats}, {"audio", audio}};
    }
    if (cmd == "trace") {
        const int64_t count = readInt(req, "count", kTraceDefault);
        const auto records = pipeline_->trace();
        json frames = json::array();
        if (count > 0) {
            // Takes the newest n records and keeps their order: with 1000 records and a count of
            // 240, the loop runs from index 760 to 999. A count above the number of records gives
            // all of them, and zero or a negative count gives an empty array. The INT32_MAX bound
            // keeps the conversion to size_t in range.
            const size_t n = std::min<size_t>(records.size(), size_t(std::min<int64_t>(count, INT32_MAX)));
            for (size_t i = records.size() - n; i < records.size(); ++i) frames.push_back(json(records[i].toJSON()));
        }
        return {{"ok", true}, {"frames", frames}};
    }
    if (cmd == "reset_stats") {
        pipeline_->stats().reset();
        return ok();
    }
    if (cmd == "enhance") {
        const auto on = readBool(req, "on");
        if (!on) return fail("enhance needs on: true|false");
        // The model and the pipeline are changed in the same hop, so no other main-thread work can
        // run between the two and see them disagree.
        if (!onMain([on = *on](AppModel &m) {
                m.setEnhancement(on);
                m.pipeline_->setEnhancement(on);
                return true;
            }))
            return shuttingDown();
        return {{"ok", true}, {"enhancement", *on}};
    }
    if (cmd == "set") {
        // Every member is optional and applied by itself. One that is missing, of the wrong type
        // or outside its range is skipped without an error, and changes already made stay in force
        // when a later one cannot be stored.
        bool alive = true;
        std::string unstored;  // the first write that failed
        // Each hop answers whether what it changed was stored.
        auto hop = [&](auto fn) {
            if (!alive) return;
            std::string error;
            // Three outcomes: no value means the model is closing, and later hops are skipped;
            // false means the change holds but was not written; true needs no report. Only the
            // first write error is kept for the reply.
            const auto stored = onMain([&](AppModel &m) { return fn(m, &error); });
            if (!stored) alive = false;
            else if (!*stored && unstored.empty()) unstored = error;
        };
        // Accepts values above 0 up to and including 1. NaN fails both comparisons and is skipped.
        if (auto v = readDouble(req, "inference_scale"); v && *v > 0 && *v <= 1)
            hop([v](AppModel &m, std::string *) {
                m.setInferenceScale(*v);
                m.pipeline_->setInferenceScale(*v);
                return true;
            });
        if (auto v = readDouble(req, "output_fps"); v && (*v == 60 || *v == 120))
            hop([v](AppModel &m, std::string *error) {
                m.setOutputFPS(*v);
                m.pipeline_->setOutputFPS(*v);
                // The two allowed rates lie on either side of 90: 120 sets 0.1 and 60 sets 0.5.
                // This overwrites an earlier present_choose_after, but one in the same request
                // wins because it is applied further down.
                kx::PresentTuning::chooseAfter = *v > 90 ? 0.1 : 0.5;
                return m.settings_->set("outputFPS", *v, error);
            });
        if (auto v = readBool(req, "muted"))
            hop([v](AppModel &m, std::string *) {
                m.setMuted(*v);
                return true;
            });
        if (auto v = readString(req, "pacing"))
            if (auto p = kx::pacingFromString(*v))
                hop([p](AppModel &m, std::string *error) { return m.setPacing(*p, error); });
        // Goes straight to the pipeline, which does its own locking, so it needs no hop and has no
        // store result to report.
        if (auto v = readBool(req, "generation")) pipeline_->setGeneration(*v);
        if (auto v = readString(req, "generation_speed")) {
            // The named speeds are tried first; "automatic" is a separate mode with its own
            // setter. Any other text changes nothing.
            if (auto s = kx::generationSpeedFromString(*v))
                hop([s](AppModel &m, std::string *error) { return m.setGenerationSpeed(*s, error); });
            else if (*v == "automatic")
                hop([](AppModel &m, std::string *error) { return m.setGenerationSpeedToAutomatic(error); });
        }
        // Any string other than "sharp" turns sharp scaling off, unlike pacing, where an unknown
        // name is ignored.
        if (auto v = readString(req, "scaling"))
            hop([sharp = *v == "sharp"](AppModel &m, std::string *error) {
                m.setSharpScaling(sharp);
                kx::PresentTuning::sharpScaling = sharp;
                return m.settings_->set("sharpScaling", sharp, error);
            });
        // These three are not written to the settings file here. They must stay after output_fps,
        // which also sets chooseAfter.
        if (auto v = readDouble(req, "present_ahead")) kx::PresentTuning::ahead = *v;
        if (auto v = readDouble(req, "present_handover")) kx::PresentTuning::handover = *v;
        if (auto v = readDouble(req, "present_choose_after")) kx::PresentTuning::chooseAfter = *v;
        // Shutting down takes precedence over a write error, since some of the requested changes
        // may then not have been made at all.
        if (!alive) return shuttingDown();
        return unstored.empty() ? ok() : notStored(json::object(), unstored);
    }
    if (cmd == "profile") {
        const int64_t height = readInt(req, "height", 0), fps = readInt(req, "fps", 0),
                      bitrate = readInt(req, "bitrate", 0);
        // readDouble() serves only to test that the member is a number; the value itself comes
        // from readInt(). A height of 720.9 is therefore present, truncates to 720 and is
        // accepted.
        const bool hasHeight = readDouble(req, "height").has_value(), hasFps = readDouble(req, "fps").has_value(),
                   hasBitrate = readDouble(req, "bitrate").has_value();
        const auto codec = readString(req, "codec");
        std::string unstored;
        const auto stored = onMain([&](AppModel &m) {
                // Each block copies the model's profile afresh, so it builds on what the block
                // before it left. A valid member takes effect even when another in the same
                // request is refused.
                if (hasHeight && (height == 540 || height == 720 || height == 1080)) {
                    auto p = m.profile_;
                    p.height = height;
                    // Multiplying before dividing keeps this exact for the three allowed heights:
                    // 540 gives 960, 720 gives 1280 and 1080 gives 1920. Dividing 16 by 9 first
                    // would give 1.
                    p.width = height * 16 / 9;
                    m.setProfile(p);
                }
                if (hasFps && (fps == 60 || fps == 30)) {
                    auto p = m.profile_;
                    p.fps = fps;
                    m.setProfile(p);
                }
                if (codec && (*codec == "h264" || *codec == "hevc")) {
                    auto p = m.profile_;
                    p.codec = *codec == "hevc" ? kx::VideoCodec::hevc : kx::VideoCodec::h264;
                    m.setProfile(p);
                }
                if (hasBitrate && bitrate >= 2000 && bitrate <= 50000) {
                    auto p = m.profile_;
                    p.bitrateKbps = bitrate;
                    m.setProfile(p);
                }
                // Runs even when no member was accepted, so a bare profile request saves and
                // returns the current profile.
                return m.saveProfile(&unstored);
            });
        if (!stored) return shuttingDown();
        // The profile is read back from the model, so the reply shows what is in force, not what
        // was asked for. It goes into the "not stored" reply too, because the change still holds
        // for this run.
        auto profile = onMain([](AppModel &m) { return m.profile_; });
        if (!profile) return shuttingDown();
        json p;
        if (!encoded(*profile, "profile", &p)) return unencodable("stream profile");
        if (!*stored) return notStored({{"stream_profile", p}}, unstored);
        return {{"ok", true}, {"stream_profile", p}};
    }
    if (cmd == "fullscreen") {
        const auto on = readBool(req, "on");
        if (!onMain([on](AppModel &) {
                // Without a widget application there are no windows to switch; the command then
                // does nothing and still answers ok.
                if (!qobject_cast<QApplication *>(QCoreApplication::instance())) return true;
                for (QWidget *w : QApplication::topLevelWidgets()) {
                    const auto type = w->windowType();
                    // Skips hidden windows, dialogs, sheets, tools and popups, so that the first
                    // ordinary visible window is the one switched. The break below leaves any
                    // further windows alone.
                    if (!w->isVisible() || type == Qt::Sheet || type == Qt::Tool || type == Qt::Popup ||
                        type == Qt::Dialog)
                        continue;
                    // Without "on" the state is toggled. With it, the window changes only if it
                    // differs, so "on": true in full screen does nothing.
                    if (!on || *on != w->isFullScreen()) {
                        if (w->isFullScreen()) w->showNormal();
                        else w->showFullScreen();
                    }
                    break;
                }
                return true;
            }))
            return shuttingDown();
        return ok();
    }
    if (cmd == "connect" || cmd == "disconnect") {
        const bool connecting = cmd == "connect";
        // The reply says only that the call was made, not how the connection turned out; the phase
        // in status tells that.
        if (!onMain([connecting](AppModel &m) {
                if (connecting) m.connect();
                else m.disconnect();
                return true;
            }))
            return shuttingDown();
        return ok();
    }
    if (cmd == "press") {
        const auto buttons = readStrings(req, "buttons");
        // A missing list, a list with a non-string element and an empty list all get the same
        // answer. The names themselves are not checked here.
        if (!buttons || buttons->empty()) return fail("press needs buttons: [names]");
        kx::SyntheticStep step;
        step.durationMs = readInt(req, "ms", kPressMs);
        step.buttons = *buttons;
        return runSteps({step});
    }
    if (cmd == "stick") {
        const auto side = readString(req, "side");
        if (!side) return fail("stick needs side: left|right");
        kx::SyntheticStep step;
        step.durationMs = readInt(req, "ms", kStickMs);
        step.stick = *side;
        // A missing axis is 0, so a request that names only the side holds the stick at its
        // centre.
        step.x = readDouble(req, "x").value_or(0);
        step.y = readDouble(req, "y").value_or(0);
        return runSteps({step});
    }
    if (cmd == "trigger") {
        const auto side = readString(req, "side");
        if (!side) return fail("trigger needs side: l2|r2");
        kx::SyntheticStep step;
        step.durationMs = readInt(req, "ms", kStickMs);
        step.trigger = *side;
        // Unlike a stick axis, a missing value is 1.0, so a request that names only the side still
        // moves the trigger.
        step.value = readDouble(req, "value").value_or(1.0);
        return runSteps({step});
    }
    if (cmd == "sequence") {
        auto it = req.find("steps");
        if (it == req.end() || !it->is_array() || it->empty()) return fail(kSequenceHelp);
        std::vector<kx::SyntheticStep> steps;
        for (const auto &s : *it) {
            // All steps are parsed before any is run, so a bad step at the end refuses the whole
            // sequence with no input sent.
            auto step = kx::SyntheticStep::fromJSON(s);
            if (!step) return fail(kSequenceHelp);
            steps.push_back(std::move(*step));
        }
        return runSteps(steps);
    }
    if (cmd == "latency") {
        // One measurement at a time: the probe is one.
        std::lock_guard serial(latencyLock_);
        auto &probe = pipeline_->probe();
        const std::string side = readString(req, "side").value_or("left");
        if (readBool(req, "motion").value_or(false)) {
            // Motion mode is for a picture that already moves, and arming may itself refuse. In
            // both modes the probe is armed before the input goes out, or a quick change could be
            // missed.
            if (!probe.armMotion()) return fail("the picture is moving too much to see the input's effect");
        } else {
            if (!(probe.stillFor() > kStillNeeded))
                return fail("the picture is moving; latency needs a still picture that the stick moves");
            probe.arm();
        }
        kx::SyntheticStep step;
        step.stick = side;
        step.durationMs = readInt(req, "ms", kLatencyMs);
        step.x = readDouble(req, "x").value_or(kLatencyX);
        step.y = readDouble(req, "y").value_or(0);
        try {
            // Called directly and not through runSteps(), because this command's reply is the
            // measurement, not the duration.
            mixer_->run({step}, client);
        } catch (const kx::InputError &e) {
            return fail(e.what());
        }
        const auto result = probe.wait(kLatencyWait, [this] { return closing(); });
        // Must come before the result is examined: a wait cut short by closing may have no decoded
        // time either and would be reported as a picture that did not change.
        if (closing()) return shuttingDown();
        if (!result.decodedMs) return fail("the picture did not change within 1.5 s");
        json reply = {{"ok", true},
                      {"input_to_decoded_ms", *result.decodedMs},
                      {"still_before_ms", result.stillBeforeMs},
                      {"motion_baseline", probe.motionBaseline()}};
        // The display time is optional even when the decoded time is known, so callers must expect
        // the member to be missing.
        if (result.displayedMs) reply["input_to_display_ms"] = *result.displayedMs;
        return reply;
    }
    if (cmd == "pixels") {
        const auto frame = pipeline_->latestSource();
        if (!frame) return fail("no frame yet");
        // Missing sizes default to the whole frame and the clamp trims the excess: on a frame 1920
        // wide, x = 100 alone gives the 1820 columns from 100 to the right edge.
        const kx::Rect rect = clampRect(readInt(req, "x", 0), readInt(req, "y", 0), readInt(req, "w", frame->width()),
                                        readInt(req, "h", frame->height()), frame->width(), frame->height());
        const int64_t outW = std::clamp<int64_t>(readInt(req, "out_w", kGridDefaultW), 1, kGridMax);
        const int64_t outH = std::clamp<int64_t>(readInt(req, "out_h", kGridDefaultH), 1, kGridMax);
        const auto grid = kx::ImageExport::rgbGrid(*frame, rect, outW, outH);
        if (!grid || grid->empty()) return fail("could not read the frame");
        // Width and height are those of the grid after clamping, not of the frame or of the
        // request. An out_w of 1000 is answered as 256, and the caller needs that number to split
        // rgb into rows.
        return {{"ok", true}, {"width", outW}, {"height", outH}, {"rgb", kx::base64Encode(*grid)}};
    }
    if (cmd == "key_log") {
        auto events = onMain([](AppModel &m) -> json {
#ifdef LUMRA_HAS_KEYBOARD
            if (m.keyboard_) return json(m.keyboard_->logJSON());
#endif
            (void)m;
            return json::array();
        });
        if (!events) return shuttingDown();
        json input;
        if (!encoded(mixer_->status(), "input", &input)) return unencodable("input status");
        return {{"ok", true}, {"events", *events}, {"input", input}};
    }
    if (cmd == "release_all") {
        mixer_->releaseAll();
        return ok();
    }
    if (cmd == "estop") {
        mixer_->emergencyStop();
        return {{"ok", true}, {"emergency_stop", true}};
    }
    if (cmd == "resume") {
        mixer_->resume();
        return {{"ok", true}, {"emergency_stop", false}};
    }
    if (cmd == "capture") {
        // Only "generated" and "presented" select another picture. Any other name captures the
        // latest source frame, yet stays in the reply and, made safe, in the default file name.
        const std::string which = readString(req, "which").value_or("source");
        const auto explicitPath = readString(req, "path");
        const std::string captures = (std::filesystem::path(kx::ControlPath::directory()) / "captures").string();
        if (which == "generated") {
            const auto frames = pipeline_->latestGenerated();
            std::optional<kx::RGBAImage> image;
            // The side-by-side picture needs exactly three frames, in the order the layout member
            // names; with any other number there is nothing to show.
            if (frames.size() == 3) image = kx::ImageExport::sideBySide(frames, std::nullopt);
            if (!image) return fail("no generated frame yet");
            const std::string path =
                explicitPath ? expandHome(*explicitPath) : captures + "/generated-" + std::to_string(wallMs()) + ".png";
            // The check on existing files applies only to a path from the request and runs before
            // the write, so a refused path is left untouched. Default names carry the time in
            // milliseconds and lie in the captures directory.
            if ((explicitPath && !mayWrite(path)) || !kx::ImageExport::writePNG(*image, path))
                return fail("could not write " + path);
            return {{"ok", true}, {"path", path}, {"which", "generated"}, {"layout", "previous | generated | next"}};
        }
        const auto frame = which == "presented" ? pipeline_->latestPresented() : pipeline_->latestSource();
        if (!frame) return fail("no frame yet");
        const std::string path = explicitPath ? expandHome(*explicitPath)
                                              : captures + "/" + safeName(which) + "-" + std::to_string(wallMs()) + ".png";
        if ((explicitPath && !mayWrite(path)) || !kx::ImageExport::writePNG(*frame, path))
            return fail("could not write " + path);
        return {{"ok", true}, {"path", path}, {"width", frame->width()}, {"height", frame->height()}, {"which", which}};
    }
    if (cmd == "discover") {
        const auto host = readString(req, "host");
        // A negative timeout becomes 0 and a very long one the maximum, so a request cannot hold
        // its connection for longer than that.
        const int64_t timeout = std::clamp<int64_t>(readInt(req, "timeout_ms", kDiscoverMs), 0, kMaxDiscoverMs);
        const auto found = services_.discover(host, timeout);
        if (closing()) return shuttingDown();  // a search the quit cut short
        // Starting from an explicit array makes an empty search answer [] and not null.
        json consoles = json::array();
        for (const auto &h : found)
            consoles.push_back({{"address", h.address},
                                {"name", h.name},
                                {"ps5", h.isPS5},
                                {"state", h.state},
                                {"running_app", h.runningApp}});
        return {{"ok", true}, {"consoles", consoles}};
    }
    return fail("unknown cmd " + cmd);
}

}  // namespace lumra
