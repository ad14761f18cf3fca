#include "Lumra/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>

#include "velnor/file.h"

namespace lumra {

namespace {

// A real settings file is a few hundred bytes; the same bound as the other files the player reads.
constexpr size_t kMaxFileBytes = size_t(1) << 20;

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool hasNonFinite(const nlohmann::json &j) {
    if (j.is_number_float()) return !std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto &v : j) if (hasNonFinite(v)) return true;
    return false;
}

}  // namespace

std::string Settings::defaultPath() {
    const char *config = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config) {
        base = config;
    } else {
        const char *home = getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/Lumra/settings.json";
}

Settings::Settings(std::string path) : path_(std::move(path)) {
    std::string text;
    const VelnorFileResult read = velnor_file_read(path_, kMaxFileBytes, &text);
    if (read.status == VELNOR_FILE_MISSING) return;
    std::string why;
    if (read.status == VELNOR_FILE_OK) {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            values_ = std::move(parsed);
            return;
        }
        why = "is not a JSON object";
    } else {
        why = velnor_file_problem(read, kMaxFileBytes);
    }
    // Kept for the user to inspect; the next write makes a fresh file. A link is moved, never
    // what it points to.
    const std::string aside = path_ + ".unreadable-" + std::to_string(time(nullptr));
    if (::rename(path_.c_str(), aside.c_str()) == 0)
        loadNote_ = "The settings file could not be read: it " + why + ". It was kept as " + aside +
                    " and the defaults are in use.";
    else
        loadNote_ = "The settings file " + path_ + " could not be read: it " + why + ". The defaults are in use.";
    fprintf(stderr, "Lumra: %s\n", loadNote_.c_str());
}

std::optional<double> Settings::number(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<bool> Settings::boolean(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> Settings::string(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<nlohmann::json> Settings::value(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool Settings::contains(const std::string &key) const {
    std::lock_guard g(lock_);
    return values_.contains(key);
}

bool Settings::set(const std::string &key, const nlohmann::json &value) {
    if (hasNonFinite(value)) return false;
    std::lock_guard g(lock_);
    values_[key] = value;
    return writeLocked();
}

bool Settings::remove(const std::string &key) {
    std::lock_guard g(lock_);
    values_.erase(key);
    return writeLocked();
}

bool Settings::writeLocked() {
    const std::filesystem::path file(path_);
    const std::filesystem::path dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
        ::chmod(dir.c_str(), 0700);
    }
    std::string text;
    try {
        text = values_.dump(2) + "\n";
    } catch (const nlohmann::json::exception &) {
        return false;  // invalid UTF-8 in a stored string
    }
    std::string tmp = (dir / (file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmp.data());  // 0600 from the start
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace lumra
