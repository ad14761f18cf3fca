// The settings file as outside input: whatever it holds, the load ends, a file it cannot use is
// set aside with exactly its bytes, every typed read answers, and a usable file survives a save
// with every value the user had.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KxCore/BoundedJson.h"
#include "Lumra/Settings.h"

namespace {

std::string folder;

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool nonFinite(const nlohmann::json &j) {
    if (j.is_number_float()) return !std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto &v : j)
            if (nonFinite(v)) return true;
    return false;
}

constexpr const char *kKeys[] = {"profile",          "pacing",           "generationSpeed",
                                 "sharpScaling",     "outputFPS",        "telemetryEnabled",
                                 "telemetryLastReport", "telemetryNoticeSeen", "automaticallyChecksForUpdates"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char dirTemplate[] = "/tmp/kx-fuzz-settings-XXXXXX";
    folder = mkdtemp(dirTemplate);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string path = folder + "/settings.json";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(e.path(), ec);
    std::ofstream(path, std::ios::binary) << input;

    const kx::ParsedJson parsed = kx::parseJson(input);
    const bool usable = parsed.ok() && parsed.value.is_object();
    {
        lumra::Settings s(path);
        for (const char *key : kKeys) {
            (void)s.number(key);
            (void)s.string(key);
            (void)s.value(key);
            // A switch of another type reads as off, never on.
            if (s.contains(key) && !s.value(key)->is_boolean() && s.boolean(key) == true) abort();
        }
        if (!usable) {
            // Set aside with the user's bytes; nothing left at the path.
            if (std::filesystem::exists(std::filesystem::symlink_status(path))) abort();
            bool kept = false;
            for (const auto &e : std::filesystem::directory_iterator(folder, ec))
                kept = kept || readAll(e.path().string()) == input;
            if (!kept || s.loadNotes().empty()) abort();
            return 0;
        }
        if (!s.set("fuzzMarker", true)) abort();
    }
    // Read back, not set aside: every value the user had, unchanged (but a number too large for
    // a double, which JSON can only write as null).
    lumra::Settings again(path);
    if (!std::filesystem::exists(path)) abort();
    for (const auto &[key, value] : parsed.value.items())
        if (key != "fuzzMarker" && again.value(key) != value && !nonFinite(value)) abort();
    if (again.boolean("fuzzMarker") != true) abort();
    return 0;
}
