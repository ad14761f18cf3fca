// Benchmark of the sign-in sheet (root: it runs in a network namespace). The pairing sheet's
// "Sign In…" opens the account service's page over real HTTPS from the fake account service,
// whose names resolve to the namespace's loopback; the web engine trusts the test root through
// an NSS database in a temporary HOME. Run it on two cores (taskset -c 0,1) for the goals'
// conditions. One JSON line per run, with its goals:
//   first_load_ms   "Sign In…" pressed to the page loaded, the first time (goal 2000 ms)
//   later_*_ms      the same for the next cycles (goal 500 ms); each cycle ends with "Cancel"
//   rss_growth_mib  resident growth over the cycles (goal: under 50 MiB for ten)
//   ui_max_stall_*  the longest the UI thread did not turn: while a page loads, and after closing
// The service runs as a process of its own ("service":"process"), so the figures are the
// player's alone; --in-process also runs it inside the measured process, as the window tests
// once did, to show what the rig itself adds. Options: --cycles N (10), --in-process, --verbose
// (the inner run's own output on stderr, with each cycle's steps).
#include <malloc.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QEventLoop>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Lumra/ContentView.h"
#include "Lumra/LoginWebView.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupView.h"
#include "account_service_process.h"
#include "kxaccount/HttpsServer.h"
#include "kxaccount/OAuthService.h"
#include "signin_lab.h"
#include "temp_home.h"
#include "velnor/constants.h"
#include "xvfb_session.h"

namespace {

constexpr const char *kAuthHost = "auth.kx.test";
constexpr const char *kRedirectHost = "remoteplay.kx.test";
constexpr const char *kModeProcess = "process", *kModeInProcess = "in-process";
constexpr int kPauseMs = 1000;  // between one sheet's "Cancel" and the next "Sign In…", as a person takes

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

long residentKiB() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Runs an event loop until `done` holds or the time is up. A real loop, as the player runs:
// objects closed with deleteLater go only when a loop runs, never under bare processEvents.
bool waitUntil(const std::function<bool()> &done, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    bool held = done();
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || Clock::now() >= until) loop.quit();
    });
    if (!held) {
        tick.start();
        loop.exec();
    }
    return held;
}
void pump(int ms) { waitUntil([] { return false; }, ms); }

// ---- Inner half: inside the namespace.

