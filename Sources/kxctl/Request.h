// How one kxctl command line becomes one control-channel request. Pure functions, shared by the
// tool and its tests; the caller supplies the environment (socket path, files, home, cwd).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kxctl {

// The help text with the button list and the socket line, without a final line break.
std::string usage(const std::string &socketPath);

// A decimal integer with an optional sign; nullopt for anything else, including texts
// outside the 64-bit range.
std::optional<int64_t> parseInteger(const std::string &text);
// The whole text as a finite floating-point number (no leading space); nullopt otherwise.
std::optional<double> parseNumber(const std::string &text);

// What the builder needs from outside.
struct Environment {
    // Reads a whole file ("-" is standard input); nullopt when it cannot be read.
    std::function<std::optional<std::string>(const std::string &path)> readFile;
    std::function<std::string()> home;
    std::function<std::string()> cwd;
};

struct ShowUsage {};                        // print the usage, exit 0
struct UsageError { std::string message; }; // die with this message, exit 2
using Built = std::variant<nlohmann::json, ShowUsage, UsageError>;

// args: the program's arguments without the program name.
Built buildRequest(const std::vector<std::string> &args, const Environment &env, const std::string &socketPath);

// "~" and "~/..." against home, then absolute against cwd.
std::string expandPath(const std::string &path, const std::string &home, const std::string &cwd);

// The player's "duration_ms" as the tool's wait in milliseconds: only with "ok" true and an
// integer duration, clamped to the mixer's range so a bad reply cannot stall the tool.
std::optional<int64_t> waitMilliseconds(const nlohmann::json &reply);

// The largest synthetic-input duration the player's mixer accepts.
inline constexpr int64_t maxWaitMs = 30000;
// A steps file larger than one control line can never be sent.
inline constexpr size_t maxStepsFileBytes = size_t(1) << 20;

}  // namespace kxctl
