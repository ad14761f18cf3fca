// The simulated console's pairing: the registration search on UDP 9295 and the enciphered
// registration request on TCP 9295. The PIN, the keys and the deciphered texts are never
// printed.
#include "kxsim/regist.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxsim/discovery.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/http.h"
#include "velnor/regist.h"

namespace kxsim {
namespace {
// Plays the console's side of pairing. A thread answers search datagrams, and an HTTP handler
// deciphers the client's request, checks its text and sends the registration keys back under the
// same cipher. The handler recovers the ambassador bytes from the head of the body and derives the
// cipher from them and the configured PIN. The PIN is never compared directly: a wrong one shows
// as text that fails the check. While no PIN is set, searches stay unanswered and requests are
// refused.
constexpr size_t kSearchPacketMax = 256;
constexpr size_t kSearchTagSize = 4;
constexpr uint32_t kReasonBadPin = 0x80108b09;
constexpr size_t kHeadSize = VELNOR_REGIST_PAYLOAD_HEAD_SIZE;
constexpr size_t kAeropausePre10Offset = 284;
// From target 10.0 on, the 16 bytes lie in two halves, and the first half sits at the higher
// offset.
constexpr size_t kAeropauseFirstHalfOffset = 401;
constexpr size_t kAeropauseSecondHalfOffset = 199;
constexpr size_t kKeyColumnOffset = 397;
constexpr size_t kHalf = 8;
constexpr size_t kKeySize = VELNOR_RPCRYPT_KEY_SIZE;
constexpr int kRpKeyType = 2;
constexpr int kSupportCmd = 3;

// Relies on the order of the VelnorTarget values: whatever sorts below VELNOR_TARGET_PS4_10_0
// takes the older path, offsets and key derivation.
bool pre10(VelnorTarget target) { return target < VELNOR_TARGET_PS4_10_0; }

std::string peer_text(const sockaddr *addr, socklen_t len) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    // The numeric flags avoid a name lookup, which could hold up the search thread.
    if (getnameinfo(addr, len, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + port;
}

std::string hex(const uint8_t *data, size_t size, bool upper = false) {
    std::string out;
    // Two digits and the terminating zero; a byte of 10 gives "0a", so the text is always twice as
    // long as the data.
    char b[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(b, sizeof(b), upper ? "%02X" : "%02x", data[i]);
        out += b;
    }
    return out;
}

const char *status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Error";
    }
}

// Sends an answer without a body and logs why. A reason of 0 leaves its header out. With a
// three-digit status the longest head is about 90 characters, so n stays a valid offset into the
// 160-byte buffer.
void respond(Console &console, int fd, int status, uint32_t reason, const std::string &why) {
    char head[160];
    int n = snprintf(head, sizeof(head), "HTTP/1.1 %d %s\r\nContent-Length: 0\r\n", status, status_text(status));
    if (reason) n += snprintf(head + n, sizeof(head) - size_t(n), "RP-Application-Reason: %08x\r\n", reason);
    snprintf(head + n, sizeof(head) - size_t(n), "\r\n");
    console.write_all(fd, head, strlen(head));
    console.log().note("regist: answered " + std::to_string(status) + ", " + why);
}

bool path_fits(const Config &config, const std::string &path) {
    // For a PS5 the target is not looked at; only the other kind is split by version.
    if (config.kind == Kind::PS5) return path == "/sie/ps5/rp/sess/rgst";
    if (pre10(config.target)) return path == "/sce/rp/regist";
    return path == "/sie/ps4/rp/sess/rgst";
}

// Every aeropause byte depends only on the ambassador byte at the same place, through a
// byte-wise bijection; a table of the client's function over all 256 values inverts it.
bool recover_ambassador(VelnorTarget target, const uint8_t *head, uint8_t ambassador[kKeySize]) {
    uint8_t aeropause[kKeySize];
    // The top five bits of the first byte, so a column from 0 to 31: 0xff gives 31. Only the newer
    // targets use it.
    const size_t column = head[0] >> 3;
    if (pre10(target)) {
        memcpy(aeropause, head + kAeropausePre10Offset, kKeySize);
    } else {
        memcpy(aeropause, head + kAeropauseFirstHalfOffset, kHalf);
        memcpy(aeropause + kHalf, head + kAeropauseSecondHalfOffset, kHalf);
    }
    // Indexed by byte position, then by output value; the entry is the input that produced it.
    uint8_t inverse[kKeySize][256];
    for (int v = 0; v < 256; v++) {
        uint8_t in[kKeySize], out[kKeySize];
        // Filling the whole input with v gives one entry for every position in a single call. If
        // input 0x41 comes out as 0x9c at position 3, inverse[3][0x9c] becomes 0x41.
        memset(in, v, sizeof(in));
        const VelnorErrorCode err = pre10(target) ? velnor_rpcrypt_aeropause_ps4_pre10(out, in)
                                                  : velnor_rpcrypt_aeropause(target, column, out, in);
        if (err != VELNOR_ERR_SUCCESS) return false;
        for (size_t i = 0; i < kKeySize; i++) inverse[i][out[i]] = uint8_t(v);
    }
    // The mapping is one to one, so 256 inputs have filled all 256 entries of each row and no
    // lookup meets an unset one.
    for (size_t i = 0; i < kKeySize; i++) ambassador[i] = inverse[i][aeropause[i]];
    OPENSSL_cleanse(inverse, sizeof(inverse));
    return true;
}

// The client text must be the lines the client writes: its type and its account.
bool client_text_valid(const Config &config, std::vector<uint8_t> &text) {
    static const char kPrefix[] = "Client-Type: ";
    // Turns away most wrongly deciphered text before the header parser sees it. The sizeof counts
    // the terminating zero, hence the minus one.
    if (text.size() < sizeof(kPrefix) - 1 || memcmp(text.data(), kPrefix, sizeof(kPrefix) - 1) != 0) return false;
    // The vector grows by a terminating zero that the parser's length leaves out. The caller's
    // text is therefore one byte longer afterwards.
    text.push_back(0);
    VelnorHttpHeader *headers = nullptr;
    if (velnor_http_header_parse(&headers, reinterpret_cast<char *>(text.data()), text.size() - 1) !=
        VELNOR_ERR_SUCCESS)
        return false;
    std::string expected_type = "Windows";
    bool ok = true;
    // Older targets expect "Windows"; for the others the expected type comes from the constants,
    // and a failed lookup makes the text invalid.
    if (!pre10(config.target)) ok = velnor_constants_text(nullptr, "regist_client_id", &expected_type) == 0;
    const char *type = velnor_http_header_find(headers, "Client-Type");
    const char *account = velnor_http_header_find(headers, "Np-AccountId");
    const char *online_id = velnor_http_header_find(headers, "Np-Online-Id");
    ok = ok && type && expected_type == type;
    // An account id takes precedence and must decode to exactly the account id size. Without one,
    // only the older targets are accepted, and they need an online id that is not empty.
    if (ok && account) {
        uint8_t id[16];
        size_t id_size = sizeof(id);
        ok = velnor_base64_decode(account, strlen(account), id, &id_size) == VELNOR_ERR_SUCCESS &&
             id_size == VELNOR_REGIST_ACCOUNT_ID_SIZE;
    } else if (ok) {
        ok = pre10(config.target) && online_id && *online_id;
    }
    velnor_http_header_free(headers);
    return ok;
}

std::string response_text(const Config &config) {
    const std::string kind = config.kind == Kind::PS5 ? "PS5" : "PS4";
    std::string text;
    // The name ends in bytes 3 to 5 of the MAC in capitals: 0a, 0b, 0c gives KXSIM-0A0B0C.
    text += "AP-Ssid: KXSIM-" + hex(config.mac.data() + 3, 3, true) + "\r\n";
    text += "AP-Bssid: " + hex(config.mac.data(), config.mac.size()) + "\r\n";
    text += "AP-Key: " + hex(config.mac.data(), config.mac.size()) + "\r\n";
    text += "AP-Name: " + config.nickname + "\r\n";
    text += kind + "-Mac: " + hex(config.mac.data(), config.mac.size(), true) + "\r\n";
    text += kind + "-RegistKey: " + hex(config.regist_key.data(), config.regist_key.size()) + "\r\n";
    text += kind + "-Nickname: " + config.nickname + "\r\n";
    text += "RP-KeyType: " + std::to_string(kRpKeyType) + "\r\n";
    text += "RP-Key: " + hex(config.morning.data(), config.morning.size()) + "\r\n";
    text += "RP-SupportCmd: " + std::to_string(kSupportCmd) + "\r\n";
    return text;
}

// Each refusal sends one response and returns. The order matters: a wrong path gets 404 even with
// no PIN set, and a configured refusal is given before the body is examined.
void handle_regist(Console &console, int fd, const HttpRequest &request) {
    const Config &config = console.config();
    const std::string *version = request.header("RP-Version");
    console.log().note("regist: request " + request.method + " " + request.path + " version " +
                       (version ? *version : "(none)") + ", " + std::to_string(request.body.size()) + " bytes");

    if (!path_fits(config, request.path)) return respond(console, fd, 404, 0, "path is not this console kind's");
    if (config.regist_pin.empty()) return respond(console, fd, 403, kReasonBadPin, "pairing screen not open");
    if (config.regist_refuse_status)
        return respond(console, fd, config.regist_refuse_status, config.regist_refuse_reason, "refused as configured");
    // At least one byte must follow the head, so the text to decipher is never empty.
    if (request.body.size() <= kHeadSize) return respond(console, fd, 400, 0, "body too short");

    uint8_t ambassador[kKeySize];
    VelnorRPCrypt rpcrypt;
    // Base 10 is given explicitly so that leading zeros do not make the PIN octal: "00123456" is
    // 123456.
    const uint32_t pin = uint32_t(strtoul(config.regist_pin.c_str(), nullptr, 10));
    // The mask keeps the column below VELNOR_RPCRYPT_REGIST_COLUMNS, which works as a remainder
    // only while that constant is a power of two.
    const size_t key_column = request.body[kKeyColumnOffset] & (VELNOR_RPCRYPT_REGIST_COLUMNS - 1);
    // The cipher is set up only after the ambassador was recovered; otherwise it would be derived
    // from unset bytes.
    if (!recover_ambassador(config.target, request.body.data(), ambassador) ||
        (pre10(config.target) ? velnor_rpcrypt_init_regist_ps4_pre10(&rpcrypt, ambassador, pin)
                              : velnor_rpcrypt_init_regist(&rpcrypt, config.target, ambassador, key_column, pin)) !=
            VELNOR_ERR_SUCCESS)
        return respond(console, fd, 500, 0, "cannot derive the registration key (protocol-constants file?)");
    OPENSSL_cleanse(ambassador, sizeof(ambassador));

    // The text is copied because the request is const and deciphering works in place.
    std::vector<uint8_t> text(request.body.begin() + long(kHeadSize), request.body.end());
    const bool valid = velnor_rpcrypt_decrypt(&rpcrypt, 0, text.data(), text.data(), text.size()) ==
                           VELNOR_ERR_SUCCESS &&
                       client_text_valid(config, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!valid) {
        OPENSSL_cleanse(&rpcrypt, sizeof(rpcrypt));
        return respond(console, fd, 403, kReasonBadPin, "the request does not decipher with this PIN");
    }

    std::string payload = response_text(config);
    auto *bytes = reinterpret_cast<uint8_t *>(payload.data());
    // Enciphers in place with the cipher state derived from the request, which is why rpcrypt is
    // kept until here. The size does not change, so it also serves as Content-Length.
    const bool enciphered = velnor_rpcrypt_encrypt(&rpcrypt, 0, bytes, bytes, payload.size()) == VELNOR_ERR_SUCCESS;
    OPENSSL_cleanse(&rpcrypt, sizeof(rpcrypt));
    if (!enciphered) return respond(console, fd, 500, 0, "cannot encipher the response");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
    console.write_all(fd, head.data(), head.size());
    console.write_all(fd, payload.data(), payload.size());
    console.log().note("regist: paired, registration key and key material sent");
}
}  // namespace

