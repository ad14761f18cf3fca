// What one simulated console is and how it misbehaves. Filled from the command line by the
// program and directly by tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kxsim/internet.h"
#include "kxsim/internet_session.h"
#include "kxsim/stream_options.h"
#include "kxsim/takion.h"
#include "velnor/common.h"

namespace kxsim {

// The keys a console and a player use when none are given (the demo's pair).
constexpr std::array<uint8_t, 16> kDefaultRegistKey{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                                    0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};
constexpr std::array<uint8_t, 16> kDefaultMorning{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                                  0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

enum class Kind { PS4, PS5 };

// Points of the session set-up where a failure can be injected.
enum class Stage {
    None,
    SessionConnect,  // connections are not accepted at all (the connect hangs)
    Session,         // the session request is read but never answered
    CtrlConnect,     // after the session request no further connection is accepted
    CtrlRequest,     // the control request is read but never answered (silent) or the connection closed (drop)
    Pin,             // right after the login-PIN request went out
    CtrlRunning,     // after the control response: nothing more is sent
    AfterPin,        // after a correct PIN: no login result and no session id
    SessionId,       // right after the session id went out
};

// "session-connect", "session", "ctrl-connect", "ctrl", "pin", "running", "after-pin", "session-id".
bool parse_stage(const std::string &text, Stage *out);
const char *stage_name(Stage stage);

struct Config {
    std::string address = "127.0.0.2";  // one console per loopback address; "::1" works too
    Kind kind = Kind::PS5;
    VelnorTarget target = VELNOR_TARGET_PS5_1_0;  // the protocol version the console speaks
    std::string nickname = "Simulated Console";
    std::array<uint8_t, 16> regist_key = kDefaultRegistKey;
    std::array<uint8_t, 16> morning = kDefaultMorning;
    std::string constants_path;  // empty: the engine's default lookup

    // Behaviour.
    uint8_t server_type = 2;     // first byte of RP-Server-Type (0 and 1 make the client downgrade)
    bool prohibit = false;       // RP-Prohibit: 1
    int heartbeat_interval_ms = 1000;  // 0: no heartbeat requests
    int session_id_delay_ms = 0;       // after the control response (or a correct PIN)
    std::string session_id;            // empty: 32 random letters and digits

    // Failure injection.
    int refuse_status = 0;         // answer the session request with this status ...
    uint32_t refuse_reason = 0;    // ... and this RP-Application-Reason
    std::string mismatch_first;    // answer the first session request with a version mismatch naming this version
    std::string login_pin;         // ask for this login PIN before the session id
    Stage drop_ctrl = Stage::None;  // close the control connection at CtrlRequest, Pin, CtrlRunning or SessionId
    Stage silent = Stage::None;     // stop answering at SessionConnect, Session, CtrlConnect, CtrlRequest,
                                    // CtrlRunning or AfterPin
    // Answer the control request with "200 OK" but without RP-Server-Type (PlainOk) or with one
    // that is not Base64 (BadServerType), as no console does.
    enum class CtrlAnswer { Normal, PlainOk, BadServerType } ctrl_answer = CtrlAnswer::Normal;

    // Discovery, wake-up and pairing.
    bool standby = false;              // in rest mode: searches get 620 until a WAKEUP with the credential
    bool discovery_broadcast = false;  // also answer searches sent to a broadcast address
    std::string regist_pin;            // pairing screen open with this PIN; empty: pairing searches go unanswered
    std::array<uint8_t, 6> mac{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
    int regist_refuse_status = 0;       // answer the registration request with this status ...
    uint32_t regist_refuse_reason = 0;  // ... and this RP-Application-Reason

    NetworkOptions network;  // UDP transport: impairment and the network test
    StreamOptions stream;    // the stream on UDP 9296
    InternetOptions internet;  // probes and reliable UDP on the punched socket
    RudpSessionOptions rudp_session;  // the session after the punch: data socket, finish on demand

    bool echo = false;  // print every log line on standard error
};

// The console's version text ("1.0", "10.0", ...).
const char *version_text(const Config &config);

// Parses the program's options into config; false with a message on bad input. `args` excludes
// the program name. Unknown options are errors.
bool parse_args(const std::vector<std::string> &args, Config *config, std::string *error);
std::string usage();
// The program's whole command line (argv as main has it) and then the constants file it names,
// checked before anything starts: false with *status set, 0 after the usage was printed for
// --help, 2 after one line on stderr naming what is wrong.
bool read_command_line(int argc, char **argv, Config *config, int *status);

// Hex text of exactly 32 digits into 16 bytes.
bool parse_key_hex(const std::string &text, std::array<uint8_t, 16> *out);
// Keys on a command line are visible to other users; these read them from a file (32 hex
// digits, white space around them allowed) or from an environment variable (unset: unchanged).
// A key file is a regular file of at most 256 bytes, opened without blocking; *error says why
// one is refused, after its path.
bool read_key_file(const std::string &path, std::array<uint8_t, 16> *out, std::string *error);
bool key_from_environment(const char *variable, std::array<uint8_t, 16> *out, std::string *error);
// A value for a message: an absurdly long one is cut, with its length said.
std::string shown_value(const std::string &text);
// Hex text of exactly 12 digits into 6 bytes.
bool parse_mac_hex(const std::string &text, std::array<uint8_t, 6> *out);

}  // namespace kxsim
