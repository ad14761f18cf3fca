// The half of AppModel that brings a session up and takes it down: the LAN search with
// wake-up, the internet route through the account service with its two retries, the
// session's events, teardown and the quit sequence. Every attempt and every session carries
// a serial: a result or an event of an older one is dropped when it reaches the GUI thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cctype>
#include <future>

#include "KxRemote/PSNAccount.h"
#include "KxRemote/PSNConsoles.h"
#include "KxRemote/RemoteError.h"
#include "Lumra/AppModel.h"
#if __has_include("Lumra/KeyboardPad.h")
#include "Lumra/KeyboardPad.h"
#define LUMRA_HAS_KEYBOARD 1
#endif

namespace lumra {

namespace {

constexpr const char *kReady = "ready";
constexpr const char *kStandby = "standby";
constexpr const char *kUnnamedConsole = "The PS5";
constexpr const char *kNoThread =
    "The player could not start a task for the connection: the system allows no more threads. Close some programs "
    "and try again.";

// The hex digits of a MAC in lower case: a console's host id is its MAC as 12 hex digits, the
// stored MAC is "aa:bb:..".
std::string macDigits(const std::string &text) {
    std::string out;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The paired console among the hosts: the name must match; at another address than the
// stored one the host id must be the stored MAC too, so a look-alike elsewhere is not taken.
// A record without a usable MAC (written by hand or by an older player) cannot tell a
// look-alike apart: its console is known by name alone, wherever it answers.
std::optional<kx::ConsoleHost> pick(const std::vector<kx::ConsoleHost> &hosts, const kx::RegisteredConsole &stored) {
    const std::string mac = macDigits(stored.mac);
    for (const auto &h : hosts) {
        if (h.name != stored.nickname) continue;
        if (h.address == stored.address || mac.size() != 12 || macDigits(h.hostID) == mac) return h;
    }
    return std::nullopt;
}

std::string describe(const std::exception &e) { return e.what(); }

std::string blockedText(const std::string &name, const kx::InternetFailure &f) {
    std::string text = name +
                       " is on and answered through PlayStation Network, but no direct path could be opened between "
                       "this network and your home network. ";
    if (f.randomPorts) {
        text += "The router here gives every connection an unpredictable port (a symmetric NAT), which Remote Play "
                "cannot pass.";
    } else {
        text += "The router here or at home blocked the connection";
        if (f.increment >= 0) text += " (its ports step by " + std::to_string(f.increment) + ")";
        text += ".";
    }
    return text + " Try another connection for this computer, such as a phone hotspot.";
}

}  // namespace

// The texts of an internet failure: the phase's sentence and the note's description.
std::string internetFailureText(const std::string &name, const kx::InternetFailure &f) {
    using K = kx::InternetFailure::Kind;
    switch (f.kind) {
        case K::network:
            return "PlayStation Network did not set up the connection (" + f.text +
                   "). Check this computer's internet connection and try again.";
        case K::blocked: return blockedText(name, f);
        case K::refused:
            return "PlayStation Network would not start a Remote Play session with " + name + " (" + f.text +
                   "). This computer's internet connection is working. The console may no longer be linked to this "
                   "account for Remote Play: open Set Up and pair it again when you are on the same network.";
        case K::consoleSilent:
            return "PlayStation Network accepted the request, but " + name +
                   " did not answer within 30 seconds. It is switched off completely, has no internet connection, or "
                   "is in rest mode without \"Stay Connected to the Internet\" and \"Enable Turning On PS5 from "
                   "Network\" (Settings → System → Power Saving → Features Available in Rest Mode). Nothing can switch "
                   "it on from here; someone at home has to press its power button.";
        case K::canceled: break;
    }
    return "";
}

std::string internetFailureDescription(const kx::InternetFailure &f) {
    using K = kx::InternetFailure::Kind;
    switch (f.kind) {
        case K::network: return "network(\"" + f.text + "\")";
        case K::blocked:
            return std::string("blocked(randomPorts: ") + (f.randomPorts ? "true" : "false") +
                   ", increment: " + std::to_string(f.increment) + ")";
        case K::refused: return "refused(\"" + f.text + "\")";
        case K::consoleSilent: return "consoleSilent";
        case K::canceled: break;
    }
    return "canceled";
}

// ---- Hops.

void AppModel::post(std::function<void(AppModel &)> fn) { postTo(alive_, std::move(fn)); }

void AppModel::postTo(std::weak_ptr<Alive> weak, std::function<void(AppModel &)> fn) {
    postToMain([weak = std::move(weak), fn = std::move(fn)] {
        if (auto a = weak.lock()) fn(*a->model);
    });
}

std::optional<bool> AppModel::ask(std::function<bool(AppModel &)> fn) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    std::weak_ptr<Alive> weak = alive_;
    postToMain([weak, fn = std::move(fn), answer] {
        auto a = weak.lock();
        answer->set_value(a ? fn(*a->model) : false);
    });
    while (future.wait_for(std::chrono::milliseconds(kHopPollMs)) != std::future_status::ready)
        if (stopping()) return std::nullopt;
    return future.get();
}

bool AppModel::pauseFor(double seconds) {
    std::unique_lock g(pauseLock_);
    return !pauseCv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return stopping(); });
}

