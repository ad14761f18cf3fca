// kxctl: one command line becomes one request to the running player; the reply is printed and
// the exit status says success (0), refusal (1) or failure (2).
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "KxCore/ControlServer.h"
#include "Request.h"
#include "velnor/file.h"

namespace {

[[noreturn]] void die(const std::string &message) {
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::exit(2);
}

// Reads at most one byte past the limit, so /dev/zero or a huge file cannot stall the tool.
std::optional<std::string> readLimited(std::istream &in) {
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, size_t(in.gcount()));
        if (text.size() > kxctl::maxStepsFileBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return text;
}

// A steps file: a regular file of bounded size, opened without blocking (a FIFO or a device
// is refused at once). Standard input is read as it comes.
std::optional<std::string> readFile(const std::string &path) {
    if (path == "-") return readLimited(std::cin);
    std::string text;
    if (velnor_file_read(path, kxctl::maxStepsFileBytes, &text).status != VELNOR_FILE_OK) return std::nullopt;
    return text;
}

std::string home() {
    if (const char *h = std::getenv("HOME"); h && *h) return h;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::string cwd() {
    std::string buffer(4096, '\0');
    if (!getcwd(buffer.data(), buffer.size())) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string socketPath = kx::ControlPath::socket();
    std::vector<std::string> args(argv + 1, argv + argc);
    kxctl::Environment env{readFile, home, cwd};

    kxctl::Built built = kxctl::buildRequest(args, env, socketPath);
    if (std::holds_alternative<kxctl::ShowUsage>(built)) {
        std::string text = kxctl::usage(socketPath) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (auto *error = std::get_if<kxctl::UsageError>(&built)) die(error->message);
    const nlohmann::json &request = std::get<nlohmann::json>(built);

    nlohmann::json reply;
    try {
        kx::ControlClient client(socketPath);
        reply = client.send(request);
        if (auto wait = kxctl::waitMilliseconds(reply))
            std::this_thread::sleep_for(std::chrono::milliseconds(*wait) + std::chrono::milliseconds(50));
        // The client closes here, after the wait: closing drops the input still playing.
    } catch (const std::exception &e) {
        die(e.what());
    }

    std::string text;
    try {
        text = reply.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const std::exception &e) {
        die(e.what());
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}
