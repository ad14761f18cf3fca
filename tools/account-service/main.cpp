// kx-account-service: the fake account service for tests and the demo. Host names, client id
// and secret come from the protocol-constants file; certificates are given per host name.
// Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "kxaccount/HttpsServer.h"
#include "kxaccount/OAuthService.h"
#include "kxaccount/SessionService.h"
#include "velnor/constants.h"

namespace {

// The signal handlers do nothing but set this flag, and main's wait loop reads it. volatile
// sig_atomic_t is a type the C++ standard lets a handler write while other code may be reading it.
volatile sig_atomic_t g_stop = 0;

int usage() {
    std::fprintf(stderr,
                 "usage: kx-account-service [--constants FILE] [--address ADDR] [--port N]\n"
                 "         --cert HOST=CERT.pem,KEY.pem ... [--user-id DIGITS] [--expires-in SECONDS] [--log FILE]\n"
                 "         [--session-token-file FILE [--console-token-file FILE] [--console-duid HEX64]]\n"
                 "         [--sign-in-form]\n");
    return 2;
}

// Prints the reason on stderr when the lookup fails, so callers need no message of their own. main
// chains these calls with ||, so the first constant that fails ends the start with exit code 1.
bool constant(const char *name, std::string *out) {
    if (velnor_constants_text(nullptr, name, out) == VELNOR_ERR_SUCCESS) return true;
    std::fprintf(stderr, "kx-account-service: %s\n", velnor_constants_last_error().c_str());
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    kxaccount::HttpsServer::Config server;
    kxaccount::OAuthService::Config oauth;
    std::string logPath, tokenFile, consoleTokenFile, consoleDuid;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // An option that stands last without its value matches no hasValue branch and falls
        // through to usage(), exit code 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--constants" && hasValue) {
            // The constants are looked up after this loop, so --constants may stand anywhere among
            // the options.
            velnor_constants_set_path(argv[++i]);
        } else if (arg == "--address" && hasValue) {
            server.address = argv[++i];
        } else if (arg == "--port" && hasValue) {
            server.port = std::atoi(argv[++i]);
        } else if (arg == "--cert" && hasValue) {
            const std::string spec = argv[++i];
            const size_t eq = spec.find('='), comma = spec.find(',');
            // Both separators must be there, with the first '=' before the first comma. For
            // "a.test=/c.pem,/k.pem", eq is 6 and comma is 13, which gives the host "a.test", the
            // certificate "/c.pem" and the key "/k.pem".
            if (eq == std::string::npos || comma == std::string::npos || comma < eq) return usage();
            server.hosts.push_back({spec.substr(0, eq), spec.substr(eq + 1, comma - eq - 1), spec.substr(comma + 1)});
        } else if (arg == "--user-id" && hasValue) {
            oauth.userID = argv[++i];
        } else if (arg == "--expires-in" && hasValue) {
            oauth.expiresIn = std::atof(argv[++i]);
        } else if (arg == "--session-token-file" && hasValue) {
            tokenFile = argv[++i];
        } else if (arg == "--console-token-file" && hasValue) {
            consoleTokenFile = argv[++i];
        } else if (arg == "--console-duid" && hasValue) {
            consoleDuid = argv[++i];
        } else if (arg == "--sign-in-form") {
            oauth.signInForm = true;
        } else if (arg == "--log" && hasValue) {
            logPath = argv[++i];
        } else {
            return usage();
        }
    }
    if (server.hosts.empty()) return usage();
    std::string redirectHost;
    if (!constant("psn_auth_host", &oauth.authHost) || !constant("psn_client_id", &oauth.clientID) ||
        !constant("psn_client_secret", &oauth.clientSecret) || !constant("psn_redirect_host", &redirectHost))
        return 1;
    // OAuthService compares redirect_uri with this whole string for equality, so a client that
    // adds a slash or a query is refused.
    oauth.redirectPrefix = "https://" + redirectHost + "/remoteplay/redirect";

    std::mutex logMutex;
    FILE *logFile = logPath.empty() ? stderr : std::fopen(logPath.c_str(), "a");
    if (!logFile) {
        std::fprintf(stderr, "kx-account-service: cannot open %s\n", logPath.c_str());
        return 1;
    }
    // Lines come from main's thread and from the server's own thread, so the mutex keeps each one
    // whole. The lambda holds logMutex and logFile by reference; both are declared before https
    // and so outlive it. The flush makes a line readable in the file at once.
    server.log = [&](const std::string &line) {
        std::lock_guard lock(logMutex);
        std::fprintf(logFile, "%s\n", line.c_str());
        std::fflush(logFile);
    };

    // The remote-play part: its hosts come from the constants, the tokens from files (never
    // the command line, where other users could read them).
    std::unique_ptr<kxaccount::SessionService> sessions;
    if (!tokenFile.empty()) {
        kxaccount::SessionService::Config sc;
        std::string domain;
        if (!constant("psn_api_host", &sc.apiHost) || !constant("psn_push_host", &sc.pushHost) ||
            !constant("psn_community_host", &sc.communityHost) || !constant("psn_profile_domain", &domain))
            return 1;
        sc.wsHost = sc.pushHost;
        sc.profileHost = "profile." + domain;
        const auto firstLine = [](const std::string &path, std::string *out) {
            std::ifstream f(path);
            // A file that can't be opened and one whose first line is empty both count as
            // failures. getline drops the line end, and later lines are ignored.
            return f && std::getline(f, *out) && !out->empty();
        };
        if (!firstLine(tokenFile, &sc.token) ||
            (!consoleTokenFile.empty() && !firstLine(consoleTokenFile, &sc.consoleToken))) {
            std::fprintf(stderr, "kx-account-service: cannot read a token file\n");
            return 1;
        }
        sc.consoleDuid = consoleDuid.empty() ? std::string(64, '0') : consoleDuid;
        sessions = std::make_unique<kxaccount::SessionService>(sc);
    }

    // Every install() must come before start(), because the server's thread reads the routes
    // without a lock. The routes point at service, which is destroyed before https, so stop() has
    // to end that thread before main returns.
    kxaccount::HttpsServer https(server);
    kxaccount::OAuthService service(oauth);
    service.install(https);
    if (sessions) sessions->install(https);
    if (!https.start()) return 1;
    // Installed after start(), so a signal during start-up still ends the process in the default
    // way. From here on a signal leads to an orderly stop() instead.
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });
    while (!g_stop) pause();
    https.stop();
    return 0;
}
