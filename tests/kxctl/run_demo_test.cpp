// `make run` as a person runs it, without a display: tools/run-demo.sh starts the simulator,
// Xvfb and the player on its private bus; kxctl reaches a streaming player; the window's video
// area shows the picture the player says it presented; Ctrl-C (SIGINT to the script) ends
// every process it started and leaves no socket file. The same holds by every end of the
// script (its own end, SIGINT, SIGTERM) when the player ignores the quit. The demo folder and
// the loopback address are this test's own, and the simulator's picture is still, so the
// screenshot and the capture show the same frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "loopback.h"
#include "tool_run.h"

extern char **environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Processes whose environment names this demo's socket: everything the script started.
std::vector<int> demoProcesses(const std::string &socket) {
    const std::string needle = "VANTO_SOCKET=" + socket;
    std::vector<int> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *e = readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        const std::string env = readFile(std::string("/proc/") + e->d_name + "/environ");
        for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, needle.size() + 1, needle + '\0') == 0 ||
                (env.compare(at, needle.size(), needle) == 0 && at + needle.size() == env.size())) {
                found.push_back(pid);
                break;
            }
            if (env.find('\0', at) == std::string::npos) break;
        }
    }
    closedir(proc);
    return found;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The player's video view on the X display: the innermost window of the program's class,
// in root coordinates, read from the window tree.
std::optional<Rect> videoArea(const std::string &display) {
    const std::string command = "DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
    static const std::regex line(R"(^( *)0x[0-9a-f]+ "Lumra": \("Lumra" "Lumra"\) +(\d+)x(\d+)[+-]-?\d+[+-]-?\d+ +\+(-?\d+)\+(-?\d+))");
    std::optional<Rect> best;
    size_t depth = 0;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        if (best && m[1].length() <= long(depth)) continue;
        depth = size_t(m[1].length());
        best = Rect{std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
    }
    return best;
}

// Mean absolute difference per channel (0...255) of `shot` inside `area` against `frame` fitted
// into that area as the presenter fits it (aspect kept, centred), leaving out a margin at the
// picture's edges, where scaling filters differ.
double differenceInArea(const QImage &shot, const Rect &area, const QImage &frame, Rect *fitted) {
    const double scale = std::min(double(area.w) / frame.width(), double(area.h) / frame.height());
    const int w = int(std::lround(frame.width() * scale)), h = int(std::lround(frame.height() * scale));
    *fitted = Rect{area.x + (area.w - w) / 2, area.y + (area.h - h) / 2, w, h};
    const QImage scaled = frame.convertToFormat(QImage::Format_RGB32).scaled(w, h, Qt::IgnoreAspectRatio,
                                                                             Qt::SmoothTransformation);
    const int margin = 4;
    double sum = 0;
    long n = 0;
    for (int y = margin; y < h - margin; y += 2)
        for (int x = margin; x < w - margin; x += 2) {
            const QRgb a = shot.pixel(fitted->x + x, fitted->y + y), b = scaled.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            n += 3;
        }
    return n ? sum / double(n) : 255;
}

