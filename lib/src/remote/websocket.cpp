// RFC 6455 over a libcurl connect-only connection.
#include "velnor/websocket.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <strings.h>

#include "velnor/base64.h"

namespace {

// Opens a WebSocket client connection and exchanges single frames over it. velnor_ws_connect lets
// libcurl do the connecting and any TLS, then sends the HTTP upgrade itself and checks the reply.
// Received bytes collect in ws->rx, which the upgrade and velnor_ws_recv share, so frames that
// arrive right behind the reply are kept. velnor_ws_recv hands out one frame at a time, and
// velnor_ws_assemble joins data frames into messages. Connect comes first, and velnor_ws_close
// ends the connection and frees the handle.
constexpr const char *kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kRecvChunk = 16384;
// Limits one whole send_all call, however many waits it needs.
constexpr uint64_t kSendTimeoutMs = 5000;

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) b--;
    return s.substr(a, b - a);
}

// Searches a comma-separated header value without regard to case: "keep-alive, Upgrade" contains
// "upgrade". Whole items are compared, so "upgrade-x" does not match.
bool contains_token(const std::string &value, const char *token) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        // The last item has no comma after it. Left at npos, end + 1 would wrap to 0 and the scan
        // would start over without end.
        if (end == std::string::npos) end = value.size();
        if (strcasecmp(trim(value.substr(start, end - start)).c_str(), token) == 0) return true;
        start = end + 1;
    }
    return false;
}

// With a stop pipe the wait can also be ended from outside; without one, plain select runs to the
// timeout.
VelnorErrorCode wait_socket(VelnorWsConnection *ws, bool write, uint64_t timeout_ms) {
    if (ws->stop) return velnor_stop_pipe_select_single(ws->stop, ws->sock, write, timeout_ms);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ws->sock, &set);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval tv{long(timeout_ms / 1000), long(timeout_ms % 1000) * 1000};
    const int rc = select(ws->sock + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
    return rc > 0 ? VELNOR_ERR_SUCCESS : rc == 0 ? VELNOR_ERR_TIMEOUT : VELNOR_ERR_NETWORK;
}

// Sends first and waits only when libcurl reports CURLE_AGAIN, moving on by whatever part was
// accepted. After a failure part of a frame may already be out, so the connection can't carry
// another frame: the peer would take its bytes for the rest of the broken one.
VelnorErrorCode send_all(VelnorWsConnection *ws, const char *data, size_t len) {
    const uint64_t deadline = velnor_time_now_monotonic_ms() + kSendTimeoutMs;
    while (len > 0) {
        size_t sent = 0;
        const CURLcode rc = curl_easy_send(static_cast<CURL *>(ws->curl), data, len, &sent);
        if (rc == CURLE_AGAIN) {
            const uint64_t now = velnor_time_now_monotonic_ms();
            if (now >= deadline) return VELNOR_ERR_TIMEOUT;
            const VelnorErrorCode err = wait_socket(ws, true, deadline - now);
            if (err != VELNOR_ERR_SUCCESS) return err;
            continue;
        }
        if (rc != CURLE_OK) return VELNOR_ERR_NETWORK;
        data += sent;
        len -= sent;
    }
    return VELNOR_ERR_SUCCESS;
}

// Reads what is there into rx: SUCCESS (something came), TIMEOUT, CANCELED, DISCONNECTED, NETWORK.
VelnorErrorCode read_some(VelnorWsConnection *ws, uint64_t deadline) {
    for (;;) {
        char buf[kRecvChunk];
        size_t n = 0;
        // Reading comes before the clock and the wait. Data that is already there is returned even
        // past the deadline, and bytes held inside the TLS layer are found, which waiting on the
        // socket would miss.
        const CURLcode rc = curl_easy_recv(static_cast<CURL *>(ws->curl), buf, sizeof buf, &n);
        if (rc == CURLE_OK) {
            // A successful read of zero bytes means that the peer closed the connection.
            if (n == 0) return VELNOR_ERR_DISCONNECTED;
            ws->rx.append(buf, n);
            return VELNOR_ERR_SUCCESS;
        }
        if (rc != CURLE_AGAIN) return VELNOR_ERR_NETWORK;
        const uint64_t now = velnor_time_now_monotonic_ms();
        if (now >= deadline) return VELNOR_ERR_TIMEOUT;
        const VelnorErrorCode err = wait_socket(ws, false, deadline - now);
        if (err != VELNOR_ERR_SUCCESS) return err;
    }
}

}  // namespace

