// The player quit in mid-search and mid-pairing: the window, the pairing sheet and two jobs that
// block as a search and a registration (20 s, not cancellable) do. It prints "busy" once both
// run, and "returned" with the call's name whenever such a call comes back; SIGTERM then quits
// it through a self-pipe as the program does, and it ends as main.cpp ends, through
// lumra::endProcess. With "reopen" as its second argument it first closes the sheet with Done in
// mid-pairing and reopens it; that first pairing ends (refused, after 0.8 s) while the reopened
// sheet pairs again, and "busy" comes after it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QAction>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Lumra/ContentView.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/SetupView.h"

namespace {
int quitPipe[2] = {-1, -1};
void onQuit(int) {
    const char b = 1;
    (void)!write(quitPipe[1], &b, 1);
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string dir = argv[1];
    const bool reopen = argc > 2 && std::strcmp(argv[2], "reopen") == 0;
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onQuit;
    sigaction(SIGTERM, &sa, nullptr);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    auto &services = lumra::SetupView::services();
    // A search blocks 20 s; a pairing's probe of its address as long as it may.
    services.discover = [](const std::optional<std::string> &probe, int64_t ms) {
        if (probe) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return std::vector<kx::ConsoleHost>{};
        }
        std::this_thread::sleep_for(std::chrono::seconds(20));
        printf("returned search\n");
        fflush(stdout);
        return std::vector<kx::ConsoleHost>{};
    };
    static std::atomic<int> pairings{0};
    services.registerConsole = [reopen](const std::string &, bool, const std::string &,
                                        const std::string &) -> kx::RegisteredConsole {
        // In "reopen" the first pairing outlives its sheet by a little, the later ones block.
        const bool first = pairings++ == 0;
        std::this_thread::sleep_for(reopen && first ? std::chrono::milliseconds(800) : std::chrono::seconds(20));
        printf("returned pairing\n");
        fflush(stdout);
        throw kx::RemoteError("The console did not answer.");
    };

    lumra::LumraApp::Options o;
    o.services.settingsPath = dir + "/settings.json";
    o.services.socketPath = dir + "/control.sock";
    o.services.inputAdapters = false;
    kx::StoredCredentials creds;
    creds.accountID = "OTAAAAAAAAA=";
    creds.psn = kx::PSNTokens{"a", "r", {}};
    o.services.loadCredentials = [creds] { return creds; };
    o.services.storeCredentials = [](const kx::StoredCredentials &) {};
    o.services.discover = [](const std::optional<std::string> &, int64_t) { return std::vector<kx::ConsoleHost>{}; };
    o.services.wake = [](const kx::RegisteredConsole &) {};
    lumra::LumraApp lumra(std::move(o));

    QSocketNotifier notifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        while (read(quitPipe[0], buf, sizeof buf) > 0) {
        }
        QApplication::quit();
    });

    lumra.window().show();
    auto startJobs = [&](bool search) {
        lumra::SetupView *sheet = lumra.window().setupPresenter()->sheet();
        if (!sheet) return false;
        sheet->addressField()->setText("127.0.0.1");
        sheet->pinField()->setText("12345678");
        sheet->pairButton()->click();
        if (search) sheet->searchButton()->click();
        return true;
    };
    auto report = [] {
        printf("busy %d\n", lumra::SetupJobs::shared().running());
        fflush(stdout);
    };
    QTimer::singleShot(0, [&] {
        lumra.pairAction()->trigger();
        QTimer::singleShot(200, [&] {
            if (!startJobs(!reopen)) {
                printf("no sheet\n");
                fflush(stdout);
                return;
            }
            if (!reopen) return report();
            // Done while the pairing runs, then the sheet again once the first one is gone.
            lumra.window().setupPresenter()->sheet()->doneButton()->click();
            QTimer::singleShot(200, [&] {
                lumra.pairAction()->trigger();
                QTimer::singleShot(200, [&] {
                    if (!startJobs(true)) {
                        printf("no sheet after reopening\n");
                        fflush(stdout);
                        return;
                    }
                    // Reported once the first pairing (its probe, then 0.8 s) has ended and
                    // handed back, while the reopened sheet's two jobs run.
                    auto *poll = new QTimer(&app);
                    auto started = std::chrono::steady_clock::now();
                    QObject::connect(poll, &QTimer::timeout, [poll, started, report] {
                        if (lumra::SetupJobs::shared().running() > 2 &&
                            std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
                            return;
                        poll->stop();
                        QTimer::singleShot(100, report);  // its hand-back ran by then
                    });
                    poll->start(20);
                });
            });
        });
    });
    const int rc = app.exec();
    lumra.terminate();
    return lumra::endProcess(rc);
}
