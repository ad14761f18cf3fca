// The player's UI thread under work, in this process on a private Xvfb with openbox. Run it on
// two cores (taskset -c 0,1) for the goals' conditions. One JSON line per figure, with its goal:
//   ui_ping       a control-channel "status" ping every 20 ms, each reply made on the GUI
//                 thread, through 20 start/stop cycles of four kinds: a silent console, an
//                 unreachable console, a pairing search, the inspector shown (goal p99 <= 20 ms,
//                 max <= 100 ms); then each kind's own figures
//   refresh_main  the half-second refresh while streaming with the inspector and Settings
//                 open: the main thread's CPU time for the refresh and the paints it brings
//                 (goal <= 2 ms)
// The consoles are simulators on this process's loopback addresses; searches meant for the
// broadcast address go to the stored console's address, so nothing leaves loopback.
#include <time.h>

// The engine's headers before Qt's, whose "slots" keyword they use as a name.
#include "kxsim/console.h"
#include "session_harness.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxCore/ControlServer.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/PSNConsole.h"
#include "KxRemote/RemoteError.h"
#include "Lumra/ContentView.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupView.h"
#include "loopback.h"
#include "paired_credentials.h"
#include "status_pinger.h"
#include "temp_home.h"
#include "xvfb_session.h"

namespace {

using lumra::AppModel;
using Kind = AppModel::Phase::Kind;

enum Cycle { kSilent, kUnreachable, kPairingSearch, kInspector, kCycleKinds };
const char *const kCycleNames[] = {"silent console", "unreachable console", "pairing search", "inspector shown"};
constexpr int kCycles = 20;

std::atomic<int> gCycle{-1};  // the kind of the cycle running, -1 between the cycles

bool waitUntil(const std::function<bool()> &done, int ms) { return kxtest::StatusPinger::loopUntil(done, ms); }
void pump(int ms) { waitUntil([] { return false; }, ms); }

struct Summary {
    double p50 = 0, p99 = 0, max = 0;
    size_t n = 0;
};
Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(double(v.size()) * q))]; };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}


kxsim::Config console(const std::string &address, const char *nickname) {
    kxsim::Config c;
    c.address = address;
    c.kind = kxsim::Kind::PS5;
    c.target = VELNOR_TARGET_PS5_1_0;
    c.nickname = nickname;
    for (int i = 0; i < 16; i++) {
        c.regist_key[size_t(i)] = uint8_t(0x30 + i);
        c.morning[size_t(i)] = uint8_t(0xa0 + i);
    }
    c.constants_path = kxtest::generated_constants();
    c.heartbeat_interval_ms = 0;
    return c;
}

struct Rig {
    std::mutex lock;
    std::string searchAddress;  // where a search without a host goes: the stored console's
    std::unique_ptr<lumra::LumraApp> app;
    std::string socket;

    std::string target() {
        std::lock_guard g(lock);
        return searchAddress;
    }
    void use(const kx::StoredCredentials &c) {
        {
            std::lock_guard g(lock);
            searchAddress = c.console->address;
        }
        app->model().setCredentials(c);
    }
};