bool AppModel::attemptCurrent(uint64_t serial) const {
    return serial != 0 && serial == attempt_ && phase_.is(Phase::Kind::connecting);
}

bool AppModel::hasSession() {
    std::lock_guard g(box_->lock);
    return box_->session != nullptr;
}

std::string AppModel::nickname() const { return credentials_.console ? credentials_.console->nickname : kUnnamedConsole; }

// The service takes a refresh token once: tokens it renewed replace the stored ones whatever
// becomes of the attempt (a failure, a Stop, a quit), unless the user signed in anew meanwhile.
void AppModel::keepRenewed(const kx::PSNTokens &given, const kx::PSNTokens &fresh) {
    if (fresh == given || credentials_.psn != given) return;
    auto c = credentials_;
    c.psn = fresh;
    setCredentials(std::move(c));
    saveCredentials();
}

// ---- connect, disconnect, quit.

void AppModel::connect() {
    if (tokensPending_ && credentials_.console && credentials_.accountID) {
        // The stored tokens are still being read: the attempt starts once they are.
        if (!connectAfterTokens_ && !hasSession() && !phase_.is(Phase::Kind::connecting)) {
            connectAfterTokens_ = true;
            setRoute(Route::none);
            setPhase(Phase::connecting("Looking for " + credentials_.console->nickname + " on this network…"));
        }
        readStoredTokens();
        return;
    }
    if (!credentials_.console || !credentials_.accountID || !credentials_.psn) {
        setShowSetup(true);
        return;
    }
    if (hasSession()) return;
    // A second connect during the search would start a second attempt.
    if (phase_.is(Phase::Kind::connecting)) return;
    setRoute(Route::none);
    blockedBeforeRetry_.reset();
    retriedSilentConsole_ = false;
    Attempt attempt{++attemptCounter_, *credentials_.console, *credentials_.accountID, *credentials_.psn, profile_};
    attempt_ = attempt.serial;
    setPhase(Phase::connecting("Looking for " + attempt.console.nickname + " on this network…"));
    if (!jobs_->submit([this, attempt] { runAttempt(attempt); })) {
        attempt_ = 0;
        setPhase(Phase::failed(kNoThread));
    }
}

void AppModel::disconnect() {
    telemetry_->end("user", reportSettings(), false);
    teardown();
    attempt_ = 0;  // a search still running drops its results
    connectAfterTokens_ = false;
    setPhase(restingPhase());
}

void AppModel::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    open_ = false;  // control requests from here on: "shutting down"
    telemetry_->end("quit", reportSettings(), true);
    teardown();
    attempt_ = 0;
    if (server_) server_->stop();
}

// ---- The attempt (a worker thread).

