// The Lumra program over the files a tester left for it, as a person starts it: private HOME and
// XDG folders, a real Secret Service on a private bus, kxctl for the commands. Whatever is in
// its settings and credentials files, it starts, says why in a line, keeps the user's bytes and
// quits on SIGTERM; a change it cannot store is said in the command's reply and in a line.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "files_support.h"
#include "secret_rig.h"
#include "session_harness.h"

namespace fs = std::filesystem;
using kxtest::readAll;
using kxtest::writeAll;

namespace {

struct Folders {
    kxtest::TempHome home;
    std::string config() const { return (home.root() / "config/Lumra").string(); }
    std::string settings() const { return config() + "/settings.json"; }
    std::string data() const { return (home.root() / "data/Lumra").string(); }
    std::string socket() const { return (home.root() / "lumra.sock").string(); }
    std::string log() const { return (home.root() / "lumra.log").string(); }
    kxtest::Program::Options options() const {
        return {socket(), log(), {"KX_PROTOCOL_CONSTANTS=" + kxtest::generated_constants()}, {}, false};
    }
};

#define START_RIG(rig)                 \
    kxtest::SecretRig rig(folders.home); \
    ASSERT_TRUE(rig.ok()) << "the private Secret Service did not start"

nlohmann::json replyOf(const kxtest::ToolResult &r) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}

// The user's settings file set aside, with exactly the bytes it had.
std::string asideHolding(const std::string &dir, const std::string &bytes) {
    for (const auto &name : kxtest::namesStartingWith(dir, "settings.json.unreadable-"))
        if (readAll(dir + "/" + name) == bytes) return name;
    return "";
}

TEST(LumraFiles, StartsAndSaysWhyWhateverTheSettingsFileHolds) {
    struct Case {
        const char *why;
        std::string file;
        const char *line;  // on standard error
        bool setAside;
    };
    const Case cases[] = {
        // Each start died with SIGSEGV copying the value: the stack ran out.
        {"100,000 levels under profile (600 KB)", "{\"profile\":" + kxtest::nested(100000) + "}",
         "could not be read: it nests deeper than 128 levels", true},
        // The first save wrote 200 MB and held the window for seconds.
        {"10,000 levels under a key the player does not know", "{\"other\":" + kxtest::nested(10000) + "}",
         "could not be read: it nests deeper than 128 levels", true},
        {"a switch of the wrong type", "{\"telemetryEnabled\":\"false\"}",
         "The setting \"telemetryEnabled\" in ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Folders folders;
        START_RIG(rig);
        fs::create_directories(folders.config());
        writeAll(folders.settings(), c.file);
        kxtest::Program lumra(folders.options());
        ASSERT_TRUE(lumra.start()) << "no control socket (wait status " << lumra.endedWith() << "): " << lumra.log();
        const auto profile = kxtest::kxctl(folders.socket(), {"raw", R"({"cmd":"profile","height":540})"});
        EXPECT_EQ(profile.status, 0) << profile.out;
        EXPECT_EQ(replyOf(profile)["stream_profile"]["height"], 540) << profile.out;
        const std::string saved = readAll(folders.settings());
        EXPECT_LT(saved.size(), 4096u) << "the save wrote " << saved.size() << " bytes";
        EXPECT_TRUE(lumra.quit()) << "did not quit on SIGTERM with status 0";
        const std::string log = lumra.log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.setAside) EXPECT_NE(asideHolding(folders.config(), c.file), "") << "the user's bytes, set aside";
        else EXPECT_NE(saved.find("\"telemetryEnabled\": \"false\""), std::string::npos) << saved;
    }
}

