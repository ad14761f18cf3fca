// The player's one model: the connection's phase, the settings, the latest statistics and
// status records, the pairing data and the message log, and the long-lived services (frame
// pipeline, input mixer, audio player, input adapters, performance report, control server)
// with the one handle to the running remote session.
//
// Threads: a QObject of the GUI thread; every member, setter and operation runs there, and
// every assignment of an observable member emits its change signal (also when the value is
// the same). Work done elsewhere (discovery, wake-up, the account service, session events,
// control requests) hops to the GUI thread before it touches the model. AppModel.cpp holds
// the state, construction, settings and refresh; Session.cpp the orchestration; Control.cpp
// the control-channel commands.
#pragma once

#include <QObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KxCore/AudioPlayer.h"
#include "KxCore/BoundedJson.h"
#include "KxCore/ControlServer.h"
#include "KxCore/Input.h"
#include "KxCore/Pipeline.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/PSNConsole.h"
#include "KxRemote/PSNTokens.h"
#include "KxRemote/RemoteSession.h"
#include "KxRemote/StoredCredentials.h"
#include "KxRemote/StreamProfile.h"
#include "Lumra/MainHop.h"
#include "Lumra/Settings.h"
#include "Lumra/Telemetry.h"
#include "Lumra/WorkQueue.h"

namespace lumra {

class Gamepad;
class KeyboardPad;

// The failed phase's sentence for an internet failure ("" for canceled), naming the console,
// and the failure's description for the message log ("blocked(randomPorts: false, increment: 4)").
std::string internetFailureText(const std::string &consoleName, const kx::InternetFailure &failure);
std::string internetFailureDescription(const kx::InternetFailure &failure);

class AppModel : public QObject {
    Q_OBJECT
public:
    static constexpr size_t kMaxMessages = 200;
    static constexpr int kRefreshMs = 500;
    static constexpr int64_t kFirstSearchMs = 1000;
    static constexpr int64_t kBroadcastSearchMs = 1500;
    static constexpr int64_t kWakePollMs = 1500;
    static constexpr int kWakePolls = 40;
    static constexpr double kAfterWakeSeconds = 3;
    static constexpr int kLagSampleMs = 10;
    static constexpr int kHopPollMs = 20;  // how soon a waiting hop notices the model closing

    struct Phase {
        enum class Kind { connecting, failed, needsSetup, ready, streaming };
        Kind kind = Kind::ready;
        std::string text;  // connecting and failed only

        static Phase connecting(std::string t) { return {Kind::connecting, std::move(t)}; }
        static Phase failed(std::string t) { return {Kind::failed, std::move(t)}; }
        static Phase needsSetup() { return {Kind::needsSetup, {}}; }
        static Phase ready() { return {Kind::ready, {}}; }
        static Phase streaming() { return {Kind::streaming, {}}; }
        bool is(Kind k) const { return kind == k; }
        // "connecting", "failed", "needs_setup", "ready", "streaming".
        const char *name() const;
        bool operator==(const Phase &) const = default;
    };

    enum class Route { none, local, internet };
    static const char *routeText(Route route);  // "", "local", "internet"

    // The only handle to the running session. The input mixer's thread reads it, the GUI
    // thread swaps it; the mutex guards only those reads and swaps.
    struct SessionBox {
        std::mutex lock;
        std::shared_ptr<kx::RemoteSession> session;
        uint64_t serial = 0;  // of the session held
    };

    struct PendingInternet {
        kx::RegisteredConsole console;
        std::string account;
        kx::PSNTokens tokens;
        kx::StreamProfile profile;
        bool portGuessing = false;
    };

    // The outside services, real by default; tests replace some.
    struct Services {
        std::function<std::vector<kx::ConsoleHost>(const std::optional<std::string> &, int64_t)> discover;
        std::function<void(const kx::RegisteredConsole &)> wake;
        // Unset: the account service itself, its requests cut short by a quit (the list by a Stop too).
        std::function<kx::PSNTokens(const kx::PSNTokens &)> freshTokens;
        std::function<std::vector<kx::PSNConsole>(const std::string &accessToken)> listConsoles;
        std::function<kx::StoredCredentials()> loadCredentials;
        // The secret store's tokens, read on a thread of their own once readStoredTokens() is
        // called (the window shown) or after kTokenReadFallbackMs; they replace the tokens of
        // loadCredentials. Unset: loadCredentials holds everything (tests).
        std::function<std::optional<kx::PSNTokens>()> loadTokens;
        std::function<void(const kx::StoredCredentials &)> storeCredentials;
        std::string settingsPath;  // Settings::defaultPath() when empty
        std::string socketPath;    // ControlPath::socket() when empty
        std::vector<std::string> arguments;  // the command line ("--connect")
        bool inputAdapters = true;  // the game-controller and keyboard adapters
        int wakePolls = kWakePolls;
        double afterWakeSeconds = kAfterWakeSeconds;
        Telemetry::Options telemetry;
    };

