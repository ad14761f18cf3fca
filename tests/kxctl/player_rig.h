// The real Lumra program streaming from the console simulator, as kxctl meets it: a private
// HOME and XDG folders, a private session bus with its own keyring, a private X display, and
// the simulator in this process on a loopback address of its own, paired in the player's
// credentials file. The console's input record is read directly.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../engine_session/e2e_support.h"
#include "KxCore/ControlServer.h"
#include "KxRemote/RegisteredConsole.h"
#include "kxsim/console.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "secret_rig.h"
#include "temp_home.h"
#include "xvfb_session.h"

extern char **environ;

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
        writeFolders(o);
        socket_ = (home_.root() / "control.sock").string();
        log_ = (home_.root() / "lumra.log").string();
        setenv("VANTO_SOCKET", socket_.c_str(), 1);
        setenv("KX_PROTOCOL_CONSTANTS", generated_constants().c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        if (getuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        const std::string program = o.program.empty() ? std::string(KX_BINARY_DIR) + "/bin/Lumra" : o.program;
        const char *argv[] = {program.c_str(), "--connect", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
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

    ~PlayerRig() {
        quit();
        unsetenv("VANTO_SOCKET");
    }
    PlayerRig(const PlayerRig &) = delete;
    PlayerRig &operator=(const PlayerRig &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &socket() const { return socket_; }
    const TempHome &home() const { return home_; }
    const kxsim::Config &config() const { return cfg_; }
    kxsim::Console &console() { return *console_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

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
            if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) return false;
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
    bool quit(std::chrono::seconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0) return true;
        kill(pid_, SIGINT);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return done != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string logText() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void writeFolders(const PlayerRigOptions &o) {
        namespace fs = std::filesystem;
        const fs::path data = home_.data() / "Lumra", config = home_.root() / "config" / "Lumra";
        fs::create_directories(data);
        fs::create_directories(config);
        const nlohmann::json credentials = {
            {"accountID", "ZGVtby1hY2M="},
            {"console",
             {{"nickname", cfg_.nickname},
              {"address", cfg_.address},
              {"isPS5", true},
              {"mac", kx::RegisteredConsole::macText(cfg_.mac.data())},
              {"registKey", kx::base64Encode(cfg_.regist_key.data(), cfg_.regist_key.size())},
              {"morning", kx::base64Encode(cfg_.morning.data(), cfg_.morning.size())}}},
            {"psn", {{"access", "placeholder"}, {"refresh", "placeholder"}, {"expires", 2000000000}}}};
        std::ofstream(data / "credentials.json") << credentials.dump();
        fs::permissions(data / "credentials.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        const nlohmann::json settings = {{"profile",
                                          {{"width", o.width},
                                           {"height", o.height},
                                           {"fps", o.fps},
                                           {"bitrateKbps", o.bitrateKbps},
                                           {"codec", "h264"}}}};
        std::ofstream(config / "settings.json") << settings.dump();
        fs::permissions(config / "settings.json", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    TempHome home_;
    SecretRig secrets_;
    XvfbSession x_;
    kxsim::Config cfg_;
    std::unique_ptr<kxsim::Console> console_;
    std::string socket_, log_, error_;
    pid_t pid_ = -1;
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