// Returns the size of the whole frame, 0 when more bytes are needed, or -1 with a reason in why.
// The fields of out are reliable only after a positive result, since a short buffer can leave them
// partly filled. The payload is not copied; it starts at header_size.
long velnor_ws_frame_parse(const uint8_t *buf, size_t len, size_t max_payload, VelnorWsFrame *out, const char **why) {
    *why = "";
    if (len < 2) return 0;
    const uint8_t b0 = buf[0], b1 = buf[1];
    out->fin = b0 & 0x80;
    out->opcode = b0 & 0x0f;
    if (b0 & 0x70) {
        *why = "reserved bits set";
        return -1;
    }
    if (b1 & 0x80) {
        *why = "masked frame from the server";
        return -1;
    }
    // Bit 3 of the opcode marks control frames. The two checks below thus reject the unassigned
    // values on both sides: 3 to 7 for data and 11 to 15 for control.
    const bool control = out->opcode & 0x8;
    if (out->opcode > VELNOR_WS_OP_BINARY && !control) {
        *why = "unknown opcode";
        return -1;
    }
    if (control && out->opcode > VELNOR_WS_OP_PONG) {
        *why = "unknown opcode";
        return -1;
    }
    uint64_t size = b1 & 0x7f;
    size_t header = 2;
    // 126 and 127 are not lengths but announce a big-endian length of 2 or 8 bytes. The bytes 126,
    // 0x01, 0x2C give 300 and a 4-byte header.
    if (size == 126) {
        if (len < 4) return 0;
        size = uint64_t(buf[2]) << 8 | buf[3];
        header = 4;
    } else if (size == 127) {
        if (len < 10) return 0;
        size = 0;
        for (int i = 0; i < 8; i++) size = size << 8 | buf[2 + i];
        header = 10;
    }
    if (control && (size > 125 || !out->fin)) {
        *why = "long or fragmented control frame";
        return -1;
    }
    // Checked before waiting for the payload, so an oversized frame fails on its header instead of
    // filling the receive buffer first.
    if (size > max_payload) {
        *why = "frame larger than the message cap";
        return -1;
    }
    out->header_size = header;
    out->payload_size = size;
    if (len < header + size) return 0;
    return long(header + size);
}

// Appends to out without clearing it. A null mask gives an unmasked frame; otherwise mask must
// point to 4 bytes.
void velnor_ws_frame_build(uint8_t opcode, bool fin, const uint8_t *payload, size_t len, const uint8_t *mask,
                           std::string *out) {
    out->push_back(char((fin ? 0x80 : 0) | (opcode & 0x0f)));
    const uint8_t m = mask ? 0x80 : 0;
    // Uses the shortest length form: 125 fits in the second byte, 300 becomes 126, 0x01, 0x2C, and
    // 65536 needs the 8-byte form.
    if (len < 126) {
        out->push_back(char(m | len));
    } else if (len < 65536) {
        out->push_back(char(m | 126));
        out->push_back(char(len >> 8));
        out->push_back(char(len));
    } else {
        out->push_back(char(m | 127));
        for (int i = 7; i >= 0; i--) out->push_back(char(uint64_t(len) >> (8 * i)));
    }
    if (mask) out->append(reinterpret_cast<const char *>(mask), 4);
    // The mask repeats every 4 bytes, counted from the start of the payload, so byte 5 is XORed
    // with mask[1].
    for (size_t i = 0; i < len; i++) out->push_back(char(mask ? payload[i] ^ mask[i % 4] : payload[i]));
}

// Hashes the key as the base64 text that was sent, not as its 16 raw bytes. The 20-byte SHA-1
// digest becomes 28 characters.
std::string velnor_ws_accept_key(const std::string &key) {
    const std::string text = key + kGuid;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
    char out[64];
    if (velnor_base64_encode(digest, n, out, sizeof out) != VELNOR_ERR_SUCCESS) return "";
    return out;
}

std::string velnor_ws_upgrade_request(const std::string &host, const std::string &path, const std::string &key,
                                      const std::vector<std::string> &headers) {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
    // Each entry must be a full "Name: value" line without a line break, because the break is
    // added here.
    for (const auto &h : headers) r += h + "\r\n";
    return r + "\r\n";
}

