// Registration over reliable UDP against the simulated console's punched socket, keyed by the
// account service's values it was given: the keys arrive (also through lost datagrams), a
// wrong customData1 fails, a stop cancels, and no key reaches the log at verbose level; the
// values also reach the console program on its command line.
#include <gtest/gtest.h>

#include <string>

#include "../engine_discovery/discovery_support.h"
#include "kxsim/console.h"
#include "line_child.h"
#include "remote_support.h"
#include "velnor/rudp.h"

namespace {

// Upper limit for one registration, applied to each case separately; a registration that ends
// sooner returns from the wait sooner.
constexpr int kResultTimeoutMs = 20000;

// Writes two lower-case digits per byte, so 0x0A becomes "0a" and never "a". The checks below
// compare these strings and search the log for them, so case and padding matter. The three-byte
// buffer holds two digits and the terminator.
std::string hex(const uint8_t *data, size_t size) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(b, sizeof(b), "%02x", data[i]);
        out += b;
    }
    return out;
}

// One row of the table: drop goes to the console's rudp_drop, while wrong_custom_data1 and stop
// change only what the client side does.
struct Case {
    const char *name;
    double drop;
    bool wrong_custom_data1;
    bool stop;
    VelnorRegistResultType expected;
};

// Each case builds its own console, socket, RUDP state and registration run, so nothing from a
// cancelled or failed case carries over into the next.
TEST(RegistRudpSim, Outcomes) {
    const Case cases[] = {
        {"the console's keys arrive", 0.0, false, false, VELNOR_REGIST_RESULT_SUCCESS},
        {"lost datagrams are retried", 0.15, false, false, VELNOR_REGIST_RESULT_SUCCESS},
        {"a wrong customData1 fails", 0.0, true, false, VELNOR_REGIST_RESULT_FAILED},
        {"a stop cancels", 1.0, false, true, VELNOR_REGIST_RESULT_CANCELED},
    };
    const std::string address = kxtest::process_loopback();
    // The process id spreads parallel test processes over 30000 to 49999. Id 45123 gives 35123,
    // and since the loop increments before use, the first case listens on 35124.
    uint16_t port = 30000 + uint16_t(getpid() % 20000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxsim::Config cfg;
        cfg.address = address;
        cfg.kind = kxsim::Kind::PS5;
        cfg.target = VELNOR_TARGET_PS5_1_0;
        cfg.constants_path = kxtest::generated_constants();
        cfg.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
        // Each array gets its own pattern, so values that were swapped would show up as a
        // mismatch. At index 5 they are A5, 55, 05, 0A and 0F.
        for (size_t i = 0; i < 16; i++) {
            cfg.regist_key[i] = uint8_t(0xA0 + i);
            cfg.morning[i] = uint8_t(0x50 + i);
            cfg.internet.data1[i] = uint8_t(i);
            cfg.internet.data2[i] = uint8_t(2 * i);
            cfg.internet.custom_data1[i] = uint8_t(3 * i);
        }
        cfg.internet.psn_keys = true;
        cfg.internet.port = ++port;
        cfg.internet.rudp_drop = c.drop;
        cfg.internet.rudp_seed = 16;  // loses the first cookie request and the first registration answer
        kxsim::Console console(cfg);
        std::string error;
        ASSERT_TRUE(console.start(&error)) << error;

        // Only the client end is needed because the console is the peer. The other end is closed
        // and set to -1 so that the pair no longer refers to a closed descriptor.
        kxtest::UdpPair pair(address);
        close(pair.peer);
        pair.peer = -1;
        sockaddr_in to = kxtest::v4(address, cfg.internet.port);
        // Connecting a UDP socket fixes its destination and makes it receive only datagrams from
        // that address.
        ASSERT_EQ(connect(pair.client, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);

        kxtest::RegistRun run;
        int fd = pair.client;
        VelnorRudp *rudp = velnor_rudp_init(&fd, run.logs.log());
        ASSERT_NE(rudp, nullptr);
        // The RUDP state has the descriptor now, so the pair gives it up. This comes after the
        // null check, so the pair still holds the socket if the init failed.
        pair.client = -1;

        VelnorHolepunchRegistInfo hp = {};
        memcpy(hp.data1, cfg.internet.data1.data(), 16);
        memcpy(hp.data2, cfg.internet.data2.data(), 16);
        memcpy(hp.custom_data1, cfg.internet.custom_data1.data(), 16);
        // Flips one bit in the client's copy only: byte 5 goes from 0F to 0E while the console
        // keeps 0F.
        if (c.wrong_custom_data1) hp.custom_data1[5] ^= 1;
        snprintf(hp.regist_local_addr, sizeof(hp.regist_local_addr), "192.168.1.20");
        VelnorRegistInfo info = {};
        info.target = VELNOR_TARGET_PS5_1_0;
        for (int i = 0; i < 8; i++) info.psn_account_id[i] = uint8_t(i + 1);
        // The info carries pointers to hp and rudp, so both must stay alive until the run has
        // finished.
        info.holepunch_info = &hp;
        info.rudp = rudp;
        ASSERT_EQ(run.start(info), VELNOR_ERR_SUCCESS);
        if (c.stop) {
            // Waiting for this log line makes the stop land once the registration has reached its
            // RUDP stage, not before it.
            ASSERT_TRUE(run.logs.wait_for("REGIST - Starting RUDP session", 5000));
            velnor_regist_stop(&run.regist);
        }
        ASSERT_TRUE(run.wait(kResultTimeoutMs));
        run.finish();
        // Success, failure and cancellation must each report exactly once.
        EXPECT_EQ(run.callbacks, 1);
        EXPECT_EQ(run.type, c.expected);
        if (c.expected == VELNOR_REGIST_RESULT_SUCCESS) {
            EXPECT_EQ(hex(run.console.regist_key, 16), hex(cfg.regist_key.data(), 16));
            EXPECT_EQ(hex(run.console.rp_key, 16), hex(cfg.morning.data(), 16));
            EXPECT_EQ(hex(run.console.console_mac, 6), hex(cfg.mac.data(), 6));
        }
        // After a stop the state still serves its next user.
        if (c.stop) {
            VelnorRudpMessage *m = nullptr;
            EXPECT_EQ(velnor_rudp_send_recv(rudp, &m, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST,
                                            VELNOR_RUDP_INIT_RESPONSE, 0, 1),
                      VELNOR_ERR_INVALID_RESPONSE);
        }
        // Searching for the first four bytes, "a0a1a2a3" and "50515253", also catches a dump that
        // was cut short. The search runs for every case, whatever its outcome.
        const std::string key = hex(cfg.regist_key.data(), 16), morning = hex(cfg.morning.data(), 16);
        for (const auto &l : run.logs.lines()) {
            EXPECT_EQ(l.find(key.substr(0, 8)), std::string::npos) << l;
            EXPECT_EQ(l.find(morning.substr(0, 8)), std::string::npos) << l;
        }
        velnor_rudp_fini(rudp);
        console.stop();
    }
}

// The account service's values on kx-console-sim's command line key its registration.
TEST(RegistRudpSim, ValuesOnTheProgramsCommandLine) {
    const std::string address = kxtest::process_loopback(1);
    const uint16_t port = uint16_t(30000 + getpid() % 20000);
    uint8_t data1[16], data2[16], custom[16], key[16], morning[16];
    // The values differ from those in the table test. The cast keeps the low byte, so data1 runs
    // from 11 to FF and its last element, 0x110, becomes 10.
    for (size_t i = 0; i < 16; i++) {
        data1[i] = uint8_t(0x11 * (i + 1));
        data2[i] = uint8_t(0x07 + i);
        custom[i] = uint8_t(0xF0 - i);
        key[i] = uint8_t(0xC0 + i);
        morning[i] = uint8_t(0x30 + i);
    }
    // Written in lower case because it is compared as text with the output of hex() at the end.
    const std::string mac = "0a1b2c3d4e5f";
    kxtest::LineChild sim({std::string(KX_BINARY_DIR) + "/bin/kx-console-sim", "--address", address, "--kind", "ps5",
                           "--version", "1.0", "--constants", kxtest::generated_constants(), "--regist-key",
                           hex(key, 16), "--morning", hex(morning, 16), "--mac", mac, "--rudp-port",
                           std::to_string(port), "--psn-data1", hex(data1, 16), "--psn-data2", hex(data2, 16),
                           "--psn-custom-data1", hex(custom, 16)},
                          true);
    ASSERT_TRUE(sim.ok());
    std::string line;
    bool listening = false;
    // Skips other output until one line holds both the address and the word "console", so the
    // client does not send before the program reports that it is listening. The loop also ends
    // when no further line can be read, with 10000 as the limit for each read, not for the whole
    // start.
    while (!listening && sim.read_line(&line, 10000)) listening = line.find("listening on " + address + ":") != std::string::npos &&
                                                                  line.find("console") != std::string::npos;
    ASSERT_TRUE(listening) << "kx-console-sim did not start: " << line;

    kxtest::UdpPair pair(address);
    close(pair.peer);
    pair.peer = -1;
    sockaddr_in to = kxtest::v4(address, port);
    ASSERT_EQ(connect(pair.client, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    kxtest::RegistRun run;
    int fd = pair.client;
    VelnorRudp *rudp = velnor_rudp_init(&fd, run.logs.log());
    ASSERT_NE(rudp, nullptr);
    pair.client = -1;
    VelnorHolepunchRegistInfo hp = {};
    memcpy(hp.data1, data1, 16);
    memcpy(hp.data2, data2, 16);
    memcpy(hp.custom_data1, custom, 16);
    snprintf(hp.regist_local_addr, sizeof(hp.regist_local_addr), "192.168.1.20");
    VelnorRegistInfo info = {};
    info.target = VELNOR_TARGET_PS5_1_0;
    for (int i = 0; i < 8; i++) info.psn_account_id[i] = uint8_t(i + 1);
    info.holepunch_info = &hp;
    info.rudp = rudp;
    ASSERT_EQ(run.start(info), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    // The run is finished before its result is read and before the RUDP state it uses is freed.
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_SUCCESS);
    EXPECT_EQ(hex(run.console.regist_key, 16), hex(key, 16));
    EXPECT_EQ(hex(run.console.rp_key, 16), hex(morning, 16));
    EXPECT_EQ(hex(run.console.console_mac, 6), mac);
    velnor_rudp_fini(rudp);
    sim.finish(5000, true);
}

}  // namespace
