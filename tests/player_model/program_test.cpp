// The windowless Lumra program as a person or a script runs it: private HOME and XDG folders,
// a private session bus with a real Secret Service, the control socket named by VANTO_SOCKET.
// It answers on its socket, keeps settings in its settings file, and each of SIGINT, SIGTERM
// and SIGHUP runs the quit sequence once: exit status 0 and no socket file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "KxCore/ControlServer.h"
#include "Lumra/Settings.h"
#include "loopback.h"
#include "lumra_process.h"
#include "secret_rig.h"
#include "session_harness.h"
#include "silent_host.h"

namespace {

using namespace std::chrono_literals;

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The program with the test's folders and the generated constants, its socket in the folder.
kxtest::LumraOptions programIn(const kxtest::TempHome &home, bool log = true) {
    kxtest::LumraOptions o;
    o.socket = (home.root() / "lumra.sock").string();
    o.constants = kxtest::generated_constants();
    if (log) o.log = (home.root() / "lumra.log").string();
    return o;
}

TEST(LumraProgram, AnswersAndQuitsOnEachSignal) {
    kxtest::TempHome home;
    kxtest::SecretRig secrets(home);
    ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const kxtest::LumraOptions options = programIn(home, false);
        const std::string socket = *options.socket;
        kxtest::LumraProcess lumra;
        ASSERT_TRUE(lumra.start(options));
        ASSERT_TRUE(lumra.waitSocket(10s)) << "no control socket";
        {
            kx::ControlClient client(socket);
            const auto status = client.send({{"cmd", "status"}});
            EXPECT_EQ(status["phase"], "needs_setup") << status.dump();
            EXPECT_EQ(client.send({{"cmd", "set"}, {"pacing", "responsive"}})["ok"], true);
        }
        const std::string settings = kxtest::settingsFile(home).string();
        EXPECT_EQ(lumra::Settings(settings).string("pacing"), "responsive");
        struct stat st {};
        ASSERT_EQ(stat(settings.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        lumra.signal(sig);
        lumra.signal(sig);  // a second signal during the quit sequence changes nothing
        if (!lumra.waitEnd(10s)) FAIL() << "Lumra did not quit within 10 s";
        EXPECT_TRUE(lumra.endedCleanly()) << "status " << lumra.status();
        EXPECT_FALSE(exists(socket)) << "the socket file is left behind";
    }
}

// A quit never waits for a command in progress: a search with a ten-minute time is cut short.
// The search is seen under way by its first request arriving at a loopback address this test
// listens on, where no console answers.
TEST(LumraProgram, QuitCutsShortARunningSearch) {
    kxtest::TempHome home;
    kxtest::SecretRig secrets(home);
    ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
    kxtest::SilentConsole console(kxtest::process_loopback(1));
    ASSERT_TRUE(console.ok()) << "no socket at " << console.address() << ": " << strerror(errno);
    const std::string address = console.address();

    const kxtest::LumraOptions options = programIn(home);
    const std::string socket = *options.socket;
    kxtest::LumraProcess lumra;
    ASSERT_TRUE(lumra.start(options) && lumra.waitSocket(20s)) << "no control socket";
    nlohmann::json reply;
    std::string closed;
    std::thread searcher([&] {
        try {
            kx::ControlClient client(socket);
            reply = client.send({{"cmd", "discover"}, {"host", address}, {"timeout_ms", 600000}});
        } catch (const std::exception &e) {
            closed = e.what();
        }
    });
    EXPECT_TRUE(console.searched(20000)) << "the search never reached " << address;
    const bool quit = lumra.quit(SIGTERM, 20s);
    searcher.join();
    ASSERT_TRUE(quit) << "Lumra did not quit while a search ran (status " << lumra.status() << ")";
    EXPECT_FALSE(exists(socket)) << "the socket file is left behind";
    // The client hears that the player is going, or finds the connection closed.
    if (closed.empty()) EXPECT_EQ(reply.value("error", ""), "shutting down") << reply.dump();
}

// A settings file that is a link to /dev/zero or a FIFO nobody writes: the player starts on
// its defaults, answers on its socket, sets the file aside with a line that says why, and quits.
TEST(LumraProgram, StartsDespiteASettingsFileThatIsNoRegularFile) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    const Case cases[] = {
        {"link to /dev/zero", [](const std::string &p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"FIFO nobody writes", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempHome home;
        kxtest::SecretRig secrets(home);
        ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
        const std::string settings = kxtest::settingsFile(home).string();
        std::filesystem::create_directories(kxtest::settingsFile(home).parent_path());
        c.make(settings);
        const kxtest::LumraOptions options = programIn(home);
        kxtest::LumraProcess lumra;
        ASSERT_TRUE(lumra.start(options) && lumra.waitSocket(20s))
            << "no control socket: the launch is stuck on the settings file";
        {
            kx::ControlClient client(*options.socket);
            EXPECT_EQ(client.send({{"cmd", "status"}})["phase"], "needs_setup");
            EXPECT_EQ(client.send({{"cmd", "set"}, {"pacing", "responsive"}})["ok"], true);
        }
        EXPECT_EQ(lumra::Settings(settings).string("pacing"), "responsive") << "a fresh file was written";
        EXPECT_TRUE(lumra.quit(SIGTERM, 20s)) << "status " << lumra.status();
        const std::string said = lumra.output();
        EXPECT_NE(said.find("The settings file could not be read: it is not a regular file"), std::string::npos)
            << said;
    }
}

}  // namespace
