/*
 * Checks a signed feed for a newer build, downloads that build and puts it in the running
 * program's place. checkForUpdates and installUpdate copy what they need on the GUI thread and
 * pass the blocking steps to runOnWorker, which runs one job at a time; results return through
 * postToMain and end in a signal. A check stores its find in offer_, so an install needs a
 * successful check before it. Failures travel as UpdateError, whose text becomes the failed
 * signal.
 */
#include "Lumra/AppUpdater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "KxCore/BoundedJson.h"
#include "KxCore/ControlServer.h"
#include "KxRemote/RegisteredConsole.h"
#include "Lumra/AppInfo.h"
#include "Lumra/MainHop.h"
#include "Lumra/Settings.h"
#include "velnor/file.h"

namespace lumra {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
// The kernel caps a command line far below this.
constexpr size_t kMaxCommandLine = size_t(4) << 20;

struct Sink {
    std::string data;
    size_t limit;
    bool overflow = false;
};

// Taking fewer bytes than offered makes libcurl end the transfer with an error. With a limit of
// 65536 and 60000 bytes held, a chunk of 16384 would make 76384, so none of it is stored.
size_t collect(char *ptr, size_t size, size_t n, void *user) {
    auto *sink = static_cast<Sink *>(user);
    const size_t bytes = size * n;
    if (sink->data.size() + bytes > sink->limit) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->data.append(ptr, bytes);
    return bytes;
}

// One HTTPS GET with verification on; the body, at most `limit` bytes.
std::string fetch(const std::string &url, size_t limit, const char *what) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw UpdateError("The update check could not start.");
    Sink sink{{}, limit};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // Turns an HTTP status of 400 or above into an error, so an error page is not taken for the
    // body.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // This runs on the worker thread, where libcurl must not use signals for its timeouts.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, AppUpdater::kTimeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl.get());
    // Tested before rc: an aborted transfer also leaves a write error in rc, whose text would hide
    // the real cause.
    if (sink.overflow) throw UpdateError(std::string("The update ") + what + " is larger than expected.");
    if (rc != CURLE_OK)
        throw UpdateError(std::string("The update ") + what + " could not be loaded (" + curl_easy_strerror(rc) + ").");
    return std::move(sink.data);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<uint8_t> publicKey(const AppUpdater::Config &config) {
    auto key = kx::base64DecodeStrict(config.publicKeyBase64);
    if (!key || key->size() != kKeyBytes) throw UpdateError("The update key is not set up.");
    return *key;
}

// Writes a temporary file next to path, since rename replaces a file in one step only within one
// file system. On failure the file is removed and *tmpOut stays untouched; on success the caller
// must rename or unlink it.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string *tmpOut) {
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    // write may take part of the buffer, so the loop offers the rest. An interrupted call is
    // repeated; another result of zero or less is a failure.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // mkstemp creates the file with mode 0600, so without fchmod it could not be executed. fsync
    // puts the contents on disk before the rename gives them the real name.
    ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    *tmpOut = tmp;
    return true;
}

std::string defaultFallback() {
    return (std::filesystem::path(kx::ControlPath::directory()) / "updates").string();
}

void execRestart(const std::string &path) {
    // The same arguments as this run.
    std::string cmdline;
    velnor_file_read("/proc/self/cmdline", kMaxCommandLine, &cmdline);
    std::vector<std::string> args;
    // Each argument ends in a NUL. For "lumra" NUL "--x" NUL (10 bytes) end is 5, then 9, and at
    // becomes 6, then 10, which stops the loop. Empty arguments are kept.
    for (size_t at = 0; at < cmdline.size();) {
        const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    if (args.empty()) args.push_back(path);
    args[0] = path;
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
}

}  // namespace

AppUpdater::Config AppUpdater::configFromConstants() {
    return {AppInfo::constant("update_feed_url"), AppInfo::constant("update_public_key")};
}

bool AppUpdater::isUsable(const Config &config) {
    auto key = kx::base64DecodeStrict(config.publicKeyBase64);
    if (!key || key->size() != kKeyBytes) return false;
    const QUrl url(QString::fromStdString(config.feedURL), QUrl::StrictMode);
    return url.isValid() && url.scheme() == "https" && config.feedURL.rfind("https:", 0) == 0 && !url.host().isEmpty();
}

