// The console side of the control channel.
#include "kxsim/ctrl.h"

#include <sys/socket.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "velnor/base64.h"
#include "velnor/byteorder.h"

namespace kxsim {
namespace {
// Checks a client's control request and then carries the two-way message channel that follows on
// the same connection. answer_ctrl_request() either settles a refusal itself or returns the keys,
// the next receive counter and a response for its caller to send before CtrlChannel::run() starts.
// run() cuts incoming bytes into messages, deciphers them and passes them to handle(), and between
// them sends the session id and heartbeats when due. Sending may come from other threads, so
// send_mutex_ covers the closed flag, the send counter and the write. Both sides must spend
// counter values on the same messages, or deciphering fails from there on.
constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxMessage = 64 * 1024;  // far above anything a client sends
constexpr size_t kDefaultSessionIdLength = 32;
constexpr uint8_t kSessionIdMarker = 0x4a;

constexpr uint16_t kPinRequest = 0x0004;
constexpr uint16_t kLoginResult = 0x0005;
constexpr uint16_t kSessionId = 0x0033;
constexpr uint16_t kHeartbeatRequest = 0x00fe;
constexpr uint16_t kPinReply = 0x8004;
constexpr uint16_t kKeyboardEnable = 0x000d;
constexpr uint16_t kSwitchAck = 0x0034;
// The eight bytes not listed are zero, and is_switch compares all sixteen.
constexpr uint8_t kKeyboardEnableBytes[16] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae};
constexpr uint64_t kFedPollMs = 100;  // a fed channel looks at the console's stop this often

uint64_t now_ms() { return velnor_time_now_monotonic_ms(); }

std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

// Base64 of an enciphered header value, deciphered with the client's counter.
bool decipher_header(const SessionKeys &keys, const HttpRequest &request, const char *name, uint64_t counter,
                     std::vector<uint8_t> *out) {
    const std::string *text = request.header(name);
    if (!text) return false;
    uint8_t buf[64];
    // Goes in as the room in buf and is used afterwards as the decoded length. Decryption then
    // works in place, as the plain text has the same size.
    size_t size = sizeof(buf);
    if (velnor_base64_decode(text->c_str(), text->size(), buf, &size) != VELNOR_ERR_SUCCESS) return false;
    if (velnor_rpcrypt_decrypt(&keys.rpcrypt, counter, buf, buf, size) != VELNOR_ERR_SUCCESS) return false;
    out->assign(buf, buf + size);
    return true;
}

std::string random_session_id() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    // The alphabet has 62 characters; the subtraction leaves out the string's terminator.
    for (size_t i = 0; i < kDefaultSessionIdLength; i++) id += kAlphabet[velnor_random_32() % (sizeof(kAlphabet) - 1)];
    return id;
}

}  // namespace

