// The anonymous performance report: while a session streams, the model's half-second refresh
// hands over the statistics; every 40th call closes a 20-second window and keeps one value per
// measured series. When a session of a minute or more ends, the windows and the difference
// between the first and last statistics become one flat JSON object, kept as lastReport and
// posted once, without retry, to the collector over HTTPS (libcurl on a thread of its own,
// verification on). Nothing is sent without an https collector address or when switched off.
//
// Threads: every member on the GUI thread; the post runs on its own thread "telemetry.post",
// which touches only its own record. The destructor aborts a post still running and joins it.
#pragma once

#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KxCore/AudioPlayer.h"
#include "KxCore/Stats.h"

namespace lumra {

class Settings;

// The model's session settings that go into the report.
struct ReportSettings {
    int64_t streamFPS = 60;
    bool hevc = false;
    int64_t bitrateKbps = 15000;
    bool hardwareDecode = false;
    bool generation = true;
    std::string pacing = "smooth";
    double outputFPS = 60;
    bool sharpScaling = true;
    std::string generationSpeed = "fast";
    bool generationSpeedAutomatic = true;
    double inferenceScale = 1;
    std::string route;  // "", "local" or "internet"
};

class Telemetry : public QObject {
    Q_OBJECT
public:
    static constexpr int64_t kTicksPerWindow = 40;
    static constexpr int64_t kMinSeconds = 60;
    static constexpr long kPostTimeoutSeconds = 10;
    static constexpr double kQuitWaitSeconds = 2;

    struct Options {
        std::function<double()> wallClock;  // seconds since 1970; the system clock when empty
        std::function<int()> thermal;       // SystemFacts::thermalLevel when empty
        std::function<bool()> onBattery;    // SystemFacts::onBattery when empty
    };

    // The collector: LUMRA_TELEMETRY_URL when the environment holds it (even empty), else
    // `telemetry_url` of the constants file; only an https address counts.
    explicit Telemetry(Settings &settings, Options options = {}, QObject *parent = nullptr);
    ~Telemetry() override;

    // The collector address, or "" when nothing is ever sent.
    const std::string &endpoint() const { return endpoint_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);  // publishes, then stores "telemetryEnabled"
    const QString &lastReport() const { return lastReport_; }

    // The session is connected: starts a new record.
    void begin(const kx::StatsSnapshot &stats, const kx::AudioStatus &audio);
    // Every 0.5 s while streaming.
    void tick(const kx::StatsSnapshot &stats, const kx::AudioStatus &audio, double rttMs);
    // The session ended ("user", "error" or "quit"). With wait, returns once the post finished
    // or 2 s passed.
    void end(const std::string &reason, const ReportSettings &settings, bool wait);

    bool recording() const { return started_.has_value(); }
    // Posts not yet finished (tests).
    int postsInFlight();

    // The collector parse rule: the text when it is an https address with a host, else "".
    static std::string collectorAddress(const std::string &text);

signals:
    void enabledChanged(bool enabled);
    void lastReportChanged(const QString &report);

private:
    struct Post;
    double now() const;
    void post(const std::string &body, bool wait);
    void reapPosts();

    Settings &settings_;
    Options options_;
    std::string endpoint_;
    bool enabled_ = true;
    QString lastReport_;

    std::optional<double> started_;
    kx::StatsSnapshot base_;
    kx::AudioStatus baseAudio_;
    int64_t ticks_ = 0;
    std::map<std::string, std::vector<double>> series_;
    int64_t uneven_ = 0, samples_ = 0, windows_ = 0, poorWindows_ = 0;
    int thermalWorst_ = 0;
    bool battery_ = false;
    std::optional<std::pair<kx::StatsSnapshot, kx::AudioStatus>> last_;

    std::list<std::shared_ptr<Post>> posts_;
};

}  // namespace lumra