void pings(Rig &rig, kxsim::Config &silentConfig, const std::string &unreachable) {
    kxsim::Console silent(silentConfig);
    std::string error;
    if (!silent.start(&error)) {
        printf("{\"bench\":\"ui_ping\",\"error\":\"the console simulator did not start: %s\"}\n", error.c_str());
        return;
    }
    const kx::StoredCredentials silentCreds = kxtest::pairedCredentials(silentConfig, silentConfig.address),
                                goneCreds = kxtest::pairedCredentials(silentConfig, unreachable);
    lumra::LumraApp &app = *rig.app;
    AppModel &m = app.model();
    lumra::ContentView &w = app.window();
    lumra::SetupView::services().discover = [&rig](const std::optional<std::string> &host, int64_t ms) {
        return kx::ConsoleNetwork::discover(host ? *host : rig.target(), ms);
    };
    auto stopIfConnecting = [&] {
        if (m.phase().is(Kind::connecting)) app.startAction()->trigger();
    };

    kxtest::StatusPinger pinger(rig.socket, [] { return gCycle.load(); });
    pinger.ready();
    pump(500);  // the first pings, at rest
    int sessions = 0, failures = 0, searches = 0;
    for (int i = 0; i < kCycles; i++) {
        const int kind = i % kCycleKinds;
        gCycle = kind;
        rig.use(kind == kUnreachable ? goneCreds : silentCreds);
        const int before = silent.session_request_count();
        switch (kind) {
        case kSilent:
        case kInspector:
            if (kind == kInspector) app.diagnosticsAction()->trigger();
            app.startAction()->trigger();
            waitUntil([&] { return silent.session_request_count() > before; }, 5000);
            pump(500);  // connecting, the console silent
            stopIfConnecting();
            if (kind == kInspector) app.diagnosticsAction()->trigger();
            break;
        case kUnreachable:
            app.startAction()->trigger();
            failures += waitUntil([&] { return m.phase().is(Kind::failed); }, 4000);
            stopIfConnecting();
            break;
        case kPairingSearch: {
            // The sheet searches while the model connects (as a "connect" from kxctl would).
            app.pairAction()->trigger();
            lumra::SetupView *sheet = nullptr;
            waitUntil([&] { return (sheet = w.setupPresenter()->sheet()) && sheet->isVisible(); }, 3000);
            if (sheet) QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
            m.connect();
            waitUntil([&] { return silent.session_request_count() > before; }, 5000);
            pump(500);
            if (m.phase().is(Kind::connecting)) m.disconnect();
            if (sheet) {
                searches += waitUntil([&] { return sheet->busyJobs() == 0; }, 5000) && !sheet->consoleRows().empty();
                QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
            }
            waitUntil([&] { return !w.setupPresenter()->sheet(); }, 3000);
            break;
        }
        }
        sessions += silent.session_request_count() > before;
        gCycle = -1;
        pump(200);
    }
    const std::vector<kxtest::StatusPinger::Ping> got = pinger.stop();
    silent.stop();

    std::vector<double> all, byKind[kCycleKinds];
    int failed = 0;
    for (const auto &p : got) {
        all.push_back(p.ms);
        if (p.tag >= 0) byKind[p.tag].push_back(p.ms);
        failed += !p.ok;
    }
    const Summary s = summarise(all);
    printf("{\"bench\":\"ui_ping\",\"cycles\":%d,\"pings\":%zu,\"failed\":%d,\"p50_ms\":%.2f,\"p99_ms\":%.2f,"
           "\"max_ms\":%.2f,\"goal_p99_ms\":20,\"goal_max_ms\":100,\"sessions_reached\":%d,\"failed_cards\":%d,"
           "\"searches_found\":%d,\"load\":\"%s\"}\n",
           kCycles, s.n, failed, s.p50, s.p99, s.max, sessions, failures, searches, load().c_str());
    for (int k = 0; k < kCycleKinds; k++) {
        const Summary c = summarise(byKind[k]);
        printf("{\"bench\":\"ui_ping\",\"cycle\":\"%s\",\"pings\":%zu,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f}\n",
               kCycleNames[k], c.n, c.p50, c.p99, c.max);
    }
    fflush(stdout);
}

