// Benchmarks of the player's windows on a private Xvfb with openbox. Run it on two cores
// (taskset -c 0,1) for the goals' conditions. One JSON line per figure, with its goal:
//   launch_to_mapped  exec of the Lumra program to its main window mapped (goal 1.5 s);
//                     "launch PROGRAM..." measures the given builds of it side by side
//   connect_to_frame  exec with --connect to the first frame on screen (goal 3.5 s), and from
//                     the connected event to that frame (goal 0.5 s)
// The second runs this program's child mode: the same LumraApp as Lumra, its console search
// pointed at the console simulator on a loopback address of this process, so nothing leaves
// loopback. "On screen" is read from the X server: the first pixel of the stream in the window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

// The engine's headers before Qt's, whose "slots" keyword they use as a name.
#include "kxsim/console.h"
#include "lumra_process.h"
#include "session_harness.h"
#include "stored_credentials.h"
#include "velnor/session.h"

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "KxCore/PixelUtil.h"
#include "KxRemote/ConsoleNetwork.h"
#include "Lumra/ContentView.h"
#include "Lumra/LumraApp.h"
#include "loopback.h"
#include "temp_home.h"
#include "xvfb_session.h"

namespace {

constexpr int kTrials = 5;
constexpr double kTimeout = 30;  // seconds a trial may take before it counts as failed
constexpr int kPollMs = 2;

double now() { return kx::Clock::now(); }

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- The child: the player as Lumra makes it, its console search on loopback.

int child(int argc, char **argv) {
    // --child <fd> <address> <constants> <regist key> <morning> <connect>
    const int fd = atoi(argv[2]);
    const std::string address = argv[3];
    velnor_constants_set_path(argv[4]);
    signal(SIGPIPE, SIG_IGN);
    int qargc = 1;
    QApplication app(qargc, argv);
    QApplication::setApplicationName("Lumra");
    QApplication::setQuitOnLastWindowClosed(false);
    lumra::LumraApp::Options o;
    const kx::StoredCredentials creds = kxtest::consoleCredentials("Bench PS5", address, unhex(argv[5]), unhex(argv[6]));
    o.services.loadCredentials = [creds] { return creds; };
    o.services.storeCredentials = [](const kx::StoredCredentials &) {};
    o.services.discover = [address](const std::optional<std::string> &host, int64_t ms) {
        return kx::ConsoleNetwork::discover(host ? *host : address, ms);
    };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    if (std::string(argv[7]) == "1") o.services.arguments = {"--connect"};
    lumra::LumraApp lumra(std::move(o));
    bool told = false;
    QObject::connect(&lumra.model(), &lumra::AppModel::phaseChanged, [&] {
        if (told || !lumra.model().phase().is(lumra::AppModel::Phase::Kind::streaming)) return;
        told = true;
        dprintf(fd, "connected %.6f\n", now());
    });
    lumra.window().show();
    const int rc = app.exec();
    lumra.terminate();
    return rc;
}

// ---- The parent: X server queries.

struct X {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = 0;
    xcb_atom_t clientList = 0, utf8 = 0, netName = 0;
    X() {
        if (xcb_connection_has_error(c)) return;
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        clientList = atom("_NET_CLIENT_LIST");
        netName = atom("_NET_WM_NAME");
        utf8 = atom("UTF8_STRING");
    }
    ~X() { xcb_disconnect(c); }
    xcb_atom_t atom(const char *name) {
        auto *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    std::string name(xcb_window_t w) {
        for (auto [prop, type] : {std::pair{netName, utf8}, std::pair{xcb_atom_t(XCB_ATOM_WM_NAME), xcb_atom_t(XCB_ATOM_STRING)}}) {
            auto *r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 256), nullptr);
            std::string s = r ? std::string(static_cast<char *>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r))) : "";
            free(r);
            if (!s.empty()) return s;
        }
        return {};
    }
    // The managed window named `title` once it is viewable.
    std::optional<xcb_window_t> mapped(const std::string &title) {
        auto *r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, clientList, XCB_ATOM_WINDOW, 0, 1024), nullptr);
        std::optional<xcb_window_t> found;
        if (r) {
            const auto *w = static_cast<xcb_window_t *>(xcb_get_property_value(r));
            const int n = xcb_get_property_value_length(r) / 4;
            for (int i = 0; i < n && !found; i++) {
                if (name(w[i]) != title) continue;
                auto *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w[i]), nullptr);
                if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) found = w[i];
                free(a);
            }
        }
        free(r);
        return found;
    }
    // Whether a row at 3/4 of the window's height shows anything but black (the idle card is
    // black there; the stream is not).
    bool showsPicture(xcb_window_t w) {
        auto *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        if (!g) return false;
        const int width = g->width, y = g->height * 3 / 4;
        free(g);
        const int x0 = width / 10, span = width * 6 / 10;
        auto *img = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, int16_t(x0), int16_t(y), uint16_t(span), 1, ~0u), nullptr);
        if (!img) return false;
        const uint8_t *p = xcb_get_image_data(img);
        const int n = xcb_get_image_data_length(img);
        int bright = 0;
        for (int i = 0; i + 3 < n; i += 4)
            if (std::max({p[i], p[i + 1], p[i + 2]}) > 48) bright++;
        free(img);
        return bright > span / 20;
    }
};

// The program (the player, or this benchmark's child mode) on the private display; its output,
// which would mix with the figures, goes nowhere.
kxtest::LumraOptions onDisplay(const std::vector<std::string> &command) {
    return {.program = command[0], .args = {command.begin() + 1, command.end()}, .log = "/dev/null", .window = true};
}

