// A control channel without its thread: a session that is initialised but never started,
// fixed cipher keys, and a socket pair whose far end plays the console.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctrlmessage.h"
#include "session_harness.h"
#include "velnor/ctrl.h"
#include "velnor/session.h"

namespace kxtest {

// The payload cipher computed here from its definition alone (HMAC-SHA256 IV from the
// ambassador and the big-endian counter, then AES-128-CFB128), independent of the engine.
inline std::vector<uint8_t> reference_cfb(const VelnorRPCrypt &keys, uint64_t counter, const std::vector<uint8_t> &in,
                                          bool encrypt) {
    uint8_t iv_input[24];
    memcpy(iv_input, keys.ambassador, 16);
    for (int i = 0; i < 8; i++) iv_input[16 + i] = uint8_t(counter >> (56 - 8 * i));
    uint8_t mac[32];
    unsigned mac_len = 0;
    HMAC(EVP_sha256(), keys.hmac_key, 16, iv_input, sizeof(iv_input), mac, &mac_len);
    std::vector<uint8_t> out(in.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, keys.bright, mac, encrypt ? 1 : 0);
    if (!in.empty()) EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline std::string b64(const std::vector<uint8_t> &data) {
    std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), data.data(), int(data.size()));
    return std::string(reinterpret_cast<char *>(out.data()), size_t(n));
}

inline VelnorRPCrypt fixed_keys(VelnorTarget target) {
    VelnorRPCrypt k = {};
    k.target = target;
    for (int i = 0; i < 16; i++) {
        k.bright[i] = uint8_t(0x30 + i);
        k.ambassador[i] = uint8_t(0x70 + 3 * i);
        k.hmac_key[i] = uint8_t(0xc0 ^ i);
    }
    k.ready = true;
    return k;
}

class CtrlFixture : public testing::Test {
protected:
    LogCapture logs;
    EventCapture events;
    VelnorSession session{};
    int console_fd = -1;

    void SetUp() override { open_session(true); }
    void TearDown() override { close_session(); }

    void open_session(bool ps5, bool dualsense = false, bool keyboard = false) {
        VelnorConnectParams p = default_params("127.0.0.1", ps5);
        p.enable_dualsense = dualsense;
        p.enable_keyboard = keyboard;
        ASSERT_EQ(velnor_session_init(&session, &p, logs.log()), VELNOR_ERR_SUCCESS);
        events.install(&session);
        session.rpcrypt = fixed_keys(session.target);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        velnor_socket_set_nonblock(sv[0], true);
        velnor_socket_set_nonblock(sv[1], true);
        session.ctrl.sock = sv[0];
        session.ctrl.connected = true;
        session.ctrl.send_counter = 5;  // as after a PS5 opening request
        session.ctrl.recv_counter = 1;  // as after the server type
        console_fd = sv[1];
        opened_ = true;
    }
    void close_session() {
        if (!opened_) return;
        opened_ = false;
        velnor_session_fini(&session);  // closes the engine's end
        close(console_fd);
        session = VelnorSession{};
        console_recv_counter_ = 5;
        console_send_counter_ = 1;
    }

    // A console message as it travels: header, then the payload enciphered with the next
    // console-side counter.
    std::vector<uint8_t> console_message(uint16_t type, const std::vector<uint8_t> &payload,
                                         uint32_t announced = UINT32_MAX) {
        const uint32_t size = announced == UINT32_MAX ? uint32_t(payload.size()) : announced;
        std::vector<uint8_t> m = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                                  uint8_t(type >> 8), uint8_t(type), 0, 0};
        if (!payload.empty()) {
            auto enc = reference_cfb(session.rpcrypt, console_send_counter_++, payload, true);
            m.insert(m.end(), enc.begin(), enc.end());
        }
        return m;
    }

    // Feeds bytes as the control thread would (mutex held).
    VelnorErrorCode feed(const std::vector<uint8_t> &bytes) {
        velnor_mutex_lock(&session.ctrl.mutex);
        const VelnorErrorCode err = velnor_ctrl_receive_bytes(&session.ctrl, bytes.data(), bytes.size());
        velnor_mutex_unlock(&session.ctrl.mutex);
        return err;
    }
    VelnorErrorCode deliver(uint16_t type, const std::vector<uint8_t> &payload) {
        return feed(console_message(type, payload));
    }

    // Everything the engine sent so far, as raw bytes.
    std::vector<uint8_t> sent_bytes() {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        for (;;) {
            const ssize_t r = recv(console_fd, buf, sizeof(buf), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    struct Sent {
        uint16_t type;
        std::vector<uint8_t> payload;  // deciphered with the reference cipher
    };
    // The engine's messages since the last call, deciphered with the console-side counter.
    std::vector<Sent> sent_messages() {
        std::vector<uint8_t> raw = sent_bytes();
        std::vector<Sent> out;
        size_t i = 0;
        while (i + 8 <= raw.size()) {
            const uint32_t size = uint32_t(raw[i]) << 24 | uint32_t(raw[i + 1]) << 16 | uint32_t(raw[i + 2]) << 8 |
                                  raw[i + 3];
            const uint16_t type = uint16_t(raw[i + 4] << 8 | raw[i + 5]);
            EXPECT_EQ(raw[i + 6], 0);
            EXPECT_EQ(raw[i + 7], 0);
            std::vector<uint8_t> payload(raw.begin() + long(i + 8), raw.begin() + long(i + 8 + size));
            if (size) payload = reference_cfb(session.rpcrypt, console_recv_counter_++, payload, false);
            out.push_back({type, payload});
            i += 8 + size;
        }
        EXPECT_EQ(i, raw.size());
        return out;
    }

    bool state_flag(bool VelnorSession::*flag) {
        velnor_mutex_lock(&session.state_mutex);
        const bool v = session.*flag;
        velnor_mutex_unlock(&session.state_mutex);
        return v;
    }

private:
    bool opened_ = false;
    uint64_t console_send_counter_ = 1;
    uint64_t console_recv_counter_ = 5;
};

}  // namespace kxtest
