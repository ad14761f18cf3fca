// The player's persisted settings: one JSON object in $XDG_CONFIG_HOME/Lumra/settings.json
// (default ~/.config/Lumra), folder 0700, file 0600, every change written at once and
// atomically (a temporary file renamed over the old one). A file that cannot be read as a JSON
// object is renamed aside and the player starts from defaults, with a note saying so.
//
// Threads: the model, the reporter and the updater use it on the GUI thread; every member
// takes the one lock, so any thread is safe.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lumra {

class Settings {
public:
    // $XDG_CONFIG_HOME/Lumra/settings.json, with ~/.config when the variable is unset or empty.
    static std::string defaultPath();

    // Reads the file once. Never throws.
    explicit Settings(std::string path = defaultPath());

    // The note for the message log when the file was set aside at load ("" when not).
    const std::string &loadNote() const { return loadNote_; }
    const std::string &path() const { return path_; }

    // Typed reads: a value of another JSON type counts as absent.
    std::optional<double> number(const std::string &key) const;
    std::optional<bool> boolean(const std::string &key) const;
    std::optional<std::string> string(const std::string &key) const;
    std::optional<nlohmann::json> value(const std::string &key) const;
    bool contains(const std::string &key) const;

    // Store or remove one key and write the file. False when the write failed (the value
    // stays in memory for this run). A non-finite number is not stored.
    bool set(const std::string &key, const nlohmann::json &value);
    bool remove(const std::string &key);

private:
    bool writeLocked();

    const std::string path_;
    mutable std::mutex lock_;
    nlohmann::json values_ = nlohmann::json::object();
    std::string loadNote_;
};

}  // namespace lumra
