// The player's own update checker. The feed address and the Ed25519 public key come from the
// protocol-constants file (`update_feed_url`, `update_public_key`). The feed is a small JSON
// object with a detached signature beside it (the feed address + ".sig", Base64 of the
// signature over the feed's exact bytes):
//   {"version": "0.2.0", "build": 2, "url": "https://.../Lumra", "size": 1234,
//    "signature": "<Base64 Ed25519 signature over the download's bytes>"}
// Both signatures are checked with OpenSSL before anything of the feed or the download is
// used; only a build newer than the running one is offered. Installing renames the verified
// program file into place and restarts it; when that folder cannot be written, the verified
// file is kept in the player's data folder and its path is reported instead.
//
// Threads: the object lives on the GUI thread; network work runs on its own thread
// "update.check", whose results come back as queued signals. The destructor joins it.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumra {

class Settings;

// A failed check, download or install; what() is the text shown to the user.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AppUpdater : public QObject {
    Q_OBJECT
public:
    static constexpr size_t kMaxFeedBytes = 64 * 1024;
    static constexpr int64_t kMaxDownloadBytes = int64_t(512) << 20;
    static constexpr long kTimeoutSeconds = 60;
    static constexpr const char *kAutomaticKey = "automaticallyChecksForUpdates";

    struct Config {
        std::string feedURL;
        std::string publicKeyBase64;
    };
    // From the constants file.
    static Config configFromConstants();
    // Usable exactly when the key decodes (standard Base64) to 32 bytes and the feed address
    // parses with the scheme "https".
    static bool isUsable(const Config &config);

    struct Offer {
        std::string version;
        int64_t build = 0;
        std::string url;
        int64_t size = 0;
        std::vector<uint8_t> signature;
    };

    struct Options {
        int64_t currentBuild = -1;    // AppInfo::build() when negative
        std::string programPath;      // the running program when empty
        std::string fallbackFolder;   // $XDG_DATA_HOME/Lumra/updates when empty
        // Starts the installed program; execv with this process's arguments when empty.
        std::function<void(const std::string &path)> restart;
    };

    AppUpdater(Settings &settings, Config config, Options options, QObject *parent = nullptr);
    explicit AppUpdater(Settings &settings, QObject *parent = nullptr);
    ~AppUpdater() override;

    // Decided once at construction.
    bool isConfigured() const { return configured_; }
    // The automatic-check flag (stored in the settings; on by default); false when unconfigured.
    bool automaticallyChecks() const;
    void setAutomaticallyChecks(bool on);

    // Starts a check on the worker thread (nothing when unconfigured or one is running).
    // Outcome: updateAvailable, upToDate or failed.
    void checkForUpdates();
    // Downloads, verifies and installs the last offer. Outcome: installed (then the restart),
    // savedElsewhere or failed.
    void installUpdate();
    bool busy() const { return busy_.load(); }

    // The blocking steps, for the worker and tests. Each throws UpdateError.
    static std::optional<Offer> fetchOffer(const Config &config, int64_t currentBuild);
    static std::vector<uint8_t> download(const Offer &offer, const Config &config);
    // Writes the verified bytes over `programPath` (atomically, executable); returns the
    // installed path, or nullopt when the folder cannot be written (then *savedAt holds where
    // the file was kept in `fallbackFolder`).
    static std::optional<std::string> install(const std::vector<uint8_t> &bytes, const std::string &programPath,
                                              const std::string &fallbackFolder, const std::string &version,
                                              std::string *savedAt);
    // Ed25519 over `data`; false for a key or signature of the wrong size.
    static bool verify(const std::vector<uint8_t> &publicKey, const std::vector<uint8_t> &signature,
                       const std::string &data);

signals:
    void updateAvailable(const QString &version, qint64 build);
    void upToDate();
    void failed(const QString &message);
    void installed(const QString &path);
    void savedElsewhere(const QString &path);

private:
    void runOnWorker(std::function<void()> work);

    Settings &settings_;
    const Config config_;
    Options options_;
    bool configured_ = false;
    std::optional<Offer> offer_;  // GUI thread
    std::atomic<bool> busy_{false};
    std::thread worker_;
};

}  // namespace lumra
