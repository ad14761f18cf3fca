// The settings file and the system facts: typed reads, atomic 0600 writes, a corrupt file set
// aside with a note; power, thermal and hardware facts from prepared sysfs trees (this machine
// has none of them).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Lumra/Settings.h"
#include "Lumra/SystemFacts.h"
#include "files_support.h"
#include "netlab.h"

namespace fs = std::filesystem;
using lumra::Settings;

namespace {

void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string read(const fs::path &p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The load's notes as one text, a line each.
std::string notes(const Settings &s) {
    std::string all;
    for (const auto &line : s.loadNotes()) all += line + "\n";
    return all;
}

TEST(Settings, DefaultPathFollowsXdgConfigHome) {
    const char *old = getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/tmp/cfg-x", 1);
    EXPECT_EQ(Settings::defaultPath(), "/tmp/cfg-x/Lumra/settings.json");
    setenv("XDG_CONFIG_HOME", "", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(Settings::defaultPath(), "/home/someone/.config/Lumra/settings.json");
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

// What a stored file yields through each typed reader, and whether the load notes a known key
// holding a value of the wrong type (naming the key).
TEST(Settings, TypedReadsOfStoredFiles) {
    struct Case {
        const char *file;
        const char *key;
        std::optional<double> number;
        std::optional<bool> boolean;
        std::optional<std::string> string;
        bool noted;
        const char *why;
    };
    const Case cases[] = {
        {R"({"outputFPS": 120})", "outputFPS", 120.0, {}, {}, false, "a number"},
        {R"({"outputFPS": "120"})", "outputFPS", {}, {}, "120", true, "a string is not a number"},
        {R"({"sharpScaling": false})", "sharpScaling", {}, false, {}, false, "false is a stored value"},
        {R"({"sharpScaling": 0})", "sharpScaling", 0.0, false, {}, true, "0 is no Bool: a switch reads as off"},
        {R"({"pacing": "fast"})", "pacing", {}, {}, "fast", false, "any text is read back; the model judges it"},
        {R"({"pacing": null})", "pacing", {}, {}, {}, true, "null is no value of any type"},
        {R"({"other": "x"})", "other", {}, {}, "x", false, "a key the player does not know is kept, not judged"},
        {R"({"other": 1})", "other", 1.0, {}, {}, false, "no type is expected of an unknown key"},
        {R"({})", "pacing", {}, {}, {}, false, "absent"},
    };
    kxtest::TempDir dir;
    for (const auto &c : cases) {
        const fs::path p = fs::path(dir.path()) / "Lumra/settings.json";
        write(p, c.file);
        Settings s(p.string());
        if (c.noted) EXPECT_NE(notes(s).find(std::string("\"") + c.key + "\""), std::string::npos) << c.why;
        else EXPECT_EQ(notes(s), "") << c.why;
        EXPECT_EQ(s.number(c.key), c.number) << c.why;
        EXPECT_EQ(s.boolean(c.key), c.boolean) << c.why;
        EXPECT_EQ(s.string(c.key), c.string) << c.why;
        EXPECT_EQ(read(p), c.file) << c.why << ": a load never rewrites the file";
    }
}

TEST(Settings, WritesAtomicallyWithOwnerOnlyMode) {
    kxtest::TempDir dir;
    const fs::path p = fs::path(dir.path()) / "cfg/Lumra/settings.json";
    {
        Settings s(p.string());
        EXPECT_FALSE(fs::exists(p));  // nothing written until a change
        ASSERT_TRUE(s.set("profile", {{"width", 1280}, {"height", 720}}));
        ASSERT_TRUE(s.set("outputFPS", 120.0));
        EXPECT_FALSE(s.set("inferenceScale", std::nan("")));  // JSON has no NaN
        ASSERT_TRUE(s.remove("outputFPS"));
    }
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(p.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    int files = 0;
    for (auto &e : fs::directory_iterator(p.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    Settings again(p.string());
    EXPECT_EQ(again.value("profile"), (nlohmann::json{{"width", 1280}, {"height", 720}}));
    EXPECT_FALSE(again.contains("outputFPS"));
    EXPECT_FALSE(again.contains("inferenceScale"));
}

TEST(Settings, UnreadableFilesAreSetAsideWithANote) {
    struct Case {
        const char *text;
        const char *why;
    };
    const Case cases[] = {
        {"{\"pacing\": \"smooth\"", "cut off"},
        {"[1, 2]", "not an object"},
        {"\xff\xfe garbage", "not JSON"},
    };
    for (const auto &c : cases) {
        kxtest::TempDir dir;
        const fs::path p = fs::path(dir.path()) / "settings.json";
        write(p, c.text);
        Settings s(p.string());
        EXPECT_NE(notes(s).find("could not be read"), std::string::npos) << c.why;
        EXPECT_FALSE(s.contains("pacing")) << c.why;
        int aside = 0;
        for (auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
                ++aside;
                EXPECT_EQ(read(e.path()), c.text) << c.why;
            }
        EXPECT_EQ(aside, 1) << c.why;
        // The next change writes a fresh file.
        ASSERT_TRUE(s.set("pacing", "responsive"));
        EXPECT_EQ(Settings(p.string()).string("pacing"), "responsive") << c.why;
    }
}

// A settings file that is no regular file of bounded size is refused at once and set aside:
// never read without end (a link to /dev/zero), never waited on (a FIFO nobody writes). Each
// load runs in a child process under a memory cap, so that a load that reads or waits forever
// fails the case instead of taking the test down.
TEST(Settings, FilesThatAreNoBoundedRegularFileAreRefusedAtOnce) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        const char *reason;
    };
    const Case cases[] = {
        {"link to /dev/zero", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); }, "is not a regular file"},
        {"FIFO nobody writes", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"directory", [](const fs::path &p) { fs::create_directory(p); }, "is a directory"},
        {"2 MiB of valid JSON",
         [](const fs::path &p) { write(p, "{\"pacing\": \"responsive\"" + std::string(2 << 20, ' ') + "}"); },
         "is larger than 1 MiB"},
        // Parsed, then copied by recursion at every read: the stack ran out (600 KB of brackets).
        {"100,000 levels under profile",
         [](const fs::path &p) { write(p, "{\"profile\":" + kxtest::nested(100000) + "}"); },
         "nests deeper than 128 levels"},
        {"10,000 levels under a key the player does not know",
         [](const fs::path &p) { write(p, "{\"pacing\":\"responsive\",\"other\":" + kxtest::nested(10000) + "}"); },
         "nests deeper than 128 levels"},
        {"129 levels", [](const fs::path &p) { write(p, "{\"pacing\":\"responsive\",\"a\":" + kxtest::nested(128) + "}"); },
         "nests deeper than 128 levels"},
    };
    constexpr int kHangSeconds = 20;  // far past an instant refusal: only a hang reaches it
    for (const Case &c : cases) {
        kxtest::TempDir dir;
        const fs::path p = fs::path(dir.path()) / "settings.json";
        c.make(p);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(out[0]);
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_SHADOW_MEMORY 1
#endif
#endif
#ifndef KX_SHADOW_MEMORY
            // (A sanitizer maps terabytes of shadow memory up front: an address-space cap only
            // stops it. There the hang alarm alone guards the case.)
            constexpr rlim_t kMemoryCap = rlim_t(512) << 20;
            const rlimit cap{kMemoryCap, kMemoryCap};
            setrlimit(RLIMIT_AS, &cap);
#endif
            alarm(kHangSeconds);
            try {
                Settings s(p.string());
                // Each read copies what it finds.
                (void)s.value("profile");
                (void)s.value("other");
                const std::string note = notes(s) + (s.contains("pacing") ? "values" : "defaults");
                const ssize_t n = ::write(out[1], note.data(), note.size());
                _exit(n == ssize_t(note.size()) ? 0 : 1);
            } catch (...) {
                _exit(2);  // out of memory under the cap: the file was read without bound
            }
        }
        close(out[1]);
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.name << ": the load did not end by itself (status " << status << ")";
        EXPECT_NE(said.find("could not be read: it " + std::string(c.reason)), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find("\ndefaults"), std::string::npos) << c.name << ": " << said;
        // Set aside: nothing is left at the path, and the next change writes a fresh file.
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.name;
        Settings fresh(p.string());
        EXPECT_TRUE(fresh.loadNotes().empty()) << c.name;
        ASSERT_TRUE(fresh.set("pacing", "smooth")) << c.name;
        EXPECT_EQ(Settings(p.string()).string("pacing"), "smooth") << c.name;
    }
}

// A deep value the player does not know, within the bound, is written back as long as it was:
// one key per line, each value compact. Indented, it grew with the square of its depth (a
// 60 KB file was written as 200 MB).
TEST(Settings, SavesGrowWithTheValuesNotWithTheirDepth) {
    kxtest::TempDir dir;
    const fs::path p = fs::path(dir.path()) / "settings.json";
    std::string file = "{";
    for (int i = 0; i < 200; i++) file += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + kxtest::nested(127);
    file += "}";
    write(p, file);
    Settings s(p.string());
    ASSERT_TRUE(s.loadNotes().empty()) << notes(s);
    ASSERT_TRUE(s.set("pacing", "responsive"));
    const std::string written = read(p);
    EXPECT_LT(written.size(), file.size() + 4096) << "the save wrote " << written.size() << " bytes of a "
                                                  << file.size() << "-byte file";
    Settings again(p.string());
    EXPECT_EQ(again.string("pacing"), "responsive");
    EXPECT_EQ(again.value("k199"), nlohmann::json::parse(kxtest::nested(127)));
    // A human reads it: one key to a line.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 203) << written.substr(0, 200);
}

// A write that fails is said: the setter's result and its line (naming the file and why), the
// failure callback, and standard error; the change holds in memory and the old file stays.
TEST(Settings, FailedWritesAreSaid) {
    struct Case {
        const char *why;
        std::function<void(const fs::path &root)> make;  // the file is root/Lumra/settings.json
        const char *words;
    };
    const Case cases[] = {
        {"the config folder's Lumra is a plain file", [](const fs::path &root) { write(root / "Lumra", "mine"); },
         "cannot create the folder"},
        {"a folder the user may not write",
         [](const fs::path &root) {
             write(root / "Lumra/settings.json", "{\"pacing\":\"smooth\"}");
             chmod((root / "Lumra").c_str(), 0500);
         },
         "Permission denied"},
        {"settings that would pass the 1 MiB bound when written",
         [](const fs::path &root) {
             // 1E5 is three bytes as read and eight ("100000.0") as written.
             std::string text = "{\"pacing\":\"smooth\",\"big\":[1E5";
             while (text.size() < 1000000) text += ",1E5";
             write(root / "Lumra/settings.json", text + "]}");
         },
         "larger than 1 MiB"},
    };
    for (const Case &c : cases) {
        kxtest::TempDir dir;
        const fs::path root(dir.path());
        c.make(root);
        const fs::path p = root / "Lumra/settings.json";
        const std::string before = fs::exists(p) ? read(p) : "";
        std::vector<std::string> called;
        bool stored = true;
        std::string error;
        {
            kxtest::ModesApply modes;
            Settings s(p.string());
            ASSERT_TRUE(s.loadNotes().empty()) << c.why << ": " << notes(s);
            s.setOnSaveFailure([&](const std::string &line) { called.push_back(line); });
            stored = s.set("pacing", "responsive", &error);
            EXPECT_EQ(s.string("pacing"), "responsive") << c.why << ": the change holds for this run";
        }
        chmod((root / "Lumra").c_str(), 0700);
        EXPECT_FALSE(stored) << c.why;
        EXPECT_EQ(error.rfind("The settings could not be saved to " + p.string() + ": ", 0), 0u) << c.why << ": " << error;
        EXPECT_NE(error.find(c.words), std::string::npos) << c.why << ": " << error;
        EXPECT_EQ(called, std::vector<std::string>{error}) << c.why;
        if (!before.empty()) EXPECT_EQ(read(p), before) << c.why << ": the old file stays";
        EXPECT_TRUE(kxtest::namesStartingWith((root / "Lumra").string(), "settings.json.").empty()) << c.why;
    }
}

// Every key the player stores, against a value of each other JSON type: the load names the key,
// a switch reads as off, any other key as absent, and the file is not rewritten.
TEST(Settings, EveryKnownKeyAgainstEveryWrongType) {
    struct Key {
        const char *name;
        const char *type;  // the JSON type it stores
    };
    const Key keys[] = {
        {"profile", "object"}, {"pacing", "string"}, {"generationSpeed", "string"}, {"sharpScaling", "boolean"},
        {"outputFPS", "number"}, {"telemetryEnabled", "boolean"}, {"telemetryLastReport", "string"},
        {"telemetryNoticeSeen", "boolean"}, {"automaticallyChecksForUpdates", "boolean"},
    };
    const std::pair<const char *, const char *> values[] = {
        {"null", "null"}, {"true", "boolean"}, {"false", "boolean"}, {"0", "number"}, {"1.5", "number"},
        {"\"false\"", "string"}, {"\"\"", "string"}, {"[]", "array"}, {"{}", "object"},
    };
    kxtest::TempDir dir;
    const fs::path p = fs::path(dir.path()) / "settings.json";
    for (const Key &k : keys)
        for (const auto &[text, type] : values) {
            if (std::string(type) == k.type) continue;
            const std::string file = std::string("{\"") + k.name + "\":" + text + "}";
            write(p, file);
            Settings s(p.string());
            const std::string why = std::string(k.name) + " = " + text;
            EXPECT_NE(notes(s).find(std::string("\"") + k.name + "\""), std::string::npos) << why;
            if (std::string(k.type) == "boolean") EXPECT_EQ(s.boolean(k.name), false) << why << ": a switch reads as off";
            if (std::string(k.type) == "string") EXPECT_EQ(s.string(k.name), std::nullopt) << why;
            if (std::string(k.type) == "number") EXPECT_EQ(s.number(k.name), std::nullopt) << why;
            EXPECT_TRUE(s.contains(k.name)) << why << ": kept for the user";
            EXPECT_EQ(read(p), file) << why;
        }
}

// A settings file that is a link (a dotfiles checkout) stays one: the save writes its target.
TEST(Settings, SavesThroughALinkToItsTarget) {
    kxtest::TempDir dir;
    const fs::path root(dir.path());
    fs::create_directories(root / "config/Lumra");
    fs::create_directories(root / "dotfiles");
    write(root / "dotfiles/lumra.json", "{\"pacing\":\"smooth\"}");
    fs::create_symlink("../../dotfiles/lumra.json", root / "config/Lumra/settings.json");
    Settings s((root / "config/Lumra/settings.json").string());
    ASSERT_TRUE(s.set("pacing", "responsive"));
    EXPECT_TRUE(fs::is_symlink(root / "config/Lumra/settings.json"));
    EXPECT_EQ(Settings((root / "dotfiles/lumra.json").string()).string("pacing"), "responsive");
    EXPECT_TRUE(kxtest::namesStartingWith((root / "dotfiles").string(), "lumra.json.").empty());
    EXPECT_TRUE(kxtest::namesStartingWith((root / "config/Lumra").string(), "settings.json.").empty());
}

// A writer killed at random moments of its saves (as kill -9 does) leaves the old file or the
// new one, and at worst a temporary that the next load removes.
TEST(Settings, TemporariesOfKilledSavesAreRemovedAtTheNextLoad) {
    constexpr int kKills = 100;
    kxtest::TempDir dir;
    const std::string p = dir.path() + "/settings.json";
    ASSERT_TRUE(Settings(p).set("n", 0));
    unsigned seed = 11;
    int left = 0;  // kills that left a temporary behind
    for (int kill_ = 0; kill_ < kKills; kill_++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            Settings s(p);
            (void)!::write(ready[1], "r", 1);
            for (int i = 1; i < 1000000; i++) s.set("n", i);
            _exit(0);
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        close(ready[0]);
        usleep(rand_r(&seed) % 3000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        left += !kxtest::namesStartingWith(dir.path(), "settings.json.").empty();
        Settings after(p);
        EXPECT_TRUE(after.loadNotes().empty()) << "kill " << kill_ << ": " << notes(after);
        EXPECT_TRUE(after.number("n").has_value()) << "kill " << kill_ << ": the old file or the new one";
        EXPECT_EQ(kxtest::namesStartingWith(dir.path(), "settings.json."), std::vector<std::string>{})
            << "kill " << kill_;
    }
    std::printf("%d of %d kills left a temporary for the next load to remove\n", left, kKills);
}

// Prepared sysfs trees: each case lists files (path relative to the root, content).
TEST(SystemFacts, PowerThermalAndModelFromSysfs) {
    struct Case {
        std::vector<std::pair<const char *, const char *>> files;
        bool battery;
        int thermal;
        const char *model;
        const char *why;
    };
    const Case cases[] = {
        {{}, false, 0, "unknown", "an empty tree: no supply, no zone, no DMI"},
        {{{"class/power_supply/BAT0/type", "Battery\n"}, {"class/power_supply/AC/type", "Mains\n"},
          {"class/power_supply/AC/online", "0\n"}},
         true, 0, "unknown", "a battery with the mains cable out"},
        {{{"class/power_supply/BAT0/type", "Battery\n"}, {"class/power_supply/AC/type", "Mains\n"},
          {"class/power_supply/AC/online", "1\n"}},
         false, 0, "unknown", "plugged in"},
        {{{"class/power_supply/BAT0/type", "Battery\n"}, {"class/power_supply/BAT0/present", "0\n"}},
         false, 0, "unknown", "an empty battery bay"},
        {{{"class/thermal/thermal_zone0/temp", "45000\n"},
          {"class/thermal/thermal_zone0/trip_point_0_temp", "40000\n"},
          {"class/thermal/thermal_zone0/trip_point_0_type", "active\n"},
          {"class/thermal/thermal_zone0/trip_point_1_temp", "80000\n"},
          {"class/thermal/thermal_zone0/trip_point_1_type", "passive\n"}},
         false, 1, "unknown", "past the fan trip point only: fair"},
        {{{"class/thermal/thermal_zone0/temp", "30000\n"},
          {"class/thermal/thermal_zone1/temp", "95000\n"},
          {"class/thermal/thermal_zone1/trip_point_0_temp", "90000\n"},
          {"class/thermal/thermal_zone1/trip_point_0_type", "passive\n"}},
         false, 2, "unknown", "one zone throttling: serious"},
        {{{"class/thermal/thermal_zone0/temp", "105000\n"},
          {"class/thermal/thermal_zone0/trip_point_0_temp", "100000\n"},
          {"class/thermal/thermal_zone0/trip_point_0_type", "critical\n"}},
         false, 3, "unknown", "at the critical trip point"},
        {{{"class/thermal/thermal_zone0/temp", "garbage\n"}}, false, 0, "unknown", "unreadable temperature"},
        {{{"class/dmi/id/product_name", "ThinkPad X1 Carbon\n"}, {"class/dmi/id/sys_vendor", "LENOVO\n"}},
         false, 0, "LENOVO ThinkPad X1 Carbon", "vendor and product"},
        {{{"class/dmi/id/product_name", "Dell XPS 13\n"}, {"class/dmi/id/sys_vendor", "Dell\n"}},
         false, 0, "Dell XPS 13", "the product already names the vendor"},
    };
    for (const auto &c : cases) {
        kxtest::TempDir dir;
        for (const auto &[path, text] : c.files) write(fs::path(dir.path()) / path, text);
        EXPECT_EQ(lumra::SystemFacts::onBattery(dir.path()), c.battery) << c.why;
        EXPECT_EQ(lumra::SystemFacts::thermalLevel(dir.path()), c.thermal) << c.why;
        EXPECT_EQ(lumra::SystemFacts::hardwareModel(dir.path()), c.model) << c.why;
    }
}

TEST(SystemFacts, BatterySwitchVersionAndNames) {
    unsetenv("KX_TEST_ON_BATTERY");
    kxtest::TempDir empty;
    EXPECT_FALSE(lumra::SystemFacts::onBattery(empty.path()));
    setenv("KX_TEST_ON_BATTERY", "", 1);  // present but empty still counts
    EXPECT_TRUE(lumra::SystemFacts::onBattery());
    unsetenv("KX_TEST_ON_BATTERY");

    EXPECT_EQ(lumra::SystemFacts::osVersionFromRelease("6.1.0-13-amd64"), "6.1.0");
    EXPECT_EQ(lumra::SystemFacts::osVersionFromRelease("5.15"), "5.15.0");
    EXPECT_EQ(lumra::SystemFacts::osVersionFromRelease("weird"), "0.0.0");
    EXPECT_EQ(lumra::SystemFacts::osVersion().find_first_not_of("0123456789."), std::string::npos);

    const char *names[] = {"nominal", "fair", "serious", "critical", "critical"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(lumra::SystemFacts::thermalName(i), names[i]);

    lumra::SystemFacts::setScreenRateForTesting(120);
    EXPECT_EQ(lumra::SystemFacts::screenRate(), 120);
    lumra::SystemFacts::setScreenRateForTesting(std::nullopt);
    EXPECT_EQ(lumra::SystemFacts::screenRate(), 60);  // no screen without a GUI application
}

}  // namespace