int inner(const std::string &mode, int cycles) {
    const std::string dir = kxtest::labDir();
    const std::string constants = dir + "/constants.json";
    kxtest::TempHome home;
    kxtest::XvfbSession x(true, "1920x1080x24");
    if (!x.ok()) {
        fprintf(stderr, "Xvfb and openbox did not start\n");
        return 1;
    }
    // The test root in an NSS database in this HOME, where the web engine looks.
    const std::string db = std::string(getenv("HOME")) + "/.pki/nssdb";
    std::filesystem::create_directories(db);
    if (system(("certutil -d sql:" + db + " -N --empty-password && certutil -d sql:" + db +
                " -A -n kx-test-root -t C,, -i " + dir + "/trusted/ca.crt")
                   .c_str()) != 0)
        return 1;
    setenv("KX_PROTOCOL_CONSTANTS", constants.c_str(), 1);
    velnor_constants_set_path(constants);

    std::unique_ptr<kxtest::AccountServiceProcess> process;
    std::unique_ptr<kxaccount::HttpsServer> server;
    std::unique_ptr<kxaccount::OAuthService> service;
    if (mode == kModeProcess) {
        process = std::make_unique<kxtest::AccountServiceProcess>(kxtest::AccountServiceProcess::Options{
            ACCOUNT_SERVICE_PROGRAM, dir, constants, {kAuthHost, kRedirectHost}, "127.0.0.1", 443, true});
        if (!process->ok()) {
            fprintf(stderr, "kx-account-service did not start\n");
            return 1;
        }
    } else {
        kxaccount::HttpsServer::Config c;
        for (const char *host : {kAuthHost, kRedirectHost})
            c.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
        c.log = [](const std::string &) {};
        server = std::make_unique<kxaccount::HttpsServer>(c);
        kxaccount::OAuthService::Config s;
        velnor_constants_text(nullptr, "psn_client_id", &s.clientID);
        velnor_constants_text(nullptr, "psn_client_secret", &s.clientSecret);
        s.authHost = kAuthHost;
        s.redirectPrefix = std::string("https://") + kRedirectHost + "/remoteplay/redirect";
        s.signInForm = true;
        service = std::make_unique<kxaccount::OAuthService>(s);
        service->install(*server);
        if (!server->start()) return 1;
    }

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char arg0[] = "bench_lumra_signin";
    char *argv[] = {arg0, nullptr};
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    lumra::LumraApp::Options o;
    o.services.settingsPath = home.root().string() + "/settings.json";
    o.services.socketPath = home.root().string() + "/control.sock";
    o.services.inputAdapters = false;
    o.services.loadCredentials = [] { return kx::StoredCredentials{}; };
    o.services.storeCredentials = [](const kx::StoredCredentials &) {};
    o.services.discover = [](const std::optional<std::string> &, int64_t) { return std::vector<kx::ConsoleHost>{}; };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    auto player = std::make_unique<lumra::LumraApp>(std::move(o));
    player->window().show();
    player->pairAction()->trigger();
    lumra::SetupView *sheet = nullptr;
    if (!waitUntil([&] { return (sheet = player->window().setupPresenter()->sheet()) && sheet->isVisible(); }, 5000))
        return 1;
    pump(300);

    // One cycle: "Sign In…" to the page loaded, then "Cancel" and a person's pause. Besides the
    // total, when each step was reached, and the longest the event loop went without turning
    // (the click itself included: it builds the sheet on the UI thread), while the page loads
    // and in the pause after closing.
    struct Cycle {
        double total = 0, click = 0, process = 0, started = 0, committed = 0, stall = 0, closedStall = 0;
    };
    const auto cycle = [&]() -> std::optional<Cycle> {
        Cycle r;
        const auto t0 = Clock::now();
        QTest::mouseClick(sheet->signInButton(), Qt::LeftButton);
        r.click = msSince(t0);
        lumra::LoginSheet *login = sheet->loginSheet();
        if (!login) return std::nullopt;
        lumra::LoginWebView *view = login->view();
        QWebEnginePage *page = view->page();
        std::optional<bool> ok;
        auto c1 = QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool v) { ok = v; });
        auto c2 = QObject::connect(page, &QWebEnginePage::loadStarted, [&] { r.started = msSince(t0); });
        auto c3 = QObject::connect(page, &QWebEnginePage::loadProgress, [&](int p) {
            if (p > 10 && !r.committed) r.committed = msSince(t0);
        });
        auto last = Clock::now();
        r.stall = r.click;
        waitUntil([&] {
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - last).count();
            r.stall = std::max(r.stall, gap);
            last = now;
            if (!r.process && page->renderProcessPid() > 0) r.process = msSince(t0);
            return ok.has_value();
        }, 20000);
        for (auto &c : {c1, c2, c3}) QObject::disconnect(c);
        fprintf(stderr, "cycle: click %.0f, process %.0f, started %.0f, committed %.0f, loaded %.0f ms\n", r.click,
                r.process, r.started, r.committed, msSince(t0));
        r.total = msSince(t0);
        if (ok != std::optional<bool>(true)) return std::nullopt;
        auto *cancel = login->findChild<QPushButton *>();
        if (!cancel) return std::nullopt;
        QPointer<lumra::LoginWebView> gone(view);
        // The pause after closing, and its longest stall (the click, and what the player does
        // once the sheet has closed).
        const auto c0 = Clock::now();
        QTest::mouseClick(cancel, Qt::LeftButton);
        r.closedStall = msSince(c0);
        last = Clock::now();
        waitUntil([&] {
            const auto now = Clock::now();
            r.closedStall = std::max(r.closedStall, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            return false;
        }, kPauseMs);
        if (gone) return std::nullopt;  // the page deleted, not only hidden
        return r;
    };

    const std::optional<Cycle> first = cycle();
    if (!first) {
        fprintf(stderr, "the first sign-in page did not load\n");
        return 1;
    }
    pump(500);
    malloc_trim(0);
    const long rssBefore = residentKiB();
    const size_t heapBefore = mallinfo2().uordblks;
    std::vector<Cycle> later;
    int failed = 0;
    for (int i = 0; i < cycles; i++) {
        if (auto r = cycle()) later.push_back(*r);
        else failed++;
    }
    pump(500);
    const long rssAfter = residentKiB();
    const size_t heapAfter = mallinfo2().uordblks;
    malloc_trim(0);  // what the allocator keeps but could give back
    const long rssTrimmed = residentKiB();
    const auto median = [&](double Cycle::*field) {
        std::vector<double> v;
        for (const Cycle &c : later) v.push_back(c.*field);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double max = 0, stall = 0, closedStall = 0;
    std::string each;
    for (const Cycle &c : later) {
        max = std::max(max, c.total);
        stall = std::max(stall, c.stall);
        closedStall = std::max(closedStall, c.closedStall);
        each += (each.empty() ? "" : ",") + std::to_string(int(c.total + 0.5));
    }
    printf("{\"bench\":\"sign_in_sheet\",\"service\":\"%s\",\"first_load_ms\":%.0f,\"goal_first_ms\":2000,"
           "\"cycles\":%d,\"failed\":%d,\"later_p50_ms\":%.0f,\"later_max_ms\":%.0f,\"goal_later_ms\":500,"
           "\"later_ms\":[%s],\"later_p50_steps_ms\":{\"click\":%.0f,\"process\":%.0f,\"started\":%.0f,"
           "\"committed\":%.0f},\"first_steps_ms\":{\"click\":%.0f,\"process\":%.0f,\"started\":%.0f,"
           "\"committed\":%.0f},\"ui_max_stall_ms\":%.0f,\"first_ui_max_stall_ms\":%.0f,"
           "\"ui_max_stall_after_close_ms\":%.0f,"
           "\"rss_growth_mib\":%.1f,\"rss_growth_after_trim_mib\":%.1f,\"heap_growth_mib\":%.1f,"
           "\"goal_rss_growth_mib\":\"< %.0f\",\"load\":\"%s\"}\n",
           mode.c_str(), first->total, cycles, failed, median(&Cycle::total), max, each.c_str(), median(&Cycle::click),
           median(&Cycle::process), median(&Cycle::started), median(&Cycle::committed), first->click, first->process,
           first->started, first->committed, stall, first->stall, closedStall, (rssAfter - rssBefore) / 1024.0,
           (rssTrimmed - rssBefore) / 1024.0, (double(heapAfter) - double(heapBefore)) / 1048576.0,
           50.0 * cycles / 10.0, load().c_str());
    fflush(stdout);
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    player->terminate();
    player.reset();
    pump(20);
    if (server) server->stop();
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Inside the lab the outer half passes the mode as the "test filter".
    if (kxtest::inLab()) {
        std::string mode = kModeProcess;
        int cycles = 10;
        for (int i = 1; i < argc; i++) {
            const std::string a = argv[i];
            if (a.rfind("--gtest_filter=", 0) == 0) {
                const std::string f = a.substr(15);
                const size_t colon = f.find(':');
                mode = f.substr(0, colon);
                if (colon != std::string::npos) cycles = std::max(1, atoi(f.c_str() + colon + 1));
            }
        }
        return inner(mode, cycles);
    }
    int cycles = 10;
    bool inProcess = false, verbose = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--cycles" && i + 1 < argc) cycles = std::clamp(atoi(argv[++i]), 1, 100);
        else if (a == "--in-process") inProcess = true;
        else if (a == "--verbose") verbose = true;
        else {
            fprintf(stderr, "usage: bench_lumra_signin [--cycles N] [--in-process] [--verbose]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        fprintf(stderr, "bench_lumra_signin needs root (a network namespace)\n");
        return 1;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // As root the web engine's sandbox would end the process; the tests turn it off the same way.
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    printf("{\"machine\":\"cores %d of %ld\",\"load\":\"%s\"}\n", CPU_COUNT(&cpus), sysconf(_SC_NPROCESSORS_ONLN),
           load().c_str());
    fflush(stdout);
    kxtest::SignInLab lab({kAuthHost, kRedirectHost}, {});
    if (!lab.ok()) {
        fprintf(stderr, "the namespace lab could not be built\n");
        return 1;
    }
    auto json = nlohmann::json::parse(velnor_constants_generate_json(7));
    json["psn_client_id"] = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
    json["psn_client_secret"] = "BenchSecret0001";
    json["psn_auth_host"] = kAuthHost;
    json["psn_redirect_host"] = kRedirectHost;
    std::ofstream(lab.dir() / "constants.json") << json.dump();
    int rc = 0;
    std::vector<std::string> modes{kModeProcess};
    if (inProcess) modes.push_back(kModeInProcess);
    for (const std::string &mode : modes) {
        std::string output;
        const int r = lab.runInside(mode + ":" + std::to_string(cycles), &output);
        if (verbose) fprintf(stderr, "%s\n", output.c_str());
        const size_t at = output.find("{\"bench\"");
        if (r == 0 && at != std::string::npos) {
            printf("%s\n", output.substr(at, output.find('\n', at) - at).c_str());
        } else {
            printf("{\"bench\":\"sign_in_sheet\",\"service\":\"%s\",\"error\":\"the inner run failed (%d)\"}\n", mode.c_str(), r);
            fprintf(stderr, "%s\n", output.c_str());
            rc = 1;
        }
        fflush(stdout);
    }
    return rc;
}