struct Summary {
    double p50 = 0, max = 0, min = 0;
    int n = 0;
};
Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = int(v.size());
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.min = v.front();
    s.max = v.back();
    return s;
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Exec of `program` to its window mapped, kTrials times; each in a new home.
void launchToMapped(X &x, const char *label, const std::vector<std::string> &command) {
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < kTrials; i++) {
        kxtest::TempHome home;
        setenv("DISPLAY", getenv("KX_BENCH_DISPLAY"), 1);
        const double t0 = now();
        kxtest::LumraProcess lumra(onDisplay(command));
        std::optional<double> mapped;
        while (lumra.pid() > 0 && now() - t0 < kTimeout && !mapped) {
            if (x.mapped("Lumra")) mapped = now() - t0;
            else std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        lumra.quit(SIGTERM, std::chrono::seconds(3));
        if (mapped) times.push_back(*mapped);
        else failed++;
    }
    const Summary s = summarise(times);
    printf("{\"bench\":\"launch_to_mapped\",\"program\":\"%s\",\"trials\":%d,\"failed\":%d,\"p50_s\":%.3f,"
           "\"min_s\":%.3f,\"max_s\":%.3f,\"goal_s\":1.5,\"load\":\"%s\"}\n",
           label, s.n, failed, s.p50, s.min, s.max, load().c_str());
    fflush(stdout);
}

void connectToFrame(X &x, const std::string &self) {
    const std::string address = kxtest::process_loopback(0);
    kxsim::Config c;
    c.address = address;
    c.kind = kxsim::Kind::PS5;
    c.target = VELNOR_TARGET_PS5_1_0;
    c.nickname = "Bench PS5";
    for (int i = 0; i < 16; i++) {
        c.regist_key[size_t(i)] = uint8_t(0x30 + i);
        c.morning[size_t(i)] = uint8_t(0xa0 + i);
    }
    c.constants_path = kxtest::generated_constants();
    c.heartbeat_interval_ms = 0;
    c.stream.enabled = true;
    kxsim::Console console(c);
    std::string error;
    if (!console.start(&error)) {
        printf("{\"bench\":\"connect_to_frame\",\"error\":\"the console simulator did not start: %s\"}\n", error.c_str());
        return;
    }
    std::vector<double> total, fromConnected;
    int failed = 0;
    for (int i = 0; i < kTrials; i++) {
        kxtest::TempHome home;
        setenv("DISPLAY", getenv("KX_BENCH_DISPLAY"), 1);
        // A small stream, as the tests use: the figure is the window's, not the encoder's.
        kxtest::writeSettings(
            home, {{"profile", {{"width", 1280}, {"height", 720}, {"fps", 60}, {"bitrateKbps", 5000}, {"codec", "h264"}}}});
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        fcntl(fds[1], F_SETFD, 0);  // the child writes its connected event here
        const double t0 = now();
        kxtest::LumraProcess lumra(onDisplay({self, "--child", std::to_string(fds[1]), address, c.constants_path,
                                              hex(c.regist_key.data(), 16), hex(c.morning.data(), 16), "1"}));
        close(fds[1]);
        std::optional<double> connected, frame;
        std::optional<xcb_window_t> window;
        std::string line;
        while (lumra.pid() > 0 && now() - t0 < kTimeout && !frame) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, kPollMs) > 0) {
                char buf[128];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0) line.append(buf, size_t(n));
                double at = 0;
                if (!connected && sscanf(line.c_str(), "connected %lf", &at) == 1) connected = at;
            }
            if (!window) window = x.mapped("Lumra");
            if (window && connected && x.showsPicture(*window)) frame = now();
        }
        close(fds[0]);
        lumra.quit(SIGTERM, std::chrono::seconds(3));
        if (frame && connected) {
            total.push_back(*frame - t0);
            fromConnected.push_back(*frame - *connected);
        } else {
            failed++;
        }
    }
    console.stop();
    const Summary a = summarise(total), b = summarise(fromConnected);
    printf("{\"bench\":\"connect_to_frame\",\"trials\":%d,\"failed\":%d,\"p50_s\":%.3f,\"max_s\":%.3f,\"goal_s\":3.5,"
           "\"from_connected_p50_s\":%.3f,\"from_connected_max_s\":%.3f,\"goal_from_connected_s\":0.5,"
           "\"load\":\"%s\"}\n",
           a.n, failed, a.p50, a.max, b.p50, b.max, load().c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 8 && std::string(argv[1]) == "--child") return child(argc, argv);
    kxtest::XvfbSession server(true, "1920x1080x24");
    if (!server.ok()) {
        fprintf(stderr, "Xvfb and openbox did not start\n");
        return 1;
    }
    setenv("KX_BENCH_DISPLAY", getenv("DISPLAY"), 1);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    printf("{\"machine\":\"cores %d of %u\",\"load\":\"%s\"}\n", CPU_COUNT(&cpus), std::thread::hardware_concurrency(),
           load().c_str());
    X x;
    if (xcb_connection_has_error(x.c)) return 1;
    const std::string self = std::string("/proc/self/exe");
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string me = n > 0 ? std::string(path, size_t(n)) : self;
    const bool onlyConnect = argc > 1 && std::string(argv[1]) == "connect";
    const bool onlyLaunch = argc > 1 && std::string(argv[1]) == "launch";
    if (onlyLaunch && argc > 2) {
        // launch PROGRAM...: each given build of the player, side by side in one run.
        for (int i = 2; i < argc; i++) launchToMapped(x, argv[i], {argv[i]});
        return 0;
    }
    if (!onlyConnect) {
        launchToMapped(x, "Lumra", {LUMRA_PROGRAM});
        launchToMapped(x, "child", {me, "--child", "2", "0.0.0.0", "/dev/null", "", "", "0"});
    }
    if (!onlyLaunch) connectToFrame(x, me);
    return 0;
}
