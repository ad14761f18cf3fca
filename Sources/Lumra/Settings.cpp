/*
 * Loads the player's settings into one in-memory JSON object and writes that whole object back on
 * each change. The constructor reads the file once; the typed getters then answer from values_
 * under lock_ and don't touch the disk. set() and remove() change values_ and call writeLocked()
 * while holding the lock, then pass its result to finish() after releasing it, since finish()
 * takes the same lock to copy the failure callback. A file that can't be used is renamed aside, so
 * the next write can't overwrite it, and values_ stays an empty object.
 */
#include "Lumra/Settings.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "KxCore/BoundedJson.h"
#include "velnor/file.h"

namespace lumra {

namespace {

// A real settings file is a few hundred bytes; the same bound as the other files the player reads.
// A write that would pass it is refused: the next start would set the file aside.
constexpr size_t kMaxFileBytes = size_t(1) << 20;
// Names tried for a file set aside within one second.
constexpr int kAsideAttempts = 100;

using json = nlohmann::json;

// Integers and floating-point numbers are one kind, so 60 and 60.0 both satisfy a number key.
enum class Kind { boolean, number, string, object };

// Every key the player stores, with the type it stores and what a value of another type means.
struct KnownKey {
    const char *key;
    Kind kind;
    const char *otherwise;  // follows "; " in the note
};

// Used in two places: the constructor words a note for each listed key of the wrong kind, and
// boolean() turns a wrong-typed switch into false. A key that isn't listed can still be stored and
// read, but gets neither treatment.
constexpr KnownKey kKnownKeys[] = {
    {"profile", Kind::object, "the default stream profile is used"},
    {"pacing", Kind::string, "smooth pacing is used"},
    {"generationSpeed", Kind::string, "the generation speed follows the power source"},
    {"sharpScaling", Kind::boolean, "it counts as false"},
    {"outputFPS", Kind::number, "60 FPS is used"},
    {"telemetryEnabled", Kind::boolean, "it counts as false: no performance report is sent"},
    {"telemetryLastReport", Kind::string, "no last report is shown"},
    {"telemetryNoticeSeen", Kind::boolean, "it counts as false"},
    {"automaticallyChecksForUpdates", Kind::boolean, "it counts as false: updates are not checked by themselves"},
};

// The result points into the static table, so it stays valid without a copy; nullptr means the key
// isn't listed.
const KnownKey *known(const std::string &key) {
    for (const KnownKey &k : kKnownKeys)
        if (key == k.key) return &k;
    return nullptr;
}

bool hasKind(const json &v, Kind kind) {
    switch (kind) {
        case Kind::boolean: return v.is_boolean();
        case Kind::number: return v.is_number();
        case Kind::string: return v.is_string();
        case Kind::object: return v.is_object();
    }
    return false;
}

const char *kindWords(Kind kind) {
    switch (kind) {
        case Kind::boolean: return "true or false";
        case Kind::number: return "a number";
        case Kind::string: return "a text";
        case Kind::object: return "an object";
    }
    return "";
}

// Names the value found for a load note. A boolean is shown as itself, but a text only by its
// type, so the content of a string doesn't reach the log.
const char *valueWords(const json &v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case json::value_t::string: return "a text";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        // Left for the library's other types, binary and discarded.
        default: break;
    }
    return "a value";
}

// JSON has no NaN or infinity, and the library's dump() writes them as null, so such a number
// would come back as another type. Arrays and objects are searched to the bottom by recursion.
bool hasNonFinite(const json &j) {
    if (j.is_number_float()) return !std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto &v : j)
            if (hasNonFinite(v)) return true;
    return false;
}

// One key per line, each value compact: readable, and as long as the values themselves (an
// indented dump of a deep value grows with the square of its depth).
std::string fileText(const json &values) {
    // An empty object gives "{}" and a newline; {"a":1} gives "{", then two spaces and "a": 1,
    // then "}", each on its own line.
    std::string text = "{";
    bool first = true;
    for (const auto &[key, value] : values.items()) {
        text += first ? "\n  " : ",\n  ";
        // Dumping the key as a JSON string adds the quotes and escapes. dump() throws on text that
        // isn't valid UTF-8, which writeLocked() catches.
        text += json(key).dump() + ": " + value.dump();
        first = false;
    }
    text += first ? "}\n" : "\n}\n";
    return text;
}

// "/x/y.json" gives "/x", "/y.json" gives "/" rather than an empty string, and a bare "y.json"
// gives ".".
std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Renames the file out of the way under a name no other file has; "" when it stayed.
std::string setAside(const std::string &path) {
    const std::string stem = path + ".unreadable-" + std::to_string(time(nullptr));
    // Tries the stem first, then "-1" up to "-99".
    for (int i = 0; i < kAsideAttempts; i++) {
        const std::string aside = i == 0 ? stem : stem + "-" + std::to_string(i);
        // RENAME_NOREPLACE makes the test for a free name and the rename one step, so a file kept
        // earlier can't be overwritten.
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        // Only a taken name is worth another try; a different error would not go away with a new
        // suffix.
        if (errno != EEXIST) break;
    }
    return "";
}

}  // namespace

std::string Settings::defaultPath() {
    const char *config = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config) {
        base = config;
    } else {
        // Without a usable HOME the path becomes "./.config/Lumra/settings.json", relative to the
        // working directory.
        const char *home = getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.config";
    }
    return base + "/Lumra/settings.json";
}

