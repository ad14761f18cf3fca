// Lumra without windows: the application object and the model, so a real player can be run and
// driven over the control channel (kxctl) before the windows exist. SIGINT, SIGTERM and SIGHUP
// run the quit sequence once; SIGPIPE is ignored (sockets write with MSG_NOSIGNAL as well).
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <vector>

#include "Lumra/AppModel.h"

namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    const ssize_t n = write(quitPipe[1], &byte, 1);  // async-signal-safe; a full pipe already quits
    (void)n;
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

    QApplication app(argc, argv);
    QApplication::setApplicationName("Lumra");
    QApplication::setQuitOnLastWindowClosed(false);

    lumra::AppModel::Services services;
    services.arguments.assign(argv + 1, argv + argc);
    lumra::AppModel model(std::move(services));

    QSocketNotifier notifier(quitPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buf[16];
        while (read(quitPipe[0], buf, sizeof buf) > 0) {
        }
        QApplication::quit();  // the quit sequence runs once, on aboutToQuit
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &model, [&] { model.shutdown(); });

    fprintf(stderr, "Lumra: control socket %s\n", model.server() ? model.server()->path().c_str() : "unavailable");
    const int rc = app.exec();
    model.shutdown();  // also when the loop ended some other way; a second call does nothing
    return rc;
}