    AppModel();
    explicit AppModel(Services services, QObject *parent = nullptr);
    // Stops the control server first, so no request reaches a model being destroyed.
    ~AppModel() override;

    // ---- Observable members (GUI thread).
    const Phase &phase() const { return phase_; }
    bool enhancement() const { return enhancement_; }
    const kx::StatsSnapshot &stats() const { return stats_; }
    const kx::InputStatus &input() const { return input_; }
    const kx::AudioStatus &audioStatus() const { return audioStatus_; }
    const kx::StoredCredentials &credentials() const { return credentials_; }
    const kx::StreamProfile &profile() const { return profile_; }
    bool showDiagnostics() const { return showDiagnostics_; }
    bool showSetup() const { return showSetup_; }
    bool linkNoticeDismissed() const { return linkNoticeDismissed_; }
    double inferenceScale() const { return inferenceScale_; }
    double outputFPS() const { return outputFPS_; }
    bool sharpScaling() const { return sharpScaling_; }
    kx::Pacing pacing() const { return pacing_; }
    kx::GenerationSpeed generationSpeed() const { return generationSpeed_; }
    bool generationSpeedAutomatic() const { return generationSpeedAutomatic_; }
    double rttMs() const { return rttMs_; }
    bool hardwareDecode() const { return hardwareDecode_; }
    bool muted() const { return muted_; }
    const std::deque<std::string> &messages() const { return messages_; }
    Route route() const { return route_; }
    bool showKeys() const { return showKeys_; }

    void setPhase(Phase v);
    void setEnhancement(bool v);
    void setCredentials(kx::StoredCredentials v);
    void setProfile(kx::StreamProfile v);
    void setShowDiagnostics(bool v);
    void setShowSetup(bool v);
    void setLinkNoticeDismissed(bool v);
    void setInferenceScale(double v);
    void setOutputFPS(double v);
    void setSharpScaling(bool v);
    void setGenerationSpeedAutomatic(bool v);
    void setMuted(bool v);
    void setShowKeys(bool v);

    // ---- Services.
    kx::FramePipeline &pipeline() { return *pipeline_; }
    kx::InputMixer &mixer() { return *mixer_; }
    kx::AudioPlayer &audio() { return *audio_; }
    Telemetry &telemetry() { return *telemetry_; }
    Settings &settings() { return *settings_; }
    KeyboardPad *keyboard() { return keyboard_.get(); }
    kx::ControlServer *server() { return server_.get(); }
    const std::optional<PendingInternet> &pendingInternet() const { return pendingInternet_; }

    // ---- Operations of the model's state (GUI thread).
    void note(const std::string &line);
    void refresh();  // the timer's half-second tick
    void followPowerSource();
    static bool onBattery();
    // The setters that store a setting: false when it could not be stored (the change holds for
    // this run; *error, when given, holds the line that was said and noted).
    bool setPacing(kx::Pacing pacing, std::string *error = nullptr);
    bool setGenerationSpeed(kx::GenerationSpeed speed, std::string *error = nullptr);
    // Switches back to automatic: the flag, the stored key removed, the power source followed.
    bool setGenerationSpeedToAutomatic(std::string *error = nullptr);
    bool saveProfile(std::string *error = nullptr);
    void saveCredentials();
    bool credentialsComplete() const;
    // Starts reading the secret store's tokens, once; the launch calls it when the window is
    // on screen. Until they are read, a paired console with an account counts as ready, a
    // connect waits for them and a save is held back (it would erase them from the store).
    void readStoredTokens();
    bool tokensPending() const { return tokensPending_; }
    static constexpr int kTokenReadFallbackMs = 2000;

    // ---- Session orchestration (GUI thread).
    void connect();
    void disconnect();
    void shutdown();  // the quit sequence; once
    bool hasSession();

