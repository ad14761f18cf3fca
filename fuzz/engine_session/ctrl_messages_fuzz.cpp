// The control channel's framing and message handlers. Input byte 0 picks the mode:
// even: the rest is a list of messages {type u16, length u8, payload}, framed and enciphered
//       here so the handlers see real payloads, then fed in chunks of (byte 1 % 64) + 1 bytes;
// odd:  the rest is fed as raw received bytes (framing, bad lengths, undecipherable payloads).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "velnor/ctrl.h"
#include "velnor/session.h"

namespace {
VelnorLog g_log = {0, nullptr, nullptr};  // mask 0: silent

// Reads the text to its terminator while the event is being delivered, so text that is
// unterminated or already released is touched here. The text may be null.
void on_event(VelnorEvent *event, void *) {
    if ((event->type == VELNOR_EVENT_KEYBOARD_OPEN || event->type == VELNOR_EVENT_KEYBOARD_TEXT_CHANGE) &&
        event->keyboard.text) {
        volatile size_t n = strlen(event->keyboard.text);
        (void)n;
    }
}
void on_display(bool, void *) {}

// Discards what the session wrote to its end of the pair. MSG_DONTWAIT makes recv fail once
// nothing is left, which ends the loop instead of blocking.
void drain(int fd) {
    uint8_t buf[4096];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    VelnorConnectParams params = {};
    params.ps5 = true;
    params.host = "127.0.0.1";
    // Byte 1 does double duty: its top two bits switch features and its low six set the chunk
    // size. 0xC1 enables both features and feeds 0xC1 % 64 + 1 = 2 bytes at a time.
    params.enable_dualsense = data[1] & 0x40;
    params.enable_keyboard = data[1] & 0x80;
    VelnorSession session;
    if (velnor_session_init(&session, &params, &g_log) != VELNOR_ERR_SUCCESS) return 0;
    session.event_cb = on_event;
    session.display_cb = {nullptr, on_display};
    session.rpcrypt.target = session.target;
    // Fixed key material, so the same input gives the same ciphertext on each run.
    for (int i = 0; i < 16; i++) {
        session.rpcrypt.bright[i] = uint8_t(i);
        session.rpcrypt.ambassador[i] = uint8_t(0x40 + i);
        session.rpcrypt.hmac_key[i] = uint8_t(0x80 + i);
    }
    session.rpcrypt.ready = true;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        velnor_session_fini(&session);
        return 0;
    }
    // Sender and reader share this thread, so a blocking send on a full socket would never return.
    velnor_socket_set_nonblock(sv[0], true);
    session.ctrl.sock = sv[0];
    session.ctrl.connected = true;

    std::vector<uint8_t> stream;
    if (data[0] & 1) {
        stream.assign(data + 2, data + size);
    } else {
        uint64_t counter = 0;
        size_t i = 2;
        while (i + 3 <= size) {
            const uint16_t type = uint16_t(data[i] << 8 | data[i + 1]);
            size_t len = data[i + 2];
            i += 3;
            // A length beyond the input is cut to what is left: 00 05 09 AA BB becomes type 5 with
            // 2 payload bytes, and the header carries 2, not 9.
            if (len > size - i) len = size - i;
            const uint8_t header[8] = {0, 0, 0, uint8_t(len), uint8_t(type >> 8), uint8_t(type), 0, 0};
            stream.insert(stream.end(), header, header + 8);
            std::vector<uint8_t> payload(data + i, data + i + len);
            // Enciphered in place with the session's own keys. The counter moves only for messages
            // with a payload; an empty one uses no value.
            if (len) velnor_rpcrypt_encrypt(&session.rpcrypt, counter++, payload.data(), payload.data(), len);
            stream.insert(stream.end(), payload.begin(), payload.end());
            i += len;
        }
    }

    const size_t chunk = size_t(data[1] % 64) + 1;
    // Held over the whole feed and released before the session is torn down.
    velnor_mutex_lock(&session.ctrl.mutex);
    for (size_t off = 0; off < stream.size(); off += chunk) {
        const size_t n = std::min(chunk, stream.size() - off);
        if (velnor_ctrl_receive_bytes(&session.ctrl, stream.data() + off, n) != VELNOR_ERR_SUCCESS) break;
        if (session.ctrl.rx_buf_size > VELNOR_CTRL_RX_BUF_SIZE) __builtin_trap();
        drain(sv[1]);
    }
    velnor_mutex_unlock(&session.ctrl.mutex);
    // Checked after any input, including one that never set an id: the last byte must still be
    // zero.
    if (session.session_id[VELNOR_SESSION_ID_SIZE - 1] != '\0' || strlen(session.session_id) >= VELNOR_SESSION_ID_SIZE)
        __builtin_trap();

    velnor_session_fini(&session);
    close(sv[1]);
    return 0;
}
