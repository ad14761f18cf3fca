/*
 * Starts control servers on Unix sockets in temporary folders and checks what a client and the
 * file system see of them: path choice, framing, error replies, start failures, shutdown and the
 * connection cap. RawSocket is used where exact bytes or a close matter, ControlClient where whole
 * JSON requests are enough. Handlers and disconnect callbacks run on the server's connection
 * threads, so what they share with a test is atomic or locked and is declared before the server.
 * Effects that arrive late, such as a disconnect, are polled for with a limit, so a failure ends
 * the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "KxCore/ControlServer.h"
#include "control_helpers.h"

using namespace kx;
using kxtest::RawSocket;
using kxtest::TempDir;
using nlohmann::json;

namespace {
// Compared as text with whole reply lines, so the key order and the lack of spaces count too.
constexpr const char *kNotObject = R"({"error":"expected one JSON object per line","ok":false})";

// Echoes the request back under "echo" with the client id; records every call.
struct Recorder {
    // Guards calls and disconnects, which several connection threads may change at once. The
    // separate atomic count can be polled without it.
    std::mutex lock;
    std::vector<std::pair<int64_t, json>> calls;
    std::map<int64_t, int> disconnects;
    std::atomic<int> disconnectCount{0};

    ControlHandler handler() {
        // The callback keeps a pointer to this recorder, so the recorder must outlive the server
        // that holds the callback.
        return [this](const json &req, int64_t client) {
            std::lock_guard<std::mutex> g(lock);
            calls.emplace_back(client, req);
            return json{{"ok", true}, {"echo", req}, {"client", client}};
        };
    }
    ControlDisconnect disconnect() {
        return [this](int64_t client) {
            {
                std::lock_guard<std::mutex> g(lock);
                disconnects[client]++;
            }
            // Raised only after the map entry is written and the lock released, so a waiter that
            // sees the new count also finds the entry.
            disconnectCount++;
        };
    }
    bool waitDisconnects(int n) {
        // Waits up to 2000 x 10 ms = 20 s. The count is read once more after the loop, so a
        // disconnect during the last sleep still counts.
        for (int i = 0; i < 2000 && disconnectCount.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return disconnectCount.load() >= n;
    }
};

// Permission bits only, without the file type. A path that cannot be examined gives 0, which
// matches none of the modes expected here.
mode_t modeOf(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// lstat does not follow links, so a link to nothing still counts as existing. The watcher test
// relies on this being a plain look that never connects.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A socket file with nothing listening behind it, as a crashed player leaves it.
void makeStaleSocket(const std::string &path) {
    // bind() creates the file and close() does not remove it. As listen() is never called, a later
    // connect finds the file but is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // In a helper, ASSERT only returns from the helper, and the calling test runs on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(fd);
}
}  // namespace

TEST(ControlPath, SocketOverrideAndDefaultFolder) {
    const char *oldSock = getenv("VANTO_SOCKET");
    const char *oldXdg = getenv("XDG_DATA_HOME");
    const char *oldHome = getenv("HOME");
    // The values are copied because the setenv calls below may overwrite or free what getenv
    // returned. After that the old pointers serve only to tell an unset variable from an empty
    // one.
    std::string saveSock = oldSock ? oldSock : "", saveXdg = oldXdg ? oldXdg : "", saveHome = oldHome ? oldHome : "";

    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("VANTO_SOCKET");
    EXPECT_EQ(ControlPath::directory(), "/home/someone/.local/share/Lumra");
    EXPECT_EQ(ControlPath::socket(), "/home/someone/.local/share/Lumra/control.sock");
    // The trailing slash must not be doubled: "/data/x/" gives "/data/x/Lumra".
    setenv("XDG_DATA_HOME", "/data/x/", 1);
    EXPECT_EQ(ControlPath::directory(), "/data/x/Lumra");
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(ControlPath::directory(), "/home/someone/.local/share/Lumra") << "a relative XDG_DATA_HOME is ignored";
    // HOME and XDG_DATA_HOME are still set here, so this also shows that the override wins over
    // both.
    setenv("VANTO_SOCKET", "/tmp/some where/s.sock", 1);
    EXPECT_EQ(ControlPath::socket(), "/tmp/some where/s.sock") << "taken verbatim";

    // The environment belongs to the whole process, so later tests would see these changes. The
    // checks above are EXPECT and not ASSERT, so a failed one still reaches the restore.
    auto restore = [](const char *k, const char *had, const std::string &v) {
        if (had) setenv(k, v.c_str(), 1);
        else unsetenv(k);
    };
    restore("VANTO_SOCKET", oldSock, saveSock);
    restore("XDG_DATA_HOME", oldXdg, saveXdg);
    restore("HOME", oldHome, saveHome);
}

TEST(ControlServer, RoundTripSortedKeysAndIds) {
    TempDir dir;
    // Neither "a" nor "a/b" exists yet, so start() has to create both levels. The null third
    // argument means that no disconnect callback is wanted.
    ControlServer server(dir / "a/b/control.sock", [](const json &req, int64_t client) {
        return json{{"ok", true}, {"duration_ms", 100}, {"client", client}};
    }, nullptr);
    server.start();
    EXPECT_EQ(modeOf(dir / "a"), 0700u) << "created folders are private";
    EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
    EXPECT_EQ(modeOf(dir / "a/b/control.sock"), 0600u);

    RawSocket raw(server.path());
    ASSERT_TRUE(raw.ok());
    raw.write("{\"cmd\":\"status\"}\n");
    // The handler lists ok, duration_ms, client; the reply has them in alphabetical order because
    // nlohmann's json keeps object keys in a sorted map.
    EXPECT_EQ(raw.readLine(), R"({"client":1,"duration_ms":100,"ok":true})") << "keys sorted, ids from 1";

    ControlClient client(server.path());
    json reply = client.send({{"cmd", "x"}});
    // The raw socket is still open and holds id 1, so this connection is the second.
    EXPECT_EQ(reply["client"], 2);
    EXPECT_EQ(client.send({{"cmd", "y"}})["client"], 2) << "several requests on one connection";
}

TEST(ControlServer, FramingTable) {
    TempDir dir;
    Recorder rec;
    ControlServer server(dir / "c.sock", rec.handler(), rec.disconnect());
    server.start();

    // Each string in writes is sent on its own. The text CID in a reply stands for the
    // connection's id, which is filled in when the reply arrives.
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> replies;
        const char *why;
    } cases[] = {
        {{"{\"n\":1}\n{\"n\":2}\n"}, {R"({"client":CID,"echo":{"n":1},"ok":true})", R"({"client":CID,"echo":{"n":2},"ok":true})"},
         "two requests in one write are answered in order"},
        {{"{\"n\"", ":", "3}", "\n"}, {R"({"client":CID,"echo":{"n":3},"ok":true})"}, "a request split across writes"},
        {{"\n\n{}\n"}, {R"({"client":CID,"echo":{},"ok":true})"}, "empty lines get no reply"},
        {{"[1,2]\n"}, {kNotObject}, "an array"},
        {{"5\n\"text\"\nnull\n"}, {kNotObject, kNotObject, kNotObject}, "a number, a string, null"},
        {{"hello there\n"}, {kNotObject}, "plain text"},
        {{"{\"a\":\"\xff\xfe\"}\n"}, {kNotObject}, "invalid UTF-8 is a parse error, not a crash"},
        {{std::string(200, '[') + std::string(200, ']') + "\n"}, {kNotObject}, "nesting too deep to walk safely"},
        {{"{\"a\":1} trailing\n"}, {kNotObject}, "trailing garbage"},
    };
    // A new connection per case, so bytes left over from one case cannot change the framing of the
    // next.
    for (const auto &c : cases) {
        RawSocket raw(server.path());
        ASSERT_TRUE(raw.ok());
        for (const auto &w : c.writes) {
            ASSERT_TRUE(raw.write(w));
            // The pause makes it likely that the server reads the pieces one by one; without it
            // the kernel could hand over "{\"n\"", ":" and "3}" in a single read.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taken by value because the placeholder is replaced in the copy, while the table stays
        // const.
        for (std::string expected : c.replies) {
            auto line = raw.readLine();
            ASSERT_TRUE(line) << c.why;
            // The id is whatever the server gave this connection: take it from the reply.
            if (auto pos = expected.find("CID"); pos != std::string::npos) {
                auto got = json::parse(*line);
                // A reply without an id puts -1 in the expected text, so the comparison below
                // fails instead of passing by accident.
                expected.replace(pos, 3, std::to_string(got.value("client", -1)));
            }
            EXPECT_EQ(*line, expected) << c.why;
        }
        // A closed connection also polls as readable, so this shows both that no reply is left and
        // that the server kept the connection open after the bad lines.
        EXPECT_TRUE(raw.silentFor(30)) << c.why << ": no extra reply";
    }
    // Connection threads call into the recorder until they end: let them finish first.
    ASSERT_TRUE(rec.waitDisconnects(int(std::size(cases))));
}

TEST(ControlServer, RepliesNeverCarryInvalidUtf8) {
    TempDir dir;
    ControlServer server(dir / "u.sock", [](const json &req, int64_t) -> json {
        // The handler fails with a lone 0xff byte in its message, so the error text itself needs
        // repair before it can be sent.
        if (req.contains("throw")) throw std::runtime_error("bad \xff thing");
        // 0xc3 opens a two-byte UTF-8 sequence, but a space follows, so the sequence is broken.
        return json{{"ok", false}, {"error", std::string("bytes \xc3 here")}};
    }, nullptr);
    server.start();
    ControlClient client(server.path());
    // The bytes ef bf bd are U+FFFD, the replacement character. By default nlohmann's dump()
    // throws on invalid UTF-8, so the server has to ask for replacement.
    EXPECT_EQ(client.send({{"cmd", "x"}})["error"], "bytes \xef\xbf\xbd here") << "replaced, not thrown";
    json thrown = client.send({{"throw", 1}});
    EXPECT_EQ(thrown["ok"], false) << "a throwing handler still answers";
    EXPECT_EQ(thrown["error"], "bad \xef\xbf\xbd thing");
}

TEST(ControlServer, DisconnectReportedOnceWithoutHandlingAPartialLine) {
    TempDir dir;
    Recorder rec;
    ControlServer server(dir / "d.sock", rec.handler(), rec.disconnect());
    server.start();
    {
        RawSocket a(server.path());
        a.write("{\"n\":1}\n");
        // Waiting for the reply makes sure that request 1 was handled before the connection ends,
        // so the count of two calls below is exact.
        ASSERT_TRUE(a.readLine());
        a.write("{\"partial\":");  // closes mid-line
    }
    {
        ControlClient b(server.path());
        b.send({{"n", 2}});
    }
    ASSERT_TRUE(rec.waitDisconnects(2));
    // Leaves time for a wrong second report or a late handler call to show up before the recorder
    // is examined.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Declared after the server, so it is released before the server is destroyed; connection
    // threads that still needed this lock could otherwise block the shutdown.
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.disconnects, (std::map<int64_t, int>{{1, 1}, {2, 1}})) << "each id exactly once";
    ASSERT_EQ(rec.calls.size(), 2u) << "the partial line never reached the handler";
    EXPECT_EQ(server.activeConnections(), 0);
}

TEST(ControlServer, OverlongLineIsRefusedAndClosed) {
    TempDir dir;
    Recorder rec;
    ControlServer server(dir / "l.sock", rec.handler(), rec.disconnect());
    server.start();

    // Exactly 1 MiB is still a line.
    std::string body = "{\"a\":\"" + std::string(ControlConnection::maxLineBytes - 8, 'x') + "\"}";
    // The text before the x's is 6 bytes and the text after them is 2, which is why 8 is taken off
    // the limit.
    ASSERT_EQ(body.size(), ControlConnection::maxLineBytes);
    // Stays open during the refusals below and is closed by hand afterwards, so that its
    // disconnect can be counted with theirs.
    RawSocket ok(server.path());
    ok.write(body + "\n");
    auto line = ok.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["ok"], true);

    // Covers a line that passes the limit with no end in sight, and one that does end and has
    // another request behind it.
    for (bool withNewline : {false, true}) {
        RawSocket raw(server.path());
        std::string big(ControlConnection::maxLineBytes + 1, ' ');
        if (withNewline) big += "\n{}\n";
        // The result is not checked: the server may refuse and close before all the bytes are
        // sent, and then the write fails.
        raw.write(big);
        auto reply = raw.readLine();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, R"({"error":"request line longer than 1 MiB","ok":false})");
        EXPECT_TRUE(raw.closedByPeer()) << "the connection is closed after the refusal";
    }
    ok.close();
    // One disconnect from the accepted connection and two from the refused ones: a refusal is
    // reported like any other ending.
    ASSERT_TRUE(rec.waitDisconnects(3));
}

TEST(ControlServer, StaleSocketFileAndOtherFiles) {
    TempDir dir;
    const std::string path = dir / "s.sock";
    makeStaleSocket(path);
    // Needed because a failed assertion inside makeStaleSocket does not stop this test.
    ASSERT_TRUE(exists(path));
    {
        ControlServer server(path, [](const json &, int64_t) { return json{{"ok", true}}; }, nullptr);
        ASSERT_NO_THROW(server.start()) << "a socket nobody answers on is replaced";
        ControlClient c(path);
        EXPECT_EQ(c.send({{"cmd", "status"}})["ok"], true);

        // The null handler is never called, since this server is expected to fail in start().
        ControlServer second(path, nullptr, nullptr);
        try {
            second.start();
            FAIL() << "a live player's socket must not be taken over";
        } catch (const std::system_error &e) {
            // The code tells a live listener apart from other failures to start, which also throw
            // std::system_error.
            EXPECT_EQ(e.code().value(), EADDRINUSE);
        }
        // A new connection by path shows that the failed start left the first server's socket file
        // in place, not just its open connections.
        EXPECT_EQ(ControlClient(path).send({{"cmd", "status"}})["ok"], true) << "the first server still works";
    }
    // There is no explicit stop() above: leaving the block destroys the server, and that has to
    // remove the file.
    EXPECT_FALSE(exists(path)) << "stop removes the socket file";

    const std::string plain = dir / "plain";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before start() looks at it.
    std::ofstream(plain) << "keep me";
    ControlServer server(plain, nullptr, nullptr);
    EXPECT_THROW(server.start(), std::system_error);
    std::ifstream in(plain);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me") << "a file that is not a socket is never removed";
}

namespace {
// What is at a path, to tell that it was left as it was: its type and its bytes or link text.
std::string fingerprint(const std::string &path) {
    // lstat describes a link itself and not its target, so a link swapped for its target changes
    // the result.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    // The inode number helps to tell a file that was deleted and made again from the old one, even
    // with the same type and bytes.
    std::string print = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // readlink adds no terminating zero, so the text is built from the returned length; an
        // error (-1) gives an empty target.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        print += " -> " + std::string(target, size_t(n > 0 ? n : 0));
    } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        print += " " + all.str();
    }
    // Folders, sockets and FIFOs are told by mode and inode alone. Opening a FIFO to read it would
    // block until a writer came.
    return print;
}

// A listener at `path` that never accepts; with `fill`, its queue is full too, so that a
// blocking connect to it would wait for good.
int listenerAt(const std::string &path, bool fill, std::vector<int> &fds) {
    // The caller must close all descriptors collected in fds. They have to stay open while the
    // server under test starts, or the path would no longer have a listener.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // A backlog of 0 keeps the queue as short as the system allows, so few connects are needed to
    // fill it.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return -1;
    fds.push_back(fd);
    // The connects do not block, so the first one that finds no room fails at once and ends the
    // loop. Each socket is stored before its connect, so the failing one is closed by the caller
    // as well.
    for (int i = 0; fill && i < 64; i++) {
        const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fds.push_back(c);
        if (::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) break;  // the queue is full
    }
    return fd;
}
}  // namespace

// start() says what is wrong and names the path, in words of its own, and leaves whatever is at
// the path as it was; a listener that never accepts cannot hold it.
TEST(ControlServer, StartFailuresSayWhyAndLeaveWhatIsThere) {
    TempDir dir;
    // Shared by the lambdas in the table through a reference, so it must outlive them.
    std::vector<int> listeners;
    std::ofstream(dir / "target") << "the link's target";
    std::ofstream(dir / "blocker") << "a file where a folder would be";
    // Fills the path up to exactly 104 bytes. For a folder path of 17 bytes, 104 - 17 - 1 = 86
    // letters follow the slash.
    const std::string longPath = dir.path + "/" + std::string(104 - dir.path.size() - 1, 'p');
    struct Case {
        const char *name;
        std::function<std::string()> make;  // makes what is in the way; the socket path
        int code;
        const char *reason;
    };
    // Things that are not sockets give EEXIST, links included, whether or not their target exists.
    // Sockets with a listener give EADDRINUSE. In the last three cases nothing is in the way and
    // the path itself is refused.
    const Case cases[] = {
        {"regular file", [&] { std::ofstream(dir / "plain") << "keep me"; return dir / "plain"; }, EEXIST,
         "there is a regular file at "},
        {"link to a file", [&] { std::filesystem::create_symlink(dir / "target", dir / "link"); return dir / "link"; },
         EEXIST, "there is a symbolic link at "},
        {"link to nothing",
         [&] { std::filesystem::create_symlink(dir / "absent", dir / "dangling"); return dir / "dangling"; }, EEXIST,
         "there is a symbolic link at "},
        {"FIFO", [&] { ::mkfifo((dir / "fifo").c_str(), 0600); return dir / "fifo"; }, EEXIST, "there is a FIFO at "},
        {"folder",
         [&] {
             std::filesystem::create_directory(dir / "folder");
             std::ofstream(dir / "folder/inside") << "x";
             return dir / "folder";
         },
         EEXIST, "there is a directory at "},
        {"live listener", [&] { listenerAt(dir / "live", false, listeners); return dir / "live"; }, EADDRINUSE,
         "another program is listening at "},
        {"listener with a full queue", [&] { listenerAt(dir / "full", true, listeners); return dir / "full"; },
         EADDRINUSE, "another program is listening at "},
        {"a file in the folder's place", [&] { return dir / "blocker/control.sock"; }, ENOTDIR, "is not a folder"},
        {"104 bytes", [&] { return longPath; }, ENAMETOOLONG, "is 104 bytes long, over the 103"},
        {"empty", [] { return std::string(); }, ENOENT, "the control socket path is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        // Taken after make() and before start(). Where nothing can be at the path, as under
        // "blocker", it is "nothing", and the later comparison shows that start() created nothing
        // there.
        const std::string before = fingerprint(path);
        ControlServer server(path, nullptr, nullptr);
        // Runs on another thread so that a start() that hangs can be noticed. A success gives code
        // 0, which no case expects.
        auto started = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
            try {
                server.start();
                return {0, ""};
            } catch (const std::system_error &e) {
                return {e.code().value(), e.what()};
            }
        });
        const bool ended = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) {
            // Must come before get(), which waits without a limit.
            for (int fd : listeners) ::close(fd);  // lets a start stuck in connect go
            // Emptied so that the loop at the end does not close the same numbers again, when they
            // may already belong to other descriptors.
            listeners.clear();
        }
        const auto [code, what] = started.get();
        EXPECT_TRUE(ended) << "start() waited on the listener";
        EXPECT_EQ(code, c.code) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        // Skipped for the empty path, because an empty string is found in any text and the check
        // would prove nothing.
        if (!path.empty()) EXPECT_NE(what.find(path), std::string::npos) << "the path is named: " << what;
        EXPECT_EQ(fingerprint(path), before) << "what was at the path is left as it was";
        printf("  %-28s %s\n", c.name, what.c_str());
    }
    for (int fd : listeners) ::close(fd);
}

TEST(ControlServer, ASocketFileThatExistsAnswers) {
    // A watcher connects the moment the socket file appears, as a script waiting for the
    // player does; the file must never exist before the server listens.
    TempDir dir;
    const std::string path = dir / "w.sock";
    std::atomic<int> refused{0};
    // The gap between the file appearing and the server listening would be very short, so one
    // round could miss it; many rounds raise the chance of hitting it.
    for (int round = 0; round < 300; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<bool> connected{false};
        std::thread watcher([&] {
            // The watcher gives up after 5 s even if the file never appears, so join() below
            // cannot wait for good.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!stop.load() && std::chrono::steady_clock::now() < end) {
                // Looks again at once, without sleeping, to connect as early as possible.
                if (!exists(path)) continue;
                try {
                    ControlClient c(path);
                    connected = true;
                } catch (const ControlError &) {
                    ++refused;
                }
                // One attempt per round: a retry after a refusal would hide the very moment being
                // tested.
                return;
            }
        });
        ControlServer server(path, [](const json &, int64_t) { return json{{"ok", true}}; }, nullptr);
        server.start();
        // Gives the watcher up to about half a second to connect or be refused while the server is
        // surely still running.
        for (int i = 0; i < 500 && !connected.load() && refused.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.store(true);
        // Joined before server.stop(), so a refusal cannot come from the shutdown.
        watcher.join();
        server.stop();
        if (refused) break;
    }
    EXPECT_EQ(refused.load(), 0) << "a client that saw the socket file was refused";
    // Each round's stop() should have removed its socket, so an entry still in the folder is a
    // leftover from start() or stop().
    size_t left = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path)) ++left;
    EXPECT_EQ(left, 0u) << "no private name is left behind";
}

TEST(ControlServer, SocketIsPrivateEvenWithAnOpenUmask) {
    TempDir dir;
    // With a mask of 0 the system takes no permissions away, so the private mode must come from
    // the server itself. The mask is shared by the whole process and is put back right after
    // start().
    const mode_t old = ::umask(0);
    ControlServer server(dir / "m.sock", nullptr, nullptr);
    server.start();
    ::umask(old);
    EXPECT_EQ(modeOf(server.path()), 0600u);
}

TEST(ControlServer, PathLengthLimit) {
    TempDir dir;
    // A path of exactly 103 bytes works; 104 is refused by both sides.
    std::string base = dir.path + "/";
    // With a folder path of 17 bytes, base is 18 bytes long and 85 letters are added.
    std::string p103 = base + std::string(103 - base.size(), 'p');
    ASSERT_EQ(p103.size(), 103u);
    ControlServer server(p103, [](const json &, int64_t) { return json{{"ok", true}}; }, nullptr);
    server.start();
    EXPECT_EQ(ControlClient(p103).send(json::object())["ok"], true);

    // One byte longer than the path of a server that is running, so a client that cut the path to
    // 103 bytes would connect instead of failing.
    std::string p104 = p103 + "x";
    ControlServer tooLong(p104, nullptr, nullptr);
    try {
        tooLong.start();
        FAIL();
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
    try {
        ControlClient c(p104);
        FAIL() << "the client must not cut the path and reach the 103-byte socket";
    } catch (const ControlError &e) {
        EXPECT_EQ(e.code(), ENAMETOOLONG);
        // The full path must appear in the message, not a shortened one.
        EXPECT_NE(std::string(e.what()).find(p104), std::string::npos);
    }
}

TEST(ControlClient, MessagesWhenThePlayerIsAbsentOrLeaves) {
    TempDir dir;
    const std::string path = dir / "absent.sock";
    try {
        ControlClient c(path);
        FAIL();
    } catch (const ControlError &e) {
        EXPECT_EQ(std::string(e.what()), "cannot reach the player at " + path + ": is Lumra running?");
        // The code keeps the system's reason: no file here, but a file that nobody listens on
        // gives ECONNREFUSED below.
        EXPECT_EQ(e.code(), ENOENT);
    }
    makeStaleSocket(path);
    try {
        ControlClient c(path);
        FAIL();
    } catch (const ControlError &e) {
        EXPECT_EQ(e.code(), ECONNREFUSED);
    }
    ::unlink(path.c_str());

    // A fake player that answers each request with a scripted reply, then closes.
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Listening starts before the thread does, so the first client can connect and wait in the
    // queue even if accept() has not been reached.
    ASSERT_EQ(::listen(lfd, 4), 0);
    // One script per connection, in the order of the four client blocks below; moving a block
    // means moving its script.
    const std::vector<std::string> scripts = {"[1,2]\n", "{\"ok\":tr", "not json\n", "{\"ok\":true}\n{\"ok\":false}\n"};
    std::thread fake([&] {
        for (const auto &s : scripts) {
            int c = ::accept(lfd, nullptr, nullptr);
            char buf[256];
            (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL);
            // Only the last script waits for a second request. Closing right after the reply could
            // make the client's second send fail before it looked at the line it already holds.
            if (s.find("{\"ok\":true}\n{") == 0) (void)::recv(c, buf, sizeof buf, 0);
            ::close(c);
        }
    });
    {
        ControlClient c(path);
        EXPECT_EQ(c.send({{"cmd", "x"}}), json::object()) << "valid JSON that is not an object";
    }
    try {
        ControlClient c(path);
        // The reply stops at {"ok":tr with no line feed, so the client must report the close and
        // not try to parse the fragment.
        c.send({{"cmd", "x"}});
        FAIL();
    } catch (const ControlError &e) {
        EXPECT_EQ(std::string(e.what()), "the player closed the connection");
        EXPECT_EQ(e.code(), 1);
    }
    {
        ControlClient c(path);
        // A complete line that is not JSON reaches the caller as the parser's own exception, not
        // as a ControlError.
        EXPECT_THROW(c.send({{"cmd", "x"}}), json::parse_error);
    }
    {
        ControlClient c(path);
        // Both reply lines come in a single send: the first answers this request, and the second
        // must be kept for the next one.
        EXPECT_EQ(c.send({{"cmd", "x"}})["ok"], true);
        EXPECT_EQ(c.send({{"cmd", "y"}})["ok"], false) << "a second line waiting in the buffer is the next reply";
        // Whether the write fails or the wait for a reply meets the end of the stream depends on
        // timing; both have to end in a ControlError.
        EXPECT_THROW(c.send({{"cmd", "z"}}), ControlError) << "writing to a closed player raises no signal";
    }
    fake.join();
    ::close(lfd);

    // The fake player's socket file is still there, as closing a listener does not delete it, so
    // this start also replaces a stale socket.
    ControlServer server(path, nullptr, nullptr);
    server.start();
    ControlClient c(path);
    // Thrown while the request is turned into text, before anything is sent, so the server's null
    // handler is not reached.
    EXPECT_THROW(c.send({{"bad", std::string("\xff")}}), json::type_error) << "a request that is not UTF-8";
}

TEST(ControlServer, StopEndsConnectionsAndJoinsTheirThreads) {
    TempDir dir;
    Recorder rec;
    // Held by pointer so that the test can choose when the server is destroyed, after looking at
    // its state following stop().
    auto server = std::make_unique<ControlServer>(dir / "st.sock", rec.handler(), rec.disconnect());
    server->start();
    RawSocket idle(server->path());
    idle.write("{}\n");
    // The reply proves that the connection is being served before stop() is called, not still
    // waiting to be accepted.
    ASSERT_TRUE(idle.readLine());

    const auto t0 = std::chrono::steady_clock::now();
    server->stop();
    // The client stays connected and sends nothing more, so stop() has to end the connection
    // itself and not wait for the client to leave.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(exists(dir / "st.sock"));
    EXPECT_THROW(ControlClient(dir / "st.sock"), ControlError) << "no new connections";
    EXPECT_EQ(rec.disconnectCount.load(), 1) << "the open connection was ended before stop() returned";
    EXPECT_EQ(server->activeConnections(), 0);
    EXPECT_FALSE(idle.readLine(2000)) << "the client sees the connection closed";
    // Destroying a server that was already stopped must work as well.
    server.reset();
    // Read without the lock, as the server is gone and its threads no longer write to the
    // recorder.
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(ControlServer, StopWaitsForARunningHandlerAndNoneRunsAfter) {
    TempDir dir;
    std::atomic<bool> inHandler{false};
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    ControlServer server(dir / "h.sock", [&](const json &, int64_t) {
        running++;
        calls++;
        inHandler = true;
        // Holds the handler until it is released, but for no more than 500 x 2 ms = 1 s, so a
        // failure elsewhere cannot block it for good.
        for (int i = 0; i < 500 && !release.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        running--;
        return json{{"ok", true}};
    }, nullptr);
    server.start();
    RawSocket busy(server.path());
    // Connected before stop() but silent until afterwards, to try whether an older connection can
    // still reach the handler.
    RawSocket chatty(server.path());
    busy.write("{}\n");
    for (int i = 0; i < 1000 && !inHandler.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Checked before the releaser exists: returning from the test with an unjoined std::thread
    // would end the process.
    ASSERT_TRUE(inHandler.load());
    // Has to run on its own thread, because stop() below blocks until the handler returns. The 50
    // ms let stop() begin while the handler is still held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    server.stop();
    // The handler lowers this count as its last step before replying, so a 1 here would mean that
    // stop() had not waited.
    EXPECT_EQ(running.load(), 0) << "stop() returned while a handler ran";
    const int seen = calls.load();
    chatty.write("{}\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), seen) << "no handler after stop()";
    releaser.join();
}

TEST(ControlServer, ConnectionsAreCapped) {
    TempDir dir;
    ControlServer server(dir / "cap.sock", [](const json &, int64_t) { return json{{"ok", true}}; }, nullptr);
    server.start();
    // Keeps the sockets open; destroying an element closes its connection and frees a place.
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < ControlServer::maxConnections; i++) {
        held.push_back(std::make_unique<RawSocket>(server.path()));
        ASSERT_TRUE(held.back()->ok());
    }
    // A connect succeeds as soon as it is queued, before the server accepts it, so the test waits
    // until the server itself counts all of them.
    for (int i = 0; i < 500 && server.activeConnections() < ControlServer::maxConnections; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.activeConnections(), ControlServer::maxConnections);

    RawSocket extra(server.path());
    // Nothing was sent on this socket: the refusal comes on connecting, without waiting for a
    // request.
    auto line = extra.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"error":"too many control connections","ok":false})");
    EXPECT_TRUE(extra.closedByPeer());

    held.pop_back();
    // The server learns of the close only after a moment. Connecting before its count drops could
    // bring another refusal.
    for (int i = 0; i < 500 && server.activeConnections() >= ControlServer::maxConnections; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ControlClient again(server.path());
    EXPECT_EQ(again.send(json::object())["ok"], true) << "room again once one leaves";
}
