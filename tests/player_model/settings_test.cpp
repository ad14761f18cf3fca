// The settings file and the system facts: typed reads, atomic 0600 writes, a corrupt file set
// aside with a note; power, thermal and hardware facts from prepared sysfs trees (this machine
// has none of them).
#include <gtest/gtest.h>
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

// What a stored file yields through each typed reader.
TEST(Settings, TypedReadsOfStoredFiles) {
    struct Case {
        const char *file;
        const char *key;
        std::optional<double> number;
        std::optional<bool> boolean;
        std::optional<std::string> string;
        const char *why;
    };
    const Case cases[] = {
        {R"({"outputFPS": 120})", "outputFPS", 120.0, {}, {}, "a number"},
        {R"({"outputFPS": "120"})", "outputFPS", {}, {}, "120", "a string is not a number"},
        {R"({"sharpScaling": false})", "sharpScaling", {}, false, {}, "false is a stored value"},
        {R"({"sharpScaling": 0})", "sharpScaling", 0.0, {}, {}, "0 is no Bool"},
        {R"({"pacing": "fast"})", "pacing", {}, {}, "fast", "any text is read back; the model judges it"},
        {R"({"pacing": null})", "pacing", {}, {}, {}, "null is no value of any type"},
        {R"({})", "pacing", {}, {}, {}, "absent"},
    };
    kxtest::TempDir dir;
    for (const auto &c : cases) {
        const fs::path p = fs::path(dir.path()) / "Lumra/settings.json";
        write(p, c.file);
        Settings s(p.string());
        EXPECT_EQ(s.loadNote(), "") << c.why;
        EXPECT_EQ(s.number(c.key), c.number) << c.why;
        EXPECT_EQ(s.boolean(c.key), c.boolean) << c.why;
        EXPECT_EQ(s.string(c.key), c.string) << c.why;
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
        EXPECT_NE(s.loadNote().find("could not be read"), std::string::npos) << c.why;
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
    };
    constexpr rlim_t kMemoryCap = rlim_t(512) << 20;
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
            const rlimit cap{kMemoryCap, kMemoryCap};
            setrlimit(RLIMIT_AS, &cap);
            alarm(kHangSeconds);
            try {
                Settings s(p.string());
                const std::string note = s.loadNote() + "\n" + (s.contains("pacing") ? "values" : "defaults");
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
        EXPECT_TRUE(fresh.loadNote().empty()) << c.name;
        ASSERT_TRUE(fresh.set("pacing", "smooth")) << c.name;
        EXPECT_EQ(Settings(p.string()).string("pacing"), "smooth") << c.name;
    }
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
