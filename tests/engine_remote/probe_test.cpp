// Candidate probing against a console played byte for byte by the test (its probe table), and
// against the simulated console's prober with its injected faults.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kxsim/console.h"
#include "remote_support.h"
#include "session_harness.h"
#include "velnor/holepunch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A session made ready for probing without an offer exchange: the console's ids are filled in by
// hand and the offer socket is bound to the test's address. The destructor body runs before the
// members go, so the log is still alive while fini writes to it.
struct Client {
    kxtest::LogCapture logs;
    VelnorHolepunchSession *s = nullptr;
    VelnorHolepunchCandidate locals[2] = {};
    explicit Client(const std::string &address) {
        s = velnor_holepunch_session_init("t", logs.log());
        for (int i = 0; i < 20; i++) s->hashed_id_console[i] = uint8_t(0xC0 + i);
        // probe() writes this sid as the literal bytes 0x43 and 0x21, and the table checks them in
        // the client's request, so the three must change together.
        s->sid_console = 0x4321;
        s->offer_sock_ipv4 = kxtest::udp_bound(address);
        fcntl(s->offer_sock_ipv4, F_SETFL, O_NONBLOCK);
        // The order matters: slot 0 is the local address and slot 1 the offer's first candidate,
        // whose address the table expects back as mapped_addr.
        locals[0] = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.7.7", "0.0.0.0", 1111, 0};
        locals[1] = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "198.51.100.20", "0.0.0.0", 2222, 0};
    }
    ~Client() { velnor_holepunch_session_fini(s); }
    // Reads the port from the offer socket, so it works only until the probing has handed out or
    // closed that socket.
    uint16_t port() const { return kxtest::local_port(s->offer_sock_ipv4); }
};

