/*
 * Reads facts about the machine from small sysfs files, uname and Qt, and turns them into plain
 * values with a fallback for whatever can't be read. The overloads without an argument pass the
 * real sysfs root to those that take one, and these go through readLine() and readNumber(), where
 * an empty optional means unreadable or malformed. The screen rate's override is the one piece of
 * shared state and has its own lock.
 */
#include "Lumra/SystemFacts.h"

#include <sys/utsname.h>

#include <QGuiApplication>
#include <QScreen>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "velnor/file.h"

namespace lumra::SystemFacts {

namespace {

constexpr const char *kSysRoot = "/sys";
constexpr size_t kMaxSysFile = 64 * 1024;

// The first line of a small virtual file (sysfs reports a page for each).
std::optional<std::string> readLine(const std::filesystem::path &path) {
    std::string text;
    if (velnor_file_read(path.string(), kMaxSysFile, &text).status != VELNOR_FILE_OK) return std::nullopt;
    // Text without a newline is taken whole, as find then gives npos.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::optional<long long> readNumber(const std::filesystem::path &path) {
    auto line = readLine(path);
    if (!line || line->empty()) return std::nullopt;
    char *end = nullptr;
    const long long v = strtoll(line->c_str(), &end, 10);
    // The whole line has to be a number: "42000" passes, while "42 C" and "abc" give nothing.
    if (end == line->c_str() || *end) return std::nullopt;
    return v;
}

std::mutex screenLock;
std::optional<double> screenOverride;

}  // namespace

const char *thermalName(int level) {
    switch (level) {
        case fair: return "fair";
        case serious: return "serious";
        default: return level >= critical ? "critical" : "nominal";
    }
}

bool onBattery() {
    if (getenv("KX_TEST_ON_BATTERY")) return true;
    return onBattery(kSysRoot);
}

bool onBattery(const std::string &sysRoot) {
    // With the error code passed, a folder that can't be opened gives an empty loop instead of an
    // exception, so the answer is false.
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(sysRoot) / "class/power_supply";
    bool battery = false, external = false;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto type = readLine(entry.path() / "type").value_or("");
        if (type == "Battery") {
            // A battery that reports itself absent does not count.
            battery = battery || readNumber(entry.path() / "present").value_or(1) != 0;
        } else if (type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD") {
            // The defaults differ on purpose of the result: a battery without a readable "present"
            // counts as there, a supply without a readable "online" counts as unplugged. One
            // online supply outweighs any number of batteries, in whatever order the entries come.
            external = external || readNumber(entry.path() / "online").value_or(0) != 0;
        }
    }
    return battery && !external;
}

int thermalLevel() { return thermalLevel(kSysRoot); }

// Works in the unit of the files, thousandths of a degree. At 85000, with a passive trip at 80000
// and a critical one at 100000, the zone gives serious.
int thermalLevel(const std::string &sysRoot) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(sysRoot) / "class/thermal";
    int level = nominal;
    for (const auto &zone : std::filesystem::directory_iterator(dir, ec)) {
        if (zone.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
        const auto temp = readNumber(zone.path() / "temp");
        if (!temp) continue;
        for (int i = 0; i < 32; ++i) {
            const std::string stem = "trip_point_" + std::to_string(i);
            const auto trip = readNumber(zone.path() / (stem + "_temp"));
            const auto type = readLine(zone.path() / (stem + "_type"));
            // Trip points are read from 0 upwards and the first one that lacks a readable
            // temperature or type ends the zone, so later numbers are not looked at.
            if (!trip || !type) break;
            // A temperature equal to the trip point counts as reached.
            if (*temp < *trip) continue;
            if (*type == "active") level = std::max(level, int(fair));
            else if (*type == "passive") level = std::max(level, int(serious));
            else if (*type == "hot" || *type == "critical") level = critical;
        }
    }
    return level;
}

std::string hardwareModel() { return hardwareModel(kSysRoot); }

std::string hardwareModel(const std::string &sysRoot) {
    const std::filesystem::path dir = std::filesystem::path(sysRoot) / "class/dmi/id";
    const std::string product = readLine(dir / "product_name").value_or("");
    const std::string vendor = readLine(dir / "sys_vendor").value_or("");
    if (product.empty()) return vendor.empty() ? "unknown" : vendor;
    // The vendor is left out when the product name already starts with it, compared case by case:
    // "Acme" and "Acme Book" give "Acme Book", "Acme" and "Book" give "Acme Book" too.
    if (vendor.empty() || product.rfind(vendor, 0) == 0) return product;
    return vendor + " " + product;
}

std::string osVersion() {
    struct utsname u {};
    if (uname(&u) != 0) return "0.0.0";
    return osVersionFromRelease(u.release);
}

// Reads up to three numbers joined by dots and stops at the first character that doesn't fit:
// "6.8-rc2" gives 6 and 8, stops at the dash and returns "6.8.0".
std::string osVersionFromRelease(const std::string &release) {
    long parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        // The digit check comes first because stol would also accept leading spaces or a sign.
        if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) break;
        size_t used = 0;
        try {
            parts[i] = std::stol(release.substr(pos), &used);
        } catch (...) {
            // A number too large for long lands here and its part stays 0.
            break;
        }
        pos += used;
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

double screenRate() {
    {
        std::lock_guard g(screenLock);
        if (screenOverride) return *screenOverride;
    }
    // Screens exist only under a QGuiApplication; with no application or a plain core one the
    // answer is 60.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return 60;
    QScreen *screen = QGuiApplication::primaryScreen();
    const double hz = screen ? screen->refreshRate() : 0;
    return hz > 0 ? hz : 60;
}

void setScreenRateForTesting(std::optional<double> hz) {
    std::lock_guard g(screenLock);
    screenOverride = hz;
}

}  // namespace lumra::SystemFacts
