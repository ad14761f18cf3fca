// Protocol constants: one JSON file, read lazily, never logged.
#include "velnor/constants.h"

#include <json-c/json.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/crypto.h>

#include "velnor/file.h"

namespace {
// Serves protocol constants by name from a JSON file, checked against a table built from
// protocol_constants.def. lookup loads the file on first need into one mutex-guarded Store and
// hands out copies; the typed getters then check form and size. Failures they meet pass through
// fail, which keeps the text per thread. The getters ask for the path only after lookup has
// released the mutex, since taking it twice on one thread would deadlock. A generator at the end
// writes reproducible values for the same table.
const VelnorConstantInfo kTable[] = {
#define VELNOR_CONSTANT(name, kind, size, role) {#name, VELNOR_CONSTANT_##kind, size, role},
#include "protocol_constants.def"
#undef VELNOR_CONSTANT
};
constexpr size_t kTableSize = sizeof(kTable) / sizeof(kTable[0]);
// The generated file is about 40 KiB; anything past this is not a constants file.
constexpr size_t kMaxFileSize = 1 << 20;

// Other covers JSON types that fit neither form, negative integers included. Such an entry still
// counts as present, so a getter reports a bad value instead of a missing one.
struct Value {
    enum Type { String, Number, Other } type = Other;
    std::string text;
    uint64_t number = 0;
};

// The fields after the mutex are read and written only while it is held.
struct Store {
    std::mutex mutex;
    std::string explicit_path;
    // Means that a load was tried, not that it worked. A failed load is remembered too, and is
    // retried only after velnor_constants_set_path or by velnor_constants_load.
    bool loaded = false;
    std::string load_error;  // why the file could not be used, "" when it could
    std::map<std::string, Value> values;
};

// Made on first use and deliberately not deleted, so code that runs during process exit can still
// reach it. C++ makes the initialisation of a local static thread-safe.
Store &store() {
    static Store *instance = new Store;
    return *instance;
}

// One text per thread, so a failure on another thread cannot overwrite it. A later success does
// not clear it.
thread_local std::string t_last_error;

// An empty variable counts as unset. With XDG_DATA_HOME unset and HOME=/home/user the result is
// /home/user/.local/share/Lumra/protocol-constants.json; with neither set it is relative to the
// working directory.
std::string default_path() {
    std::string base;
    if (const char *xdg = getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char *home = getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        base = ".";
    }
    return base + "/Lumra/protocol-constants.json";
}

// An explicit path wins over the environment variable, which wins over the default. The caller
// holds the store's mutex, because explicit_path is read here.
std::string resolve_path_locked(const Store &s) {
    if (!s.explicit_path.empty()) return s.explicit_path;
    if (const char *env = getenv(VELNOR_CONSTANTS_ENV); env && *env) return env;
    return default_path();
}

// A regular file of at most kMaxFileSize bytes that is not empty; a FIFO, a device or
// /dev/zero is refused at once.
bool read_file(const std::string &path, std::string *text, std::string *error) {
    const VelnorFileResult r = velnor_file_read(path, kMaxFileSize, text);
    if (r.status != VELNOR_FILE_OK) {
        *error = velnor_file_problem(r, kMaxFileSize);
        return false;
    }
    // Caught before parsing, so the message says what is wrong instead of reporting a syntax
    // error.
    if (text->empty()) {
        *error = "is empty";
        return false;
    }
    return true;
}

// Called with the mutex held. Afterwards either load_error is set, or values holds the members of
// the object, whether the table lists them or not.
void load_locked(Store &s) {
    if (s.loaded) return;
    // Set before the work starts, so a broken file is read once and not again on each lookup.
    s.loaded = true;
    s.values.clear();
    s.load_error.clear();
    const std::string path = resolve_path_locked(s);
    std::string text;
    if (!read_file(path, &text, &s.load_error)) return;
    json_tokener *tok = json_tokener_new();
    if (!tok) {
        s.load_error = "cannot be parsed (out of memory)";
        return;
    }
    // The cast to int loses nothing, since read_file refuses more than 1 MiB.
    json_object *root = json_tokener_parse_ex(tok, text.data(), int(text.size()));
    const json_tokener_error jerr = json_tokener_get_error(tok);
    // The end position and the error belong to the tokener and must be fetched before it is freed.
    const size_t used = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    bool trailing = false;
    // The parser stops after the first complete value, so "{} x" would pass without this scan.
    // White space such as a final newline is allowed. isspace needs the unsigned cast, as a
    // negative char is undefined for it.
    for (size_t i = used; root && i < text.size(); i++)
        if (!isspace(static_cast<unsigned char>(text[i]))) trailing = true;
    if (!root || jerr != json_tokener_success || trailing) {
        // json_tokener_continue means the text ended inside a value, as in {"a": 1 without the
        // closing brace.
        s.load_error = jerr == json_tokener_continue ? "is not valid JSON (truncated)"
                                                     : std::string("is not valid JSON (") +
                                                           (trailing ? "text after the object"
                                                                     : json_tokener_error_desc(jerr)) +
                                                           ")";
        // With trailing text the object itself was parsed, so it still has to be released here.
        if (root) json_object_put(root);
        return;
    }
    if (!json_object_is_type(root, json_type_object)) {
        s.load_error = "is not a JSON object";
        json_object_put(root);
        return;
    }
    json_object_object_foreach(root, key, val) {
        Value v;
        if (json_object_is_type(val, json_type_string)) {
            v.type = Value::String;
            // Copied, because the string belongs to root, which is released at the end.
            v.text = json_object_get_string(val);
        } else if (json_object_is_type(val, json_type_int) && json_object_get_int64(val) >= 0) {
            v.type = Value::Number;
            v.number = uint64_t(json_object_get_int64(val));
        }
        s.values[key] = std::move(v);  // a value of the wrong type is rejected when asked for
    }
    json_object_put(root);
}

// The text names the file, the reason and the constant, but not the value, so it can be logged.
VelnorErrorCode fail(VelnorLog *log, VelnorErrorCode code, const std::string &path, const char *name,
                     const char *what) {
    t_last_error = "Protocol constants file " + path + " " + what + ": value \"" + name + "\" is not available";
    // The text is passed as an argument, because a percent sign in the path would otherwise be
    // read as a format.
    velnor_log(log, VELNOR_LOG_ERROR, "%s", t_last_error.c_str());
    return code;
}

// Looks a value up; on failure logs and returns the code.
VelnorErrorCode lookup(VelnorLog *log, const char *name, VelnorConstantKind kind, Value *out) {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    load_locked(s);
    const std::string path = resolve_path_locked(s);
    const VelnorConstantInfo *info = velnor_constants_info(name);
    // Tested ahead of the file's state: an unlisted name or the wrong kind is a mistake in the
    // calling code, whatever the file holds, and gets VELNOR_ERR_UNKNOWN. An unusable file or an
    // absent value gives VELNOR_ERR_UNINITIALIZED.
    if (!info || info->kind != kind) return fail(log, VELNOR_ERR_UNKNOWN, path, name, "is asked for an unlisted value");
    if (!s.load_error.empty()) return fail(log, VELNOR_ERR_UNINITIALIZED, path, name, s.load_error.c_str());
    auto it = s.values.find(name);
    if (it == s.values.end()) return fail(log, VELNOR_ERR_UNINITIALIZED, path, name, "lacks a value");
    *out = it->second;
    return VELNOR_ERR_SUCCESS;
}

// Accepts both letter cases; -1 marks any other character, so callers test the sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// splitmix64: a small, well-mixed generator for reproducible test values (not for secrets).
struct SplitMix64 {
    uint64_t state;
    // The state advances by a fixed odd step and the shifts and multiplications only scramble the
    // output, so the same seed gives the same sequence and a seed of 0 works like any other.
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};
}  // namespace