void AppModel::runAttempt(Attempt attempt) {
    const kx::RegisteredConsole &stored = attempt.console;
    const std::string nick = stored.nickname;
    auto match = pick(services_.discover(stored.address, kFirstSearchMs), stored);
    if (!match && !stopping()) match = pick(services_.discover(std::nullopt, kBroadcastSearchMs), stored);
    kx::RegisteredConsole console = stored;
    if (match) console.address = match->address;

    if (match && match->state == kStandby) {
        // The waking step checks like every later one, so a Stop before it sends no wake-up.
        const auto go = ask([serial = attempt.serial, nick](AppModel &m) {
            if (!m.attemptCurrent(serial)) return false;
            m.setPhase(Phase::connecting("Waking " + nick + "…"));
            return true;
        });
        if (!go || !*go) return;
        services_.wake(console);
        for (int i = 0; i < services_.wakePolls && !stopping() && attempt_.load() == attempt.serial; ++i) {
            if (match && match->state == kReady) continue;
            match = pick(services_.discover(console.address, kWakePollMs), stored);
        }
        pauseFor(services_.afterWakeSeconds);
    }
    if (stopping()) return;
    post([attempt, match, console](AppModel &m) { m.lanResult(attempt, match, console); });
}

void AppModel::lanResult(const Attempt &attempt, const std::optional<kx::ConsoleHost> &match,
                         const kx::RegisteredConsole &console) {
    if (!attemptCurrent(attempt.serial)) return;
    const std::string nick = attempt.console.nickname;
    if (match && match->state == kReady) {
        // Only the paired console's address changes, and only while it is still the one stored.
        if (credentials_.console && console.address != credentials_.console->address &&
            credentials_.console->mac == attempt.console.mac && credentials_.console->nickname == nick) {
            auto c = credentials_;
            c.console->address = console.address;
            setCredentials(std::move(c));
            saveCredentials();
        }
        startSession(console, attempt.account, attempt.profile, std::nullopt);
    } else if (match) {
        setPhase(Phase::failed(nick + " did not wake up."));
    } else {
        connectOverInternet(attempt.console, attempt.account, attempt.tokens, attempt.profile, false);
    }
}

