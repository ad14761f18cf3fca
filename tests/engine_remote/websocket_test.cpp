// The WebSocket layer against a scripted TCP peer on loopback, for what a good server never
// does: a wrong accept key or subprotocol, another status, masked, oversized or broken frames,
// and a PONG that comes too late. Frames and upgrade texts are also checked on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "velnor/holepunch.h"
#include "velnor/websocket.h"

namespace {

// One connection on an ephemeral loopback port, served by a script on its own thread.
class Peer {
public:
    using Script = std::function<void(Peer &)>;
    // Binds and listens before the thread starts, so url() is valid as soon as the constructor
    // returns and a client may connect before accept runs; the kernel queues it.
    explicit Peer(Script script) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one; getsockname then reads it back
        // into the same struct.
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 1);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            timeval tv{10, 0};
            // On the listening socket this limit applies to accept, so a client that never
            // connects holds the thread, and the destructor's join, for 10 s at most.
            setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            fd_ = accept(listen_, nullptr, nullptr);
            if (fd_ < 0) return;
            // The same limit for reads: a recv that hears nothing for 10 s fails, which ends the
            // read helpers.
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            script(*this);
        });
    }
    // Joins before closing, because the thread sets fd_ and the script may still be using it.
    ~Peer() {
        join();
        if (fd_ >= 0) close(fd_);
        close(listen_);
    }
    // Waits for the script's end: what it wrote down is the test's to read only after this (the
    // bytes on the socket order nothing between the two threads).
    void join() {
        // joinable makes a second call harmless: tests call this themselves and the destructor
        // calls it again.
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/np/pushNotification"; }
    // Reads the upgrade request; returns its key.
    std::string readUpgrade() {
        // Read one byte at a time so that nothing after the blank line is taken; those bytes
        // belong to the client's first frame.
        std::string req;
        char c;
        while (req.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) req += c;
        request = req;
        const size_t at = req.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return "";
        // 19 is the length of the header name with its colon and space, so the result runs from
        // there to the end of the line.
        return req.substr(at + 19, req.find("\r\n", at) - at - 19);
    }
    // The client may already have closed its end; without MSG_NOSIGNAL, SIGPIPE would then end the
    // whole test process.
    void write(const std::string &bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Shuts the connection down but keeps the descriptor, which the destructor still closes.
    void hangUp() { shutdown(fd_, SHUT_RDWR); }
    // An empty acceptKey means the right one is derived from key. Tests pass another key or
    // subprotocol to spoil just that part of an otherwise good answer.
    void accept101(const std::string &key, const std::string &acceptKey = "", const std::string &proto = "np-pushpacket") {
        write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
              (acceptKey.empty() ? velnor_ws_accept_key(key) : acceptKey) + "\r\nSec-WebSocket-Protocol: " + proto +
              "\r\n\r\n");
    }
    // Reads one client frame; false at the end. Client frames must be masked.
    bool readFrame(uint8_t *opcode, std::string *payload, bool *masked) {
        uint8_t h[2];
        if (recv(fd_, h, 2, MSG_WAITALL) != 2) return false;
        *opcode = h[0] & 15;
        *masked = h[1] & 0x80;
        // Only the 7-bit length is read, so this suits client frames with a payload of at most 125
        // bytes.
        size_t n = h[1] & 0x7f;
        // Stays zero for an unmasked frame; XOR with zero changes nothing, so the loop below
        // serves both kinds.
        uint8_t mask[4] = {};
        if (*masked && recv(fd_, mask, 4, MSG_WAITALL) != 4) return false;
        payload->assign(n, '\0');
        if (n && recv(fd_, payload->data(), n, MSG_WAITALL) != ssize_t(n)) return false;
        for (size_t i = 0; i < n; i++) (*payload)[i] ^= char(mask[i % 4]);
        return true;
    }
    // Written by the script's thread, so a test reads it only after join().
    std::string request;

private:
    int listen_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The null mask gives an unmasked frame, the form a server has to send.
std::string frame(uint8_t opcode, bool fin, const std::string &payload) {
    std::string out;
    velnor_ws_frame_build(opcode, fin, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), nullptr, &out);
    return out;
}

// Uses the subprotocol that accept101 answers with by default. The 5 s upgrade limit is shorter
// than the peer's 10 s receive limit, so the client gives up first.
VelnorErrorCode connect(VelnorWsConnection *ws, const Peer &peer, long *status) {
    VelnorWsConnectOptions o;
    o.url = peer.url();
    o.protocol = "np-pushpacket";
    o.headers = {"Sec-WebSocket-Protocol: np-pushpacket", "X-Test: 1"};
    o.upgrade_timeout_ms = 5000;
    int code = 0;
    return velnor_ws_connect(ws, o, &code, status);
}

