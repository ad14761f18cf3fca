// Protocol constants: values the console and the account service share with the client
// that this project cannot know. They are read at run time from one JSON file, never
// logged, and each value that is missing fails only the features that need it, with a
// message naming the file and the value.
#pragma once

#include <string>
#include <vector>

#include "velnor/common.h"
#include "velnor/log.h"

enum VelnorConstantKind {
    VELNOR_CONSTANT_BYTES,  // fixed number of bytes, written as lower-case hex in the file
    VELNOR_CONSTANT_HEX,    // a text of exactly `size` hexadecimal characters
    VELNOR_CONSTANT_TEXT,   // free text (host names, addresses)
    VELNOR_CONSTANT_UINT,   // unsigned integer from 1 up to `size`
};

struct VelnorConstantInfo {
    const char *name;
    VelnorConstantKind kind;
    size_t size;
    const char *role;
};

// Environment variable that names the file; default $XDG_DATA_HOME/Lumra/protocol-constants.json.
constexpr const char *VELNOR_CONSTANTS_ENV = "KX_PROTOCOL_CONSTANTS";

// Every value the engine and the player may ask for.
const VelnorConstantInfo *velnor_constants_table(size_t *count);
const VelnorConstantInfo *velnor_constants_info(const char *name);

// The file in use: an explicit velnor_constants_set_path, else the environment, else the default.
std::string velnor_constants_path();
// Points at another file (or back to the default with an empty path) and forgets what was loaded.
void velnor_constants_set_path(const std::string &path);

// Any thread. On failure log one error naming the file and the value and return
// VELNOR_ERR_UNINITIALIZED (missing or unreadable) or VELNOR_ERR_INVALID_DATA (wrong form).
VelnorErrorCode velnor_constants_bytes(VelnorLog *log, const char *name, uint8_t *out, size_t size);
VelnorErrorCode velnor_constants_text(VelnorLog *log, const char *name, std::string *out);
VelnorErrorCode velnor_constants_uint(VelnorLog *log, const char *name, uint64_t *out);

// The user-facing text of the last failure on this thread ("" when none).
std::string velnor_constants_last_error();

// Caller's thread, before any session starts: (re)reads the file now. Only a regular file of
// at most 1 MiB holding one JSON object is used; otherwise *error gets one line naming the
// file and what is wrong, and the lazy getters fail the same way.
VelnorErrorCode velnor_constants_load(std::string *error);
// Checks that each named value is present and well-formed; the first failure's line (naming
// the file and the value) goes to *error. Values are never logged.
VelnorErrorCode velnor_constants_require(const std::vector<const char *> &names, std::string *error);
// True when the file in use is usable and holds no value at all under `name`: a value left out
// on purpose, unlike a file that cannot be read or a value of the wrong form. Any thread.
bool velnor_constants_left_out(const char *name);
// The values a LAN session with a console of this target needs (payload and stream ciphers).
std::vector<const char *> velnor_constants_session_names(VelnorTarget target);

// A complete file of pseudo-random values from a seed, for tests, the demo and the simulator.
std::string velnor_constants_generate_json(uint64_t seed);
VelnorErrorCode velnor_constants_write_generated(const std::string &path, uint64_t seed);