// Sets status as soon as the status line parses, so a refusal such as 403 reaches the caller along
// with VELNOR_ERR_HTTP_STATUS.
VelnorErrorCode velnor_ws_check_upgrade_response(const std::string &header, const std::string &key,
                                                 const std::string &protocol, long *status, const char **why) {
    *status = 0;
    *why = "";
    const size_t eol = header.find("\r\n");
    const std::string first = header.substr(0, eol);
    int code = 0;
    char tail = 0;
    if (sscanf(first.c_str(), "HTTP/1.1 %3d%c", &code, &tail) < 1 || code < 100 || code > 999) {
        *why = "not an HTTP/1.1 status line";
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    *status = code;
    if (code != 101) {
        *why = "status is not 101";
        return VELNOR_ERR_HTTP_STATUS;
    }
    // Without a requested protocol proto starts out true, but a server that names one anyway turns
    // it false and the upgrade is refused.
    bool upgrade = false, connection = false, accept = false, proto = protocol.empty();
    size_t pos = eol == std::string::npos ? header.size() : eol + 2;
    while (pos < header.size()) {
        size_t end = header.find("\r\n", pos);
        if (end == std::string::npos) end = header.size();
        const std::string line = header.substr(pos, end - pos);
        pos = end + 2;
        const size_t colon = line.find(':');
        // This also skips the empty line that ends the header.
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (!strcasecmp(name.c_str(), "Upgrade")) upgrade = !strcasecmp(value.c_str(), "websocket");
        if (!strcasecmp(name.c_str(), "Connection")) connection = contains_token(value, "upgrade");
        if (!strcasecmp(name.c_str(), "Sec-WebSocket-Accept")) accept = value == velnor_ws_accept_key(key);
        if (!strcasecmp(name.c_str(), "Sec-WebSocket-Protocol")) proto = value == protocol;
    }
    if (!upgrade || !connection) *why = "no upgrade to websocket";
    else if (!accept) *why = "wrong or missing Sec-WebSocket-Accept";
    else if (!proto) *why = "wrong or missing subprotocol";
    else return VELNOR_ERR_SUCCESS;
    return VELNOR_ERR_INVALID_RESPONSE;
}

// Returns 1 when message and opcode are filled, 0 when more frames must follow, -1 on an error.
// "Hel" without fin gives 0, then a continuation "lo" with fin gives 1 and "Hello". Control frames
// must be kept away from here: a ping between two fragments would count as a new message.
int velnor_ws_assemble(VelnorWsAssembler *a, const VelnorWsFrame &frame, const uint8_t *payload, uint8_t *opcode,
                       std::string *message, const char **why) {
    *why = "";
    if (frame.opcode == VELNOR_WS_OP_CONTINUATION) {
        if (!a->active) {
            *why = "continuation without a message";
            return -1;
        }
    } else {
        if (a->active) {
            *why = "new message inside a fragmented one";
            return -1;
        }
        a->active = true;
        // Continuation frames don't repeat the type, so the first frame's opcode is kept for the
        // finished message.
        a->opcode = frame.opcode;
        a->data.clear();
    }
    // The cap per frame does not limit the sum of many fragments, so the total is checked before
    // appending.
    if (a->data.size() + frame.payload_size > VELNOR_WS_MAX_MESSAGE) {
        *why = "message larger than the cap";
        a->active = false;
        a->data.clear();
        return -1;
    }
    a->data.append(reinterpret_cast<const char *>(payload), size_t(frame.payload_size));
    if (!frame.fin) return 0;
    *opcode = a->opcode;
    message->assign(a->data);
    a->data.clear();
    a->active = false;
    return 1;
}

// The connection in ws must be closed before this is called, since the handle is overwritten. If
// the transfer itself fails, ws->curl stays set and the caller has to call velnor_ws_close; the
// later failures close it here.
VelnorErrorCode velnor_ws_connect(VelnorWsConnection *ws, const VelnorWsConnectOptions &options, int *curl_code,
                                  long *status) {
    *curl_code = 0;
    *status = 0;
    CURL *curl = curl_easy_init();
    if (!curl) return VELNOR_ERR_MEMORY;
    ws->curl = curl;
    ws->rx.clear();
    curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
    // libcurl stops after connecting and leaves the bytes to curl_easy_send and curl_easy_recv.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (options.share) curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH *>(options.share));
    // Runs after the options above, so the callback can override them; returning false cancels the
    // connect.
    if (options.prepare && !options.prepare(curl, options.prepare_user)) {
        velnor_ws_close(ws);
        return VELNOR_ERR_CANCELED;
    }
    const CURLcode rc = CURLcode(velnor_transfer_connect(&ws->transfer, curl, options.stop, options.stop_user));
    if (rc != CURLE_OK) {
        *curl_code = rc;
        // The caller may want to look at the handle (verify result) before it goes.
        return rc == CURLE_ABORTED_BY_CALLBACK ? VELNOR_ERR_CANCELED : VELNOR_ERR_NETWORK;
    }
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
        velnor_ws_close(ws);
        return VELNOR_ERR_NETWORK;
    }
    ws->sock = int(sock);

    // host[:port] and path from the URL.
    const size_t scheme = options.url.find("://");
    const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t path_start = options.url.find('/', host_start);
    const std::string host = options.url.substr(host_start, path_start - host_start);
    const std::string path = path_start == std::string::npos ? "/" : options.url.substr(path_start);
    uint8_t raw[16];
    char key[32];
    velnor_random_bytes_crypt(raw, sizeof raw);
    velnor_base64_encode(raw, sizeof raw, key, sizeof key);
    const std::string request = velnor_ws_upgrade_request(host, path, key, options.headers);
    VelnorErrorCode err = send_all(ws, request.data(), request.size());
    // The upgrade timeout starts only after the request has been sent.
    const uint64_t deadline = velnor_time_now_monotonic_ms() + options.upgrade_timeout_ms;
    size_t end = std::string::npos;
    while (err == VELNOR_ERR_SUCCESS && (end = ws->rx.find("\r\n\r\n")) == std::string::npos) {
        if (ws->rx.size() > VELNOR_WS_MAX_HEADER) {
            VELNOR_LOGE(ws->log, "websocket: upgrade response header too long");
            err = VELNOR_ERR_INVALID_RESPONSE;
            break;
        }
        err = read_some(ws, deadline);
    }
    if (err == VELNOR_ERR_SUCCESS) {
        const std::string header = ws->rx.substr(0, end + 4);
        // Erases just the header. Anything behind it is already frame data and stays for
        // velnor_ws_recv.
        ws->rx.erase(0, end + 4);
        const char *why = "";
        err = velnor_ws_check_upgrade_response(header, key, options.protocol, status, &why);
        if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(ws->log, "websocket: upgrade refused: %s", why);
    }
    if (err != VELNOR_ERR_SUCCESS) velnor_ws_close(ws);
    return err;
}

