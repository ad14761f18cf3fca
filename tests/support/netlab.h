// Test-side handles for the network lab under tools/lab: run a command and read its output,
// make a test PKI, a namespace that trusts that PKI's root alone, and the full NAT lab. Each
// handle removes what it made when it goes out of scope, also when the test fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace kxtest {

inline std::string lab_tool(const std::string &name) { return std::string(KX_SOURCE_DIR) + "/tools/lab/" + name; }

inline bool lab_is_root() { return geteuid() == 0; }

struct CommandResult {
    int status = -1;  // exit code, or -1 when it could not run, was killed or timed out
    std::string out;  // standard output
};

// Runs ARGS (no shell), capturing stdout; stderr goes to ours unless quiet. The child is killed
// after timeout_ms.
inline CommandResult run_command(const std::vector<std::string> &args, int timeout_ms = 60000, bool quiet = false) {
    CommandResult result;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return result;
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: a timeout ends its children too
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        const int n = poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = read(pipefd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buf, size_t(got));
    }
    close(pipefd[0]);
    if (timed_out) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// A fresh folder under /tmp, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kxlab-test-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) run_command({"rm", "-rf", path_});
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// tools/lab/kx-certs.sh: DIR/ca.crt, DIR/intK.crt and DIR/HOST.{crt,key,chain.crt,fullchain.crt}.
inline bool make_test_pki(const std::string &dir, const std::vector<std::string> &hosts, int intermediates = 0) {
    std::vector<std::string> args{"bash", lab_tool("kx-certs.sh"), dir, "--intermediates", std::to_string(intermediates)};
    args.insert(args.end(), hosts.begin(), hosts.end());
    return run_command(args).status == 0;
}

// tools/lab/kx-trustns.sh: a namespace with lo only whose /etc/netns overlay trusts CA alone
// and maps the given NAME=ADDR pairs. Run clients as `ip netns exec name() ...`.
class TrustNamespace {
public:
    TrustNamespace(const std::string &ca, const std::vector<std::string> &hosts) {
        std::vector<std::string> args{"bash", lab_tool("kx-trustns.sh"), "create", "--ca", ca};
        for (const auto &h : hosts) {
            args.push_back("--host");
            args.push_back(h);
        }
        const auto r = run_command(args);
        if (r.status == 0) name_ = trim(r.out);
    }
    ~TrustNamespace() { remove(); }
    TrustNamespace(const TrustNamespace &) = delete;
    TrustNamespace &operator=(const TrustNamespace &) = delete;
    bool ok() const { return !name_.empty(); }
    const std::string &name() const { return name_; }
    bool remove() {
        if (name_.empty()) return true;
        const bool gone = run_command({"bash", lab_tool("kx-trustns.sh"), "remove", name_}).status == 0;
        name_.clear();
        return gone;
    }

private:
    std::string name_;
};

// tools/lab/kx-lab.sh: the five-namespace NAT lab. options are passed to `kx-lab.sh up`;
// env() holds the KEY=VALUE description it printed (addresses, namespace names, files).
// A test that uses `--client-nat kxnat:K` needs `add_dependencies(<its target> kx-nat)`
// (and kx-stun-probe for STUN checks); KX_NAT_BIN overrides where kx-nat is taken from.
class NetLab {
public:
    explicit NetLab(const std::vector<std::string> &options) {
        // Labs left by test processes that died (a killed run cannot clean up) go first.
        run_command({"bash", lab_tool("kx-lab.sh"), "gc"}, 60000, true);
        std::vector<std::string> args{"bash", lab_tool("kx-lab.sh"), "up"};
        if (const char *nat = getenv("KX_NAT_BIN")) {
            args.push_back("--kx-nat");
            args.push_back(nat);
        } else {
            args.push_back("--kx-nat");
            args.push_back(std::string(KX_BINARY_DIR) + "/bin/kx-nat");
        }
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run_command(args, 90000);
        if (r.status != 0) return;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        name_ = env_["KX_LAB"];
    }
    ~NetLab() { remove(); }
    NetLab(const NetLab &) = delete;
    NetLab &operator=(const NetLab &) = delete;
    bool ok() const { return !name_.empty(); }
    const std::string &name() const { return name_; }
    std::string get(const std::string &key) const {
        const auto it = env_.find(key);
        return it == env_.end() ? std::string() : it->second;
    }
    const std::map<std::string, std::string> &env() const { return env_; }
    // Runs a command of kx-lab.sh on this lab (e.g. {"nat", "--client", "random"}).
    CommandResult lab(const std::vector<std::string> &args, int timeout_ms = 60000) const {
        std::vector<std::string> all{"bash", lab_tool("kx-lab.sh")};
        all.push_back(args.at(0));
        all.push_back(name_);
        all.insert(all.end(), args.begin() + 1, args.end());
        return run_command(all, timeout_ms);
    }
    bool remove() {
        if (name_.empty()) return true;
        const bool gone = run_command({"bash", lab_tool("kx-lab.sh"), "down", name_}).status == 0;
        name_.clear();
        return gone;
    }

private:
    std::string name_;
    std::map<std::string, std::string> env_;
};

}  // namespace kxtest