void AppModel::connectOverInternet(const kx::RegisteredConsole &console, const std::string &account,
                                   const kx::PSNTokens &tokens, const kx::StreamProfile &profile, bool portGuessing) {
    const std::string nick = console.nickname;
    setPhase(Phase::connecting(nick + " is not on this network. Asking PlayStation Network…"));
    const std::optional<std::string> duid = credentials_.consoleDUID;
    const uint64_t serial = attempt_.load();
    const auto keep = [tokens](AppModel &m, const std::optional<kx::PSNTokens> &fresh) {
        if (fresh) m.keepRenewed(tokens, *fresh);
    };
    const bool queued = jobs_->submit([this, serial, console, account, tokens, profile, portGuessing, duid, nick, keep] {
        // A quit cuts the requests short. A Stop cuts only the console list: a refresh it cut could
        // have spent the refresh token with the answer lost.
        const kx::StopCheck quitting = [this] { return closing(); };
        const kx::StopCheck dropped = [this, serial] { return closing() || attempt_.load() != serial; };
        std::optional<kx::PSNTokens> renewed;
        std::vector<kx::PSNConsole> list;
        try {
            renewed = services_.freshTokens ? services_.freshTokens(tokens) : kx::PSNAccount::fresh(tokens, quitting);
            if (*renewed != tokens) {
                // Kept at the model's end should the hop below never run (a quit).
                std::lock_guard g(renewedLock_);
                renewed_ = {tokens, *renewed};
            }
            list = services_.listConsoles ? services_.listConsoles(renewed->access)
                                          : kx::PSNConsoles::list(renewed->access, dropped);
        } catch (const kx::RequestCanceled &) {
            // A quit or a Stop ended the attempt: nothing to show, renewed tokens are still kept.
            post([keep, renewed](AppModel &m) { keep(m, renewed); });
            return;
        } catch (const kx::SignInExpired &) {
            post([serial, tokens](AppModel &m) {
                if (!m.attemptCurrent(serial)) return;
                // Only the tokens the service refused go: ones stored since (a new sign-in) stay.
                if (m.credentials_.psn == tokens) {
                    auto c = m.credentials_;
                    c.psn.reset();
                    m.setCredentials(std::move(c));
                    m.saveCredentials();
                }
                m.setPhase(Phase::failed("Your PlayStation sign-in has expired. Choose Set Up and sign in."));
            });
            return;
        } catch (const std::exception &e) {
            post([serial, text = describe(e), keep, renewed](AppModel &m) {
                keep(m, renewed);
                if (m.attemptCurrent(serial)) m.setPhase(Phase::failed(text));
            });
            return;
        }
        const kx::PSNTokens fresh = *renewed;
        // Name first, then the stored device id, then the only console listed.
        std::optional<kx::PSNConsole> picked;
        for (const auto &c : list)
            if (c.name == nick) { picked = c; break; }
        if (!picked && duid)
            for (const auto &c : list)
                if (c.duid == *duid) { picked = c; break; }
        if (!picked && list.size() == 1) picked = list[0];
        post([=](AppModel &m) {
            keep(m, fresh);
            if (!m.attemptCurrent(serial)) return;
            if (picked && picked->remotePlayEnabled) {
                auto c = m.credentials_;
                c.consoleDUID = picked->duid;
                m.setCredentials(std::move(c));
                m.saveCredentials();
                m.setPhase(Phase::connecting(portGuessing ? "Trying again with port guessing…"
                                                          : "Connecting to " + nick + " over the internet…"));
                m.pendingInternet_ = PendingInternet{console, account, fresh, profile, portGuessing};
                m.startSession(console, account, profile, kx::InternetRoute(fresh.access, picked->duid, portGuessing));
            } else if (picked) {
                m.setPhase(Phase::failed("PlayStation Network says Remote Play is switched off on " + picked->name +
                                         ". It has to be switched on at the console: Settings → System → Remote Play → "
                                         "Enable Remote Play."));
            } else if (!list.empty()) {
                std::string names;
                for (const auto &c : list) names += (names.empty() ? "" : ", ") + c.name;
                m.setPhase(Phase::failed("PlayStation Network lists " + names + ", but not " + nick + "."));
            } else {
                m.setPhase(Phase::failed("PlayStation Network lists no PS5 for this account. Check that you signed in "
                                         "with the same account as on the console."));
            }
        });
    });
    if (!queued && attemptCurrent(serial)) setPhase(Phase::failed(kNoThread));
}

// ---- The session.

void AppModel::startSession(const kx::RegisteredConsole &console, const std::string &account,
                            const kx::StreamProfile &profile, std::optional<kx::InternetRoute> internet) {
    if (!internet) setPhase(Phase::connecting("Connecting to " + console.nickname + "…"));
    const bool isInternet = internet.has_value();
    try {
        auto session = std::make_shared<kx::RemoteSession>(console, account, profile, pipeline_, audio_, std::move(internet));
        const uint64_t serial = ++sessionSerial_;
        std::weak_ptr<Alive> weak = alive_;
        session->onEvent = [weak, serial](const kx::SessionEvent &event) {
            postTo(weak, [event, serial](AppModel &m) { m.handleEvent(event, serial); });
        };
        session->onLog = [weak](const std::string &line) {
            postTo(weak, [line](AppModel &m) { m.note(line); });
        };
        pipeline_->discontinuity();
        pipeline_->probe().restart();  // the new stream has shown no picture yet
        pipeline_->stats().reset();
        std::shared_ptr<kx::RemoteSession> replaced;
        {
            std::lock_guard g(box_->lock);
            replaced = std::exchange(box_->session, session);
            box_->serial = serial;
        }
        if (replaced) closeInBackground(std::move(replaced));  // never left running unowned
        setRoute(isInternet ? Route::internet : Route::local);
        session->start();
    } catch (const std::exception &e) {
        const std::string text = describe(e);
        teardown();
        setPhase(Phase::failed(text));
    }
}

