// The player's persisted settings: one JSON object in $XDG_CONFIG_HOME/Lumra/settings.json
// (default ~/.config/Lumra), folder 0700, file 0600, every change written at once and
// atomically (an exclusive temporary beside the file, synced and renamed over it; through a
// symbolic link to its target). A file that cannot be read as a JSON object of bounded size and
// nesting is renamed aside and the player starts from defaults, with a note saying so; a known
// key holding a value of the wrong type is noted too. A write that fails is said: a line on
// standard error naming the file and the reason, the failure callback, and the setter's result.
//
// Threads: the model, the reporter and the updater use it on the GUI thread; every member
// takes the one lock, so any thread is safe.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumra {

class Settings {
public:
    // $XDG_CONFIG_HOME/Lumra/settings.json, with ~/.config when the variable is unset or empty.
    static std::string defaultPath();

    // Reads the file once (and removes the temporaries of writes a crash cut short). Never throws.
    explicit Settings(std::string path = defaultPath());

    // Lines for the message log about the file as it was read: set aside, or a known key with a
    // value of the wrong type. Empty when there was nothing to say.
    const std::vector<std::string> &loadNotes() const { return loadNotes_; }
    const std::string &path() const { return path_; }

    // Typed reads: a value of another JSON type counts as absent. A known switch (a Bool key)
    // holding another type reads as false: it never turns on what the user may have turned off.
    std::optional<double> number(const std::string &key) const;
    std::optional<bool> boolean(const std::string &key) const;
    std::optional<std::string> string(const std::string &key) const;
    std::optional<nlohmann::json> value(const std::string &key) const;
    bool contains(const std::string &key) const;

    // Store or remove one key and write the file. False when the value was refused (a non-finite
    // number) or the write failed; the value then stays in memory for this run, and *error (when
    // given) holds the line that was said.
    bool set(const std::string &key, const nlohmann::json &value, std::string *error = nullptr);
    bool remove(const std::string &key, std::string *error = nullptr);

    // Called with the line of every failed write, on the thread that wrote, outside the lock.
    void setOnSaveFailure(std::function<void(const std::string &line)> callback);

private:
    std::string writeLocked();  // "" when written, else the line to say

    bool finish(const std::string &failure, std::string *error);

    const std::string path_;
    mutable std::mutex lock_;
    nlohmann::json values_ = nlohmann::json::object();
    std::vector<std::string> loadNotes_;
    std::function<void(const std::string &)> onSaveFailure_;
};

}  // namespace lumra
