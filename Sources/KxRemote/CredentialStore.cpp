#include "KxRemote/CredentialStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "KxCore/ControlServer.h"
#include "KxRemote/AccountLog.h"
#include "velnor/file.h"

namespace kx::CredentialStore {

namespace {

constexpr const char *kFileName = "credentials.json";
constexpr const char *kTempPrefix = ".credentials.json.";  // followed by mkstemp's six characters
constexpr size_t kMaxFileBytes = 1 << 20;                    // larger files are not credentials
constexpr int kAsideAttempts = 100;

using nlohmann::json;

struct State {
    std::mutex mutex;
    std::unique_ptr<SecretStore> store;
    // Tokens the secret store could not take in this run: they live here instead of the file.
    std::optional<PSNTokens> unstoredTokens;
};

State &state() {
    static State *s = new State;
    return *s;
}

SecretStore &storeLocked(State &s) {
    if (!s.store) s.store = makeSystemSecretStore();
    return *s.store;
}

// A key whose value is null counts as absent.
const json *member(const json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<PSNTokens> tokensFrom(const json &object) {
    if (!object.is_object()) return std::nullopt;
    const json *access = member(object, "access");
    const json *refresh = member(object, "refresh");
    const json *expires = member(object, "expires");
    if (!access || !access->is_string() || !refresh || !refresh->is_string() || !expires || !expires->is_number())
        return std::nullopt;
    const double seconds = expires->get<double>();
    if (!std::isfinite(seconds)) return std::nullopt;
    return PSNTokens{access->get<std::string>(), refresh->get<std::string>(), Instant{seconds}};
}

json tokensJSON(const PSNTokens &tokens) {
    return json{{"access", tokens.access}, {"refresh", tokens.refresh}, {"expires", tokens.expires.sinceReferenceDate}};
}

std::optional<json> parseObject(std::string_view text) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<StoredCredentials> decodeObject(const json &root) {
    StoredCredentials out;
    try {
        if (const json *v = member(root, "accountID")) out.accountID = v->get_ref<const std::string &>();
        if (const json *v = member(root, "console")) {
            if (!v->is_object()) return std::nullopt;
            out.console = RegisteredConsole::fromJSON(*v);
        }
        if (const json *v = member(root, "psn")) {
            out.psn = tokensFrom(*v);
            if (!out.psn) return std::nullopt;
        }
        if (const json *v = member(root, "consoleDUID")) out.consoleDUID = v->get_ref<const std::string &>();
    } catch (const json::exception &) {
        return std::nullopt;
    } catch (const RegisteredConsole::DecodeError &) {
        return std::nullopt;
    }
    return out;
}

json encodeObject(const StoredCredentials &c) {
    json root = json::object();
    if (c.accountID) root["accountID"] = *c.accountID;
    if (c.console) root["console"] = json::parse(c.console->toJSON().dump());
    if (c.consoleDUID) root["consoleDUID"] = *c.consoleDUID;
    return root;
}

std::string directory() { return ControlPath::directory(); }

// mkdir -p; the folders it makes are the user's alone.
void makeDirectories(const std::string &dir) {
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

std::string errnoText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// The file's text: a regular file of at most kMaxFileBytes, read without blocking.
std::optional<std::string> readFile(const std::string &file, VelnorFileResult *result) {
    std::string text;
    *result = velnor_file_read(file, kMaxFileBytes, &text);
    if (result->status != VELNOR_FILE_OK) return std::nullopt;
    return text;
}

// Moves an undecodable file out of the way under a suffix that no save will overwrite.
void keepAside(const std::string &file, const char *why) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm{};
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int i = 0; i < kAsideAttempts; i++) {
        std::string aside = file + ".undecodable-" + stamp;
        if (i > 0) aside += "-" + std::to_string(i);
        if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            AccountLog::write(std::string("credentials: the file ") + why + "; kept as " + aside);
            return;
        }
        if (errno != EEXIST) break;
    }
    AccountLog::write(std::string("credentials: the file ") + why + "; " + errnoText("it could not be kept aside"));
}

// Temporary files of saves that a crash interrupted.
void removeStaleTemporaries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    const size_t prefixLength = std::strlen(kTempPrefix);
    while (const dirent *entry = readdir(d)) {
        if (std::strncmp(entry->d_name, kTempPrefix, prefixLength) == 0 && std::strlen(entry->d_name) == prefixLength + 6)
            unlinkat(dirfd(d), entry->d_name, 0);
    }
    closedir(d);
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A temporary file in the same folder, synced, renamed over the file, then the folder synced:
// a crash leaves the old file or the new one, never a torn one.
bool replaceFile(const std::string &dir, const std::string &file, const std::string &text) {
    std::string temp = dir + "/" + kTempPrefix + "XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) {
        AccountLog::write("credentials: " + errnoText("cannot create a temporary file"));
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    if (!ok) AccountLog::write("credentials: " + errnoText("cannot write the temporary file"));
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), file.c_str()) != 0) {
        AccountLog::write("credentials: " + errnoText("cannot replace the file"));
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    chmod(file.c_str(), 0600);
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// The "psn" object of the file as it is now, carried over while the store cannot hold tokens.
std::optional<json> currentFileTokens(const std::string &file) {
    VelnorFileResult result;
    const auto text = readFile(file, &result);
    if (!text) return std::nullopt;
    const auto root = parseObject(*text);
    if (!root) return std::nullopt;
    const json *psn = member(*root, "psn");
    if (!psn || !tokensFrom(*psn)) return std::nullopt;
    return *psn;
}

}  // namespace

