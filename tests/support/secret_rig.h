// A real Secret Service for one test: a private session bus (dbus-run-session) with
// gnome-keyring's secrets component unlocked by a password on its stdin, and HOME and the XDG
// folders in a temporary folder, so the developer's own keyring is never touched. The failure
// cases are real too: no bus at all, and a locked keyring.
//
// gnome-keyring-daemon detaches from its parent, so no signal to dbus-run-session reaches it, and
// a test process that is killed (a time-out) never runs the destructor. As root the session runs
// in a PID namespace of its own, whose first process is dbus-run-session: when that ends, the
// kernel ends every process left in the namespace. `setpriv --pdeathsig KILL` and `unshare
// --kill-child` carry the test's death down to it; the death signal follows the thread that
// made the rig, so a rig lives on the thread that made it.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_home.h"

extern char **environ;

namespace kxtest {

class SecretRig {
public:
    static constexpr auto kStartLimit = std::chrono::seconds(10);

    // Starts the bus and the keyring; ok() tells whether both came up.
    explicit SecretRig(const TempHome &home) {
        const std::string addressFile = (home.root() / "bus-address").string();
        const std::string readyFile = (home.root() / "keyring-ready").string();
        const std::string script =
            "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1\"; "
            "printf 'kx-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && "
            "echo ready > \"$2\"; exec cat >/dev/null";
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, devnull, 2);  // the bus daemon's fd-limit notes
        std::vector<const char *> argv;
        if (geteuid() == 0)
            argv = {"setpriv", "--pdeathsig", "KILL", "unshare", "--pid", "--kill-child=KILL"};
        for (const char *a : {"dbus-run-session", "--", "sh", "-c", script.c_str(), "sh", addressFile.c_str(),
                              readyFile.c_str()})
            argv.push_back(a);
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(devnull);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(readyFile))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(readyFile)) return;
        std::ifstream f(addressFile);
        std::stringstream s;
        s << f.rdbuf();
        address_ = s.str();
        if (address_.empty()) return;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // The process must outlive the bus: GLib's default would end it when the bus goes away.
        GError *error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error) g_error_free(error);
        if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
        ok_ = bus_ != nullptr;
    }
    ~SecretRig() {
        secret_service_disconnect();
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (stdin_ >= 0) close(stdin_);  // cat ends, and with it the session and its bus
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The bus's socket file: in the namespace the bus daemon is ended before it removes it.
        const std::string pathKey = "unix:path=";
        if (address_.rfind(pathKey, 0) == 0) {
            const size_t end = address_.find_first_of(",;");
            unlink(address_.substr(pathKey.size(), end == std::string::npos ? end : end - pathKey.size()).c_str());
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    SecretRig(const SecretRig &) = delete;
    SecretRig &operator=(const SecretRig &) = delete;

    bool ok() const { return ok_; }

    // Locks the keyring's login collection through the Secret Service itself.
    bool lock() const {
        const std::string cmd = "dbus-send --session --dest=org.freedesktop.secrets --print-reply "
                                "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                                "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string address_;
    GDBusConnection *bus_ = nullptr;
    bool ok_ = false;
};

// A session bus address where no bus listens: the "no bus" case.
inline void pointAtNoBus(const TempHome &home) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1);
}

}  // namespace kxtest
