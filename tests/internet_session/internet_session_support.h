// The loopback rig of the internet route after the punch: a simulated console with its punched
// control and data sockets, and a holepunch session holding the client's ends of both, as the
// connect steps would leave it.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../sim_stream/stream_support.h"
#include "loopback.h"
#include "velnor/holepunch.h"

namespace kxtest {
constexpr int kWaitMs = 20000;  // for any one step of a session
constexpr uint64_t kShortNotificationWaitMs = 300;

inline bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The generated constants without the built-in STUN servers: a data offer then fails at once
// instead of waiting on STUN servers that do not exist here. One file per test process.
inline const std::string &constants_without_stun() {
    static const std::string path = [] {
        std::ifstream in(generated_constants());
        remove_orphaned_files("kx-internet-session-constants-", ".json");
        const std::string p = "/tmp/kx-internet-session-constants-" + std::to_string(getpid()) + ".json";
        std::ofstream out(p);
        for (std::string line; std::getline(in, line);)
            if (line.find("stun_builtin_host") == std::string::npos) out << line << "\n";
        out.close();
        atexit([] { unlink(("/tmp/kx-internet-session-constants-" + std::to_string(getpid()) + ".json").c_str()); });
        velnor_constants_set_path(p);
        return p;
    }();
    return path;
}

// A UDP socket of the client connected to the console's port, as a punch leaves it.
inline int punched_socket(const std::string &address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Rig {
    std::string address = process_loopback();
    uint16_t ctrl_port = uint16_t(20000 + getpid() % 20000);
    kxsim::Config config = stream_config(address, true);

    Rig() {
        config.constants_path = constants_without_stun();
        config.heartbeat_interval_ms = 300;  // the engine answers, then keeps its own heartbeat
        config.internet.port = ctrl_port;
        config.internet.psn_keys = true;
        for (size_t i = 0; i < 16; i++) {
            config.internet.data1[i] = uint8_t(0x21 + i);
            config.internet.data2[i] = uint8_t(0x42 + 3 * i);
            config.internet.custom_data1[i] = uint8_t(0x90 ^ i);
        }
        config.rudp_session.data_port = uint16_t(ctrl_port + 1);
    }

    // The holepunch session the connect steps would have left: punched sockets and the account
    // service's values. bad_custom_data1 spoils the registration; no_data leaves the data punch
    // to the session thread; given_data (>= 0) is the data socket instead of a punched one.
    VelnorHolepunchSession *holepunch(VelnorLog *log, bool bad_custom_data1, bool no_data, int given_data = -1) {
        VelnorHolepunchSession *hp = velnor_holepunch_session_init("loopback-token", log);
        if (!hp) return nullptr;
        hp->notification_wait_ms = kShortNotificationWaitMs;
        // As after a control punch: the allocation was measured already (and no STUN server is
        // known here, so a data offer fails at once instead of asking anyone).
        hp->stun_allocation_increment = 0;
        VelnorHolepunchRegistInfo info = {};
        memcpy(info.data1, config.internet.data1.data(), 16);
        memcpy(info.data2, config.internet.data2.data(), 16);
        memcpy(info.custom_data1, config.internet.custom_data1.data(), 16);
        if (bad_custom_data1) info.custom_data1[3] ^= 0x01;
        snprintf(info.regist_local_addr, sizeof(info.regist_local_addr), "192.168.1.20");
        const int ctrl = punched_socket(address, ctrl_port);
        const int data =
            given_data >= 0 ? given_data : no_data ? -1 : punched_socket(address, config.rudp_session.data_port);
        if (velnor_holepunch_session_set_punched(hp, ctrl, data, address.c_str(), ctrl_port, &info) !=
            VELNOR_ERR_SUCCESS) {
            velnor_holepunch_session_fini(hp);
            return nullptr;
        }
        return hp;
    }

    VelnorConnectParams params(VelnorHolepunchSession *hp) {
        VelnorConnectParams p = stream_params(nullptr, true);
        // The keys come from the registration on this route: whatever pairing left is unused.
        memset(p.regist_key, 0, sizeof(p.regist_key));
        memset(p.morning, 0, sizeof(p.morning));
        p.holepunch_session = hp;
        for (int i = 0; i < 8; i++) p.psn_account_id[i] = uint8_t(0x70 + i);
        return p;
    }
};

}  // namespace kxtest