const VelnorConstantInfo *velnor_constants_table(size_t *count) {
    *count = kTableSize;
    return kTable;
}

// The table does not change at run time, so no lock is needed. Returns null for an unlisted name;
// name itself must not be null, as it goes to strcmp.
const VelnorConstantInfo *velnor_constants_info(const char *name) {
    for (const auto &info : kTable)
        if (strcmp(info.name, name) == 0) return &info;
    return nullptr;
}

std::string velnor_constants_path() {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return resolve_path_locked(s);
}

// Reads nothing itself: the next lookup loads from the new place. An empty path hands the choice
// back to the environment variable and the default.
void velnor_constants_set_path(const std::string &path) {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.explicit_path = path;
    s.loaded = false;
    s.values.clear();
}

// On failure out may be partly written, because the digits are checked while they are converted.
VelnorErrorCode velnor_constants_bytes(VelnorLog *log, const char *name, uint8_t *out, size_t size) {
    Value value;
    const VelnorErrorCode err = lookup(log, name, VELNOR_CONSTANT_BYTES, &value);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const VelnorConstantInfo *info = velnor_constants_info(name);
    const std::string &text = value.text;
    // The caller's buffer, the table and the text must agree: a 16-byte constant needs a 16-byte
    // buffer and 32 hex digits. info cannot be null here, since lookup has found the name.
    if (value.type != Value::String || size != info->size || text.size() != size * 2)
        return fail(log, VELNOR_ERR_INVALID_DATA, velnor_constants_path(), name, "holds a value of the wrong size");
    for (size_t i = 0; i < size; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return fail(log, VELNOR_ERR_INVALID_DATA, velnor_constants_path(), name, "holds a value that is not hex");
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out[i] = uint8_t(hi << 4 | lo);
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_constants_text(VelnorLog *log, const char *name, std::string *out) {
    const VelnorConstantInfo *info = velnor_constants_info(name);
    // An unlisted name is treated as text for now, so that it reaches lookup and is refused there
    // as unlisted.
    const VelnorConstantKind kind = info ? info->kind : VELNOR_CONSTANT_TEXT;
    if (kind != VELNOR_CONSTANT_TEXT && kind != VELNOR_CONSTANT_HEX)
        return fail(log, VELNOR_ERR_UNKNOWN, velnor_constants_path(), name, "is asked for an unlisted value");
    Value value;
    const VelnorErrorCode err = lookup(log, name, kind, &value);
    if (err != VELNOR_ERR_SUCCESS) return err;
    std::string &text = value.text;
    bool valid = value.type == Value::String && !text.empty();
    if (kind == VELNOR_CONSTANT_HEX) {
        // For this kind the table's size counts characters: 32 asks for 32 digits, where a BYTES
        // entry of size 32 asks for 64.
        valid = valid && text.size() == info->size;
        for (char c : text) valid = valid && hex_digit(c) >= 0;
    }
    if (!valid) return fail(log, VELNOR_ERR_INVALID_DATA, velnor_constants_path(), name, "holds a malformed value");
    *out = std::move(text);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_constants_uint(VelnorLog *log, const char *name, uint64_t *out) {
    Value value;
    const VelnorErrorCode err = lookup(log, name, VELNOR_CONSTANT_UINT, &value);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const VelnorConstantInfo *info = velnor_constants_info(name);
    // For numbers the table's size is the largest value allowed, and 0 is refused: a size of 100
    // accepts 1 to 100.
    if (value.type != Value::Number || value.number == 0 || value.number > info->size)
        return fail(log, VELNOR_ERR_INVALID_DATA, velnor_constants_path(), name, "holds a value out of range");
    *out = value.number;
    return VELNOR_ERR_SUCCESS;
}

std::string velnor_constants_last_error() { return t_last_error; }

// Reads the file again even when it was loaded before. It judges the file as a whole; single
// constants are checked by velnor_constants_require.
VelnorErrorCode velnor_constants_load(std::string *error) {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded = false;
    load_locked(s);
    if (s.load_error.empty()) return VELNOR_ERR_SUCCESS;
    if (error) *error = "Protocol constants file " + resolve_path_locked(s) + " " + s.load_error;
    return VELNOR_ERR_UNINITIALIZED;
}

// Runs the matching getter on each name and stops at the first failure, whose text goes to *error.
// An empty list succeeds.
VelnorErrorCode velnor_constants_require(const std::vector<const char *> &names, std::string *error) {
    for (const char *name : names) {
        const VelnorConstantInfo *info = velnor_constants_info(name);
        VelnorErrorCode err = VELNOR_ERR_UNKNOWN;
        if (info && info->kind == VELNOR_CONSTANT_BYTES) {
            std::vector<uint8_t> bytes(info->size);
            err = velnor_constants_bytes(nullptr, name, bytes.data(), bytes.size());
            // The value was fetched only to be checked. OPENSSL_cleanse wipes the copy before its
            // memory is released, which a plain memset might not, as the compiler may drop it.
            OPENSSL_cleanse(bytes.data(), bytes.size());
        } else if (info && (info->kind == VELNOR_CONSTANT_HEX || info->kind == VELNOR_CONSTANT_TEXT)) {
            std::string text;
            err = velnor_constants_text(nullptr, name, &text);
            OPENSSL_cleanse(text.data(), text.size());
        } else if (info) {
            uint64_t v = 0;
            err = velnor_constants_uint(nullptr, name, &v);
        } else {
            // This branch does not pass through fail, so the text is set by hand; otherwise *error
            // would carry an older message.
            t_last_error = std::string("Protocol constant \"") + name + "\" is not a listed value";
        }
        if (err != VELNOR_ERR_SUCCESS) {
            if (error) *error = t_last_error;
            return err;
        }
    }
    return VELNOR_ERR_SUCCESS;
}

// Tells a missing value from an unusable file: the latter gives false. The table is not consulted,
// so an unlisted name that the file lacks gives true.
bool velnor_constants_left_out(const char *name) {
    Store &s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    load_locked(s);
    return s.load_error.empty() && s.values.find(name) == s.values.end();
}

std::vector<const char *> velnor_constants_session_names(VelnorTarget target) {
    // Relies on the order of the enum: the PS5 targets must start at VELNOR_TARGET_PS5_UNKNOWN,
    // with the PS4 ones below it.
    const bool ps5 = target >= VELNOR_TARGET_PS5_UNKNOWN;
    std::vector<const char *> names;
    if (target == VELNOR_TARGET_PS4_8_0 || target == VELNOR_TARGET_PS4_9_0) {
        names = {"session_pre10_xor_ambassador", "session_pre10_xor_bright", "session_pre10_add_ambassador",
                 "session_pre10_add_bright", "hmac_key_ps4_pre10"};
    } else {
        names = {ps5 ? "keys_a_ps5" : "keys_a_ps4", ps5 ? "keys_b_ps5" : "keys_b_ps4",
                 ps5 ? "session_ps5_add_ambassador" : "session_ps4_add_ambassador",
                 ps5 ? "session_ps5_add_bright" : "session_ps4_add_bright",
                 target == VELNOR_TARGET_PS5_1_0 ? "hmac_key_ps5" : "hmac_key_ps4"};
    }
    for (const char *n : {"gkcrypt_derive_head", "gkcrypt_derive_mid", "gkcrypt_derive_trailer",
                          "gmac_refresh_interval", "gmac_refresh_multiplier"})
        names.push_back(n);
    return names;
}

// Digits and numbers draw from the generator in table order, so the same seed and table give the
// same text byte for byte. Inserting such an entry shifts the values of those after it.
std::string velnor_constants_generate_json(uint64_t seed) {
    static const char hex[] = "0123456789abcdef";
    SplitMix64 rng{seed};
    std::string json = "{\n";
    for (size_t i = 0; i < kTableSize; i++) {
        const VelnorConstantInfo &info = kTable[i];
        json += "  \"";
        json += info.name;
        json += "\": ";
        switch (info.kind) {
            case VELNOR_CONSTANT_BYTES:
            case VELNOR_CONSTANT_HEX: {
                // A BYTES size counts bytes and needs two digits for each; a HEX size already
                // counts digits.
                const size_t digits = info.kind == VELNOR_CONSTANT_BYTES ? info.size * 2 : info.size;
                json += '"';
                for (size_t d = 0; d < digits; d++) json += hex[rng.next() & 0xf];
                json += '"';
                break;
            }
            case VELNOR_CONSTANT_UINT:
                // Lands in 1 to info.size, the range velnor_constants_uint accepts. A size of 0 in
                // the table would make this a division by zero.
                json += std::to_string(1 + rng.next() % info.size);
                break;
            case VELNOR_CONSTANT_TEXT: {
                // Text values stand for names and addresses of peers; tests point them at loopback.
                json += "\"127.0.0.1\"";
                break;
            }
        }
        // JSON allows no comma after the last member.
        json += i + 1 < kTableSize ? ",\n" : "\n";
    }
    json += "}\n";
    return json;
}

VelnorErrorCode velnor_constants_write_generated(const std::string &path, uint64_t seed) {
    const std::string json = velnor_constants_generate_json(seed);
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return VELNOR_ERR_UNKNOWN;
    const bool ok = fwrite(json.data(), 1, json.size(), f) == json.size();
    // fclose comes first in the condition, so the file is closed after a short write as well.
    // Buffered data may fail to reach the disk only at that point, hence its result counts.
    return (fclose(f) == 0 && ok) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}