// Sends the payload as one unfragmented frame. RFC 6455 requires clients to mask, with a fresh
// random mask for each frame.
VelnorErrorCode velnor_ws_send(VelnorWsConnection *ws, uint8_t opcode, const uint8_t *payload, size_t len) {
    uint8_t mask[4];
    velnor_random_bytes_crypt(mask, sizeof mask);
    std::string frame;
    velnor_ws_frame_build(opcode, true, payload, len, mask, &frame);
    return send_all(ws, frame.data(), frame.size());
}

// Parses before reading, as rx may already hold a full frame. The timeout covers the whole frame;
// if it runs out, the partial bytes stay in rx and the next call continues with them. After a
// protocol error the bad bytes stay too, so calling again fails the same way.
VelnorErrorCode velnor_ws_recv(VelnorWsConnection *ws, VelnorWsFrame *frame, std::string *payload,
                               uint64_t timeout_ms) {
    const uint64_t deadline = velnor_time_now_monotonic_ms() + timeout_ms;
    for (;;) {
        const char *why = "";
        const long n = velnor_ws_frame_parse(reinterpret_cast<const uint8_t *>(ws->rx.data()), ws->rx.size(),
                                             VELNOR_WS_MAX_MESSAGE, frame, &why);
        if (n < 0) {
            VELNOR_LOGE(ws->log, "websocket: protocol error: %s", why);
            return VELNOR_ERR_INVALID_DATA;
        }
        if (n > 0) {
            payload->assign(ws->rx, frame->header_size, size_t(frame->payload_size));
            ws->rx.erase(0, size_t(n));
            return VELNOR_ERR_SUCCESS;
        }
        const VelnorErrorCode err = read_some(ws, deadline);
        if (err != VELNOR_ERR_SUCCESS) return err;
    }
}

void velnor_ws_close(VelnorWsConnection *ws) {
    // The handle must leave the multi before it is cleaned up. Both steps accept an already closed
    // connection, so closing twice does nothing more.
    velnor_transfer_release(&ws->transfer, ws->curl);
    if (ws->curl) curl_easy_cleanup(static_cast<CURL *>(ws->curl));
    ws->curl = nullptr;
    ws->sock = -1;
    ws->rx.clear();
}
