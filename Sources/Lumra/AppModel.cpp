/*
 * Builds the player's model, restores its settings, ticks it twice a second and takes it down in a
 * fixed order. The constructor fills in missing services, loads credentials and settings, and then
 * starts the control server and the refresh timer. Other threads reach the model through hops that
 * hold a weak pointer to alive_, while the input callback works on the shared session box. Tokens
 * from the secret store arrive late, so saves and connects that came too early are remembered in
 * flags and resumed by tokensRead().
 */
#include "Lumra/AppModel.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>

#include "KxCore/PixelUtil.h"
#include "KxRemote/CredentialStore.h"
#include "Lumra/PresentTuning.h"
#include "Lumra/SystemFacts.h"
#if __has_include("Lumra/Gamepad.h")
#include "Lumra/Gamepad.h"
#include "Lumra/KeyboardPad.h"
#define LUMRA_HAS_INPUT_ADAPTERS 1
#endif

namespace lumra {

namespace {

constexpr const char *kProfileKey = "profile";
constexpr const char *kPacingKey = "pacing";
constexpr const char *kGenerationSpeedKey = "generationSpeed";
constexpr const char *kSharpScalingKey = "sharpScaling";
constexpr const char *kOutputFPSKey = "outputFPS";
// The one stored output rate that loadSettings() restores; with another value outputFPS_ keeps its
// default.
constexpr double kHighRate = 120;
constexpr double kChooseAfterHigh = 0.1;

}  // namespace

const char *AppModel::Phase::name() const {
    switch (kind) {
        case Kind::connecting: return "connecting";
        case Kind::failed: return "failed";
        case Kind::needsSetup: return "needs_setup";
        case Kind::streaming: return "streaming";
        case Kind::ready: break;
    }
    // ready shares this return instead of a default label, so compiler switch warnings can still
    // point out a Kind added later.
    return "ready";
}

const char *AppModel::routeText(Route route) {
    switch (route) {
        case Route::local: return "local";
        case Route::internet: return "internet";
        case Route::none: break;
    }
    return "";
}

AppModel::AppModel() : AppModel(Services{}) {}

// Empty entries of services are filled before the numbered steps, which call them without
// checking; functions passed in by the caller stay as they are.
AppModel::AppModel(Services services, QObject *parent) : QObject(parent), services_(std::move(services)) {
    // The model's searches end when it closes: a quit never waits for one.
    if (!services_.discover)
        services_.discover = [this](const std::optional<std::string> &host, int64_t ms) {
            // closing() reads two atomics and nothing else, so the searching worker may call it
            // without a lock.
            return kx::ConsoleNetwork::discover(host, ms, [this] { return closing(); });
        };
    if (!services_.wake) services_.wake = kx::ConsoleNetwork::wake;
    if (!services_.loadCredentials) {
        // The file now; the secret store once the window shows (it may start a D-Bus first).
        services_.loadCredentials = [] { return kx::CredentialStore::loadFile(); };
        // Set only together with the default loader: a caller that supplies loadCredentials alone
        // leaves tokensPending_ false, and its credentials count as the whole set.
        if (!services_.loadTokens) services_.loadTokens = [] { return kx::CredentialStore::loadTokens(); };
    }
    if (!services_.storeCredentials)
        services_.storeCredentials = [](const kx::StoredCredentials &c) { kx::CredentialStore::save(c); };
    // Must exist before any callback below copies it into a weak pointer; one taken from a null
    // alive_ would stay empty for good and its hops would be dropped.
    alive_ = std::make_shared<Alive>(Alive{this});
    prepareMainHop();
    jobs_ = std::make_unique<WorkQueue>("model.attempt", 4);
    closer_ = std::make_unique<WorkQueue>("model.close", 2);

    // 1. Members and services. The audio player brings SDL up before the game-controller
    // adapter does, never at the same time.
    settings_ = std::make_unique<Settings>(services_.settingsPath.empty() ? Settings::defaultPath() : services_.settingsPath);
    credentials_ = services_.loadCredentials();
    tokensPending_ = bool(services_.loadTokens);
    // Remembered so that tokensRead() can tell whether a sign-in has changed the tokens since
    // launch.
    launchTokens_ = credentials_.psn;
    pipeline_ = std::make_shared<kx::FramePipeline>(true, 60, 1);
    mixer_ = std::make_unique<kx::InputMixer>();
    audio_ = std::make_shared<kx::AudioPlayer>();
    telemetry_ = std::make_unique<Telemetry>(*settings_, services_.telemetry);
    for (const auto &line : settings_->loadNotes()) note(line);
    // Every failed write is noted, whoever wrote (the views, the reporter, a control command).
    settings_->setOnSaveFailure([weak = std::weak_ptr<Alive>(alive_)](const std::string &line) {
        postTo(weak, [line](AppModel &m) { m.note(line); });
    });

    // 2.-6. The stored settings.
    loadSettings();

    // 7. The phase.
    phase_ = restingPhase();

    // 8.-10. Input adapters and the lag sampler.
#ifdef LUMRA_HAS_INPUT_ADAPTERS
    if (services_.inputAdapters) {
        gamepad_ = std::make_shared<Gamepad>(*mixer_);
        // Held weakly, so the adapter's callback does not prolong the pipeline's life; a lag value
        // that comes later is dropped.
        std::weak_ptr<kx::FramePipeline> weakPipeline = pipeline_;
        gamepad_->setOnLag([weakPipeline](double ms) {
            if (auto p = weakPipeline.lock()) p->stats().sample("padLag", ms);
        });
    }
#endif
    // Presence alone counts: even KX_MEASURE_MAIN=0 starts the sampler.
    if (getenv("KX_MEASURE_MAIN")) startLagSampler();
#ifdef LUMRA_HAS_INPUT_ADAPTERS
    if (services_.inputAdapters) {
        std::weak_ptr<Alive> weak = alive_;
        keyboard_ = std::make_shared<KeyboardPad>(*mixer_, [weak] {
            auto a = weak.lock();
            // phase_ has no lock, so this predicate has to be called on the GUI thread. It answers
            // false once the model is gone.
            return a && a->model->phase_.is(Phase::Kind::streaming);
        });
    }
#endif

    // 11. The mixed controller state goes to the session in the box. The box's mutex is held
    // only to copy the handle; the session guards its own engine handle against close().
    mixer_->setOnState([box = box_](const kx::ControllerState &state) {
        // This copy keeps the session alive through setController(), even when the GUI thread
        // empties the box in the meantime.
        std::shared_ptr<kx::RemoteSession> session;
        {
            std::lock_guard g(box->lock);
            session = box->session;
        }
        if (session) session->setController(state);
    });

    // 12. The control channel.
    startServer();

    // 13. The refresh.
    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();

    // The tokens, should nobody ask for them sooner.
    if (tokensPending_) QTimer::singleShot(kTokenReadFallbackMs, this, [this] { readStoredTokens(); });

    // 14. --connect, after construction has returned.
    for (const auto &arg : services_.arguments)
        if (arg == "--connect") {
            std::weak_ptr<Alive> weak = alive_;
            QMetaObject::invokeMethod(this, [weak] {
                if (auto a = weak.lock()) a->model->connect();
            }, Qt::QueuedConnection);
            // A repeated --connect still queues a single connect.
            break;
        }
}

// The order matters: the control server and the lag sampler stop first, then the attempts, because
// a running attempt could still leave a renewal in renewed_ or a session in the box. Only then are
// both emptied.
AppModel::~AppModel() {
    close();
    stopping_ = true;
    pauseCv_.notify_all();
    lagStop_ = true;
    if (lagSampler_.joinable()) lagSampler_.join();
    jobs_.reset();  // the attempts end at their next check
    // Tokens renewed during the quit: the hop that keeps them never ran. Stored without the change
    // signal, which would reach views and menus already gone.
    std::optional<std::pair<kx::PSNTokens, kx::PSNTokens>> renewed;
    {
        std::lock_guard g(renewedLock_);
        renewed = std::exchange(renewed_, std::nullopt);
    }
    // Say an attempt was given tokens A and got B. If the credentials still hold A, B is stored;
    // if a sign-in has put C there, C stays; if the hop did run, they already hold B and nothing
    // is written.
    if (renewed && renewed->second != renewed->first && credentials_.psn == renewed->first) {
        credentials_.psn = renewed->second;
        services_.storeCredentials(credentials_);
    }
    std::shared_ptr<kx::RemoteSession> session;
    {
        std::lock_guard g(box_->lock);
        // Swapped under the lock, closed outside it: the mixer's callback finds either the session
        // or an empty box and never waits for a close.
        session.swap(box_->session);
    }
    if (session) closer_->submit([session] { session->close(); });
    closer_.reset();  // every close has finished
    mixer_->setOnState(nullptr);
    // Hops still queued find their weak pointer expired from here on and do nothing.
    alive_.reset();
}

void AppModel::close() {
    // Cleared before stop(), which joins the server's threads. A request waiting in onMain() needs
    // this GUI thread, which is blocked in the join; it sees open_ false within kHopPollMs (20 ms)
    // and gives up, where otherwise both would wait forever.
    open_ = false;
    if (server_) server_->stop();
}

// Writes the members directly, not through the setters: it runs inside the constructor, before a
// view can connect to the signals, and setPacing() or setGenerationSpeed() would store the value
// just read.
void AppModel::loadSettings() {
    // A stored value of the wrong type was noted as the file was read; a profile object that
    // does not decode is noted here. Neither is rewritten.
    if (auto stored = settings_->value(kProfileKey); stored && stored->is_object()) {
        try {
            // Assigned only once fromJSON() has returned, so a throw leaves the default profile
            // intact.
            profile_ = kx::StreamProfile::fromJSON(*stored);
        } catch (const std::exception &e) {
            note(std::string("The setting \"") + kProfileKey + "\" in " + settings_->path() +
                 " does not decode (" + e.what() + "); the default stream profile is used.");
        }
    }
    // Missing or unknown text changes nothing: pacing_ stays smooth and the pipeline keeps the
    // pacing it was built with.
    if (auto text = settings_->string(kPacingKey))
        if (auto p = kx::pacingFromString(*text)) {
            pacing_ = *p;
            pipeline_->setPacing(*p);
        }
    std::optional<kx::GenerationSpeed> speed;
    if (auto text = settings_->string(kGenerationSpeedKey)) speed = kx::generationSpeedFromString(*text);
    // The key doubles as the automatic flag: a readable speed means a fixed choice, while a
    // missing or unknown one means following the power source. setGenerationSpeedToAutomatic()
    // therefore removes the key.
    if (speed) {
        generationSpeed_ = *speed;
        generationSpeedAutomatic_ = false;
    } else {
        generationSpeed_ = onBattery() ? kx::GenerationSpeed::normal : kx::GenerationSpeed::fast;
    }
    pipeline_->setGenerationSpeed(generationSpeed_);
    if (auto sharp = settings_->boolean(kSharpScalingKey)) {
        sharpScaling_ = *sharp;
        kx::PresentTuning::sharpScaling = *sharp;
        // Stored again only when it was a Bool: a value of another type stays for the user to see.
        if (settings_->value(kSharpScalingKey).value_or(nullptr).is_boolean()) settings_->set(kSharpScalingKey, *sharp);
    }
    const double storedRate = settings_->number(kOutputFPSKey).value_or(0);
    // A stored 120 on a 144 Hz screen passes and gives 120. On a 60 Hz screen outputFPS_ stays 60,
    // but the stored 120 is left in place and applies again at a launch with a faster screen.
    if (storedRate == kHighRate && SystemFacts::screenRate() >= kHighRate) {
        outputFPS_ = kHighRate;
        pipeline_->setOutputFPS(kHighRate);
        kx::PresentTuning::chooseAfter = kChooseAfterHigh;
        settings_->set(kOutputFPSKey, kHighRate);
    }
}

void AppModel::startServer() {
    const std::string path = services_.socketPath.empty() ? kx::ControlPath::socket() : services_.socketPath;
    // The server is stopped (its threads joined) before the model goes, so the handler may use
    // the model directly; it answers "shutting down" once the model closed.
    auto server = std::make_unique<kx::ControlServer>(
        path, [this](const nlohmann::json &request, int64_t client) { return handle(request, client); },
        [mixer = mixer_.get()](int64_t client) { mixer->ownerDisconnected(client); });
    try {
        server->start();
        // Kept only after start() has succeeded, so a null server_ means there is no control
        // channel; close() checks for that, and the model runs on without it.
        server_ = std::move(server);
    } catch (const std::exception &e) {
        note(std::string("Control socket unavailable: ") + e.what());
    }
}

// Measures how long the GUI thread takes to reach a posted closure. Every 10 ms the thread posts
// the current time, and the closure samples the difference on arrival: sent at 5.000 s and run at
// 5.004 s gives 4 ms. The thread reads lagStop_ through this, so it must be joined before the
// members go.
void AppModel::startLagSampler() {
    std::weak_ptr<Alive> weak = alive_;
    lagSampler_ = std::thread([this, weak] {
        pthread_setname_np(pthread_self(), "model.lag");
        // The closures share ownership of the pipeline, so one that runs after the model is gone
        // still has a valid target.
        auto pipeline = pipeline_;
        while (!lagStop_.load()) {
            const double sent = kx::Clock::now();
            postToMain([pipeline, sent] { pipeline->stats().sample("mainLag", (kx::Clock::now() - sent) * 1000); });
            std::this_thread::sleep_for(std::chrono::milliseconds(kLagSampleMs));
        }
    });
}

// ---- Observable members.

#define LUMRA_ASSIGN(member, signal) \
    member = std::move(v);           \
    emit signal();

// The macro assigns before it emits, so a slot that reads the model back sees the new value. These
// setters touch neither the pipeline nor the settings file; a caller that wants either must do it
// as well.
void AppModel::setPhase(Phase v) { LUMRA_ASSIGN(phase_, phaseChanged) }
void AppModel::setEnhancement(bool v) { LUMRA_ASSIGN(enhancement_, enhancementChanged) }
void AppModel::setCredentials(kx::StoredCredentials v) { LUMRA_ASSIGN(credentials_, credentialsChanged) }
void AppModel::setProfile(kx::StreamProfile v) { LUMRA_ASSIGN(profile_, profileChanged) }
void AppModel::setShowDiagnostics(bool v) { LUMRA_ASSIGN(showDiagnostics_, showDiagnosticsChanged) }
void AppModel::setShowSetup(bool v) { LUMRA_ASSIGN(showSetup_, showSetupChanged) }
void AppModel::setLinkNoticeDismissed(bool v) { LUMRA_ASSIGN(linkNoticeDismissed_, linkNoticeDismissedChanged) }
void AppModel::setInferenceScale(double v) { LUMRA_ASSIGN(inferenceScale_, inferenceScaleChanged) }
void AppModel::setOutputFPS(double v) { LUMRA_ASSIGN(outputFPS_, outputFPSChanged) }
void AppModel::setSharpScaling(bool v) { LUMRA_ASSIGN(sharpScaling_, sharpScalingChanged) }
void AppModel::setGenerationSpeedAutomatic(bool v) { LUMRA_ASSIGN(generationSpeedAutomatic_, generationSpeedAutomaticChanged) }
void AppModel::setMuted(bool v) { LUMRA_ASSIGN(muted_, mutedChanged) }
void AppModel::setShowKeys(bool v) { LUMRA_ASSIGN(showKeys_, showKeysChanged) }
void AppModel::assignPacing(kx::Pacing v) { LUMRA_ASSIGN(pacing_, pacingChanged) }
// followPowerSource() uses this one because the public setGenerationSpeed() would switch automatic
// off and store the speed.
void AppModel::assignGenerationSpeed(kx::GenerationSpeed v) { LUMRA_ASSIGN(generationSpeed_, generationSpeedChanged) }
void AppModel::setRttMs(double v) { LUMRA_ASSIGN(rttMs_, rttMsChanged) }
void AppModel::setHardwareDecode(bool v) { LUMRA_ASSIGN(hardwareDecode_, hardwareDecodeChanged) }
void AppModel::setRoute(Route v) { LUMRA_ASSIGN(route_, routeChanged) }
void AppModel::setStats(kx::StatsSnapshot v) { LUMRA_ASSIGN(stats_, statsChanged) }
void AppModel::setInput(kx::InputStatus v) { LUMRA_ASSIGN(input_, inputChanged) }
void AppModel::setAudioStatus(kx::AudioStatus v) { LUMRA_ASSIGN(audioStatus_, audioStatusChanged) }

#undef LUMRA_ASSIGN

// ---- Operations.

void AppModel::note(const std::string &line) {
    // Appended first and trimmed after: with 200 lines held, the next one pushes out the oldest.
    messages_.push_back(line);
    while (messages_.size() > kMaxMessages) messages_.pop_front();
    emit messagesChanged();
}

bool AppModel::onBattery() { return SystemFacts::onBattery(); }

void AppModel::followPowerSource() {
    if (!generationSpeedAutomatic_) return;
    const auto speed = onBattery() ? kx::GenerationSpeed::normal : kx::GenerationSpeed::fast;
    // Compared before the assignment, which would make both sides equal. The pipeline hears only
    // of real changes, although this runs on every refresh.
    const bool changed = speed != generationSpeed_;
    assignGenerationSpeed(speed);
    if (changed) pipeline_->setGenerationSpeed(speed);
}

bool AppModel::setPacing(kx::Pacing pacing, std::string *error) {
    assignPacing(pacing);
    pipeline_->setPacing(pacing);
    return settings_->set(kPacingKey, kx::toString(pacing), error);
}

bool AppModel::setGenerationSpeed(kx::GenerationSpeed speed, std::string *error) {
    assignGenerationSpeed(speed);
    setGenerationSpeedAutomatic(false);
    pipeline_->setGenerationSpeed(speed);
    return settings_->set(kGenerationSpeedKey, kx::toString(speed), error);
}

bool AppModel::setGenerationSpeedToAutomatic(std::string *error) {
    // Set first, because followPowerSource() returns at once while the flag is false. If the
    // removal fails, automatic holds for this run, but the next launch finds the old key and fixes
    // the speed again.
    setGenerationSpeedAutomatic(true);
    const bool stored = settings_->remove(kGenerationSpeedKey, error);
    followPowerSource();
    return stored;
}

bool AppModel::saveProfile(std::string *error) {
    return settings_->set(kProfileKey, nlohmann::json(profile_.toJSON()), error);
}

bool AppModel::credentialsComplete() const { return credentials_.console.has_value() && credentials_.isSignedIn(); }

AppModel::Phase AppModel::restingPhase() const {
    // With a console and an account but no tokens yet, the phase is ready while the store is being
    // read. Once tokensRead() clears tokensPending_, the credentials alone decide.
    const bool expected = tokensPending_ && credentials_.console && credentials_.accountID;
    return credentialsComplete() || expected ? Phase::ready() : Phase::needsSetup();
}

void AppModel::saveCredentials() {
    if (tokensPending_ && !credentials_.psn) {
        // Saved without tokens, the store's would be erased: after they are read.
        saveAfterTokens_ = true;
        return;
    }
    services_.storeCredentials(credentials_);
    // Only ready and needsSetup are exchanged here; a connecting, streaming or failed phase is
    // left alone by a save.
    const bool ready = restingPhase().is(Phase::Kind::ready);
    if (ready && phase_.is(Phase::Kind::needsSetup)) setPhase(Phase::ready());
    else if (!ready && phase_.is(Phase::Kind::ready)) setPhase(Phase::needsSetup());
}

void AppModel::readStoredTokens() {
    // Both the shown window and the fallback timer may call this; tokensRequested_ lets only the
    // first start a read.
    if (!tokensPending_ || tokensRequested_) return;
    tokensRequested_ = true;
    // Its own thread: a secret store that hangs must not hold up an attempt or the quit.
    std::thread([weak = std::weak_ptr<Alive>(alive_), load = services_.loadTokens] {
        std::optional<kx::PSNTokens> tokens;
        // An exception leaving a thread's function would end the process; here it counts as a
        // store without tokens.
        try {
            tokens = load();
        } catch (const std::exception &) {
        }
        // Posted after a failure too, since a waiting connect and a held-back save are released
        // only in tokensRead().
        postTo(weak, [tokens](AppModel &m) { m.tokensRead(tokens); });
    }).detach();
}

void AppModel::tokensRead(const std::optional<kx::PSNTokens> &tokens) {
    // Cleared before saveCredentials() below, which would otherwise put itself off again when the
    // store had no tokens.
    tokensPending_ = false;
    // A sign-in meanwhile has newer tokens than the store's.
    if (tokens && credentials_.psn == launchTokens_) {
        auto c = credentials_;
        c.psn = tokens;
        setCredentials(std::move(c));
    }
    // Runs after the tokens are merged, so the delayed save writes them back along with the change
    // that prompted it.
    if (std::exchange(saveAfterTokens_, false)) saveCredentials();
    const bool waiting = std::exchange(connectAfterTokens_, false);
    // A waiting connect starts from the resting phase, whatever is shown now. Without one, a
    // failed or running connection keeps its phase.
    if (waiting || phase_.is(Phase::Kind::ready) || phase_.is(Phase::Kind::needsSetup)) setPhase(restingPhase());
    if (waiting) connect();
}

void AppModel::refresh() {
    followPowerSource();
    // Snapshots are taken only while a connection or the diagnostics view needs them; at other
    // times stats_ and audioStatus_ keep their last values.
    if (phase_.is(Phase::Kind::connecting) || phase_.is(Phase::Kind::streaming) || showDiagnostics_) {
        setStats(pipeline_->stats().snapshot());
        setAudioStatus(audio_->snapshot());
    }
    auto status = mixer_->status();
    // setInput() emits even for an equal value, so the comparison spares the views a signal on
    // every idle tick.
    if (!(status == input_)) setInput(std::move(status));
    std::shared_ptr<kx::RemoteSession> session;
    {
        std::lock_guard g(box_->lock);
        session = box_->session;
    }
    if (session) {
        setRttMs(session->roundTripMs());
        setHardwareDecode(session->isHardwareDecoding());
    }
    // Milliseconds to seconds: a target delay of 50 becomes 0.05. Without enhancement the sound
    // gets no delay, and a NaN or infinite value is replaced by 0 on the next line.
    const double delay = enhancement_ ? stats_.targetDelayMs / 1000 : 0;
    audio_->setVideoDelay(std::isfinite(delay) ? delay : 0);
    audio_->setMuted(muted_);
    // Comes last so the report gets this tick's figures: streaming also satisfies the snapshot
    // condition above, and the round trip has just been read.
    if (phase_.is(Phase::Kind::streaming)) telemetry_->tick(stats_, audioStatus_, rttMs_);
}

}  // namespace lumra
