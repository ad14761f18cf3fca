#include "KxRemote/CredentialStore.h"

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

#include "KxCore/BoundedJson.h"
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

// The tokens of an object with "access", "refresh" and "expires"; *why names what is wrong.
std::optional<PSNTokens> tokensFrom(const json &object, std::string *why) {
    if (!object.is_object()) {
        *why = "is not an object";
        return std::nullopt;
    }
    const json *access = member(object, "access");
    const json *refresh = member(object, "refresh");
    const json *expires = member(object, "expires");
    if (!access || !access->is_string()) *why = "\"access\" must be text";
    else if (!refresh || !refresh->is_string()) *why = "\"refresh\" must be text";
    else if (!expires || !expires->is_number() || !std::isfinite(expires->get<double>()))
        *why = "\"expires\" must be a number";
    else return PSNTokens{access->get<std::string>(), refresh->get<std::string>(), Instant{expires->get<double>()}};
    return std::nullopt;
}

json tokensJSON(const PSNTokens &tokens) {
    return json{{"access", tokens.access}, {"refresh", tokens.refresh}, {"expires", tokens.expires.sinceReferenceDate}};
}

std::optional<json> parseObject(std::string_view text, std::string *why) {
    ParsedJson parsed = parseJson(text);
    if (!parsed.ok()) {
        *why = jsonProblem(parsed);
        return std::nullopt;
    }
    if (!parsed.value.is_object()) {
        *why = "is not a JSON object";
        return std::nullopt;
    }
    return std::move(parsed.value);
}

// The record of the file's object; *why names the key whose value is wrong.
std::optional<StoredCredentials> decodeObject(const json &root, std::string *why) {
    StoredCredentials out;
    if (const json *v = member(root, "accountID")) {
        if (!v->is_string()) {
            *why = "\"accountID\" must be text";
            return std::nullopt;
        }
        out.accountID = v->get<std::string>();
    }
    if (const json *v = member(root, "console")) {
        if (!v->is_object()) {
            *why = "\"console\" must be an object";
            return std::nullopt;
        }
        try {
            out.console = RegisteredConsole::fromJSON(*v);
        } catch (const RegisteredConsole::DecodeError &e) {
            *why = std::string("\"console\": ") + e.what();
            return std::nullopt;
        }
    }
    if (const json *v = member(root, "psn")) {
        std::string tokensWhy;
        out.psn = tokensFrom(*v, &tokensWhy);
        if (!out.psn) {
            *why = (tokensWhy.rfind("is ", 0) == 0 ? "\"psn\" " : "\"psn\": ") + tokensWhy;
            return std::nullopt;
        }
    }
    if (const json *v = member(root, "consoleDUID")) {
        if (!v->is_string()) {
            *why = "\"consoleDUID\" must be text";
            return std::nullopt;
        }
        out.consoleDUID = v->get<std::string>();
    }
    return out;
}

json encodeObject(const StoredCredentials &c) {
    json root = json::object();
    if (c.accountID) root["accountID"] = *c.accountID;
    if (c.console) root["console"] = json(c.console->toJSON());
    if (c.consoleDUID) root["consoleDUID"] = *c.consoleDUID;
    return root;
}

std::string directory() { return ControlPath::directory(); }

std::string errnoText(int err) { return std::strerror(err); }

// The file's text: a regular file of at most kMaxFileBytes, read without blocking.
std::optional<std::string> readFile(const std::string &file, VelnorFileResult *result) {
    std::string text;
    *result = velnor_file_read(file, kMaxFileBytes, &text);
    if (result->status != VELNOR_FILE_OK) return std::nullopt;
    return text;
}

// Moves a file that is no usable credentials file out of the way under a suffix that no save
// will overwrite. False when it stays where it is.
bool keepAside(const std::string &file, const std::string &why) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm{};
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    int err = 0;
    for (int i = 0; i < kAsideAttempts; i++) {
        std::string aside = file + ".undecodable-" + stamp;
        if (i > 0) aside += "-" + std::to_string(i);
        if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            AccountLog::write("credentials: the file " + file + " " + why + "; kept as " + aside);
            return true;
        }
        err = errno;
        if (err != EEXIST) break;
    }
    AccountLog::write("credentials: the file " + file + " " + why + "; it could not be set aside (" +
                      errnoText(err) + ")");
    return false;
}

// A file at the path that cannot be read is set aside before anything replaces it. False when
// it is still there: then nothing may be written over it.
bool clearUnreadable(const std::string &file) {
    std::string head;
    const VelnorFileResult result = velnor_file_read_head(file, 1, &head);
    if (result.status != VELNOR_FILE_UNREADABLE) return true;
    return keepAside(file, velnor_file_problem(result, kMaxFileBytes));
}

// The "psn" object of the file as it is now, carried over while the store cannot hold tokens.
std::optional<json> currentFileTokens(const std::string &file) {
    VelnorFileResult result;
    const auto text = readFile(file, &result);
    if (!text) return std::nullopt;
    std::string why;
    const auto root = parseObject(*text, &why);
    if (!root) return std::nullopt;
    const json *psn = member(*root, "psn");
    if (!psn || !tokensFrom(*psn, &why)) return std::nullopt;
    return *psn;
}

}  // namespace

std::optional<StoredCredentials> decode(std::string_view text, std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    const auto root = parseObject(text, why);
    if (!root) return std::nullopt;
    return decodeObject(*root, why);
}

std::string encode(const StoredCredentials &credentials) { return encodeObject(credentials).dump(); }

std::optional<PSNTokens> decodeTokens(std::string_view text, std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    const auto root = parseObject(text, why);
    if (!root) return std::nullopt;
    return tokensFrom(*root, why);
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
    const std::string file = path();
    velnor_file_remove_stale(file, kTempPrefix);

    StoredCredentials out;
    VelnorFileResult result;
    if (const auto text = readFile(file, &result)) {
        std::string why;
        if (auto decoded = decode(*text, &why)) out = std::move(*decoded);
        else keepAside(file, "does not decode: " + why);
    } else if (result.status != VELNOR_FILE_MISSING) {
        // Unreadable, a folder, a FIFO, a device or an oversized file: never credentials. Moved
        // aside before anything is written, so the next save can write the file again and the
        // user keeps what was there.
        keepAside(file, velnor_file_problem(result, kMaxFileBytes));
    }
    return out;
}

std::optional<PSNTokens> loadTokensLocked(State &s) {
    std::optional<std::string> item;
    const SecretResult read = storeLocked(s).read(item);
    if (!read.ok) {
        AccountLog::write("credentials: the secret store cannot be read: " + read.error);
    } else if (item) {
        std::string why;
        if (auto tokens = decodeTokens(*item, &why)) return tokens;
        AccountLog::write("credentials: the secret store's item does not decode (" + why + "); ignored");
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
    std::string folderProblem;
    const bool folder = velnor_file_make_folders(dir, &folderProblem);
    if (!folder) AccountLog::write("credentials: cannot save " + file + ": " + folderProblem);
    // A file this process cannot read is the user's until it is out of the way.
    const bool mayReplace = folder && clearUnreadable(file);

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
    if (!mayReplace) {
        if (folder) AccountLog::write("credentials: " + file + " is left as it is; the file part is not saved");
        return report;
    }
    const VelnorFileWriteResult written = velnor_file_replace(file, text, kTempPrefix);
    if (!written.ok()) AccountLog::write("credentials: cannot save " + file + ": " + written.problem);
    report.fileWritten = written.ok();
    return report;
}

}  // namespace kx::CredentialStore
