// The Lumra program: the player window and its menus over the one model. SIGINT, SIGTERM and
// SIGHUP reach the loop through a self-pipe and quit like the menu does, so the quit sequence
// runs exactly once; SIGPIPE is ignored before any thread starts.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "Lumra/ContentView.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupJobs.h"

namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    const ssize_t n = write(quitPipe[1], &byte, 1);  // async-signal-safe; a full pipe already quits
    (void)n;
}

// Why the control server did not start, as the model noted it: ": " and the reason, which
// names the path; "" when no such note is there.
std::string socketProblem(const std::deque<std::string> &messages) {
    static const std::string kNote = "Control socket unavailable: ";
    std::string why;
    for (const std::string &m : messages)
        if (m.compare(0, kNote.size(), kNote) == 0) why = m.substr(kNote.size());
    if (why.empty()) return "";
    const char *variable = getenv("VANTO_SOCKET");
    return ": " + why + (variable ? " (set by VANTO_SOCKET)" : "");
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("Lumra: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    // The sign-in page's web engine shares GL contexts with the windows; set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Lumra");
    // The player window's close quits; other windows closing never does.
    QApplication::setQuitOnLastWindowClosed(false);

    lumra::LumraApp::Options options;
    options.services.arguments.assign(argv + 1, argv + argc);
    lumra::LumraApp lumra(std::move(options));

    QSocketNotifier notifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buf[16];
        while (read(quitPipe[0], buf, sizeof buf) > 0) {
        }
        QApplication::quit();  // the quit sequence runs once, on aboutToQuit
    });

    lumra.window().show();
    if (lumra.model().server())
        fprintf(stderr, "Lumra: control socket %s\n", lumra.model().server()->path().c_str());
    else
        fprintf(stderr, "Lumra: control socket unavailable%s\n", socketProblem(lumra.model().messages()).c_str());
    const int rc = app.exec();
    lumra.terminate();  // a loop ended some other way; does nothing after a quit
    // A pairing job may block in the engine for 20 s more and cannot be cancelled: not joined.
    return lumra::endProcess(rc);
}