std::optional<StoredCredentials> decode(std::string_view text) {
    const auto root = parseObject(text);
    if (!root) return std::nullopt;
    return decodeObject(*root);
}

std::string encode(const StoredCredentials &credentials) { return encodeObject(credentials).dump(); }

std::optional<PSNTokens> decodeTokens(std::string_view text) {
    const auto root = parseObject(text);
    if (!root) return std::nullopt;
    return tokensFrom(*root);
}

std::string encodeTokens(const PSNTokens &tokens) { return tokensJSON(tokens).dump(); }

std::string path() { return directory() + "/" + kFileName; }

void useSecretStore(std::unique_ptr<SecretStore> store) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.store = std::move(store);
}

namespace {

StoredCredentials loadFileLocked() {
    const std::string dir = directory();
    const std::string file = path();
    removeStaleTemporaries(dir);

    StoredCredentials out;
    VelnorFileResult result;
    if (const auto text = readFile(file, &result)) {
        if (auto decoded = decode(*text)) {
            out = std::move(*decoded);
        } else {
            keepAside(file, "does not decode");
        }
    } else if (result.status == VELNOR_FILE_UNREADABLE) {
        AccountLog::write("credentials: the file " + velnor_file_problem(result, kMaxFileBytes));
    } else if (result.status != VELNOR_FILE_MISSING) {
        // A folder, a FIFO, a device or an oversized file: never credentials. Moved aside, the
        // next save can write the file again.
        keepAside(file, velnor_file_problem(result, kMaxFileBytes).c_str());
    }
    return out;
}

std::optional<PSNTokens> loadTokensLocked(State &s) {
    std::optional<std::string> item;
    const SecretResult read = storeLocked(s).read(item);
    if (!read.ok) {
        AccountLog::write("credentials: the secret store cannot be read: " + read.error);
    } else if (item) {
        if (auto tokens = decodeTokens(*item)) return tokens;
        AccountLog::write("credentials: the secret store's item does not decode; ignored");
    }
    return std::nullopt;
}

}  // namespace

StoredCredentials load() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    StoredCredentials out = loadFileLocked();
    if (auto tokens = loadTokensLocked(s)) out.psn = std::move(*tokens);
    if (s.unstoredTokens) out.psn = s.unstoredTokens;
    return out;
}

StoredCredentials loadFile() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    StoredCredentials out = loadFileLocked();
    if (s.unstoredTokens) out.psn = s.unstoredTokens;
    return out;
}

std::optional<PSNTokens> loadTokens() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.unstoredTokens) return s.unstoredTokens;
    return loadTokensLocked(s);
}

SaveReport save(const StoredCredentials &credentials) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    SaveReport report;
    const std::string dir = directory();
    const std::string file = path();
    makeDirectories(dir);

    json root = encodeObject(credentials);
    std::string tokenText;
    try {
        if (credentials.psn) tokenText = encodeTokens(*credentials.psn);
        (void)root.dump();
    } catch (const json::exception &) {
        AccountLog::write("credentials: the record cannot be encoded (invalid UTF-8); nothing is written");
        report.secretStoreError = "the record cannot be encoded";
        return report;
    }
    // The store first: an old "psn" leaves the file only once the store holds the tokens.
    const SecretResult stored = credentials.psn ? storeLocked(s).write(tokenText) : storeLocked(s).erase();
    report.secretStored = stored.ok;
    if (stored.ok) {
        s.unstoredTokens.reset();
    } else {
        report.secretStoreError = stored.error;
        AccountLog::write(std::string("credentials: the secret store cannot ") +
                          (credentials.psn ? "keep the tokens" : "delete the tokens") + ": " + stored.error +
                          (credentials.psn ? "; they stay in memory for this run" : ""));
        s.unstoredTokens = credentials.psn;
        if (credentials.psn) {
            if (auto old = currentFileTokens(file)) root["psn"] = std::move(*old);
        }
    }

    std::string text;
    try {
        text = root.dump();
    } catch (const json::exception &) {
        AccountLog::write("credentials: the record cannot be encoded (invalid UTF-8); the file keeps its state");
        return report;
    }
    report.fileWritten = replaceFile(dir, file, text);
    return report;
}

}  // namespace kx::CredentialStore
