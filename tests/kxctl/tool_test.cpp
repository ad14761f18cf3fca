// The kxctl program as a user runs it: exit statuses, output streams, the wait rule, against the
// real control transport and, for replies a player never sends, a scripted socket peer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KxCore/ControlServer.h"
#include "Request.h"
#include "tool_run.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using kxtest::ToolRun;
using kxtest::runTool;

std::string golden(const std::string &socket) {
    std::ifstream in(std::string(KX_SOURCE_DIR) + "/tests/kxctl/usage.golden");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    return s.replace(s.find("@SOCKET@"), 8, socket);
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kxctl-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A peer that reads one request line and answers with fixed bytes, then closes.
class ScriptedPeer {
public:
    ScriptedPeer(std::string path, std::string answer) : path_(std::move(path)), answer_(std::move(answer)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string line;
            char c;
            while (line.size() < 65536 && read(client, &c, 1) == 1 && c != '\n') line += c;
            request_ = line;
            (void)!write(client, answer_.data(), answer_.size());
            close(client);
        });
    }
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    // The request line, once the peer has answered and ended (after the tool's run).
    const std::string &request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    std::string request_;
    std::string path_, answer_;
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace

TEST(KxctlTool, HelpAndUnknownWords) {
    TempDir dir;
    const std::string set = dir.path() + "/given.sock";
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
        ToolRun run = runTool(args, {"VANTO_SOCKET=" + set});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, golden(set));
        EXPECT_EQ(run.err, "");
    }
    // Unset: the player's folder under the data home.
    ToolRun unset = runTool({"help"}, {"XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path()});
    EXPECT_EQ(unset.out, golden(dir.path() + "/Lumra/control.sock"));

    ToolRun unknown = runTool({"Status"}, {"VANTO_SOCKET=" + set});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "unknown command Status\n\n" + golden(set));

    ToolRun usage = runTool({"enhance", "yes"}, {"VANTO_SOCKET=" + set});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "usage: kxctl enhance on|off\n");
}

TEST(KxctlTool, NoPlayerRunning) {
    TempDir dir;
    const std::string path = dir.path() + "/control.sock";
    for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"press", "cross"}, {"raw", "{}"}}) {
        ToolRun run = runTool(args, {"VANTO_SOCKET=" + path});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "cannot reach the player at " + path + ": is Lumra running?\n");
    }
}