Settings::Settings(std::string path) : path_(std::move(path)) {
    velnor_file_remove_stale(path_);
    std::string text;
    const VelnorFileResult read = velnor_file_read(path_, kMaxFileBytes, &text);
    // No file is the normal first start: no note, empty values_, and nothing is created until the
    // first set() or remove().
    if (read.status == VELNOR_FILE_MISSING) return;
    std::string why;
    if (read.status == VELNOR_FILE_OK) {
        kx::ParsedJson parsed = kx::parseJson(text);
        text.clear();
        if (parsed.ok() && parsed.value.is_object()) {
            values_ = std::move(parsed.value);
            // A wrong-typed value is only noted. It stays in values_ and goes back to disk with
            // the next write, until set() replaces it. "outputFPS": "fast" is noted as a text
            // where a number belongs.
            for (const KnownKey &k : kKnownKeys) {
                const auto it = values_.find(k.key);
                if (it == values_.end() || hasKind(*it, k.kind)) continue;
                loadNotes_.push_back(std::string("The setting \"") + k.key + "\" in " + path_ + " holds " +
                                     valueWords(*it) + " where " + kindWords(k.kind) + " belongs; " + k.otherwise +
                                     ".");
            }
            for (const auto &line : loadNotes_) fprintf(stderr, "Lumra: %s\n", line.c_str());
            return;
        }
        why = parsed.ok() ? "is not a JSON object" : kx::jsonProblem(parsed);
    } else {
        why = velnor_file_problem(read, kMaxFileBytes);
    }
    // Kept for the user to inspect; the next write makes a fresh file. A link is moved, never
    // what it points to.
    const std::string aside = setAside(path_);
    if (!aside.empty())
        loadNotes_.push_back("The settings file could not be read: it " + why + ". It was kept as " + aside +
                             " and the defaults are in use.");
    else
        loadNotes_.push_back("The settings file " + path_ + " could not be read: it " + why + " (" + strerror(errno) +
                             " when setting it aside). The defaults are in use.");
    fprintf(stderr, "Lumra: %s\n", loadNotes_.back().c_str());
}

std::optional<double> Settings::number(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// An absent key gives nullopt, so the caller's default applies. "sharpScaling": 1 gives false
// because the table lists it as a switch, while the same 1 under an unlisted key gives nullopt.
std::optional<bool> Settings::boolean(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    if (const KnownKey *k = known(key); k && k->kind == Kind::boolean) return false;
    return std::nullopt;
}

std::optional<std::string> Settings::string(const std::string &key) const {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Hands out a copy made under the lock, so a later set() on another thread can't change what the
// caller holds.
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

void Settings::setOnSaveFailure(std::function<void(const std::string &line)> callback) {
    std::lock_guard g(lock_);
    onSaveFailure_ = std::move(callback);
}

bool Settings::set(const std::string &key, const nlohmann::json &value, std::string *error) {
    // Depth is tested first, so the recursion in hasNonFinite() only runs on values of bounded
    // nesting. A refusal here leaves memory and file as they were and is told through *error
    // alone, without the callback.
    if (kx::jsonDepth(value) > kx::kMaxJsonNesting || hasNonFinite(value)) {
        if (error) *error = "the value of \"" + key + "\" cannot be stored as JSON";
        return false;
    }
    std::string failure;
    {
        std::lock_guard g(lock_);
        // Memory changes before the write, so a failed write still leaves the new value in use for
        // this run.
        values_[key] = value;
        failure = writeLocked();
    }
    return finish(failure, error);
}

bool Settings::remove(const std::string &key, std::string *error) {
    std::string failure;
    {
        std::lock_guard g(lock_);
        // Erasing an absent key changes nothing, but the file is written all the same.
        values_.erase(key);
        failure = writeLocked();
    }
    return finish(failure, error);
}

// Must be called without lock_, which isn't recursive. On success *error becomes empty.
bool Settings::finish(const std::string &failure, std::string *error) {
    if (error) *error = failure;
    if (failure.empty()) return true;
    fprintf(stderr, "Lumra: %s\n", failure.c_str());
    std::function<void(const std::string &)> callback;
    {
        std::lock_guard g(lock_);
        // Copied under the lock and run outside it, so the callback may use this object without a
        // deadlock, and setOnSaveFailure() may replace it meanwhile.
        callback = onSaveFailure_;
    }
    if (callback) callback(failure);
    return false;
}

// The caller holds lock_, so the text is one consistent state and writes can't overtake each
// other. Both checks on the text come before any disk access, so a refused write leaves the
// existing file untouched.
std::string Settings::writeLocked() {
    const std::string failed = "The settings could not be saved to " + path_ + ": ";
    std::string text;
    try {
        text = fileText(values_);
    } catch (const json::exception &) {
        return failed + "a stored text is not valid UTF-8.";
    }
    // Exactly 1048576 bytes still pass, the same bound the constructor reads with.
    if (text.size() > kMaxFileBytes) return failed + "they would be larger than 1 MiB.";
    std::string problem;
    if (!velnor_file_make_folders(folderOf(path_), &problem)) return failed + problem + ".";
    const VelnorFileWriteResult written = velnor_file_replace(path_, text);
    if (!written.ok()) return failed + written.problem + ".";
    return "";
}

}  // namespace lumra
