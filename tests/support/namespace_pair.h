// Two network namespaces joined by a veth pair: simulated consoles run in the server one as
// processes, the code under test in the client one on a thread that joined it. Nothing leaves
// the two; both are removed at the end, also when the test fails. Needs root and `ip netns`.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace kxtest {

// Starts ARGS (no shell); their output goes to /dev/null when quiet. -1 when it cannot start.
inline pid_t spawn_quietly(const std::vector<std::string> &args, bool quiet) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a set-up command to its end; quiet unless KX_TEST_ECHO_LOG is set. True on exit code 0.
inline bool run_setup_command(const std::vector<std::string> &args) {
    const pid_t pid = spawn_quietly(args, getenv("KX_TEST_ECHO_LOG") == nullptr);
    if (pid < 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NamespacePair {
public:
    // prefix: a few letters naming the test in the namespaces' and links' names (they must stay
    // within 15 characters with the process id); the client's address with its prefix length,
    // and the server's addresses (each gets /24).
    NamespacePair(const std::string &prefix, std::string clientCidr, std::vector<std::string> serverAddresses)
        : clientCidr_(std::move(clientCidr)), serverAddresses_(std::move(serverAddresses)) {
        const std::string tag = std::to_string(getpid() % 1000000);
        client_ = prefix + "-client-" + tag;
        server_ = prefix + "-server-" + tag;
        vethClient_ = prefix + "c" + tag;
        vethServer_ = prefix + "s" + tag;
    }
    NamespacePair(const NamespacePair &) = delete;
    NamespacePair &operator=(const NamespacePair &) = delete;
    ~NamespacePair() {
        for (pid_t pid : processes_) stopProcess(pid);
        if (clientMade_) run_setup_command({"ip", "netns", "del", client_});
        if (serverMade_) run_setup_command({"ip", "netns", "del", server_});
        // The pair goes with its namespaces; this only matters when moving it failed.
        if (linkMade_) run_setup_command({"ip", "link", "del", vethClient_});
    }

    static bool available() { return geteuid() == 0 && run_setup_command({"ip", "netns", "list"}); }

    // Empty on success, else why the set-up failed.
    std::string make() {
        if (!(clientMade_ = run_setup_command({"ip", "netns", "add", client_}))) return "ip netns add failed";
        if (!(serverMade_ = run_setup_command({"ip", "netns", "add", server_}))) return "ip netns add failed";
        if (!(linkMade_ =
                  run_setup_command({"ip", "link", "add", vethClient_, "type", "veth", "peer", "name", vethServer_})))
            return "ip link add (veth) failed";
        if (!run_setup_command({"ip", "link", "set", vethClient_, "netns", client_}) ||
            !run_setup_command({"ip", "link", "set", vethServer_, "netns", server_}))
            return "moving the veth pair failed";
        linkMade_ = false;
        std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", client_, "addr", "add", clientCidr_, "dev", vethClient_},
            {"ip", "-n", client_, "link", "set", "lo", "up"},
            {"ip", "-n", client_, "link", "set", vethClient_, "up"},
            // The limited broadcast needs a route; the only one leads through the pair.
            {"ip", "-n", client_, "route", "add", "default", "dev", vethClient_},
            {"ip", "-n", server_, "link", "set", "lo", "up"},
            {"ip", "-n", server_, "link", "set", vethServer_, "up"},
        };
        for (const std::string &a : serverAddresses_)
            steps.push_back({"ip", "-n", server_, "addr", "add", a + "/24", "dev", vethServer_});
        for (const auto &s : steps)
            if (!run_setup_command(s)) return "set-up step failed: " + s[3] + " " + s[4];
        return "";
    }

    // Starts ARGS in the server namespace; the process is ended with the pair.
    bool startInServer(std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", server_});
        const pid_t pid = spawn_quietly(args, false);
        if (pid > 0) processes_.push_back(pid);
        return pid > 0;
    }

    // Runs `call` on a new thread that joined the client namespace first; its result or its
    // exception comes back to the caller. Nothing is called when the thread cannot join.
    template <class F>
    auto inClient(F call) const -> decltype(call()) {
        const std::string path = clientPath();
        return std::async(std::launch::async, [path, call] {
                   const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                   const bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
                   if (fd >= 0) close(fd);
                   // Never search from this machine's own namespace.
                   if (!joined) throw std::runtime_error("the test could not join " + path);
                   return call();
               })
            .get();
    }

    std::string clientPath() const { return "/var/run/netns/" + client_; }
    const std::string &vethClient() const { return vethClient_; }

private:
    static void stopProcess(pid_t pid) {
        kill(pid, SIGTERM);
        for (int waited = 0; waited < 5000; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            usleep(10 * 1000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::string clientCidr_;
    std::vector<std::string> serverAddresses_;
    std::string client_, server_, vethClient_, vethServer_;
    bool clientMade_ = false, serverMade_ = false, linkMade_ = false;
    std::vector<pid_t> processes_;
};

}  // namespace kxtest