// tools/run-demo.sh started as from a terminal, in a demo folder of its own; ended (with every
// process that holds its socket in the environment) if a check leaves the test early.
class Demo {
public:
    explicit Demo(const std::vector<std::string> &extraEnv = {}) {
        char pattern[] = "/tmp/kx-demo-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        socket = dir + "/control.sock";
        log = dir + "/script.log";
        // The script's environment: this one without a display or a session bus, plus the
        // demo's own folder, address and a still picture.
        std::vector<std::string> envText;
        auto dropped = [](const std::string &v) {
            for (const char *name :
                 {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "VANTO_SOCKET=", "KX_DEMO_"})
                if (v.rfind(name, 0) == 0) return true;
            return false;
        };
        for (char **e = environ; *e; ++e)
            if (!dropped(*e)) envText.push_back(*e);
        envText.push_back("KX_DEMO_DIR=" + dir);
        envText.push_back("KX_DEMO_ADDRESS=" + kxtest::process_loopback(0));
        envText.push_back("KX_DEMO_PICTURE=still");
        for (const auto &v : extraEnv) envText.push_back(v);
        std::vector<char *> envp;
        for (auto &v : envText) envp.push_back(v.data());
        envp.push_back(nullptr);

        const std::string script = std::string(KX_SOURCE_DIR) + "/tools/run-demo.sh";
        const char *argv[] = {"bash", script.c_str(), KX_BINARY_DIR, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // As from a terminal: its own process group, and SIGINT not ignored (a shell that starts
        // a child in the background would ignore it, and the script's trap could not be set).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        if (posix_spawnp(&pid, "bash", &actions, &attr, const_cast<char **>(argv), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~Demo() {
        if (pid > 0 && !ended) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        for (int p : demoProcesses(socket)) {
            kill(p, SIGCONT);
            kill(p, SIGKILL);
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    Demo(const Demo &) = delete;
    Demo &operator=(const Demo &) = delete;

    // True once the script ended; its wait status in `status`.
    bool poll() {
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
        return ended;
    }
    // Waits until the script's output holds `line`; false (with a message) when the script ended
    // first or a minute passed.
    testing::AssertionResult waitForLine(const std::string &line) {
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (readFile(log).find(line) == std::string::npos) {
            if (poll()) return testing::AssertionFailure() << "the demo ended early:\n" << said() << readFile(dir + "/lumra.log");
            if (Clock::now() > until) return testing::AssertionFailure() << "no \"" << line << "\":\n" << said();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return testing::AssertionSuccess();
    }
    bool waitForEnd(std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (!poll() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ended;
    }
    std::string said() const { return readFile(log); }
    // Processes of the demo still there a moment after the script ended (a killed one may take
    // a little while to go).
    std::vector<int> leftBehind(std::chrono::milliseconds limit = std::chrono::seconds(1)) const {
        std::vector<int> left = demoProcesses(socket);
        for (int i = 0; i < limit.count() / 20 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = demoProcesses(socket);
        }
        return left;
    }

    std::string dir, socket, log;
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
};

std::string describe(const std::vector<int> &pids) {
    std::string text = std::to_string(pids.size()) + " processes left:";
    for (int p : pids) {
        std::string cmd = readFile("/proc/" + std::to_string(p) + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        text += "\n  " + std::to_string(p) + " " + cmd;
    }
    return text;
}

TEST(MakeRun, StreamsShowsThePictureAndEndsCleanlyOnCtrlC) {
    Demo demo;
    ASSERT_GT(demo.pid, 0);
    const std::vector<std::string> toolEnv = {"VANTO_SOCKET=" + demo.socket};

    // The script says the demo runs once streaming, its figure and screenshot are done.
    ASSERT_TRUE(demo.waitForLine("Ctrl-C ends the demo"));
    const std::string said = demo.said();
    EXPECT_NE(said.find("streaming after "), std::string::npos) << said;
    EXPECT_NE(said.find(std::string(KX_BINARY_DIR) + "/bin/kxctl status"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_regular_file(demo.dir + "/screenshot.png")) << said;

    const kxtest::ToolRun status0 = kxtest::runTool({"status"}, toolEnv);
    ASSERT_EQ(status0.status, 0) << status0.out << status0.err;
    EXPECT_EQ(json::parse(status0.out)["phase"], "streaming");

    // The presented frame, then the screen: the video area shows that picture. A few tries,
    // each a new capture and grab: on two busy cores a grab can come between an exposure,
    // which the X server fills with black, and the presentation thread's redraw. A picture
    // that never reaches the screen fails every try.
    const std::string displayText = readFile(demo.dir + "/display");
    const std::string display = ":" + displayText.substr(0, displayText.find('\n'));
    const std::string grab = "ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1280x800 -i " + display +
                             " -frames:v 1 " + demo.dir + "/now.png";
    double difference = 0, againstBlack = 0;
    Rect fitted;
    std::string tries;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const kxtest::ToolRun capture = kxtest::runTool({"capture", demo.dir + "/presented.png", "presented"}, toolEnv);
        ASSERT_EQ(capture.status, 0) << capture.out << capture.err;
        ASSERT_EQ(system(grab.c_str()), 0);
        const QImage frame(QString::fromStdString(demo.dir + "/presented.png"));
        const QImage shot(QString::fromStdString(demo.dir + "/now.png"));
        ASSERT_FALSE(frame.isNull());
        ASSERT_FALSE(shot.isNull());
        const auto area = videoArea(display);
        ASSERT_TRUE(area) << "no video view in the window tree";
        ASSERT_GE(area->w, 320);
        ASSERT_LE(area->x + area->w, shot.width());
        ASSERT_LE(area->y + area->h, shot.height());
        difference = differenceInArea(shot, *area, frame, &fitted);
        const QImage black = [&] {
            QImage b(frame.size(), QImage::Format_RGB32);
            b.fill(Qt::black);
            return b;
        }();
        Rect ignored;
        againstBlack = differenceInArea(shot, *area, black, &ignored);
        std::printf("video area %d,%d %dx%d: difference %.2f, against black %.2f\n", fitted.x, fitted.y, fitted.w,
                    fitted.h, difference, againstBlack);
        fs::create_directories(std::string(KX_BINARY_DIR) + "/ui-screenshots");
        fs::copy_file(demo.dir + "/now.png", std::string(KX_BINARY_DIR) + "/ui-screenshots/make-run.png",
                      fs::copy_options::overwrite_existing);
        tries += " " + std::to_string(difference) + "/" + std::to_string(againstBlack);
        if (difference < 8.0 && againstBlack > 40.0) break;
    }
    EXPECT_LT(difference, 8.0) << "the video area at " << fitted.x << "," << fitted.y << " " << fitted.w << "x"
                               << fitted.h << " differs from the presented frame (difference/against black:" << tries
                               << ")";
    EXPECT_GT(againstBlack, 40.0) << "the video area is (nearly) black";

    // Ctrl-C: the script quits the player, then ends the rest; nothing is left.
    kill(demo.pid, SIGINT);
    ASSERT_TRUE(demo.waitForEnd(std::chrono::seconds(15))) << "the script did not end after SIGINT";
    EXPECT_TRUE(WIFEXITED(demo.status) && WEXITSTATUS(demo.status) == 130) << "status " << demo.status;
    EXPECT_NE(demo.said().find("quitting the player"), std::string::npos);
    EXPECT_EQ(demo.said().find("did not quit"), std::string::npos) << "the player needed SIGKILL";
    const std::vector<int> left = demo.leftBehind();
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_FALSE(fs::exists(demo.socket)) << "the socket file is left behind";
}

// The player stopped (SIGSTOP) so that it cannot run its quit: the script ends it after its
// time and leaves nothing of the demo behind, whichever way the script ends.
void endsWithAPlayerThatIgnoresTheQuit(const char *how, int signal, int exitStatus) {
    SCOPED_TRACE(how);
    Demo demo(signal ? std::vector<std::string>{} : std::vector<std::string>{"KX_DEMO_SECONDS=5"});
    ASSERT_GT(demo.pid, 0);
    // The script's last request to the player comes before this line.
    ASSERT_TRUE(demo.waitForLine("the window presents"));
    EXPECT_EQ(readFile(demo.dir + "/constants.json").find("privacy_url"), std::string::npos)
        << "the demo names a privacy page that it cannot serve";
    const int player = std::atoi(readFile(demo.dir + "/lumra.pid").c_str());
    ASSERT_GT(player, 0);
    ASSERT_EQ(kill(player, SIGSTOP), 0);
    if (signal) {
        ASSERT_TRUE(demo.waitForLine("Ctrl-C ends the demo"));
        kill(demo.pid, signal);
    }
    ASSERT_TRUE(demo.waitForEnd(std::chrono::seconds(60))) << "the script did not end:\n" << demo.said();
    EXPECT_TRUE(WIFEXITED(demo.status) && WEXITSTATUS(demo.status) == exitStatus) << "status " << demo.status;
    EXPECT_NE(demo.said().find("did not quit within 3 s; ending it"), std::string::npos) << demo.said();
    const std::vector<int> left = demo.leftBehind();
    EXPECT_TRUE(left.empty()) << describe(left);
}

// Killed outright, the script runs no trap: what it started still ends, the player through its
// quit sequence (the socket file goes).
TEST(MakeRun, SigkillOfTheScriptLeavesNothing) {
    Demo demo;
    ASSERT_GT(demo.pid, 0);
    ASSERT_TRUE(demo.waitForLine("Ctrl-C ends the demo"));
    ASSERT_FALSE(demoProcesses(demo.socket).empty());
    kill(demo.pid, SIGKILL);
    ASSERT_TRUE(demo.waitForEnd(std::chrono::seconds(5)));
    // The player has 3 s for its quit before the rest is ended.
    const std::vector<int> left = demo.leftBehind(std::chrono::seconds(15));
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_FALSE(fs::exists(demo.socket)) << "the player did not quit";
}

TEST(MakeRun, ItsOwnEndLeavesNothingWhenThePlayerIgnoresTheQuit) {
    endsWithAPlayerThatIgnoresTheQuit("KX_DEMO_SECONDS", 0, 0);
}

TEST(MakeRun, CtrlCLeavesNothingWhenThePlayerIgnoresTheQuit) {
    endsWithAPlayerThatIgnoresTheQuit("SIGINT", SIGINT, 130);
}

TEST(MakeRun, SigtermLeavesNothingWhenThePlayerIgnoresTheQuit) {
    endsWithAPlayerThatIgnoresTheQuit("SIGTERM", SIGTERM, 143);
}

}  // namespace