    // ---- Control channel.
    // A connection's thread: one request in, one reply out; never throws.
    nlohmann::json handle(const nlohmann::json &request, int64_t client);
    // Runs fn(*this) on the GUI thread and waits for it; nothing once the model shuts down.
    template <class F>
    auto onMain(F &&fn) -> std::optional<decltype(fn(std::declval<AppModel &>()))>;
    // A record as a JSON object; nullopt when it cannot be encoded.
    template <class T>
    static std::optional<nlohmann::json> encode(const T &record);

    // Tests: the internet-failure step as a running internet attempt would meet it.
    void internetFailedForTesting(const kx::InternetFailure &failure) { internetFailed(failure); }
    void setPendingInternetForTesting(std::optional<PendingInternet> p) { pendingInternet_ = std::move(p); }
    // Tests: the route a session would report.
    void setRouteForTesting(Route route) { setRoute(route); }
    uint64_t attemptSerial() const { return attempt_.load(); }

signals:
    void phaseChanged();
    void enhancementChanged();
    void statsChanged();
    void inputChanged();
    void audioStatusChanged();
    void credentialsChanged();
    void profileChanged();
    void showDiagnosticsChanged();
    void showSetupChanged();
    void linkNoticeDismissedChanged();
    void inferenceScaleChanged();
    void outputFPSChanged();
    void sharpScalingChanged();
    void pacingChanged();
    void generationSpeedChanged();
    void generationSpeedAutomaticChanged();
    void rttMsChanged();
    void hardwareDecodeChanged();
    void mutedChanged();
    void messagesChanged();
    void routeChanged();
    void showKeysChanged();

private:
    // The model's liveness as the hops see it: jobs hold it weakly and check it on the GUI thread.
    struct Alive {
        AppModel *model;
    };

    void assignPacing(kx::Pacing v);
    void assignGenerationSpeed(kx::GenerationSpeed v);
    void setRttMs(double v);
    void setHardwareDecode(bool v);
    void setRoute(Route v);
    void setStats(kx::StatsSnapshot v);
    void setInput(kx::InputStatus v);
    void setAudioStatus(kx::AudioStatus v);
    void loadSettings();
    void startServer();
    void startLagSampler();
    void close();  // no more hops; the server stopped
    // Ready or needs-setup, as the credentials (and tokens still being read) tell.
    Phase restingPhase() const;
    void tokensRead(const std::optional<kx::PSNTokens> &tokens);
    bool tokensPending_ = false;
    bool tokensRequested_ = false;
    bool connectAfterTokens_ = false;
    bool saveAfterTokens_ = false;
    std::optional<kx::PSNTokens> launchTokens_;  // the file's, replaced by the store's when unchanged

    // Session.cpp
    struct Attempt {
        uint64_t serial = 0;
        kx::RegisteredConsole console;
        std::string account;
        kx::PSNTokens tokens;
        kx::StreamProfile profile;
    };
    std::string nickname() const;
    void runAttempt(Attempt attempt);  // a worker thread
    // Posts fn to the GUI thread; it runs only while the model exists.
    void post(std::function<void(AppModel &)> fn);
    static void postTo(std::weak_ptr<Alive> weak, std::function<void(AppModel &)> fn);
    // Posts and waits for the answer; nullopt when the model went away or stops.
    std::optional<bool> ask(std::function<bool(AppModel &)> fn);
    bool attemptCurrent(uint64_t serial) const;
    void lanResult(const Attempt &attempt, const std::optional<kx::ConsoleHost> &match,
                   const kx::RegisteredConsole &console);
    void connectOverInternet(const kx::RegisteredConsole &console, const std::string &account,
                             const kx::PSNTokens &tokens, const kx::StreamProfile &profile, bool portGuessing);
    void keepRenewed(const kx::PSNTokens &given, const kx::PSNTokens &fresh);
    void startSession(const kx::RegisteredConsole &console, const std::string &account,
                      const kx::StreamProfile &profile, std::optional<kx::InternetRoute> internet);
    void handleEvent(const kx::SessionEvent &event, uint64_t sessionSerial);
    void internetFailed(const kx::InternetFailure &failure);
    void teardown();
    void closeInBackground(std::shared_ptr<kx::RemoteSession> session);
    ReportSettings reportSettings() const;
    bool stopping() const { return stopping_.load(); }
    // The quit has begun: control requests and searches in progress end. Any thread.
    bool closing() const { return !open_.load() || stopping_.load(); }
    bool pauseFor(double seconds);  // a worker's wait, cut short when the model stops

    // Control.cpp
    nlohmann::json dispatch(const nlohmann::json &request, int64_t client);

