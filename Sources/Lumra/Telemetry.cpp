/*
 * Gathers figures during a session and turns them into one JSON report at its end. begin() stores
 * the starting counters, tick() keeps the newest snapshot and adds a sample to each series once
 * per window, and end() forms medians and counter differences, stores the text and hands it to
 * post(). Each post runs on its own thread with its own shared state, so the caller need not wait
 * for the network. Calls of tick() or end() outside a session do nothing.
 */
#include "Lumra/Telemetry.h"

#include <curl/curl.h>
#include <pthread.h>

#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Lumra/AppInfo.h"
#include "Lumra/Settings.h"
#include "Lumra/SystemFacts.h"
#include "velnor/transfer.h"

namespace lumra {

namespace {

constexpr const char *kEnabledKey = "telemetryEnabled";
constexpr const char *kLastReportKey = "telemetryLastReport";
constexpr const char *kEndpointEnv = "LUMRA_TELEMETRY_URL";

// The series in the order a window offers them.
constexpr const char *kShown = "shown", *kPictures = "pictures", *kInterval99 = "interval99",
                     *kDelay50 = "delay50", *kDelay95 = "delay95", *kGen50 = "gen50", *kGen95 = "gen95",
                     *kDecode50 = "decode50", *kRtt = "rtt", *kStalls = "stalls";

// Halves go away from zero: 0.125 becomes 0.13.
double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

// Shared by the posting thread and the owner. `lock` guards `done`, while `abort` is atomic
// because the transfer reads it without the lock.
struct Telemetry::Post {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> abort{false};
    std::thread thread;
};

std::string Telemetry::collectorAddress(const std::string &text) {
    if (text.rfind("https://", 0) != 0) return "";
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return "";
    return text;
}

Telemetry::Telemetry(Settings &settings, Options options, QObject *parent)
    : QObject(parent), settings_(settings), options_(std::move(options)) {
    lastReport_ = QString::fromStdString(settings_.string(kLastReportKey).value_or(""));
    const char *env = getenv(kEndpointEnv);
    // A variable that is set replaces the built-in address even when it is empty or unusable;
    // there is no falling back, so such a value turns reports off.
    endpoint_ = collectorAddress(env ? std::string(env) : AppInfo::constant("telemetry_url"));
    // Absent means on; a stored value of another type reads as off (Settings says which key).
    enabled_ = settings_.contains(kEnabledKey) ? settings_.boolean(kEnabledKey).value_or(true) : true;
}

// Each thread must be joined before its Post goes, since destroying a joinable std::thread ends
// the process. The abort is set first so the join need not sit out the transfer's timeout.
Telemetry::~Telemetry() {
    for (auto &p : posts_) {
        p->abort = true;
        if (p->thread.joinable()) p->thread.join();
    }
}

double Telemetry::now() const {
    if (options_.wallClock) return options_.wallClock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// end() looks at enabled_ again, so switching off during a session stops that session's report.
// Sampling goes on either way.
void Telemetry::setEnabled(bool on) {
    enabled_ = on;
    emit enabledChanged(on);
    settings_.set(kEnabledKey, on);
}

// Starting again without an end() drops the earlier session's samples. The counters in `stats` and
// `audio` may already be above zero; end() subtracts them.
void Telemetry::begin(const kx::StatsSnapshot &stats, const kx::AudioStatus &audio) {
    started_ = now();
    base_ = stats;
    baseAudio_ = audio;
    ticks_ = 0;
    series_.clear();
    uneven_ = samples_ = windows_ = poorWindows_ = 0;
    thermalWorst_ = SystemFacts::nominal;
    battery_ = false;
    last_.reset();
}

void Telemetry::tick(const kx::StatsSnapshot &stats, const kx::AudioStatus &audio, double rttMs) {
    if (!started_) return;
    // Kept on every tick, not once per window, so the totals in end() include the last, unfinished
    // window.
    last_ = {stats, audio};
    ticks_ += 1;
    const int thermal = options_.thermal ? options_.thermal() : SystemFacts::thermalLevel();
    thermalWorst_ = std::max(thermalWorst_, thermal);
    // Stays true once seen: a single tick on battery marks the whole session.
    if (options_.onBattery ? options_.onBattery() : SystemFacts::onBattery()) battery_ = true;
    if (ticks_ % kTicksPerWindow != 0) return;

    auto add = [this](const char *name, double v) {
        // Zero, negative and non-finite values are left out, so a window without a measurement
        // doesn't pull a median down. The series can therefore differ in length.
        if (std::isfinite(v) && v > 0) series_[name].push_back(v);
    };
    add(kShown, stats.presentedFPS);
    add(kPictures, stats.distinctFPS);
    add(kInterval99, stats.presentIntervalMs.p99);
    add(kDelay50, stats.softwareDelayMs.p50);
    add(kDelay95, stats.softwareDelayMs.p95);
    add(kGen50, stats.interpolationMs.p50);
    add(kGen95, stats.interpolationMs.p95);
    add(kDecode50, stats.decodeMs.p50);
    add(kRtt, rttMs);
    uneven_ += stats.presentIntervalOutliers;
    samples_ += stats.presentIntervalSamples;
    windows_ += 1;
    if (stats.link.poor) poorWindows_ += 1;
    // Bypasses add() because zero stalls is a real result that the median must count.
    series_[kStalls].push_back(double(stats.link.stalls));
}

void Telemetry::end(const std::string &reason, const ReportSettings &s, bool wait) {
    if (!started_) return;
    const double start = *started_;
    // Cleared before any of the checks, so the session is over even when no report comes of it,
    // and a second end() does nothing.
    started_.reset();
    if (!last_) return;
    const double seconds = now() - start;
    // Whole seconds, rounded down; -1 marks a clock result that isn't finite. Since 59 or less is
    // refused below, 59.9 s gives no report and 60.0 s does.
    const int64_t length = std::isfinite(seconds) ? int64_t(std::trunc(seconds)) : -1;
    auto shownIt = series_.find(kShown);
    if (!enabled_ || endpoint_.empty() || length <= 59 || shownIt == series_.end() || shownIt->second.empty()) return;

    std::vector<double> shown = shownIt->second;
    std::sort(shown.begin(), shown.end());
    auto median = [this](const char *name) -> std::optional<double> {
        auto it = series_.find(name);
        if (it == series_.end() || it->second.empty()) return std::nullopt;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        // For an even count this is the upper of the two middle values, not their mean: 58, 59,
        // 60, 61 gives 60.
        return v[v.size() / 2];
    };
    const auto &[lastStats, lastAudio] = *last_;

    // Absent values are left out; doubles are rounded to two decimals; negative counts dropped.
    nlohmann::json report = nlohmann::json::object();
    auto putD = [&](const char *key, std::optional<double> v) {
        if (v && std::isfinite(*v)) report[key] = round2(*v);
    };
    auto putI = [&](const char *key, int64_t v) {
        if (v >= 0) report[key] = v;
    };
    report["app_version"] = AppInfo::version();
    putI("app_build", AppInfo::build());
    report["os_version"] = SystemFacts::osVersion();
    report["mac_model"] = SystemFacts::hardwareModel();
    // The -1 for a non-finite rate makes putI leave the key out.
    putI("display_hz", std::isfinite(lastStats.displayRefreshHz) ? int64_t(std::round(lastStats.displayRefreshHz)) : -1);
    putI("width", lastStats.width);
    putI("height", lastStats.height);
    putI("stream_fps", s.streamFPS);
    report["codec"] = s.hevc ? "hevc" : "h264";
    putI("bitrate_kbps", s.bitrateKbps);
    report["hardware_decode"] = s.hardwareDecode;
    report["generation"] = s.generation;
    // An unknown pacing is reported as "smooth", whereas an unknown route below is left out.
    report["pacing"] = s.pacing == "responsive" ? "responsive" : "smooth";
    putI("output_fps", std::isfinite(s.outputFPS) ? int64_t(std::trunc(s.outputFPS)) : -1);
    report["scaling"] = s.sharpScaling ? "sharp" : "standard";
    report["generation_speed"] = s.generationSpeed;
    report["generation_speed_automatic"] = s.generationSpeedAutomatic;
    putD("inference_scale", s.inferenceScale);
    if (s.route == "local" || s.route == "internet") report["route"] = s.route;
    putI("duration_s", length);
    // Counts the windows that had a usable shown rate, which can be fewer than windows_, the
    // divisor of link_poor_share.
    putI("windows", int64_t(shown.size()));
    report["cadence"] = lastStats.cadencePattern;
    putD("shown_fps_median", median(kShown));
    // The value one twentieth of the way up the sorted list: with 60 windows index 3, the fourth
    // lowest; with fewer than 20 the lowest.
    putD("shown_fps_low", shown[shown.size() / 20]);
    putD("new_pictures_fps_median", median(kPictures));
    putD("interval_p99_ms_median", median(kInterval99));
    putI("interval_uneven", uneven_);
    putI("interval_samples", samples_);
    putD("delay_p50_ms_median", median(kDelay50));
    putD("delay_p95_ms_median", median(kDelay95));
    if (auto it = series_.find(kDelay95); it != series_.end() && !it->second.empty())
        putD("delay_p95_ms_worst", *std::max_element(it->second.begin(), it->second.end()));
    putD("generation_p50_ms_median", median(kGen50));
    putD("generation_p95_ms_median", median(kGen95));
    putD("decode_p50_ms_median", median(kDecode50));
    // Running counters become session totals by subtraction: 120 at begin() and 135 now gives 15.
    // If a counter was reset in between and the difference is negative, the key is left out.
    putI("generated_late", lastStats.generatedLate - base_.generatedLate);
    putI("generated_failed", lastStats.generatedFailed - base_.generatedFailed);
    putI("frames_lost", lastStats.networkFramesLost - base_.networkFramesLost);
    putD("stalls_per_min_median", median(kStalls));
    putI("stalls", lastStats.linkStalls - base_.linkStalls);
    putI("long_stalls", lastStats.linkLongStalls - base_.linkLongStalls);
    if (windows_ >= 1) putD("link_poor_share", double(poorWindows_) / double(windows_));
    putI("dropped_late", lastStats.droppedLate - base_.droppedLate);
    putI("dropped_overflow", lastStats.droppedOverflow - base_.droppedOverflow);
    putI("audio_underruns", lastAudio.underruns - baseAudio_.underruns);
    putI("audio_resyncs", lastAudio.hardResyncs - baseAudio_.hardResyncs);
    putD("rtt_ms_median", median(kRtt));
    report["thermal_worst"] = SystemFacts::thermalName(thermalWorst_);
    report["on_battery"] = battery_;
    report["ended"] = reason;

    std::string text;
    try {
        // With `replace`, bytes that aren't valid UTF-8 become replacement characters instead of
        // making dump throw; the system's own strings may hold such bytes.
        text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception &) {
        return;
    }
    lastReport_ = QString::fromUtf8(text.data(), qsizetype(text.size()));
    emit lastReportChanged(lastReport_);
    // The report is stored and announced before it is posted, so it stays readable whatever
    // becomes of the transfer.
    settings_.set(kLastReportKey, lastReport_.toStdString());
    post(text, wait);
}

// Counts without removing anything; finished posts stay in the list until the next post() or the
// destructor. posts_ has no lock of its own, so the methods that use it belong on one thread.
int Telemetry::postsInFlight() {
    int n = 0;
    for (auto &p : posts_) {
        std::lock_guard g(p->lock);
        if (!p->done) ++n;
    }
    return n;
}

void Telemetry::reapPosts() {
    for (auto it = posts_.begin(); it != posts_.end();) {
        bool done;
        {
            // The guard must be gone before the erase below, which can destroy the mutex it holds.
            std::lock_guard g((*it)->lock);
            done = (*it)->done;
        }
        if (done) {
            (*it)->thread.join();
            it = posts_.erase(it);
        } else {
            ++it;
        }
    }
}

void Telemetry::post(const std::string &body, bool wait) {
    reapPosts();
    auto p = std::make_shared<Post>();
    const std::string url = endpoint_;
    // The thread owns copies of the address and the body and a share of the Post, and uses nothing
    // of the Telemetry object.
    p->thread = std::thread([p, url, body] {
        // Linux allows 15 characters for a thread name; this one has 14.
        pthread_setname_np(pthread_self(), "telemetry.post");
        if (CURL *curl = curl_easy_init()) {
            curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // curl doesn't copy this buffer; the thread's own `body` outlives the transfer. The
            // size is given separately so curl needn't look for a terminating zero.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, kPostTimeoutSeconds);
            // Keeps curl from using signals for timeouts, which is unsuitable in a program with
            // several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            // Discards the reply, which curl would otherwise write to standard output. Returning
            // the full size matters, as a smaller number would count as a write error. The plus
            // sign makes the lambda a plain function pointer, as a variadic call needs.
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t n, void *) { return size * n; });
            // Any outcome is ignored: one try, no queue. The destructor's abort ends it at once.
            velnor_transfer_perform(
                curl, [](void *user) { return static_cast<Post *>(user)->abort.load(); }, p.get());
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        }
        std::lock_guard g(p->lock);
        // Reached even when curl could not be set up, so a waiting caller is released and the post
        // can be reaped.
        p->done = true;
        p->cv.notify_all();
    });
    posts_.push_back(p);
    if (wait) {
        std::unique_lock g(p->lock);
        // Waits for a limited time. The predicate covers a post that finished before the wait
        // began; one still running at the limit goes on and is left to the destructor.
        p->cv.wait_for(g, std::chrono::duration<double>(kQuitWaitSeconds), [&] { return p->done; });
    }
}

}  // namespace lumra