void AppModel::handleEvent(const kx::SessionEvent &event, uint64_t sessionSerial) {
    {
        std::lock_guard g(box_->lock);
        if (!box_->session || box_->serial != sessionSerial) return;  // an older session's event
    }
    using K = kx::SessionEvent::Kind;
    switch (event.kind) {
        case K::progress:
            if (phase_.is(Phase::Kind::connecting)) setPhase(Phase::connecting(event.text));
            break;
        case K::connected:
            setPhase(Phase::streaming());
            mixer_->setStreamActive(true);
            telemetry_->begin(pipeline_->stats().snapshot(), audio_->snapshot());
            setLinkNoticeDismissed(false);
            break;
        case K::quit:
            telemetry_->end(event.isError() ? "error" : "user", reportSettings(), false);
            teardown();
            setPhase(event.isError() ? Phase::failed(event.reason()) : Phase::ready());
            note("Session ended: " + event.reason());
            break;
        case K::loginPinRequested:
            note("The console asked for its login passcode; that is not supported yet.");
            break;
        case K::nickname: break;
        case K::internetFailed: internetFailed(event.failure); break;
    }
}

void AppModel::internetFailed(const kx::InternetFailure &given) {
    using K = kx::InternetFailure::Kind;
    const auto pending = pendingInternet_;
    teardown();
    const std::string name = nickname();
    kx::InternetFailure failure = given;
    if (failure.kind == K::consoleSilent && pending && pending->portGuessing && blockedBeforeRetry_)
        failure = *blockedBeforeRetry_;
    if (failure.kind == K::blocked && pending && !pending->portGuessing) {
        blockedBeforeRetry_ = failure;
        note("Direct path blocked (router port pattern: " +
             (failure.randomPorts ? std::string("random") : "step " + std::to_string(failure.increment)) +
             "); retrying with port guessing.");
        connectOverInternet(pending->console, pending->account, pending->tokens, pending->profile, true);
        return;
    }
    if (failure.kind == K::consoleSilent && pending && !pending->portGuessing && !retriedSilentConsole_) {
        retriedSilentConsole_ = true;
        note("The console did not answer; trying once more in case it was waking up.");
        connectOverInternet(pending->console, pending->account, pending->tokens, pending->profile, false);
        return;
    }
    if (failure.kind == K::canceled) setPhase(Phase::ready());
    else setPhase(Phase::failed(internetFailureText(name, failure)));
    note("Internet connection failed: " + internetFailureDescription(failure));
}

void AppModel::teardown() {
    mixer_->setStreamActive(false);
#ifdef LUMRA_HAS_KEYBOARD
    if (keyboard_) keyboard_->releaseHeld();
#endif
    pendingInternet_.reset();
    std::shared_ptr<kx::RemoteSession> session;
    {
        std::lock_guard g(box_->lock);
        session.swap(box_->session);
    }
    if (session) {
        session->setController(kx::ControllerState::neutral());  // the console sees every button released
        audio_->stop();
        closeInBackground(std::move(session));
    } else {
        audio_->stop();
    }
    pipeline_->discontinuity();
}

void AppModel::closeInBackground(std::shared_ptr<kx::RemoteSession> session) {
    // Without a thread to take it (the system allows no more), the close runs here: a session
    // is never left open unowned.
    if (!closer_->submit([session]() mutable {
            session->close();
            session.reset();
        }))
        session->close();
}

ReportSettings AppModel::reportSettings() const {
    ReportSettings s;
    s.streamFPS = profile_.fps;
    s.hevc = profile_.codec == kx::VideoCodec::hevc;
    s.bitrateKbps = profile_.bitrateKbps;
    s.hardwareDecode = hardwareDecode_;
    s.generation = enhancement_;
    s.pacing = kx::toString(pacing_);
    s.outputFPS = outputFPS_;
    s.sharpScaling = sharpScaling_;
    s.generationSpeed = kx::toString(generationSpeed_);
    s.generationSpeedAutomatic = generationSpeedAutomatic_;
    s.inferenceScale = inferenceScale_;
    s.route = routeText(route_);
    return s;
}

}  // namespace lumra