void refreshTime(Rig &rig, const std::string &address) {
    kxsim::Config c = console(address, "Bench PS5");
    c.stream.enabled = true;
    kxsim::Console streaming(c);
    std::string error;
    if (!streaming.start(&error)) {
        printf("{\"bench\":\"refresh_main\",\"error\":\"the console simulator did not start: %s\"}\n", error.c_str());
        return;
    }
    lumra::LumraApp &app = *rig.app;
    AppModel &m = app.model();
    rig.use(kxtest::pairedCredentials(c, address));
    app.startAction()->trigger();
    if (!waitUntil([&] { return m.phase().is(Kind::streaming); }, 30000)) {
        printf("{\"bench\":\"refresh_main\",\"error\":\"no stream: %s\"}\n", m.phase().text.c_str());
        streaming.stop();
        return;
    }
    m.setShowDiagnostics(true);
    app.settingsAction()->trigger();
    pump(1500);
    std::vector<double> call, withPaint;
    for (int i = 0; i < 40; i++) {
        pump(500);
        const double t0 = threadCpuMs();
        m.refresh();
        const double t1 = threadCpuMs();
        // What the refresh changed is painted now, before anything else is waited for.
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        const double t2 = threadCpuMs();
        call.push_back(t1 - t0);
        withPaint.push_back(t2 - t0);
    }
    const bool stillStreaming = m.phase().is(Kind::streaming);
    if (QWidget *settings = app.settingsWindow()) settings->close();
    m.setShowDiagnostics(false);
    app.startAction()->trigger();
    waitUntil([&] { return !m.phase().is(Kind::streaming); }, 5000);
    streaming.stop();
    const Summary a = summarise(call), b = summarise(withPaint);
    printf("{\"bench\":\"refresh_main\",\"ticks\":%zu,\"streaming\":%s,\"refresh_p50_ms\":%.3f,\"refresh_max_ms\":%.3f,"
           "\"with_paint_p50_ms\":%.3f,\"with_paint_p99_ms\":%.3f,\"with_paint_max_ms\":%.3f,\"goal_ms\":2,"
           "\"load\":\"%s\"}\n",
           b.n, stillStreaming ? "true" : "false", a.p50, a.max, b.p50, b.p99, b.max, load().c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    kxtest::TempHome home;
    kxtest::XvfbSession server(true, "1920x1080x24");
    if (!server.ok()) {
        fprintf(stderr, "Xvfb and openbox did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    printf("{\"machine\":\"cores %d of %u\",\"load\":\"%s\"}\n", CPU_COUNT(&cpus), std::thread::hardware_concurrency(),
           load().c_str());
    const std::string only = argc > 1 ? argv[1] : "";
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int qargc = 1;
    QApplication qapp(qargc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    kxsim::Config silent = console(kxtest::process_loopback(0), "Silent PS5");
    silent.silent = kxsim::Stage::CtrlRequest;  // the session granted, the control request never answered
    const std::string other = kxtest::process_loopback(1);  // unreachable first, then streaming

    const std::string dir = home.root().string() + "/player";
    std::filesystem::create_directories(dir);
    // A small stream, as the window tests use: the figures are the window's, not the encoder's.
    std::ofstream(dir + "/settings.json")
        << R"({"profile": {"width": 1280, "height": 720, "fps": 60, "bitrateKbps": 5000, "codec": "h264"}})";
    Rig rig;
    rig.socket = dir + "/control.sock";
    auto stored = std::make_shared<kx::StoredCredentials>(kxtest::pairedCredentials(silent, silent.address));
    rig.searchAddress = silent.address;
    lumra::LumraApp::Options o;
    o.services.settingsPath = dir + "/settings.json";
    o.services.socketPath = rig.socket;
    o.services.inputAdapters = false;
    o.services.loadCredentials = [stored] { return *stored; };
    o.services.storeCredentials = [stored](const kx::StoredCredentials &v) { *stored = v; };
    o.services.discover = [&rig](const std::optional<std::string> &host, int64_t ms) {
        return kx::ConsoleNetwork::discover(host ? *host : rig.target(), ms);
    };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    // No account service here: the internet route fails at once.
    o.services.freshTokens = [](const kx::PSNTokens &) -> kx::PSNTokens {
        throw kx::RemoteError("No account service in this benchmark.");
    };
    o.services.listConsoles = [](const std::string &) { return std::vector<kx::PSNConsole>{}; };
    rig.app = std::make_unique<lumra::LumraApp>(std::move(o));
    rig.app->window().show();
    if (!QTest::qWaitForWindowExposed(&rig.app->window())) {
        fprintf(stderr, "the player window was not exposed\n");
        return 1;
    }
    if (only.empty() || only == "ping") pings(rig, silent, other);
    if (only.empty() || only == "refresh") refreshTime(rig, other);
    rig.app->terminate();
    rig.app.reset();
    return 0;
}