    Services services_;

    Phase phase_ = Phase::ready();
    bool enhancement_ = true;
    kx::StatsSnapshot stats_;
    kx::InputStatus input_;
    kx::AudioStatus audioStatus_;
    kx::StoredCredentials credentials_;
    kx::StreamProfile profile_;
    bool showDiagnostics_ = false;
    bool showSetup_ = false;
    bool linkNoticeDismissed_ = false;
    double inferenceScale_ = 1.0;
    double outputFPS_ = 60;
    bool sharpScaling_ = true;
    kx::Pacing pacing_ = kx::Pacing::smooth;
    kx::GenerationSpeed generationSpeed_ = kx::GenerationSpeed::fast;
    bool generationSpeedAutomatic_ = true;
    double rttMs_ = 0;
    bool hardwareDecode_ = false;
    bool muted_ = false;
    std::deque<std::string> messages_;
    Route route_ = Route::none;
    bool showKeys_ = false;
    std::optional<PendingInternet> pendingInternet_;
    std::optional<kx::InternetFailure> blockedBeforeRetry_;
    bool retriedSilentConsole_ = false;

    std::unique_ptr<Settings> settings_;
    std::shared_ptr<kx::FramePipeline> pipeline_;
    std::unique_ptr<kx::InputMixer> mixer_;
    std::shared_ptr<kx::AudioPlayer> audio_;
    std::shared_ptr<SessionBox> box_ = std::make_shared<SessionBox>();
    std::shared_ptr<Gamepad> gamepad_;  // shared_ptr: the type is complete only where it is made
    std::shared_ptr<KeyboardPad> keyboard_;
    std::unique_ptr<Telemetry> telemetry_;
    std::unique_ptr<kx::ControlServer> server_;
    QTimer *timer_ = nullptr;

    std::shared_ptr<Alive> alive_;
    std::atomic<bool> open_{true};  // hops from control threads are still answered
    std::atomic<bool> stopping_{false};
    std::mutex pauseLock_;
    std::condition_variable pauseCv_;
    // Serial of the current attempt, 0 for none. Written on the GUI thread; attempts read it to
    // stop polling once they are stale.
    std::atomic<uint64_t> attempt_{0};
    // The latest refresh of an attempt (the tokens given, those issued), for the model's end: a
    // quit drops the hop that would keep them.
    std::mutex renewedLock_;
    std::optional<std::pair<kx::PSNTokens, kx::PSNTokens>> renewed_;
    uint64_t sessionSerial_ = 0;   // last session serial handed out
    uint64_t attemptCounter_ = 0;
    bool shutDown_ = false;
    std::unique_ptr<WorkQueue> jobs_;    // attempts: discovery, wake-up, the account service
    std::unique_ptr<WorkQueue> closer_;  // session closes
    std::mutex latencyLock_;             // one "latency" measurement at a time
    std::atomic<bool> lagStop_{false};
    std::thread lagSampler_;
};

// ---- Templates.

template <class F>
auto AppModel::onMain(F &&fn) -> std::optional<decltype(fn(std::declval<AppModel &>()))> {
    using R = decltype(fn(std::declval<AppModel &>()));
    if (QThread::currentThread() == thread()) {
        if (!open_.load()) return std::nullopt;
        return fn(*this);
    }
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        std::optional<R> result;
    };
    if (!open_.load()) return std::nullopt;
    auto state = std::make_shared<State>();
    postToMain([state, &fn, this] {
        std::lock_guard g(state->lock);
        if (state->abandoned) return;  // the caller left; its locals are gone
        state->result.emplace(fn(*this));
        state->done = true;
        state->cv.notify_all();
    });
    // Once the model closes (quit, or the event loop ended) nobody will run the closure.
    std::unique_lock g(state->lock);
    while (!state->done) {
        if (!open_.load()) {
            state->abandoned = true;
            return std::nullopt;
        }
        state->cv.wait_for(g, std::chrono::milliseconds(kHopPollMs));
    }
    return std::move(state->result);
}

template <class T>
std::optional<nlohmann::json> AppModel::encode(const T &record) {
    try {
        nlohmann::json j;
        if constexpr (requires { record.toJSON(); }) j = record.toJSON();
        else j = toJSON(record);
        // Written and read back, as the reply will be: a value that cannot be written fails here.
        auto parsed = kx::parseJson(j.dump());
        if (!parsed.ok()) return std::nullopt;
        return std::move(parsed.value);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace lumra