// A port that cannot be bound is logged but does not fail the start: no thread runs, and the HTTP
// side of pairing is unaffected.
bool RegistSearchService::start(Console &console, std::string *) {
    console_ = &console;
    std::string why;
    fd_ = bind_udp(console.config().address, VELNOR_REGIST_PORT, &why);
    if (fd_ < 0) {
        console.log().note("registration search unavailable: " + why);
        return true;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void RegistSearchService::stop() {
    // The thread polls fd_, so it has to end before the descriptor is closed. It leaves its loop
    // when the stop pipe becomes readable; until then this join blocks. After a failed bind both
    // steps are skipped.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void RegistSearchService::run() {
    const Config &config = console_->config();
    const bool ps5 = config.kind == Kind::PS5;
    const char *search = ps5 ? "SRC3" : "SRC2";
    const char *answer = ps5 ? "RES3" : "RES2";
    for (;;) {
        struct pollfd fds[2] = {{console_->stop_pipe()->fds[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is tested before the socket, so waiting datagrams cannot delay the stop.
        // Nothing is read from it here, so it stays readable for others that poll it.
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        uint8_t buf[kSearchPacketMax];
        sockaddr_storage from;
        socklen_t from_len = sizeof(from);
        const ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (r <= 0) continue;
        const std::string peer = peer_text(reinterpret_cast<sockaddr *>(&from), from_len);
        // Only the first four bytes count and whatever follows is ignored. A search for the other
        // console kind gets no answer, just a note.
        if (size_t(r) < kSearchTagSize || memcmp(buf, search, kSearchTagSize) != 0) {
            console_->log().note("regist: ignored a search datagram from " + peer);
            continue;
        }
        if (config.regist_pin.empty()) {
            console_->log().note("regist: search from " + peer + " unanswered, pairing screen not open");
            continue;
        }
        sendto(fd_, answer, kSearchTagSize, 0, reinterpret_cast<sockaddr *>(&from), from_len);
        console_->log().note(std::string("regist: search from ") + peer + " answered " + answer);
    }
}

void register_regist(Console &console) {
    // All three paths are routed whatever the configured kind, so a client with the wrong one gets
    // the handler's 404 and its note.
    for (const char *path : {"/sie/ps5/rp/sess/rgst", "/sie/ps4/rp/sess/rgst", "/sce/rp/regist"})
        console.add_route(path, handle_regist);
    console.add_service(std::make_unique<RegistSearchService>());
}

}  // namespace kxsim