// The real transport with a handler in the player's place: the tool keeps the connection open
// while the accepted input plays, and a refusal comes back at once.
TEST(KxctlTool, WaitsWhileAcceptedInputPlaysAndNotAfterARefusal) {
    TempDir dir;
    const std::string path = dir.path() + "/control.sock";
    std::atomic<int64_t> disconnectedAfterUs{0};
    std::atomic<int64_t> requestAtUs{0};
    const auto origin = Clock::now();
    auto usSince = [origin] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
    };
    kx::ControlServer server(
        path,
        [&](const json &request, int64_t) -> json {
            requestAtUs = usSince();
            if (request.value("cmd", "") == "press" && !request["buttons"].empty())
                return {{"ok", true}, {"duration_ms", request["ms"]}, {"zeta", 1}, {"alpha", "a"}};
            // A refusal that names a duration anyway: the tool must not wait for it.
            return {{"ok", false}, {"error", "no buttons"}, {"duration_ms", 5000}};
        },
        [&](int64_t) { disconnectedAfterUs = usSince() - requestAtUs; });
    server.start();

    ToolRun press = runTool({"press", "cross", "300"}, {"VANTO_SOCKET=" + path});
    EXPECT_EQ(press.status, 0) << press.err;
    EXPECT_EQ(press.out, "{\n  \"alpha\": \"a\",\n  \"duration_ms\": 300,\n  \"ok\": true,\n  \"zeta\": 1\n}\n");
    EXPECT_GE(press.seconds, 0.35);
    for (int i = 0; i < 200 && disconnectedAfterUs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(disconnectedAfterUs.load(), 340000);  // the connection stayed open for the whole press

    ToolRun refused = runTool({"press", ","}, {"VANTO_SOCKET=" + path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "{\n  \"duration_ms\": 5000,\n  \"error\": \"no buttons\",\n  \"ok\": false\n}\n");
    EXPECT_LT(refused.seconds, 4.0);
    server.stop();
}

TEST(KxctlTool, RepliesNoPlayerSends) {
    struct Case {
        const char *answer;
        int status;
        const char *out;
        const char *errPrefix;
    };
    const Case cases[] = {
        {"{\"ok\":tr", 2, "", "the player closed the connection"},
        {"hello\n", 2, "", "[json.exception.parse_error"},
        {"[1]\n", 1, "{}\n", ""},
        {"{\"answer\":42}\n", 1, "{\n  \"answer\": 42\n}\n", ""},
        {"{\"ok\":true,\"duration_ms\":-5000}\n", 0, "{\n  \"duration_ms\": -5000,\n  \"ok\": true\n}\n", ""},
        {"{\"ok\":true,\"bad\":\"\xff\"}\n", 2, "", "[json.exception"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        TempDir dir;
        const std::string path = dir.path() + "/control.sock";
        ToolRun run;
        {
            ScriptedPeer peer(path, c.answer);
            run = runTool({"status"}, {"VANTO_SOCKET=" + path});
            EXPECT_EQ(peer.request(), R"({"cmd":"status"})");
        }
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err.rfind(c.errPrefix, 0), 0u) << run.err;
        EXPECT_LT(run.seconds, 5.0);  // nothing here may wait
    }
}

TEST(KxctlTool, SequenceFromStandardInputAndFiles) {
    TempDir dir;
    const std::string path = dir.path() + "/control.sock";
    {
        ScriptedPeer peer(path, "{\"ok\":true}\n");
        ToolRun run = runTool({"sequence", "-"}, {"VANTO_SOCKET=" + path}, R"([{"at_ms":0,"ms":10,"buttons":["ps"]}])");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(json::parse(peer.request()),
                  json::parse(R"({"cmd":"sequence","steps":[{"at_ms":0,"ms":10,"buttons":["ps"]}]})"));
    }
    std::ofstream(dir.path() + "/n.json") << "7";
    ToolRun number = runTool({"sequence", dir.path() + "/n.json"}, {"VANTO_SOCKET=" + path});
    EXPECT_EQ(number.status, 2);
    EXPECT_EQ(number.err, "could not read a JSON array of steps from " + dir.path() + "/n.json\n");
    // A file far larger than one control line is refused without reading it all.
    ToolRun zero = runTool({"sequence", "/dev/zero"}, {"VANTO_SOCKET=" + path});
    EXPECT_EQ(zero.status, 2);
    EXPECT_EQ(zero.err, "could not read a JSON array of steps from /dev/zero\n");
}

// Paths that hold no bounded regular file are refused at once, never waited on: a FIFO nobody
// writes (the tool hung there), a link to one, a folder. Requests nested past what the player
// reads are refused before anything is sent: the tool could not even write them out.
TEST(KxctlTool, StepFilesThatAreNoRegularFileAndDeepRequests) {
    TempDir dir;
    const std::string path = dir.path() + "/control.sock";
    ASSERT_EQ(mkfifo((dir.path() + "/steps.fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path() + "/steps.fifo", dir.path() + "/link.json");
    fs::create_directory(dir.path() + "/folder.json");
    std::ofstream(dir.path() + "/deep.json") << std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string deepRequest = "{\"cmd\":\"status\",\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
    const Case cases[] = {
        {{"sequence", dir.path() + "/steps.fifo"}, "could not read a JSON array of steps from " + dir.path() + "/steps.fifo\n"},
        {{"sequence", dir.path() + "/link.json"}, "could not read a JSON array of steps from " + dir.path() + "/link.json\n"},
        {{"sequence", dir.path() + "/folder.json"},
         "could not read a JSON array of steps from " + dir.path() + "/folder.json\n"},
        {{"sequence", dir.path() + "/deep.json"}, "could not read a JSON array of steps from " + dir.path() + "/deep.json\n"},
        {{"raw", deepRequest}, "the request nests deeper than 128 levels, more than the player reads\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1].substr(0, 80));
        ToolRun run = runTool(c.args, {"VANTO_SOCKET=" + path});
        EXPECT_EQ(run.status, 2) << run.err.substr(0, 200);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// A reply nested past the bound (no player sends one) is refused, not written out by recursion.
TEST(KxctlTool, DeepReplyIsRefused) {
    TempDir dir;
    const std::string path = dir.path() + "/control.sock";
    const std::string deep = "{\"ok\":true,\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
    ToolRun run;
    {
        ScriptedPeer peer(path, deep);
        run = runTool({"status"}, {"VANTO_SOCKET=" + path});
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "the player's reply nests deeper than 128 levels\n");
    EXPECT_EQ(run.out, "");
}