// One datagram, with its sender, within timeout_ms; empty when none.
Bytes recv_from(int fd, sockaddr_in *from, int timeout_ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    // Larger than the 88 bytes of a probe, so a datagram that is too long shows its real size
    // instead of being cut to a valid one.
    Bytes b(256);
    socklen_t len = sizeof(*from);
    const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
    // A failed receive also ends as an empty result, the same as a timeout.
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// The console's side of the table, written out by hand. With other_ids the console fills its
// hashed ids and sids with values of its own, which a real console may do.
Bytes probe(uint32_t type, const VelnorHolepunchSession *client, const uint8_t *request_id, bool other_ids = false) {
    // Offsets in the 88 bytes: type at 0 (low byte first), sender id at 4, receiver id at 36, the
    // two sids at 68 and 70 (high byte first), request id at 75. What is not set stays zero.
    Bytes b(88, 0);
    b[0] = uint8_t(type);
    for (int i = 0; i < 20; i++) {
        b[4 + i] = other_ids ? uint8_t(0x50 + i) : client->hashed_id_console[i];  // sender: the console
        b[36 + i] = other_ids ? uint8_t(i) : client->hashed_id_local[i];          // receiver: us
    }
    b[68] = other_ids ? 0x12 : 0x43;
    b[69] = other_ids ? 0x34 : 0x21;
    // The complement differs from our sid in every bit, so with other_ids the field cannot match
    // by chance, whatever sid the session drew.
    b[70] = other_ids ? uint8_t(~client->sid_local >> 8) : uint8_t(client->sid_local >> 8);
    b[71] = other_ids ? uint8_t(~client->sid_local) : uint8_t(client->sid_local);
    memcpy(b.data() + 75, request_id, 5);
    return b;
}

// The next response that reaches fd, past our own requests (resent every 500 ms); empty when none.
Bytes recv_answer(int fd) {
    sockaddr_in from;
    // The bound keeps a client that only resends requests from holding the test forever. Any type
    // but 6 is returned, so the caller still has to check that it got a 7.
    for (int i = 0; i < 30; i++) {
        Bytes b = recv_from(fd, &from);
        if (b.empty() || b[0] != 6) return b;
    }
    return {};
}

// Our answer to the console's request: a response that repeats its request id.
void expect_answer(const Bytes &answer, const uint8_t *request_id) {
    // The slice below reads up to byte 80, so a short or empty answer must stop here. The
    // assertion leaves only this helper; the calling script goes on.
    ASSERT_EQ(answer.size(), 88u);
    EXPECT_EQ(answer[0], 7);
    EXPECT_EQ(Bytes(answer.begin() + 75, answer.begin() + 80), Bytes(request_id, request_id + 5));
}

void send_to(int fd, const Bytes &b, const sockaddr_in &to) {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
}

// One row of the table: what the console does once the client's first request is in, how the
// probing must end, and a text the client's log must contain. The log text tells apart rows that
// end with the same code.
struct Case {
    const char *name;
    // The console's script: its main socket, four more sockets, the client's request and address.
    std::function<void(int main_fd, const std::vector<int> &others, const Bytes &request, const sockaddr_in &client,
                       const VelnorHolepunchSession *s)>
        script;
    VelnorErrorCode expected;
    const char *log;
};

// The id of the console's own requests. The client has to echo it in its answer, while the
// console's responses echo the id from the client's request.
const uint8_t kConsoleRequestId[5] = {9, 8, 7, 6, 5};

// The client probes on a second thread while this one plays the console through plain sockets.
// Each row gets a new session and new sockets, so neither learned senders nor log lines carry
// over.
TEST(Probe, Table) {
    const Case cases[] = {
        {"one wrong id byte is ignored, then the right response wins",
         [](int fd, const std::vector<int> &, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             send_to(fd, probe(6, s, kConsoleRequestId), to);
             sockaddr_in from;
             const Bytes answer = recv_from(fd, &from);
             ASSERT_EQ(answer.size(), 88u);
             EXPECT_EQ(answer[0], 7);
             EXPECT_EQ(Bytes(answer.begin() + 75, answer.begin() + 80), Bytes(kConsoleRequestId, kConsoleRequestId + 5));
             EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 24), Bytes(s->hashed_id_local, s->hashed_id_local + 20));
             Bytes wrong = probe(7, s, req.data() + 75);
             // Byte 77 is the third of the five id bytes (75 to 79), and one bit of it is flipped.
             // The datagram must be dropped without ending the probing, or the right response sent
             // next could not win.
             wrong[77] ^= 1;
             send_to(fd, wrong, to);
             send_to(fd, probe(7, s, req.data() + 75), to);
         },
         VELNOR_ERR_SUCCESS, "Received response with unexpected request ID"},
        {"87 bytes from an OFFER candidate",
         [](int fd, const std::vector<int> &, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             Bytes b = probe(7, s, req.data() + 75);
             // Apart from its length this is the response the client waits for, so the size alone
             // ends the probing.
             b.resize(87);
             send_to(fd, b, to);
         },
         VELNOR_ERR_NETWORK, "unexpected size 87"},
        {"100 bytes from an OFFER candidate are not taken for 88",
         [](int fd, const std::vector<int> &, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             Bytes b = probe(7, s, req.data() + 75);
             // The growth is twelve zero bytes behind a valid response. A receive buffer of just
             // 88 bytes would cut them off and the datagram would pass, so the client has to read
             // with room to spare.
             b.resize(100);
             send_to(fd, b, to);
         },
         VELNOR_ERR_NETWORK, "unexpected size 100"},
        {"87 bytes from a learned candidate are ignored",
         [](int fd, const std::vector<int> &o, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             // The request from a socket that is not in the candidate list makes the client learn
             // its address.
             send_to(o[0], probe(6, s, kConsoleRequestId), to);
             sockaddr_in from;
             EXPECT_EQ(recv_from(o[0], &from).size(), 88u);  // our answer
             EXPECT_EQ(recv_from(o[0], &from).size(), 88u);  // and our request: a learned sender gets one
             Bytes b = probe(7, s, req.data() + 75);
             // The same short response from an OFFER candidate ends the probing with a network
             // error; from a learned one it is dropped, and the response from the main socket
             // still wins.
             b.resize(87);
             send_to(o[0], b, to);
             send_to(fd, probe(7, s, req.data() + 75), to);
         },
         VELNOR_ERR_SUCCESS, "Received new candidate"},
        {"a fourth unknown sender is ignored",
         [](int fd, const std::vector<int> &o, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             // Three senders may be learned, so the first three get a datagram back and the fourth
             // gets none.
             for (int i = 0; i < 4; i++) send_to(o[i], probe(6, s, kConsoleRequestId), to);
             sockaddr_in from;
             for (int i = 0; i < 3; i++) EXPECT_FALSE(recv_from(o[i], &from).empty()) << i;
             // Silence has to be waited out in full, hence 300 ms here in place of the default two
             // seconds.
             EXPECT_TRUE(recv_from(o[3], &from, 300).empty());
             send_to(fd, probe(6, s, kConsoleRequestId), to);
             send_to(fd, probe(7, s, req.data() + 75), to);
         },
         VELNOR_ERR_SUCCESS, "Received more than 3 extra candidates"},
        {"a request with ids of the console's own is answered, before and after the choice",
         [](int fd, const std::vector<int> &, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             send_to(fd, probe(6, s, kConsoleRequestId, true), to);
             expect_answer(recv_answer(fd), kConsoleRequestId);
             send_to(fd, probe(7, s, req.data() + 75), to);
             // A second id, so that a late copy of the first answer cannot pass for the answer to
             // this request.
             const uint8_t later[5] = {1, 2, 3, 4, 5};
             send_to(fd, probe(6, s, later, true), to);  // now on the chosen, connected socket
             // The request arrives after the response that decides the choice, and the client
             // still has to answer it before the probing call returns or while it winds up.
             expect_answer(recv_answer(fd), later);
         },
         VELNOR_ERR_SUCCESS, "Sent response to"},
        {"such a request from an unknown sender is answered and its sender learned",
         [](int fd, const std::vector<int> &o, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             send_to(o[0], probe(6, s, kConsoleRequestId, true), to);
             expect_answer(recv_answer(o[0]), kConsoleRequestId);
             send_to(fd, probe(7, s, req.data() + 75), to);
         },
         VELNOR_ERR_SUCCESS, "Received new candidate"},
        {"a response with ids of the console's own is still matched by its request id",
         [](int fd, const std::vector<int> &, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             send_to(fd, probe(6, s, kConsoleRequestId), to);
             expect_answer(recv_answer(fd), kConsoleRequestId);
             // Ids and sids are all foreign here; only the five bytes at 75 tie the response to
             // the client's request.
             send_to(fd, probe(7, s, req.data() + 75, true), to);
         },
         VELNOR_ERR_SUCCESS, "Selected Candidate"},
        {"an 88-byte datagram of another type from an unknown sender is not learned",
         [](int fd, const std::vector<int> &o, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             // From an OFFER candidate type 9 ends the probing with an error, as the last row
             // shows. From a stranger it is logged and dropped.
             send_to(o[0], probe(9, s, kConsoleRequestId), to);
             send_to(fd, probe(6, s, kConsoleRequestId), to);
             // The stray datagram was sent to the same socket before this request, so an answer
             // here shows that it did not stop the client.
             expect_answer(recv_answer(fd), kConsoleRequestId);
             send_to(fd, probe(7, s, req.data() + 75), to);
         },
         VELNOR_ERR_SUCCESS, "Ignoring a datagram of 88 bytes from unknown sender"},
        {"an unknown type from an OFFER candidate",
         [](int fd, const std::vector<int> &, const Bytes &req, const sockaddr_in &to, const VelnorHolepunchSession *s) {
             Bytes b = probe(9, s, req.data() + 75);
             send_to(fd, b, to);
         },
         VELNOR_ERR_UNKNOWN, "unexpected type 9"},
    };
    const std::string address = kxtest::process_loopback();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(address);
        const int console = kxtest::udp_bound(address);
        std::vector<int> others;
        for (int i = 0; i < 4; i++) others.push_back(kxtest::udp_bound(address));
        VelnorHolepunchCandidate cand = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "", "0.0.0.0",
                                         kxtest::local_port(console), 0};
        snprintf(cand.addr, sizeof(cand.addr), "%s", address.c_str());
        int sock = -1;
        VelnorHolepunchCandidate chosen = {};
        // The lambda uses the locals above by reference. The future is declared after them and its
        // destructor waits for the thread, so a failed assertion that returns early does not leave
        // the thread with dead variables.
        auto run = std::async(std::launch::async, [&] {
            return velnor_check_candidates(client.s, client.locals, &cand, 1, &sock, &chosen);
        });
        sockaddr_in from;
        // The first request supplies what the script needs: the id to echo and, in from, the
        // address to send to.
        const Bytes request = recv_from(console, &from);
        ASSERT_EQ(request.size(), 88u);
        EXPECT_EQ(request[0], 6);
        EXPECT_EQ(Bytes(request.begin() + 4, request.begin() + 24),
                  Bytes(client.s->hashed_id_local, client.s->hashed_id_local + 20));
        // In the client's request the roles are the reverse of those in probe(): the client is the
        // sender at 4, the console the receiver at 36, and the console's sid sits at 70.
        EXPECT_EQ(Bytes(request.begin() + 36, request.begin() + 56),
                  Bytes(client.s->hashed_id_console, client.s->hashed_id_console + 20));
        EXPECT_EQ(request[70], 0x43);
        EXPECT_EQ(request[71], 0x21);
        EXPECT_EQ(Bytes(request.begin() + 80, request.end()), Bytes(8, 0));
        c.script(console, others, request, from, client.s);
        // Waiting for the result comes first: until the thread is done, sock, chosen and the
        // session still belong to it.
        EXPECT_EQ(run.get(), c.expected);
        EXPECT_TRUE(client.logs.contains(c.log));
        if (c.expected == VELNOR_ERR_SUCCESS) {
            ASSERT_GE(sock, 0);
            // The console's main socket must be the one chosen, also in the rows where other
            // sockets were learned.
            EXPECT_EQ(chosen.port, kxtest::local_port(console));
            EXPECT_STREQ(chosen.mapped_addr, "198.51.100.20");  // not private: our offer's first candidate
            EXPECT_EQ(client.s->offer_sock_ipv4, -1);           // handed out
            // The session no longer holds this socket, so its fini will not close it and the test
            // has to.
            close(sock);
        }
        close(console);
        for (int fd : others) close(fd);
    }
}