// Each row gives a different answer to the same request. A status of 101 beside an error means the
// status line was read and the upgrade was then refused for its headers; 0 means no complete
// answer came. The 9000-byte header must be refused for its size, since the peer keeps the socket
// open.
TEST(WebSocketPeer, UpgradeChecks) {
    struct Case {
        const char *name;
        std::function<void(Peer &, const std::string &)> answer;
        VelnorErrorCode result;
        long status;
    } cases[] = {
        {"good", [](Peer &p, const std::string &k) { p.accept101(k); }, VELNOR_ERR_SUCCESS, 101},
        {"wrong accept key", [](Peer &p, const std::string &k) { p.accept101(k, "dGhlIHNhbXBsZSBub25jZQ=="); },
         VELNOR_ERR_INVALID_RESPONSE, 101},
        {"wrong subprotocol", [](Peer &p, const std::string &k) { p.accept101(k, "", "chat"); },
         VELNOR_ERR_INVALID_RESPONSE, 101},
        {"403", [](Peer &p, const std::string &) { p.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
         VELNOR_ERR_HTTP_STATUS, 403},
        {"endless header", [](Peer &p, const std::string &) { p.write("HTTP/1.1 101 OK\r\nX: " + std::string(9000, 'a')); },
         VELNOR_ERR_INVALID_RESPONSE, 0},
        {"closed", [](Peer &p, const std::string &) { p.hangUp(); }, VELNOR_ERR_DISCONNECTED, 0},
    };
    for (const auto &c : cases) {
        // The key is an argument, so the request is read whole before any answer goes out, even in
        // the row that hangs up.
        Peer peer([&](Peer &p) { c.answer(p, p.readUpgrade()); });
        VelnorWsConnection ws;
        long status = 0;
        EXPECT_EQ(connect(&ws, peer, &status), c.result) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        velnor_ws_close(&ws);
        // Has to come before the checks on peer.request, which the other thread wrote.
        peer.join();
        EXPECT_NE(peer.request.find("GET /np/pushNotification HTTP/1.1\r\n"), std::string::npos) << c.name;
        EXPECT_NE(peer.request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << c.name;
        EXPECT_NE(peer.request.find("X-Test: 1\r\n"), std::string::npos) << c.name;
    }
}

TEST(WebSocketPeer, FramesFromTheServer) {
    // The oversized header announces 0x200000 bytes (2 MiB) and sends none, so the length alone
    // must be refused. 0xc1 is a final text frame with a reserved bit set, 0x83 is a final frame
    // with opcode 3, and 126 bytes is one more than a control frame may carry. Byte strings get an
    // explicit length because they contain zeros.
    struct Case {
        const char *name;
        std::string bytes;
        VelnorErrorCode result;
    } cases[] = {
        {"masked", [] {
             std::string f;
             const uint8_t m[4] = {1, 2, 3, 4};
             // Giving a mask makes this frame valid from a client but forbidden from a server.
             velnor_ws_frame_build(VELNOR_WS_OP_TEXT, true, reinterpret_cast<const uint8_t *>("{}"), 2, m, &f);
             return f;
         }(), VELNOR_ERR_INVALID_DATA},
        {"oversized", std::string("\x81\x7f\x00\x00\x00\x00\x00\x20\x00\x00", 10), VELNOR_ERR_INVALID_DATA},
        {"reserved bits", std::string("\xc1\x00", 2), VELNOR_ERR_INVALID_DATA},
        {"long ping", frame(VELNOR_WS_OP_PING, true, std::string(126, 'p')), VELNOR_ERR_INVALID_DATA},
        {"fragmented ping", frame(VELNOR_WS_OP_PING, false, "p"), VELNOR_ERR_INVALID_DATA},
        {"unknown opcode", std::string("\x83\x00", 2), VELNOR_ERR_INVALID_DATA},
        {"text", frame(VELNOR_WS_OP_TEXT, true, "{}"), VELNOR_ERR_SUCCESS},
    };
    for (const auto &c : cases) {
        Peer peer([&](Peer &p) {
            p.accept101(p.readUpgrade());
            // Sent right behind the upgrade answer, so it can reach the client in the same read;
            // bytes after the header must be kept for the first frame.
            p.write(c.bytes);
        });
        VelnorWsConnection ws;
        long status = 0;
        ASSERT_EQ(connect(&ws, peer, &status), VELNOR_ERR_SUCCESS) << c.name;
        VelnorWsFrame f{};
        std::string payload;
        EXPECT_EQ(velnor_ws_recv(&ws, &f, &payload, 3000), c.result) << c.name;
        velnor_ws_close(&ws);
    }
}

// velnor_ws_assemble returns 0 while the message is unfinished, 1 when it is complete and -1 when
// the frame is refused. One assembler is used throughout, so the test also shows that it can start
// anew after a finished message and after a refusal.
TEST(WebSocketFrames, Reassembly) {
    VelnorWsAssembler a;
    uint8_t op = 0;
    std::string msg;
    const char *why = "";
    // The last number is the payload length: 3 + 3 + 2 bytes make the 8 bytes of the joined text.
    VelnorWsFrame first{VELNOR_WS_OP_TEXT, false, 2, 3}, mid{VELNOR_WS_OP_CONTINUATION, false, 2, 3},
        last{VELNOR_WS_OP_CONTINUATION, true, 2, 2};
    EXPECT_EQ(velnor_ws_assemble(&a, first, reinterpret_cast<const uint8_t *>("{\"a"), &op, &msg, &why), 0);
    EXPECT_EQ(velnor_ws_assemble(&a, mid, reinterpret_cast<const uint8_t *>("\":1"), &op, &msg, &why), 0);
    EXPECT_EQ(velnor_ws_assemble(&a, last, reinterpret_cast<const uint8_t *>("}\n"), &op, &msg, &why), 1);
    EXPECT_EQ(msg, "{\"a\":1}\n");
    // The message keeps the opcode of its first frame, not that of the continuation which finished
    // it.
    EXPECT_EQ(op, VELNOR_WS_OP_TEXT);
    // The message before it is finished, so a continuation now has nothing to continue.
    EXPECT_EQ(velnor_ws_assemble(&a, mid, reinterpret_cast<const uint8_t *>("xyz"), &op, &msg, &why), -1);
    // The cap holds across fragments.
    std::string big(VELNOR_WS_MAX_MESSAGE / 2 + 1, 'x');
    // Each part alone fits under the cap; together they are one or two bytes over it, so only a
    // running total catches this.
    VelnorWsFrame half{VELNOR_WS_OP_TEXT, false, 10, big.size()}, more{VELNOR_WS_OP_CONTINUATION, false, 10, big.size()};
    EXPECT_EQ(velnor_ws_assemble(&a, half, reinterpret_cast<const uint8_t *>(big.data()), &op, &msg, &why), 0);
    EXPECT_EQ(velnor_ws_assemble(&a, more, reinterpret_cast<const uint8_t *>(big.data()), &op, &msg, &why), -1);
    EXPECT_STREQ(why, "message larger than the cap");
    // RFC 6455's example key.
    EXPECT_EQ(velnor_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A session whose log lines are kept for the test to search. The log callback holds a pointer to
// this object, so it must stay where it was built.
struct LoopSession {
    std::vector<std::string> lines;
    // Guards lines, which the log callback appends to and has() reads, possibly from different
    // threads.
    std::mutex mutex;
    VelnorLog log{};
    VelnorHolepunchSession *s;
    LoopSession() {
        velnor_log_init(&log, VELNOR_LOG_ALL, [](uint32_t, const char *m, void *u) {
            auto *self = static_cast<LoopSession *>(u);
            std::lock_guard lock(self->mutex);
            self->lines.push_back(m);
        }, this);
        s = velnor_holepunch_session_init("t", &log);
    }
    // Runs before the members are destroyed, so the log and the lines still exist for anything the
    // session writes while it ends.
    ~LoopSession() { velnor_holepunch_session_fini(s); }
    bool has(const std::string &part) {
        std::lock_guard lock(mutex);
        for (const auto &l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST(WebSocketPeer, LatePongEndsTheLoopAndPingsAreMaskedAndAnswered) {
    LoopSession session;
    // This and pong_payload are written by the peer's thread. Declared before peer, they outlive
    // it even if an assertion leaves the test early, since the peer's destructor joins.
    bool masked_all = true;
    std::string pong_payload;
    Peer peer([&](Peer &p) {
        p.accept101(p.readUpgrade());
        // Our PING to the client first: it must come back as a masked PONG with the payload.
        p.write(frame(VELNOR_WS_OP_PING, true, "abc"));
        uint8_t op;
        std::string payload;
        bool masked;
        const auto t0 = std::chrono::steady_clock::now();
        // Ends when the client closes, or after 10 s without a frame.
        while (p.readFrame(&op, &payload, &masked)) {
            // Once false it stays false, so a single unmasked frame fails the test.
            masked_all = masked_all && masked;
            if (op == VELNOR_WS_OP_PONG) pong_payload = payload;
            // The client's PINGs are answered only after 6 s: too late.
            if (op == VELNOR_WS_OP_PING && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(6))
                p.write(frame(VELNOR_WS_OP_PONG, true, payload));
        }
    });
    VelnorWsConnection ws;
    long status = 0;
    ASSERT_EQ(connect(&ws, peer, &status), VELNOR_ERR_SUCCESS);
    const auto t0 = std::chrono::steady_clock::now();
    // Blocks this thread until the loop gives up on the missing PONG.
    velnor_holepunch_ws_receive_loop(session.s, &ws);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Must come before the join: closing this end is what stops the script's read loop, which
    // would otherwise wait for its receive limit.
    velnor_ws_close(&ws);
    peer.join();  // the client's end ends the script's read loop
    EXPECT_TRUE(session.has("websocket_thread_func: Did not receive PONG in time."));
    // At least 5 s shows that the loop really waited for its PONG; the 8 s bound below leaves room
    // for a slow machine and still catches a loop that goes on.
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(masked_all);
    EXPECT_EQ(pong_payload, "abc");
}

}  // namespace