bool AppUpdater::verify(const std::vector<uint8_t> &key, const std::vector<uint8_t> &signature, const std::string &data) {
    if (key.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Success is exactly 1: a wrong signature gives 0 and other errors may be negative, which a
    // plain truth test would accept.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
}

std::optional<AppUpdater::Offer> AppUpdater::fetchOffer(const Config &config, int64_t currentBuild) {
    if (!isUsable(config)) throw UpdateError("Updates are not set up for this build.");
    const auto key = publicKey(config);
    const std::string feed = fetch(config.feedURL, kMaxFeedBytes, "feed");
    // The suffix goes on the end of the whole address, so "feed.json" becomes "feed.json.sig". 64
    // signature bytes make 88 Base64 characters, well within 1024.
    const std::string sigText = trimmed(fetch(config.feedURL + ".sig", 1024, "feed signature"));
    const auto sig = kx::base64DecodeStrict(sigText);
    if (!sig || !verify(key, *sig, feed)) throw UpdateError("The update feed is not signed by this program's key.");

    // Signed, so now it may be read.
    const auto j = kx::parseJson(feed).value;
    auto bad = [] { return UpdateError("The update feed is malformed."); };
    if (!j.is_object()) throw bad();
    Offer offer;
    // Types are tested before the reads because the JSON library would throw its own exception
    // type, while the worker's job catches UpdateError. A build written as 2.0 is no integer and
    // counts as malformed.
    if (!j.contains("version") || !j["version"].is_string() || !j.contains("build") ||
        !j["build"].is_number_integer() || !j.contains("url") || !j["url"].is_string() || !j.contains("size") ||
        !j["size"].is_number_integer() || !j.contains("signature") || !j["signature"].is_string())
        throw bad();
    offer.version = j["version"].get<std::string>();
    offer.build = j["build"].get<int64_t>();
    offer.url = j["url"].get<std::string>();
    offer.size = j["size"].get<int64_t>();
    auto dsig = kx::base64DecodeStrict(j["signature"].get<std::string>());
    // The size becomes the byte limit of the later download, so it must lie between 1 and
    // 536870912 (512 MiB) before it is cast to size_t.
    if (!dsig || dsig->size() != kSignatureBytes || offer.size <= 0 || offer.size > kMaxDownloadBytes ||
        offer.url.rfind("https://", 0) != 0)
        throw bad();
    offer.signature = std::move(*dsig);
    if (offer.build <= currentBuild) return std::nullopt;  // never offers an older or the same build
    return offer;
}

std::vector<uint8_t> AppUpdater::download(const Offer &offer, const Config &config) {
    const auto key = publicKey(config);
    const std::string body = fetch(offer.url, size_t(offer.size), "download");
    if (int64_t(body.size()) != offer.size) throw UpdateError("The update download has the wrong size.");
    if (!verify(key, offer.signature, body)) throw UpdateError("The update download is not signed by this program's key.");
    return {body.begin(), body.end()};
}

std::optional<std::string> AppUpdater::install(const std::vector<uint8_t> &bytes, const std::string &programPath,
                                               const std::string &fallbackFolder, const std::string &version,
                                               std::string *savedAt) {
    std::string tmp;
    if (writeFile(programPath, bytes, &tmp)) {
        // rename swaps the directory entry, so the running process keeps its old file.
        if (::rename(tmp.c_str(), programPath.c_str()) == 0) return programPath;
        ::unlink(tmp.c_str());
    }
    // The program's folder is not ours to write: keep the verified file where the user can take it.
    std::error_code ec;
    std::filesystem::create_directories(fallbackFolder, ec);
    ::chmod(fallbackFolder.c_str(), 0700);
    // The version becomes part of a file name, so other characters turn into underscores: "1/../x"
    // gives "1_.._x" and stays inside the folder. The cast keeps isalnum off negative values, for
    // which it is undefined.
    std::string safe;
    for (char c : version) safe += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    const std::string target = (std::filesystem::path(fallbackFolder) / ("Lumra-" + safe)).string();
    if (!writeFile(target, bytes, &tmp) || ::rename(tmp.c_str(), target.c_str()) != 0) {
        if (!tmp.empty()) ::unlink(tmp.c_str());
        throw UpdateError("The update was verified but could not be saved.");
    }
    *savedAt = target;
    return std::nullopt;
}

AppUpdater::AppUpdater(Settings &settings, QObject *parent)
    : AppUpdater(settings, configFromConstants(), {}, parent) {}

AppUpdater::AppUpdater(Settings &settings, Config config, Options options, QObject *parent)
    : QObject(parent), settings_(settings), config_(std::move(config)), options_(std::move(options)) {
    // Comes first, since automaticallyChecks below reads it. The options are likewise filled in
    // before checkForUpdates copies from them.
    configured_ = isUsable(config_);
    if (options_.currentBuild < 0) options_.currentBuild = AppInfo::build();
    if (options_.programPath.empty()) {
        std::error_code ec;
        // Resolved at construction, because once the program file has been replaced this link
        // reads with " (deleted)" at its end.
        options_.programPath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    if (options_.fallbackFolder.empty()) options_.fallbackFolder = defaultFallback();
    if (!options_.restart) options_.restart = execRestart;
    // The started updater's automatic check, once per launch.
    if (configured_ && automaticallyChecks()) checkForUpdates();
}

AppUpdater::~AppUpdater() {
    // The worker uses this object, so destruction waits for it, possibly until a running transfer
    // ends or times out.
    if (worker_.joinable()) worker_.join();
}

bool AppUpdater::automaticallyChecks() const {
    return configured_ && settings_.boolean(kAutomaticKey).value_or(true);
}

void AppUpdater::setAutomaticallyChecks(bool on) { settings_.set(kAutomaticKey, on); }

void AppUpdater::runOnWorker(std::function<void()> work) {
    // exchange tests and sets in one step. A call made while a job runs is dropped without a
    // signal, also when one is a check and the other an install.
    if (!configured_ || busy_.exchange(true)) return;
    // The last job has cleared busy_, but its thread is still joinable, and assigning over a
    // joinable std::thread ends the program.
    if (worker_.joinable()) worker_.join();
    prepareMainHop();  // on the GUI thread, before the worker hands back
    worker_ = std::thread([this, work = std::move(work)] {
        pthread_setname_np(pthread_self(), "update.check");
        // work has to catch its own failures, as an exception leaving the thread would end the
        // program. busy_ clears after the result was posted, so a slot may still see busy() as
        // true.
        work();
        busy_ = false;
    });
}

void AppUpdater::checkForUpdates() {
    const Config config = config_;
    const int64_t build = options_.currentBuild;
    runOnWorker([this, config, build] {
        QPointer<AppUpdater> self(this);
        try {
            auto offer = fetchOffer(config, build);
            postToMain([self, offer] {
                if (!self) return;
                // An up-to-date answer clears an older offer; a failed check leaves it in place.
                self->offer_ = offer;
                if (offer) emit self->updateAvailable(QString::fromStdString(offer->version), offer->build);
                else emit self->upToDate();
            });
        } catch (const UpdateError &e) {
            postToMain([self, text = QString::fromStdString(e.what())] {
                if (self) emit self->failed(text);
            });
        }
    });
}

void AppUpdater::installUpdate() {
    if (!offer_) {
        emit failed("There is no update to install.");
        return;
    }
    const Offer offer = *offer_;
    const Config config = config_;
    const std::string program = options_.programPath, fallback = options_.fallbackFolder;
    runOnWorker([this, offer, config, program, fallback] {
        QPointer<AppUpdater> self(this);
        try {
            const auto bytes = download(offer, config);
            std::string savedAt;
            auto path = install(bytes, program, fallback, offer.version, &savedAt);
            postToMain([self, path, savedAt] {
                if (!self) return;
                if (path) {
                    // Emitted before the restart, because a successful execv never returns.
                    emit self->installed(QString::fromStdString(*path));
                    self->options_.restart(*path);
                } else {
                    emit self->savedElsewhere(QString::fromStdString(savedAt));
                }
            });
        } catch (const UpdateError &e) {
            postToMain([self, text = QString::fromStdString(e.what())] {
                if (self) emit self->failed(text);
            });
        }
    });
}

}  // namespace lumra
