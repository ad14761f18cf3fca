// The console side of the session request: checks the registration key and the protocol
// version, then grants a session with a fresh nonce (or refuses it, as configured).
#include <cstdio>
#include <cstring>

#include "kxsim/console.h"
#include "velnor/constants.h"
#include "velnor/base64.h"

namespace kxsim {
namespace {
// A request runs through a fixed series of checks: configured silence, path, configured refusal,
// registration key, then version. The first one that applies decides the outcome, and the later
// ones are not looked at. A request that passes them all gets session keys stored in the console,
// where the stream handshake reads them to decrypt the launch spec. The request is logged before
// any check, and each reply is logged right after it is written.
constexpr uint32_t kReasonVersion = 0x80108b11;
constexpr uint32_t kReasonBadKey = 0x80108b02;  // this console's answer to an unknown key

// A configured refusal may use a status outside this list; 418 would go out as "HTTP/1.1 418
// Error".
const char *status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// The text ends at the first zero byte, so a key shorter than 16 bytes is stored with zero
// padding: 0x31 0x32 0x00... gives "3132". The digits are lower case and the caller compares
// exactly.
std::string regist_key_hex(const std::array<uint8_t, 16> &key) {
    std::string out;
    char hex[3];
    for (uint8_t b : key) {
        if (b == 0) break;
        snprintf(hex, sizeof(hex), "%02x", b);
        out += hex;
    }
    return out;
}

bool path_fits(const Config &config, const std::string &path) {
    if (config.kind == Kind::PS5) return path == "/sie/ps5/rp/sess/init";
    return path == "/sie/ps4/rp/sess/init" || path == "/sce/rp/session";
}

// extra_headers must be empty or whole lines that each end in CRLF, because the blank line that
// closes the headers is added straight after it. why goes to the log only.
void respond(Console &console, const HttpWriter &write, int status, const std::string &extra_headers,
             const std::string &why) {
    char head[128];
    snprintf(head, sizeof(head), "HTTP/1.1 %d %s\r\n", status, status_text(status));
    const std::string text = std::string(head) + "Content-Length: 0\r\n" + extra_headers + "\r\n";
    write(text);
    Record r;
    r.kind = RecordKind::SessionResponse;
    r.status = status;
    r.text = std::to_string(status) + " " + why;
    console.log().add(std::move(r));
}

void refuse(Console &console, const HttpWriter &fd, int status, uint32_t reason, const std::string &version, const std::string &why) {
    char line[64];
    snprintf(line, sizeof(line), "RP-Application-Reason: %08x\r\n", reason);
    std::string headers = line;
    if (!version.empty()) headers += "RP-Version: " + version + "\r\n";
    respond(console, fd, status, headers, why);
}

}  // namespace

void answer_session_request(Console &console, const HttpRequest &request, const HttpWriter &fd) {
    const Config &config = console.config();
    // The number is taken before any check, so a first request that fails on its path or key still
    // uses up number 1, and mismatch_first then no longer applies.
    const int number = console.next_session_request();
    const std::string *key = request.header("RP-Registkey");
    const std::string *version = request.header("Rp-Version");

    Record rec;
    rec.kind = RecordKind::SessionRequest;
    rec.path = request.path;
    rec.headers = request.headers;
    // The registration key stays out of the printed line.
    rec.text = request.method + " " + request.path + " version " + (version ? *version : "(none)") + " host " +
               (request.header("Host") ? *request.header("Host") : "(none)");
    console.log().add(std::move(rec));

    // The wait has no timeout and watches only the stop pipe, so the client gets no answer at all
    // until the console is stopped.
    if (config.silent == Stage::Session) {
        console.log().note("silent: not answering the session request");
        velnor_stop_pipe_select_single(console.stop_pipe(), -1, false, VELNOR_TIMEOUT_INFINITE);
        return;
    }
    if (!path_fits(config, request.path)) {
        respond(console, fd, 404, "", "path is not this console kind's");
        return;
    }
    if (config.refuse_status) {
        refuse(console, fd, config.refuse_status, config.refuse_reason, "", "refused as configured");
        return;
    }
    if (!key || *key != regist_key_hex(config.regist_key)) {
        refuse(console, fd, 403, kReasonBadKey, "", "unknown registration key");
        return;
    }
    const std::string ours = version_text(config);
    // This refuses even a client whose version is right. From the second request on, the ordinary
    // comparison below decides.
    if (!config.mismatch_first.empty() && number == 1) {
        refuse(console, fd, 403, kReasonVersion, config.mismatch_first, "version mismatch (first request)");
        return;
    }
    // The reply names the version that would be accepted, so the client can come back with it.
    if (!version || *version != ours) {
        refuse(console, fd, 403, kReasonVersion, ours, "version mismatch");
        return;
    }

    SessionKeys keys;
    keys.target = config.target;
    // The nonce must be filled first, because the key derivation takes it as input.
    if (velnor_random_bytes_crypt(keys.nonce, sizeof(keys.nonce)) != VELNOR_ERR_SUCCESS ||
        velnor_rpcrypt_init_auth(&keys.rpcrypt, config.target, keys.nonce, config.morning.data()) !=
            VELNOR_ERR_SUCCESS) {
        respond(console, fd, 500, "", "cannot derive session keys: " + velnor_constants_last_error());
        return;
    }
    // valid is set only once both steps have succeeded, as the stream handshake relies on it. The
    // keys are stored before the 200 is written, so they are in place when the client acts on the
    // reply.
    keys.valid = true;
    console.set_session_keys(keys);

    char nonce_b64[velnor_base64_encoded_size(sizeof(keys.nonce))];
    velnor_base64_encode(keys.nonce, sizeof(keys.nonce), nonce_b64, sizeof(nonce_b64));
    // Accepting stops before the reply goes out; otherwise a quick client could still get its
    // control connection in.
    if (config.silent == Stage::CtrlConnect) {
        console.log().note("silent: accepting no control connection");
        console.stop_accepting();
    }
    respond(console, fd, 200, std::string("RP-Nonce: ") + nonce_b64 + "\r\n", "session granted");
}

// Every path is registered whatever the console's kind, so a request for the other kind reaches
// the handler, is logged and gets its 404 there.
void register_session_request_routes(Console &console) {
    for (const char *path : {"/sie/ps5/rp/sess/init", "/sie/ps4/rp/sess/init", "/sce/rp/session"})
        console.add_route(path, [](Console &c, int fd, const HttpRequest &request) {
            answer_session_request(c, request, [&c, fd](const std::string &text) { c.write_all(fd, text.data(), text.size()); });
        });
}

}  // namespace kxsim
