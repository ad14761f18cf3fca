// The control channel over reliable UDP: datagrams from the console through the message chain,
// the acknowledgements, the subtypes' offsets and the control framing. Input byte 0 picks the mode:
// even: the rest is a list of {subtype u8, type u16, length u8, payload}, each made into a whole
//       enciphered control message inside one reliable-UDP message of that subtype;
// odd:  the rest is a list of {length u8, bytes}, each fed as a raw datagram.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "velnor/ctrl.h"
#include "velnor/rudp.h"
#include "velnor/session.h"

namespace {
VelnorLog g_log = {0, nullptr, nullptr};  // mask 0: silent

void drain(int fd) {
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    VelnorConnectParams params = {};
    params.ps5 = true;
    params.host = "127.0.0.1";
    VelnorSession session;
    if (velnor_session_init(&session, &params, &g_log) != VELNOR_ERR_SUCCESS) return 0;
    session.rpcrypt.target = session.target;
    for (int i = 0; i < 16; i++) {
        session.rpcrypt.bright[i] = uint8_t(i);
        session.rpcrypt.ambassador[i] = uint8_t(0x40 + i);
        session.rpcrypt.hmac_key[i] = uint8_t(0x80 + i);
    }
    session.rpcrypt.ready = true;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        velnor_session_fini(&session);
        return 0;
    }
    int fd = sv[0];
    session.rudp = velnor_rudp_init(&fd, &g_log);
    if (!session.rudp) {
        close(sv[0]);
        close(sv[1]);
        velnor_session_fini(&session);
        return 0;
    }
    session.ctrl.connected = true;

    std::vector<std::vector<uint8_t>> datagrams;
    size_t i = 1;
    if (data[0] & 1) {
        while (i < size) {
            size_t len = data[i++];
            if (len > size - i) len = size - i;
            datagrams.emplace_back(data + i, data + i + len);
            i += len;
        }
    } else {
        uint64_t counter = 0;
        uint16_t seq = 1000;
        while (i + 4 <= size) {
            const uint8_t subtype = data[i];
            const uint16_t type = uint16_t(data[i + 1] << 8 | data[i + 2]);
            size_t len = data[i + 3];
            i += 4;
            if (len > size - i) len = size - i;
            std::vector<uint8_t> body = {uint8_t(seq >> 8), uint8_t(seq)};
            seq++;
            if (subtype == 0x12) body.insert(body.end(), {0, 0, 0, 0, 0, 0});
            if (subtype == 0x26) body.insert(body.end(), {0, 0, 0, 0});
            const uint8_t header[8] = {0, 0, 0, uint8_t(len), uint8_t(type >> 8), uint8_t(type), 0, 0};
            body.insert(body.end(), header, header + 8);
            std::vector<uint8_t> payload(data + i, data + i + len);
            if (len) velnor_rpcrypt_encrypt(&session.rpcrypt, counter++, payload.data(), payload.data(), len);
            body.insert(body.end(), payload.begin(), payload.end());
            i += len;
            std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
            if (velnor_rudp_message_write(uint16_t(subtype << 8 | 0x30), body.data(), body.size(), dgram.data(),
                                          dgram.size()))
                datagrams.push_back(dgram);
        }
    }

    velnor_mutex_lock(&session.ctrl.mutex);
    for (const auto &d : datagrams) {
        const VelnorErrorCode err = velnor_ctrl_receive_rudp(&session.ctrl, d.data(), d.size());
        if (session.ctrl.rx_buf_size > VELNOR_CTRL_RX_BUF_SIZE) __builtin_trap();
        drain(sv[1]);
        if (err == VELNOR_ERR_DISCONNECTED || err == VELNOR_ERR_BUFFER_TOO_SMALL) break;
    }
    velnor_mutex_unlock(&session.ctrl.mutex);

    velnor_session_fini(&session);
    close(sv[1]);
    return 0;
}