// When open is not set in the result, any answer has already been written and the caller just
// ends. When it is set, nothing has been written yet and the caller must send response itself.
CtrlOpening answer_ctrl_request(Console &console, const HttpRequest &request, const HttpWriter &write) {
    CtrlOpening opening;
    const Config &config = console.config();
    const SessionKeys keys = console.session_keys();

    Record rec;
    rec.kind = RecordKind::CtrlRequest;
    rec.path = request.path;
    rec.headers = request.headers;
    bool auth_ok = false;
    uint64_t counter = 0;
    const bool ps5 = velnor_target_is_ps5(keys.target);
    // These two flags decide which optional headers are deciphered and so which counter the
    // channel starts from: 3 with neither, 4 with one, 5 with both.
    const bool has_bitrate = keys.target >= VELNOR_TARGET_PS4_10_0;
    if (keys.valid) {
        std::vector<uint8_t> v;
        // The increment happens in the call itself, so a header that is missing or fails to decode
        // still uses up its value and later headers keep theirs. The size is tested before memcmp
        // reads 16 bytes.
        auth_ok = decipher_header(keys, request, "RP-Auth", counter++, &v) && v.size() == 16 &&
                  memcmp(v.data(), config.regist_key.data(), 16) == 0;
        rec.fields["RP-Auth"] = auth_ok ? "ok" : "mismatch";
        if (decipher_header(keys, request, "RP-Did", counter++, &v)) rec.fields["RP-Did"] = hex(v.data(), v.size());
        if (decipher_header(keys, request, "RP-OSType", counter++, &v))
            rec.fields["RP-OSType"] = hex(v.data(), v.size());
        // The flag stands first so that a target without this header spends no counter value on
        // it.
        if (has_bitrate && decipher_header(keys, request, "RP-StartBitrate", counter++, &v))
            rec.fields["RP-StartBitrate"] = hex(v.data(), v.size());
        if (ps5 && decipher_header(keys, request, "RP-StreamingType", counter++, &v))
            rec.fields["RP-StreamingType"] = hex(v.data(), v.size());
    }
    rec.text = request.method + " " + request.path + " auth " + (auth_ok ? "ok" : "refused") + " version " +
               (request.header("RP-Version") ? *request.header("RP-Version") : "(none)") +
               (rec.fields.count("RP-StreamingType") ? " streaming type " + rec.fields["RP-StreamingType"] : "");
    // Recorded before the silent, drop and refusal branches, so the log shows the request whatever
    // becomes of it.
    console.log().add(std::move(rec));

    if (config.silent == Stage::CtrlRequest) {
        console.log().note("silent: not answering the control request");
        // Blocks until the console stops. Returning at once would let the caller close the
        // connection, which the client could tell apart from silence.
        velnor_stop_pipe_select_single(console.stop_pipe(), -1, false, VELNOR_TIMEOUT_INFINITE);
        return opening;
    }
    if (config.drop_ctrl == Stage::CtrlRequest) {
        console.log().note("drop: closing the control connection before answering");
        return opening;
    }
    auto respond_status = [&](int status, const std::string &text) {
        write(text);
        Record r;
        r.kind = RecordKind::CtrlResponse;
        r.status = status;
        r.text = std::to_string(status);
        console.log().add(std::move(r));
    };
    // A request that arrives before any valid session keys exist is refused in the same way as a
    // wrong key.
    if (!keys.valid || !auth_ok) {
        respond_status(403, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return opening;
    }

    // This answer and the next are complete 200 responses, but open stays unset, so no channel
    // follows them.
    if (config.ctrl_answer == Config::CtrlAnswer::PlainOk) {
        respond_status(200, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return opening;
    }
    if (config.ctrl_answer == Config::CtrlAnswer::BadServerType) {
        respond_status(200, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nRP-Server-Type: *not base64*\r\n\r\n");
        return opening;
    }
    // The type takes the first byte and the other 15 are zero. Enciphering the block uses send
    // counter 0, which is why the channel's own messages start at 1.
    uint8_t server_type[16] = {config.server_type};
    velnor_rpcrypt_encrypt(&keys.rpcrypt, 0, server_type, server_type, sizeof(server_type));
    char server_type_b64[velnor_base64_encoded_size(sizeof(server_type))];
    velnor_base64_encode(server_type, sizeof(server_type), server_type_b64, sizeof(server_type_b64));
    const std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nRP-Server-Type: ") +
                                 server_type_b64 + "\r\nRP-Prohibit: " + (config.prohibit ? "1" : "0") + "\r\n\r\n";

    opening.open = true;
    opening.keys = keys;
    // The first value the headers above did not use; the client's first message with a payload is
    // deciphered with it.
    opening.recv_counter = counter;
    opening.response = response;
    return opening;
}

void record_ctrl_response(Console &console, int status) {
    Record r;
    r.kind = RecordKind::CtrlResponse;
    r.status = status;
    r.text = std::to_string(status);
    console.log().add(std::move(r));
}

namespace {
void handle_ctrl_request(Console &console, int fd, const HttpRequest &request) {
    const HttpWriter write = [&console, fd](const std::string &text) { console.write_all(fd, text.data(), text.size()); };
    const CtrlOpening opening = answer_ctrl_request(console, request, write);
    if (!opening.open) return;
    auto channel = std::make_shared<CtrlChannel>(console, fd, opening.keys, opening.recv_counter, 1);
    // Published before the response goes out, so code that reacts to the 200 already finds a
    // channel to send on.
    console.set_ctrl_channel(channel);
    write(opening.response);
    record_ctrl_response(console, 200);
    // Lasts for the whole connection. The descriptor is closed by the thread that called this
    // handler, not by the channel.
    channel->run();
    // A newer control connection may have taken the place meanwhile, and its channel must not be
    // cleared.
    if (console.ctrl_channel() == channel) console.set_ctrl_channel(nullptr);
}
}  // namespace

CtrlChannel::CtrlChannel(Console &console, int fd, const SessionKeys &keys, uint64_t recv_counter,
                         uint64_t send_counter)
    : console_(console), fd_(fd), keys_(keys), recv_counter_(recv_counter), send_counter_(send_counter) {
    writer_ = [this](const uint8_t *data, size_t size) { return console_.write_all(fd_, data, size); };
}

// Builds a fed channel. The descriptor of -1 makes run() take its bytes from push_received instead
// of a socket and also turns on the check for the switch message.
CtrlChannel::CtrlChannel(Console &console, Writer writer, const SessionKeys &keys, uint64_t recv_counter,
                         uint64_t send_counter)
    : console_(console), fd_(-1), keys_(keys), recv_counter_(recv_counter), writer_(std::move(writer)),
      send_counter_(send_counter) {}

// Called from outside the run() thread. Pieces may end anywhere in a message, since run() joins
// them before it looks for headers.
void CtrlChannel::push_received(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    inbox_.insert(inbox_.end(), data, data + size);
    inbox_cond_.notify_all();
}

// run() reads the callback without a lock, so it has to be set before run() starts. It is called
// on that thread with no lock held.
void CtrlChannel::set_on_switch(std::function<void()> cb) { on_switch_ = std::move(cb); }

bool CtrlChannel::closed() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return closed_;
}

void CtrlChannel::close() {
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (closed_) return;
        closed_ = true;
        // Shutting down wakes a run() blocked on the socket, while the descriptor number stays
        // reserved until its owner closes it.
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    inbox_cond_.notify_all();
}

// Sends the bytes exactly as given: no header, no encryption, no record, and the send counter does
// not move.
bool CtrlChannel::send_raw(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (closed_) return false;
    return writer_(bytes.data(), bytes.size());
}

bool CtrlChannel::send(uint16_t type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> message(kHeaderSize + payload.size());
    const uint32_t size = uint32_t(payload.size());
    // A message is a 4-byte big-endian payload size, a 2-byte type, two zero bytes and the
    // payload. The size leaves out the header, so a 33-byte payload makes a 41-byte message.
    velnor_store_be32(message.data(), size);
    velnor_store_be16(message.data() + 4, type);
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (closed_) return false;
        // Taking the counter and writing happen under one lock, so messages leave in counter order
        // even with several senders. An empty payload has nothing to encipher and uses no value,
        // as on the receiving side.
        if (!payload.empty() && velnor_rpcrypt_encrypt(&keys_.rpcrypt, send_counter_++, payload.data(),
                                                       message.data() + kHeaderSize, payload.size()) !=
                                    VELNOR_ERR_SUCCESS)
            return false;
        if (!writer_(message.data(), message.size())) return false;
    }
    // Reached only after a successful write. The record holds the plain payload, not the
    // enciphered bytes.
    Record r;
    r.kind = RecordKind::CtrlSent;
    r.type = type;
    r.payload = payload;
    char text[64];
    snprintf(text, sizeof(text), "type %#06x size %zu", unsigned(type), payload.size());
    r.text = text;
    console_.log().add(std::move(r));
    return true;
}

void CtrlChannel::send_session_id() {
    const Config &config = console_.config();
    const std::string id = config.session_id.empty() ? random_session_id() : config.session_id;
    std::vector<uint8_t> payload;
    // The marker precedes the id, so a generated id of 32 characters gives a 33-byte payload.
    payload.push_back(kSessionIdMarker);
    payload.insert(payload.end(), id.begin(), id.end());
    send(kSessionId, payload);
    session_id_sent_ = true;
    session_id_due_ms_ = 0;
    keys_.session_id = id;
    // The current shared keys are fetched and only the id is replaced, so the other fields keep
    // their values there.
    SessionKeys shared = console_.session_keys();
    shared.session_id = id;
    console_.set_session_keys(shared);
    if (config.drop_ctrl == Stage::SessionId) {
        console_.log().note("drop: closing the control connection after the session id");
        close();
    }
}

void CtrlChannel::handle(uint16_t type, std::vector<uint8_t> &payload) {
    const Config &config = console_.config();
    // Other types need no reaction; run() has already recorded them.
    if (type != kPinReply) return;
    if (!pin_pending_) {
        console_.log().note("login PIN received although none was asked for");
        return;
    }
    // The length is compared first, so memcmp does not read past the shorter of the two.
    const bool correct = payload.size() == config.login_pin.size() &&
                         memcmp(payload.data(), config.login_pin.data(), payload.size()) == 0;
    console_.log().note(std::string("login PIN of ") + std::to_string(payload.size()) + " bytes: " +
                        (correct ? "correct" : "incorrect"));
    if (!correct) {
        // pin_pending_ stays set, so the client may try again on the same connection.
        send(kLoginResult, {1});
        return;
    }
    pin_pending_ = false;
    if (config.silent == Stage::AfterPin) {
        console_.log().note("silent: nothing more after the PIN");
        quiet_ = true;
        return;
    }
    send(kLoginResult, {0});
    // With a PIN configured, this is the only place that schedules the session id. run() sends it
    // once the time is reached: a delay of 500 ms at time 10000 makes it due at 10500.
    session_id_due_ms_ = now_ms() + uint64_t(config.session_id_delay_ms);
}

// Over reliable UDP the client announces the switch to the stream as a message of the keyboard
// type with 16 random bytes, enciphered with no counter: anything but the keyboard set-up
// is that switch, and it uses no counter value.
bool CtrlChannel::is_switch(uint16_t type, const std::vector<uint8_t> &payload) const {
    if (type != kKeyboardEnable || payload.size() != sizeof(kKeyboardEnableBytes)) return false;
    // Works on a copy and leaves recv_counter_ alone, so a real keyboard set-up can still be
    // deciphered by run() with the same value.
    std::vector<uint8_t> plain(payload);
    if (velnor_rpcrypt_decrypt(&keys_.rpcrypt, recv_counter_, plain.data(), plain.data(), plain.size()) !=
        VELNOR_ERR_SUCCESS)
        return true;
    return memcmp(plain.data(), kKeyboardEnableBytes, sizeof(kKeyboardEnableBytes)) != 0;
}

void CtrlChannel::run() {
    const Config &config = console_.config();
    const uint64_t start = now_ms();
    if (config.silent == Stage::CtrlRunning) {
        console_.log().note("silent: sending nothing on the control channel");
        // Turns off the timers only. Messages from the client are still read and recorded.
        quiet_ = true;
    } else {
        if (!config.login_pin.empty()) {
            pin_pending_ = true;
            send(kPinRequest, {});
            if (config.drop_ctrl == Stage::Pin) {
                console_.log().note("drop: closing the control connection after the PIN request");
                close();
            }
        } else {
            session_id_due_ms_ = start + uint64_t(config.session_id_delay_ms);
        }
        if (config.heartbeat_interval_ms > 0) next_heartbeat_ms_ = start + uint64_t(config.heartbeat_interval_ms);
    }
    if (config.drop_ctrl == Stage::CtrlRunning) {
        console_.log().note("drop: closing the control connection after the response");
        // Only sets the closed state. The first check in the loop below ends the run and records
        // the reason.
        close();
    }

    std::vector<uint8_t> rx;
    std::string end_reason = "client closed the connection";
    for (;;) {
        if (closed()) {
            end_reason = "console dropped the connection";
            break;
        }
        // The wait lasts until the nearest timer. At time 1000, with the session id due at 1500
        // and a heartbeat at 1200, it is 200 ms; a time already past gives 0, and no timer at all
        // waits without end.
        uint64_t wake = UINT64_MAX;
        if (!quiet_ && session_id_due_ms_ && !session_id_sent_) wake = std::min(wake, session_id_due_ms_);
        if (!quiet_ && next_heartbeat_ms_) wake = std::min(wake, next_heartbeat_ms_);
        const uint64_t now = now_ms();
        const uint64_t timeout = wake == UINT64_MAX ? VELNOR_TIMEOUT_INFINITE : (wake > now ? wake - now : 0);
        VelnorErrorCode err;
        if (fd_ >= 0) {
            err = velnor_stop_pipe_select_single(console_.stop_pipe(), fd_, false, timeout);
        } else {
            // Fed channel: wait for bytes pushed in, a close, or the next timer.
            std::unique_lock<std::mutex> lock(inbox_mutex_);
            // A condition variable cannot watch the stop pipe, so the wait is cut to at most 100
            // ms and a stop or close is noticed on the next round.
            const uint64_t slice = std::min<uint64_t>(timeout, kFedPollMs);
            inbox_cond_.wait_for(lock, std::chrono::milliseconds(slice), [this] { return !inbox_.empty(); });
            err = inbox_.empty() ? VELNOR_ERR_TIMEOUT : VELNOR_ERR_SUCCESS;
            if (console_.stopping()) err = VELNOR_ERR_CANCELED;
        }
        if (err == VELNOR_ERR_CANCELED) {
            end_reason = "console stopped";
            break;
        }
        // Timers are served only when a wait runs out. If bytes come first they are handled, and
        // an overdue timer then makes the next wait 0.
        if (err == VELNOR_ERR_TIMEOUT) {
            const uint64_t t = now_ms();
            if (quiet_) continue;
            if (session_id_due_ms_ && !session_id_sent_ && t >= session_id_due_ms_) send_session_id();
            if (next_heartbeat_ms_ && t >= next_heartbeat_ms_) {
                send(kHeartbeatRequest, {});
                // Counted from the actual send, not the planned time, so a delay causes no burst:
                // a heartbeat due at 5000 but sent at 5300 with a 1000 ms interval is next due at
                // 6300.
                next_heartbeat_ms_ = t + uint64_t(config.heartbeat_interval_ms);
            }
            continue;
        }
        if (err != VELNOR_ERR_SUCCESS) break;

        if (fd_ >= 0) {
            uint8_t chunk[1024];
            const ssize_t r = recv(fd_, chunk, sizeof(chunk), 0);
            if (r <= 0) {
                // close() on another thread ends recv in the same way as a client that leaves, so
                // the flag tells them apart.
                if (closed()) end_reason = "console dropped the connection";
                break;
            }
            rx.insert(rx.end(), chunk, chunk + r);
        } else {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            rx.insert(rx.end(), inbox_.begin(), inbox_.end());
            inbox_.clear();
        }
        // One read may hold several messages or only part of one. Whatever is incomplete stays in
        // rx for the next read.
        while (rx.size() >= kHeaderSize) {
            const uint32_t size = velnor_load_be32(rx.data());
            const uint16_t type = velnor_load_be16(rx.data() + 4);
            // Tested before waiting for the payload, so an announced size cannot make rx grow
            // without limit.
            if (size > kMaxMessage) {
                console_.log().note("client announced an oversized message, closing");
                close();
                break;
            }
            if (rx.size() < kHeaderSize + size) break;
            std::vector<uint8_t> payload(rx.begin() + kHeaderSize, rx.begin() + long(kHeaderSize + size));
            rx.erase(rx.begin(), rx.begin() + long(kHeaderSize + size));
            // Must come before the normal decryption, which would use up a counter value the
            // client did not spend on this message.
            if (fd_ < 0 && is_switch(type, payload)) {
                console_.log().note("ctrl: the client switches to the stream connection");
                send(kSwitchAck, {});
                if (on_switch_) on_switch_();
                continue;
            }
            // The counter moves even if decryption fails. The message is already out of rx, so
            // skipping it keeps the next header aligned.
            if (!payload.empty() &&
                velnor_rpcrypt_decrypt(&keys_.rpcrypt, recv_counter_++, payload.data(), payload.data(),
                                       payload.size()) != VELNOR_ERR_SUCCESS) {
                console_.log().note("cannot decipher a control message");
                continue;
            }
            Record rec;
            rec.kind = RecordKind::CtrlReceived;
            rec.type = type;
            rec.payload = payload;
            char text[64];
            snprintf(text, sizeof(text), "type %#06x size %zu", unsigned(type), payload.size());
            // The PIN stays out of the printed line.
            rec.text = std::string(text) + (type == kPinReply || payload.empty() ? "" : " " + hex(payload.data(), payload.size()));
            console_.log().add(std::move(rec));
            handle(type, payload);
        }
    }
    Record rec;
    rec.kind = RecordKind::CtrlClosed;
    rec.text = end_reason;
    console_.log().add(std::move(rec));
}

void register_ctrl_routes(Console &console) {
    // One handler serves all three paths, as the session keys' target, not the path, decides which
    // headers are expected.
    for (const char *path : {"/sie/ps5/rp/sess/ctrl", "/sie/ps4/rp/sess/ctrl", "/sce/rp/session/ctrl"})
        console.add_route(path, handle_ctrl_request);
}

}  // namespace kxsim
