// The real Lumra program streaming from the console simulator, as kxctl meets it: a private
// HOME and XDG folders, a private session bus with its own keyring, a private X display, and
// the simulator in this process on a loopback address of its own, paired in the player's
// credentials file. The console's input record is read directly.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../engine_session/e2e_support.h"
#include "KxCore/ControlServer.h"
#include "kxsim/console.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "lumra_process.h"
#include "paired_credentials.h"
#include "secret_rig.h"
#include "temp_home.h"
#include "xvfb_session.h"

namespace kxtest {

struct PlayerRigOptions {
    int width = 640, height = 360, fps = 30, bitrateKbps = 2000;
    bool windowManager = true;
    bool stillPicture = false;  // the console's picture changes only with the controller
    // The console stops answering at this point of the session set-up; the rig then waits only
    // until the player is connecting.
    kxsim::Stage silent = kxsim::Stage::None;
    std::string program;  // this build's bin/Lumra when empty (a benchmark may compare another)
};

class PlayerRig {
public:
    static constexpr const char *kNickname = "Sim Den";

    explicit PlayerRig(const PlayerRigOptions &o = {}) : secrets_(home_), x_(o.windowManager) {
        if (!secrets_.ok()) {
            error_ = "the private Secret Service did not start";
            return;
        }
        if (!x_.ok()) {
            error_ = "no X display (Xvfb and openbox needed)";
            return;
        }
        cfg_ = sim_config(process_loopback(0), true);
        cfg_.heartbeat_interval_ms = 0;
        cfg_.stream.enabled = true;
        cfg_.nickname = kNickname;
        cfg_.stream.still_picture = o.stillPicture;
        cfg_.silent = o.silent;
        console_ = std::make_unique<kxsim::Console>(cfg_);
        if (!console_->start(&error_)) return;
        writeCredentialsFile(home_, pairedCredentials(cfg_, cfg_.address, "ZGVtby1hY2M="));
        writeSettings(home_, {{"profile",
                               {{"width", o.width},
                                {"height", o.height},
                                {"fps", o.fps},
                                {"bitrateKbps", o.bitrateKbps},
                                {"codec", "h264"}}}});
        socket_ = (home_.root() / "control.sock").string();
        const std::string program = o.program.empty() ? std::string(KX_BINARY_DIR) + "/bin/Lumra" : o.program;
        if (!lumra_.start({.program = program,
                           .args = {"--connect"},
                           .socket = socket_,
                           .constants = generated_constants(),
                           .log = (home_.root() / "lumra.log").string(),
                           .window = true})) {
            error_ = "could not start " + program;
            return;
        }
        if (o.silent != kxsim::Stage::None) {
            ok_ = waitForPhase("connecting", std::chrono::seconds(40));
            if (!ok_) error_ = "the player did not start connecting; its log:\n" + logText();
            return;
        }
        if (!waitForPhase("streaming", std::chrono::seconds(40))) {
            error_ = "the player did not reach streaming; its log:\n" + logText();
            return;
        }
        // Streaming is reported with the session's start; the first picture follows.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ask({{"cmd", "stats"}})["stats"].value("framesReceived", 0) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                error_ = "no frame arrived while streaming; its log:\n" + logText();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ok_ = true;
    }

    ~PlayerRig() { quit(); }
    PlayerRig(const PlayerRig &) = delete;
    PlayerRig &operator=(const PlayerRig &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &socket() const { return socket_; }
    const TempHome &home() const { return home_; }
    const kxsim::Config &config() const { return cfg_; }
    kxsim::Console &console() { return *console_; }
    pid_t pid() const { return lumra_.pid(); }
    bool running() { return lumra_.running(); }

    // The environment kxctl runs with: the socket and the home folder.
    std::vector<std::string> toolEnv() const {
        return {"VANTO_SOCKET=" + socket_, "HOME=" + (home_.root() / "home").string()};
    }

    nlohmann::json ask(const nlohmann::json &request) {
        kx::ControlClient client(socket_);
        return client.send(request);
    }

    bool waitForPhase(const std::string &phase, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!lumra_.running()) return false;
            try {
                if (ask({{"cmd", "status"}}).value("phase", "") == phase) return true;
            } catch (const std::exception &) {
                // the socket is not there yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // SIGINT, as Ctrl-C: true when the player ended with status 0 within the limit.
    bool quit(std::chrono::seconds limit = std::chrono::seconds(10)) { return lumra_.quit(SIGINT, limit); }

    std::string logText() const { return lumra_.output(); }

private:
    TempHome home_;
    SecretRig secrets_;
    XvfbSession x_;
    kxsim::Config cfg_;
    std::unique_ptr<kxsim::Console> console_;
    LumraProcess lumra_;
    std::string socket_, error_;
    bool ok_ = false;
};

// Times the console held a button that a press at `from` (an index into its input record)
// started: from the first state carrying `mask` to the next one without it, in milliseconds.
inline std::optional<double> heldAtConsole(const kxsim::Console &console, size_t from, uint32_t mask) {
    const auto arrivals = console.stream()->input_arrivals();
    std::optional<uint64_t> down;
    for (size_t i = from; i < arrivals.size(); ++i) {
        const bool held = (arrivals[i].buttons & mask) == mask;
        if (held && !down) down = arrivals[i].at_us;
        if (!held && down) return double(arrivals[i].at_us - *down) / 1000.0;
    }
    return std::nullopt;
}

}  // namespace kxtest