// How each datagram is taken: the console's ids and sids are never checked, a response only by
// its request id.
TEST(Probe, Classify) {
    // Classification needs only the session, the datagram and the id of our last request, so this
    // test opens no sockets.
    VelnorHolepunchSession *s = velnor_holepunch_session_init("t", nullptr);
    ASSERT_NE(s, nullptr);
    const uint8_t ours[5] = {1, 2, 3, 4, 5};
    auto resized = [](Bytes b, size_t n) { b.resize(n); return b; };
    Bytes other_response = probe(7, s, ours, true);
    // Byte 79 is the last of the id, so a comparison that stops one byte early would take this
    // response for ours.
    other_response[79] ^= 0x80;
    struct Case {
        const char *why;
        Bytes datagram;
        int expected;
    };
    // Accepted datagrams give their type, 6 or 7; -1 is a wrong size, -2 an unknown type, -3 a
    // response with another request id. Requests carry the console's id, which differs from ours,
    // and are accepted all the same. The last row puts the 6 in byte 3, which makes the type a
    // different number.
    const Case cases[] = {
        {"a request naming us", probe(6, s, kConsoleRequestId), 6},
        {"a request with ids of the console's own", probe(6, s, kConsoleRequestId, true), 6},
        {"a response to our request", probe(7, s, ours), 7},
        {"a response to our request with ids of the console's own", probe(7, s, ours, true), 7},
        {"a response to another request", other_response, -3},
        {"87 bytes", resized(probe(6, s, ours), 87), -1},
        {"89 bytes", resized(probe(7, s, ours), 89), -1},
        {"another type", probe(9, s, ours), -2},
        {"type 6 in the wrong byte order", [&] { Bytes b = probe(0, s, ours); b[3] = 6; return b; }(), -2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velnor_holepunch_probe_classify(s, c.datagram.data(), c.datagram.size(), ours), c.expected) << c.why;
    velnor_holepunch_session_fini(s);
}

TEST(Probe, PrivateAddresses) {
    struct Case {
        const char *addr;
        bool is_private;
    };
    // The rows sit on both sides of the 172.16 to 172.31 range, and the two IPv6 spellings show
    // that letter case does not matter.
    const Case cases[] = {{"10.1.2.3", true},     {"192.168.0.9", true}, {"172.16.0.1", true}, {"172.31.9.9", true},
                          {"172.32.0.1", false},  {"172.15.0.1", false}, {"198.51.100.1", false},
                          {"fd00::1", true},      {"FC00::1", true},     {"2001:db8::1", false}};
    for (const Case &c : cases) EXPECT_EQ(velnor_holepunch_addr_is_private(c.addr), c.is_private) << c.addr;
}

// The simulated console probes our socket and answers ours; its faults end the probing.
TEST(Probe, AgainstTheSimulatedConsole) {
    struct SimCase {
        const char *name;
        kxsim::ProbeFault fault;
        VelnorErrorCode expected;
    };
    // Wrong sizes must end with a network error, not with the no-route result of a console that
    // says nothing.
    const SimCase cases[] = {
        {"punched", kxsim::ProbeFault::None, VELNOR_ERR_SUCCESS},
        {"87-byte answers", kxsim::ProbeFault::Short, VELNOR_ERR_NETWORK},
        {"100-byte answers", kxsim::ProbeFault::Long, VELNOR_ERR_NETWORK},
        {"a silent console: no route after the twentieth resend", kxsim::ProbeFault::Silent, VELNOR_ERR_NO_ROUTE},
    };
    const std::string address = kxtest::process_loopback();
    // Ports differ by process and by row: with pid 12345 the rows use 52346 to 52349. The highest
    // possible is 60003, so the sum fits in 16 bits.
    uint16_t port = 40000 + uint16_t(getpid() % 20000);
    for (const SimCase &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(address);
        kxsim::Config cfg;
        cfg.address = address;
        cfg.constants_path = kxtest::generated_constants();
        cfg.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
        cfg.internet.port = ++port;
        cfg.internet.probe_fault = c.fault;
        // The console's settings mirror the session: what the client calls the console's id and
        // sid is the console's own, and the client's local ones are its peer's.
        memcpy(cfg.internet.hashed_id.data(), client.s->hashed_id_console, 20);
        memcpy(cfg.internet.peer_hashed_id.data(), client.s->hashed_id_local, 20);
        cfg.internet.sid = client.s->sid_console;
        cfg.internet.peer_sid = client.s->sid_local;
        cfg.internet.peer_candidates = {{address, client.port()}};
        kxsim::Console console(cfg);
        std::string error;
        // The console must be up and know the client's port before the probing starts. It then
        // answers by itself, so the call below can block this thread.
        ASSERT_TRUE(console.start(&error)) << error;
        VelnorHolepunchCandidate cand = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "", "0.0.0.0", cfg.internet.port, 0};
        snprintf(cand.addr, sizeof(cand.addr), "%s", address.c_str());
        int sock = -1;
        VelnorHolepunchCandidate chosen = {};
        EXPECT_EQ(velnor_check_candidates(client.s, client.locals, &cand, 1, &sock, &chosen), c.expected);
        if (c.expected == VELNOR_ERR_NO_ROUTE) {
            // The two checks fix the count at exactly twenty. With 500 ms between resends this row
            // takes about ten seconds.
            EXPECT_TRUE(client.logs.contains("TRY 20..."));
            EXPECT_FALSE(client.logs.contains("TRY 21..."));
            EXPECT_EQ(client.s->offer_sock_ipv4, -1);  // closed on failure
        }
        if (c.expected == VELNOR_ERR_SUCCESS) {
            // The console notes the punch in its own time, perhaps after our call has returned, so
            // the test waits up to three seconds, with the socket still open and the console still
            // running.
            EXPECT_TRUE(console.log().wait_for(
                [](const kxsim::Record &r) { return r.text.find("probe: punched") != std::string::npos; }, 3000));
            close(sock);
        }
        console.stop();
    }
}

}  // namespace