// The settings cannot be written: the folder's place holds a plain file, or the folder is on a
// read-only or a full file system (a small tmpfs in a mount namespace of the program's own).
// The command that stored the change answers that it was not stored and why, with its own
// members; a line says it; the change holds until the quit; the old file is intact.
TEST(LumraFiles, AFailedSaveIsSaid) {
    struct Case {
        const char *why;
        bool mount;       // a tmpfs of the program's own over the folder
        bool readOnly;    // made read-only after the old file is written
        const char *words;
    };
    const Case cases[] = {
        {"config/Lumra is a plain file", false, false, "(Not a directory)"},
        {"a read-only file system", true, true, "(Read-only file system)"},
        {"a full file system", true, false, "(No space left on device)"},
    };
    const std::string old = "{\"pacing\":\"smooth\"}";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.mount && geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
        Folders folders;
        START_RIG(rig);
        const std::string config = folders.config(), settings = folders.settings();
        const std::string fill = config + "/fill";
        const std::string block(4096, 'x');
        auto options = folders.options();
        if (!c.mount) {
            writeAll(config, "a file where the folder belongs");
        } else {
            fs::create_directories(config);
            const bool readOnly = c.readOnly;
            // In the child before exec: system calls only.
            options.beforeExec = [&config, &settings, &old, &fill, &block, readOnly] {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", config.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
                    return false;
                int fd = open(settings.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0 || write(fd, old.data(), old.size()) != ssize_t(old.size())) return false;
                close(fd);
                if (readOnly) return mount(nullptr, config.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
                fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                while (write(fd, block.data(), block.size()) > 0) {
                }
                close(fd);
                return true;
            };
        }
        kxtest::Program lumra(options);
        ASSERT_TRUE(lumra.start()) << "no control socket (wait status " << lumra.endedWith() << "): " << lumra.log();
        const std::string said = "the change holds until the player quits but was not stored: the settings could not be saved to " + settings + ": ";

        const auto profile = kxtest::kxctl(folders.socket(), {"raw", R"({"cmd":"profile","height":540})"});
        EXPECT_EQ(profile.status, 1) << profile.out;
        const auto reply = replyOf(profile);
        EXPECT_EQ(reply["ok"], false) << profile.out;
        EXPECT_EQ(reply.value("error", "").rfind(said, 0), 0u) << profile.out;
        EXPECT_NE(reply.value("error", "").find(c.words), std::string::npos) << profile.out;
        EXPECT_EQ(reply["stream_profile"]["height"], 540) << profile.out;

        const auto pacing = kxtest::kxctl(folders.socket(), {"set", "pacing", "responsive"});
        EXPECT_EQ(pacing.status, 1) << pacing.out;
        EXPECT_EQ(replyOf(pacing).value("error", "").rfind(said, 0), 0u) << pacing.out;

        const auto status = kxtest::kxctl(folders.socket(), {"status"});
        EXPECT_EQ(replyOf(status)["stream_profile"]["height"], 540) << "the change holds: " << status.out;
        // The old file, as the program sees it.
        if (c.mount) EXPECT_EQ(readAll("/proc/" + std::to_string(lumra.pid()) + "/root" + settings), old);
        EXPECT_TRUE(lumra.quit()) << "did not quit on SIGTERM with status 0";
        EXPECT_NE(lumra.log().find("Lumra: The settings could not be saved to " + settings + ": "), std::string::npos)
            << lumra.log();
        if (!c.mount) EXPECT_EQ(readAll(config), "a file where the folder belongs");
    }
}

// Temporaries of saves a kill -9 cut short are removed at the next start; one a live writer
// holds, and the user's files beside them, stay. A settings file that is a link stays a link:
// the save writes its target.
TEST(LumraFiles, LeftoversGoAndLinksStay) {
    Folders folders;
    START_RIG(rig);
    fs::create_directories(folders.config());
    const fs::path dotfiles = folders.home.root() / "home/dotfiles";
    fs::create_directories(dotfiles);
    writeAll((dotfiles / "lumra.json").string(), "{\"pacing\":\"smooth\"}", 0644);
    fs::create_symlink(dotfiles / "lumra.json", folders.settings());
    const char *stale[] = {"lumra.json.Ab12Cd", "lumra.json.x9Y8z7", "lumra.json.000000"};
    for (const char *name : stale) writeAll((dotfiles / name).string(), "{\"pacing\":");
    const char *kept[] = {"lumra.json.unreadable-1700000000", "lumra.json.bak", "lumra.json.Zz99zZ"};
    for (const char *name : kept) writeAll((dotfiles / name).string(), "the user's");
    const int held = open((dotfiles / "lumra.json.Zz99zZ").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    kxtest::Program lumra(folders.options());
    ASSERT_TRUE(lumra.start()) << lumra.log();
    for (const char *name : stale) EXPECT_FALSE(fs::exists(dotfiles / name)) << name;
    for (const char *name : kept) EXPECT_EQ(readAll((dotfiles / name).string()), "the user's") << name;
    close(held);

    const auto pacing = kxtest::kxctl(folders.socket(), {"set", "pacing", "responsive"});
    EXPECT_EQ(pacing.status, 0) << pacing.out;
    EXPECT_TRUE(fs::is_symlink(folders.settings())) << "replaced by a regular file";
    EXPECT_NE(readAll((dotfiles / "lumra.json").string()).find("\"pacing\": \"responsive\""), std::string::npos);
    EXPECT_TRUE(lumra.quit());
    EXPECT_TRUE(kxtest::namesStartingWith(folders.config(), "settings.json.").empty());
}

// A credentials file the program cannot read (mode 000, the program without the capabilities
// that would override the mode) is set aside at the start with a line naming it, so that the
// next save cannot replace the user's keys.
TEST(LumraFiles, UnreadableCredentialsAreSetAsideAtTheStart) {
    Folders folders;
    START_RIG(rig);
    fs::create_directories(folders.data());
    const std::string file = folders.data() + "/credentials.json";
    const std::string users = R"({"accountID":"AQAAAAAAAAA=","consoleDUID":")" + std::string(64, 'a') + "\"}";
    writeAll(file, users, 0);
    auto options = folders.options();
    options.modesApply = true;
    kxtest::Program lumra(options);
    ASSERT_TRUE(lumra.start()) << lumra.log();
    const auto status = kxtest::kxctl(folders.socket(), {"status"});
    EXPECT_EQ(replyOf(status)["phase"], "needs_setup") << status.out;
    EXPECT_TRUE(lumra.quit());
    const auto aside = kxtest::namesStartingWith(folders.data(), "credentials.json.undecodable-");
    ASSERT_EQ(aside.size(), 1u) << lumra.log();
    EXPECT_EQ(readAll(folders.data() + "/" + aside[0]), users);
    EXPECT_NE(lumra.log().find("credentials: the file " + file + " cannot be read (Permission denied); kept as " +
                               folders.data() + "/" + aside[0]),
              std::string::npos)
        << lumra.log();
}

}  // namespace
