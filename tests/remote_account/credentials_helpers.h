// Shared pieces of the credential tests: sample records, the file's path and a log capture.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KxRemote/AccountLog.h"
#include "KxRemote/CredentialStore.h"

namespace kxtest {

// Distinct seeds give distinct consoles, while the same seed gives equal ones. For seed 1,
// registKey is the bytes 1 to 16 and morning 3 to 18; the casts wrap past 255.
inline kx::RegisteredConsole sampleConsole(uint8_t seed) {
    kx::RegisteredConsole c;
    c.nickname = "PS5-" + std::to_string(seed);
    c.address = "192.168.1." + std::to_string(seed);
    c.isPS5 = true;
    c.mac = "a0:b1:c2:d3:e4:f5";
    for (int i = 0; i < 16; i++) {
        c.registKey.push_back(uint8_t(seed + i));
        c.morning.push_back(uint8_t(seed * 3 + i));
    }
    return c;
}

// The tokens carry a fixed marker and the seed, so a leak can be searched for. The account id
// depends only on whether the seed is odd, and the DUID repeats after 16 seeds.
inline kx::StoredCredentials sampleRecord(uint8_t seed) {
    kx::StoredCredentials r;
    r.accountID = seed % 2 ? "OTAAAAAAAAA=" : "AQAAAAAAAAA=";
    r.console = sampleConsole(seed);
    r.psn = kx::PSNTokens{"SENTINEL-ACCESS-" + std::to_string(seed), "SENTINEL-REFRESH-" + std::to_string(seed),
                          kx::Instant{800000000.25 + seed}};
    r.consoleDUID = std::string(64, "0123456789abcdef"[seed % 16]);
    return r;
}

// The two records the crash test's saver writes in turn (B first).
inline kx::StoredCredentials crashRecord(bool b) {
    // B also lacks the DUID, so the two files differ in their keys and not just in values.
    auto r = sampleRecord(b ? 11 : 10);
    if (b) r.consoleDUID.reset();
    return r;
}

// A file that cannot be opened reads as empty text, without an error.
inline std::string readText(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeText(const std::string &path, const std::string &text, mode_t mode = 0600) {
    {
        // The block closes the stream, which flushes it, before the mode changes.
        std::ofstream f(path, std::ios::trunc);
        f << text;
    }
    chmod(path.c_str(), mode);
}

// Follows links, and gives 0 for a missing file too.
inline mode_t modeOf(const std::string &path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Collects every account log line for the life of the object.
class LogCapture {
public:
    LogCapture() {
        // The sink holds this object's address, so the destructor must clear it. The lock covers
        // lines from other threads.
        kx::AccountLog::setSink([this](const std::string &line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { kx::AccountLog::setSink({}); }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto &l : lines_) all += l + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kxtest
