// The engine's account-service steps over real HTTPS and a real push WebSocket: the fake
// account service (libwebsockets) and the engine (libcurl, our RFC 6455 layer) run in a
// namespace whose CA bundle trusts the test root alone. Each test builds the lab in the
// machine's namespace and runs itself again inside it. The service plays the console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "leak_scan.h"
#include "psn_lab.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
constexpr const char *kProfile = kxtest::kPsnProfileHost;
constexpr const char *kToken = "LabAccessToken-5d1c8e77";
// As hex this is 32 bytes of 0xcc, the value that the device list test looks for.
const std::string kDuid(64, 'c');

// The fake service and the tests must agree on the token and the console id, so both come from the
// constants above.
kxtest::PsnLabOptions labOptions() {
    kxtest::PsnLabOptions o;
    o.token = kToken;
    o.consoleDuid = kDuid;
    o.untrusted = {"untrusted.kx.test"};
    return o;
}

// Inner half: the fake service in this process, an engine session, every engine log line.
struct Lab : kxtest::PsnLab {
    // Declare the Lab before any Session in a test: the session is then destroyed first, while the
    // service can still take its leave request and the log it writes to still exists.
    Lab() : PsnLab(labOptions()) {}
};

struct Session {
    VelnorHolepunchSession *s;
    explicit Session(Lab &lab, const char *token = kToken) : s(velnor_holepunch_session_init(token, lab.log())) {
        // Shortens the wait for a notification to 2 s, so that cases in which the service stays
        // silent end soon. Tests that need longer waits set the field again after construction.
        s->notification_wait_ms = 2000;
    }
    ~Session() { velnor_holepunch_session_fini(s); }
    // Copies the flags under the mutex, because the WebSocket thread runs beside the test. The
    // copy may be out of date as soon as it is returned.
    uint32_t state() {
        velnor_mutex_lock(&s->state_mutex);
        const uint32_t st = s->state;
        velnor_mutex_unlock(&s->state_mutex);
        return st;
    }
    bool connected() {
        velnor_mutex_lock(&s->state_mutex);
        const bool c = s->ws_connected;
        velnor_mutex_unlock(&s->state_mutex);
        return c;
    }
};

// Polls every 20 ms, so the default of 5000 gives 250 tries. Time spent in the predicate itself
// comes on top of the limit.
template <typename F>
bool eventually(F f, int ms = 5000) {
    for (int i = 0; i < ms / 20; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Catches a condition that came true during the last sleep; for a limit below 20 ms it is the
    // only try.
    return f();
}

#define LAB_TEST(suite, name) PSN_LAB_TEST(labOptions(), suite, name)

// The output must have room for all 32 bytes; the count of bytes written is not asked for.
void duidBytes(uint8_t out[32]) { velnor_holepunch_hex_to_bytes(kDuid.c_str(), out, nullptr); }

LAB_TEST(PsnLab, CreateStartAndLeave) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    {
        // The inner scope ends the session before the test does, so that the leave request sent by
        // fini can be counted afterwards.
        Session session(lab);
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS) << lab.allLines();
        const uint32_t want = VELNOR_HOLEPUNCH_STATE_WS_OPEN | VELNOR_HOLEPUNCH_STATE_CREATED |
                              VELNOR_HOLEPUNCH_STATE_CLIENT_JOINED;
        // Compares only the wanted bits, so further flags that the engine sets do not matter.
        EXPECT_EQ(session.state() & want, want);
        ASSERT_NE(session.s->online_id, nullptr);
        EXPECT_STREQ(session.s->online_id, "kx_player");
        EXPECT_EQ(session.s->account_id, 4242424242LL);
        EXPECT_EQ(lab.service().sessionID(), session.s->session_id);
        // The body is built again after the fact. This works because it depends on the push
        // context id, which stays the same for the session's life.
        EXPECT_EQ(lab.service().lastBody("/api/sessionManager/v1/remotePlaySessions"),
                  velnor_holepunch_create_session_body(session.s));

        uint8_t duid[32];
        duidBytes(duid);
        ASSERT_EQ(velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5),
                  VELNOR_ERR_SUCCESS)
            << lab.allLines();
        std::string body;
        // Built from the fields that the start left in the session, so it matches only if data1,
        // data2 and the console id are still those that were posted.
        velnor_holepunch_ps5_command_body(session.s, &body);
        EXPECT_EQ(lab.service().lastBody("/api/cloudAssistedNavigation/v2/users/me/commands"), body);
        const uint32_t joined = VELNOR_HOLEPUNCH_STATE_DATA_SENT | VELNOR_HOLEPUNCH_STATE_CONSOLE_JOINED |
                                VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
        EXPECT_EQ(session.state() & joined, joined);
        // No secret of the session in any log line, as bytes, hex, Base64 or Base64 twice.
        const std::string all = lab.allLines();
        // The first two secrets are the client's own, and the third arrived from the console's
        // side, so this must run after a successful start. The hex search finds lowercase digits
        // without separators.
        for (const uint8_t *secret : {session.s->data1, session.s->data2, session.s->custom_data1}) {
            const std::string raw(reinterpret_cast<const char *>(secret), 16);
            std::string hex;
            for (uint8_t b : raw) {
                char h[3];
                snprintf(h, sizeof h, "%02x", b);
                hex += h;
            }
            EXPECT_EQ(kxtest::findLeak(all, raw), "");
            EXPECT_EQ(all.find(hex), std::string::npos);
            EXPECT_EQ(kxtest::findLeak(all, kxtest::base64Of(raw)), "");
        }
        // Our own RESULT goes out in the short form.
        ASSERT_EQ(velnor_holepunch_send_result(session.s, 5), VELNOR_ERR_SUCCESS);
        // Must succeed before the next line, which takes the first message by index.
        ASSERT_TRUE(lab.service().waitClientMessages(1, 5000));
        EXPECT_EQ(lab.service().clientMessages()[0], R"({"action":"RESULT","reqId":5,"error":0,"connRequest":{}})");
    }
    // Exactly one leave request, although the count covers the whole test. The service still knows
    // the session id after the session has ended.
    EXPECT_EQ(lab.service().requests("/api/sessionManager/v1/remotePlaySessions/" + lab.service().sessionID() +
                                     "/members/me"),
              1);
    EXPECT_TRUE(lab.logged("velnor_holepunch_session_fini: Holepunch session deleted."));
}

LAB_TEST(PsnLab, FailuresByCase) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    struct Case {
        const char *name;
        Fault fault;
        // Tells which call has to fail, so that a fault meant for the start cannot pass by
        // breaking the create. It is compared only in rows that expect an error.
        int step;  // 1 create, 3 start
        VelnorErrorCode result;
    } cases[] = {
        {"token refused", Fault::RefuseToken, 1, VELNOR_ERR_HTTP_STATUS},
        {"push socket refused", Fault::RefusePush, 1, VELNOR_ERR_NETWORK},
        {"no join", Fault::NoJoin, 3, VELNOR_ERR_HOST_DOWN},
        {"wrong console joins", Fault::WrongConsoleJoins, 3, VELNOR_ERR_UNKNOWN},
        {"customData1 of 15 bytes", Fault::CustomData15, 3, VELNOR_ERR_UNKNOWN},
        {"customData1 of 17 bytes", Fault::CustomData17, 3, VELNOR_ERR_SUCCESS},
        {"split notifications", Fault::SplitNotifications, 3, VELNOR_ERR_SUCCESS},
        {"fragmented notifications", Fault::FragmentNotifications, 3, VELNOR_ERR_SUCCESS},
        {"deletion of another session", Fault::DeleteOther, 3, VELNOR_ERR_SUCCESS},
    };
    for (const auto &c : cases) {
        // Set before the session exists, as some faults must already act on the create.
        lab.service().setFault(c.fault);
        Session session(lab);
        VelnorErrorCode err = velnor_holepunch_session_create(session.s);
        int step = 1;
        if (err == VELNOR_ERR_SUCCESS) {
            // The start is tried only after a successful create, so step names the last call made,
            // whose error is in err.
            step = 3;
            uint8_t duid[32];
            duidBytes(duid);
            err = velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5);
        }
        if (c.result == VELNOR_ERR_SUCCESS) {
            EXPECT_EQ(err, VELNOR_ERR_SUCCESS) << c.name;
            // For the deletion of another session this is the real check: the notice must not
            // close our socket.
            EXPECT_TRUE(session.connected()) << c.name;  // the WebSocket stays open
        } else {
            EXPECT_EQ(step, c.step) << c.name;
            EXPECT_EQ(err, c.result) << c.name;
        }
        // The session is still alive here; its destructor runs at the end of the pass, so its
        // leave request meets a service without the fault.
        lab.service().setFault(Fault::None);
    }
}

LAB_TEST(PsnLab, Ps4WakeUpChecksTheProfileUrl) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    struct Case {
        // A refused profile URL must stop the start before any wake-up is posted, hence the
        // expected count of 0 beside the error.
        const char *name;
        Fault fault;
        VelnorErrorCode result;
        int wakeups;
    } cases[] = {
        {"https under the domain", Fault::None, VELNOR_ERR_SUCCESS, 1},
        {"http profile url", Fault::HttpProfileUrl, VELNOR_ERR_UNKNOWN, 0},
        {"foreign profile url", Fault::ForeignProfileUrl, VELNOR_ERR_UNKNOWN, 0},
    };
    int before = 0;
    for (const auto &c : cases) {
        Session session(lab);
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS) << c.name;
        // Set after the create, so that only the start meets the bad URL.
        lab.service().setFault(c.fault);
        // No console id is passed for a PS4; the engine learns it when the console joins, as the
        // comparison further down shows.
        EXPECT_EQ(velnor_holepunch_session_start(session.s, nullptr, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS4), c.result)
            << c.name;
        // The service counts over the lab's whole life, so each case looks at the increase: 1 - 0
        // = 1 for the first, then 1 - 1 = 0 for the others.
        const int wakeups = lab.service().requests("/profile/v1/users/kx_player/remoteConsole/wakeUp");
        EXPECT_EQ(wakeups - before, c.wakeups) << c.name;
        before = wakeups;
        if (c.result == VELNOR_ERR_SUCCESS) {
            // The request must carry the profile host's name, not that of the host that named the
            // URL.
            EXPECT_EQ(lab.service().lastHostHeader("/profile/v1/users/kx_player/remoteConsole/wakeUp"), kProfile);
            std::string body;
            velnor_holepunch_ps4_wakeup_body(session.s, &body);
            EXPECT_EQ(lab.service().lastBody("/profile/v1/users/kx_player/remoteConsole/wakeUp"), body);
            uint8_t duid[32];
            duidBytes(duid);
            EXPECT_EQ(memcmp(session.s->console_duid, duid, 32), 0);  // taken from the join
        }
        lab.service().setFault(Fault::None);
    }
}

LAB_TEST(PsnLab, WebSocketKeepAliveCloseAndDeletion) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    {
        Session session(lab);
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
        // The server's PING is answered.
        lab.service().pushFrames({{kxaccount::WsOut::Kind::Ping, "hello"}});
        // The PONG comes back on another thread's time, so it is polled for and not expected at
        // once.
        EXPECT_TRUE(eventually([&] { return lab.service().pongs() >= 1; }));
        // A broken notification does not spoil the next one.
        lab.service().pushRaw("{\"dataType\":");
        lab.service().pushRaw("]]]");
        lab.service().pushRaw(R"({"dataType":"psn:sessionManager:sys:rps:customData1:updated","body":{}})");
        VelnorHolepunchNotification *n = nullptr;
        // The mask 8 selects the customData1 notice pushed last. Messages are handled in order, so
        // once it arrives both broken ones have been dealt with, and the log can be checked
        // without polling.
        ASSERT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 8, 3000), VELNOR_ERR_SUCCESS);
        velnor_holepunch_clear_notification(session.s, n);
        EXPECT_TRUE(lab.logged("websocket_thread_func: Parsing JSON from payload failed"));
        // The server's CLOSE ends the connection.
        lab.service().pushFrames({{kxaccount::WsOut::Kind::Close, "bye"}});
        EXPECT_TRUE(eventually([&] { return !session.connected(); }));
        EXPECT_TRUE(lab.logged("websocket_thread_func: WebSocket closed"));
    }
    {
        // A deletion of our own session ends the thread; the leave request is not sent then.
        Session session(lab);
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
        // The notice carries this session's own id; with a foreign id the connection would have to
        // stay open, as the "deletion of another session" case checks.
        lab.service().pushRaw(R"({"dataType":"psn:sessionManager:sys:remotePlaySession:deleted","body":{"data":{"sessionId":")" +
                              std::string(session.s->session_id) + R"("}}})");
        EXPECT_TRUE(eventually([&] { return !session.connected(); }));
        EXPECT_TRUE(lab.logged("Holepunch session was deleted on PSN server"));
    }
}

LAB_TEST(PsnLab, RepeatedOfferIsAckedOffTheLoopAndNotQueued) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    Session session(lab);
    ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
    // As if the control punch had taken the console's OFFER 7.
    velnor_mutex_lock(&session.s->state_mutex);
    // The flag and the request id together mark OFFER 7 as already taken. They are set under the
    // mutex because the WebSocket thread is already running.
    session.s->state |= VELNOR_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED;
    session.s->ctrl_offer_req_id = 7;
    velnor_mutex_unlock(&session.s->state_mutex);
    lab.service().setFault(Fault::SlowPost);
    const char *offer = R"({"action":"OFFER","reqId":7,"error":0,"connRequest":{}})";
    const auto t0 = std::chrono::steady_clock::now();
    lab.service().sendToClient(offer);
    // The limit of 10 s leaves room for the slow post.
    ASSERT_TRUE(lab.service().waitClientMessages(1, 10000));
    for (const auto &m : lab.service().clientMessages())
        EXPECT_EQ(m, R"({"action":"RESULT","reqId":7,"error":0,"connRequest":{}})");
    // The post is answered after 6 s; the keep-alive (every 5 s) went on meanwhile.
    EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(7); }, 10000));
    // A keep-alive falls due at 5 s, while the post is held until 6 s. If the post ran on the
    // WebSocket's own loop, it would hold up the PING and its answer.
    EXPECT_TRUE(session.connected()) << lab.allLines();
    EXPECT_FALSE(lab.logged("Did not receive PONG in time"));
    // The repeats were answered and never queued as a new OFFER.
    VelnorHolepunchNotification *n = nullptr;
    // The mask 16 selects session messages, and running into the time-out is the wanted outcome.
    // 100 ms is enough because the repeat was handled seconds ago.
    EXPECT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 16, 100), VELNOR_ERR_TIMEOUT);
    lab.service().setFault(Fault::None);
}

LAB_TEST(PsnLab, CancelEndsEveryWaitPromptly) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    struct Case {
        const char *name;
        Fault fault;
    } cases[] = {{"join wait", Fault::NoJoin}};
    for (const auto &c : cases) {
        lab.service().setFault(c.fault);
        Session session(lab);
        // Far above the 5 s allowed below, so that a wait ended by its own time-out cannot be
        // mistaken for one ended by the cancel.
        session.s->notification_wait_ms = 30000;
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
        std::thread canceler([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            velnor_holepunch_main_thread_cancel(session.s, true);
        });
        const auto t0 = std::chrono::steady_clock::now();
        uint8_t duid[32];
        duidBytes(duid);
        // A fatal assertion here would return before the join and destroy a running thread, which
        // ends the process; so the checks up to the join are EXPECTs.
        EXPECT_EQ(velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5),
                  VELNOR_ERR_CANCELED)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.name;
        // The thread refers to the session, so it must end before the session is destroyed.
        canceler.join();
        lab.service().setFault(Fault::None);
    }
}

LAB_TEST(PsnLab, DeviceList) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    VelnorHolepunchDevice *devices = nullptr;
    size_t count = 0;
    ASSERT_EQ(velnor_holepunch_list_devices(kToken, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5, &devices, &count, lab.log()),
              VELNOR_ERR_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(devices[0].remote_play_enabled);
    EXPECT_EQ(devices[0].duid[0], 0xcc);
    // Frees the first list before the pointer is handed to the next calls.
    velnor_holepunch_free_device_list(&devices);
    EXPECT_EQ(velnor_holepunch_list_devices("wrong", VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5, &devices, &count, lab.log()),
              VELNOR_ERR_HTTP_STATUS);
    // The token is the valid one, so the error comes from asking for PS4 consoles.
    EXPECT_EQ(velnor_holepunch_list_devices(kToken, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS4, &devices, &count, lab.log()),
              VELNOR_ERR_INVALID_DATA);
}

// --- The control punch against a console played by the test: its session messages through the
// service, its probes on a loopback UDP socket. ---

int udpBound() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one, which portOf reads back. The caller
    // owns the descriptor.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Returns an empty vector on a time-out or an error. The buffer is larger than the 88 bytes of a
// probe, so a longer datagram shows as a wrong size instead of being cut to the right one.
std::vector<uint8_t> recvFrom(int fd, sockaddr_in *from, int timeoutMs = 5000) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<uint8_t> b(256);
    socklen_t len = sizeof(*from);
    const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(from), &len);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// Stands for the console in its OFFER and in its probes, so both must use this one array.
const uint8_t kConsoleHashed[20] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
                                    0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3};

// A probe as the console writes it (type 6 request, 7 response).
std::vector<uint8_t> consoleProbe(uint32_t type, const VelnorHolepunchSession *client, const uint8_t *request_id) {
    // Layout as filled in here: type in byte 0, the sender's hashed id at 4 to 23, the receiver's
    // at 36 to 55, the two session numbers at 68 to 71 and the request id at 75 to 79. Other bytes
    // stay zero.
    std::vector<uint8_t> b(88, 0);
    b[0] = uint8_t(type);
    for (int i = 0; i < 20; i++) {
        b[4 + i] = kConsoleHashed[i];
        b[36 + i] = client->hashed_id_local[i];
    }
    // 0x4321 is 17185, the sid that consoleOffer announces, high byte first. Change the two
    // together.
    b[68] = 0x43;
    b[69] = 0x21;
    b[70] = uint8_t(client->sid_local >> 8);
    b[71] = uint8_t(client->sid_local);
    // A response has to repeat the five bytes of the request it answers; that is how the two are
    // matched.
    memcpy(b.data() + 75, request_id, 5);
    return b;
}

// What create_offer leaves behind, on a loopback socket.
void prepareOffer(VelnorHolepunchSession *s) {
    // Puts the socket, the local candidates and the offer into the session, which holds them from
    // then on; the test does not free them. A successful punch clears the offer, so each punch
    // needs its own call.
    s->offer_sock_ipv4 = udpBound();
    fcntl(s->offer_sock_ipv4, F_SETFL, O_NONBLOCK);
    auto *locals = static_cast<VelnorHolepunchCandidate *>(calloc(2, sizeof(VelnorHolepunchCandidate)));
    // The port is the one the kernel gave the socket above, so this candidate can really be
    // reached.
    locals[0] = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "127.0.0.1", "0.0.0.0", portOf(s->offer_sock_ipv4), 0};
    // A documentation address, which belongs to no real host.
    locals[1] = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "198.51.100.20", "0.0.0.0", 2222, 0};
    s->local_candidates = locals;
    auto *req = static_cast<VelnorHolepunchConnRequest *>(calloc(1, sizeof(VelnorHolepunchConnRequest)));
    req->sid = s->sid_local;
    // The value 2 is looked for in the OFFER that reaches the service.
    req->nat_type = 2;
    req->candidates = static_cast<VelnorHolepunchCandidate *>(calloc(2, sizeof(VelnorHolepunchCandidate)));
    // The message gets an array of its own and does not share the session's, since each of the two
    // holds its own pointer.
    memcpy(req->candidates, locals, 2 * sizeof(VelnorHolepunchCandidate));
    req->candidate_count = 2;
    memcpy(req->local_hashed_id, s->hashed_id_local, 20);
    auto *msg = static_cast<VelnorHolepunchSessionMessage *>(calloc(1, sizeof(VelnorHolepunchSessionMessage)));
    msg->action = VELNOR_HOLEPUNCH_ACTION_OFFER;
    msg->conn_request = req;
    s->offer = msg;
}

std::string consoleOffer(int reqId, uint16_t port) {
    char hashed[64];
    // 20 bytes give 28 characters, well within the 64 of the buffer.
    velnor_base64_encode(kConsoleHashed, 20, hashed, sizeof hashed);
    // As consoles send it: localPeerAddr without a value.
    return std::string(R"({"action":"OFFER","reqId":)") + std::to_string(reqId) +
           R"(,"error":0,"connRequest":{"sid":17185,"peerSid":0,"skey":"AAAAAAAAAAAAAAAAAAAAAA==","natType":1,)"
           R"("candidate":[{"type":"LOCAL","addr":"127.0.0.1","mappedAddr":"0.0.0.0","port":)" +
           std::to_string(port) + R"(,"mappedPort":0}],"defaultRouteMacAddr":"","localPeerAddr":,"localHashedId":")" +
           hashed + R"("}})";
}

// With exceptions off, bad text gives a discarded value that is not an object, so the search below
// passes over it.
nlohmann::json parsed(const std::string &m) { return nlohmann::json::parse(m, nullptr, false); }

// Waits for the client's next message with the action; returns it.
nlohmann::json nextFromClient(kxaccount::SessionService &service, size_t *seen, const std::string &action,
                              int reqId = -1) {
    // Looks up to 200 times, 50 ms apart, which makes about 10 s; after that the caller gets a
    // null value.
    for (int i = 0; i < 200; i++) {
        const auto all = service.clientMessages();
        // The index moves past messages that do not match, and they cannot be found later. Calls
        // must therefore ask for messages in the order in which the client sends them.
        for (; *seen < all.size(); ++*seen) {
            const auto j = parsed(all[*seen]);
            // A negative reqId accepts a message with any id.
            if (j.is_object() && j.value("action", "") == action && (reqId < 0 || j.value("reqId", -1) == reqId)) {
                // Steps over the match as well, so that the next call does not return it again.
                ++*seen;
                return j;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nlohmann::json();
}

// The console's side of one punch: its OFFER (after `before`, e.g. a repeat of an earlier one),
// our RESULT and OFFER, a RESULT for another request first, the probe, both ACCEPTs, its own probe.
void playConsole(kxaccount::SessionService &service, VelnorHolepunchSession *client, int console, int offerId,
                 int acceptId, const std::vector<std::string> &before, size_t *seen) {
    const uint16_t port = portOf(console);
    // Sent first, so that an earlier OFFER reaches the client ahead of the real one.
    for (const auto &m : before) service.sendToClient(m);
    service.sendToClient(consoleOffer(offerId, port));
    // The client acknowledges the console's OFFER before it sends its own; asking the other way
    // round would skip the RESULT.
    EXPECT_EQ(nextFromClient(service, seen, "RESULT", offerId).value("reqId", -1), offerId);
    const auto offer = nextFromClient(service, seen, "OFFER");
    // A failure here leaves only this function, not the test; the punch on the other thread then
    // reports its own error.
    ASSERT_TRUE(offer.is_object());
    // The client picks its own request id, so the console has to read it to acknowledge the right
    // one.
    const int ours = offer.value("reqId", -1);
    EXPECT_EQ(offer["connRequest"]["natType"], 2);
    // The punch must pass over this and keep waiting for its own id; the test checks the log line
    // for 99 later.
    service.sendToClient(R"({"action":"RESULT","reqId":99,"error":0,"connRequest":{}})");  // for another request
    service.sendToClient(R"({"action":"RESULT","reqId":)" + std::to_string(ours) + R"(,"error":0,"connRequest":{}})");
    sockaddr_in from{};
    // The sender's address is kept in from, and the console sends its later datagrams there.
    const auto request = recvFrom(console, &from);
    ASSERT_EQ(request.size(), 88u);
    // The console probes the client too, and answers the client's probe.
    const uint8_t first[5] = {1, 2, 3, 4, 5};
    const auto probe = consoleProbe(6, client, first);
    sendto(console, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in back{};
    // Takes whichever datagram comes next, so the sequence relies on the client sending nothing
    // but its answer at this point. Type 7 marks a response.
    const auto answered = recvFrom(console, &back);
    ASSERT_EQ(answered.size(), 88u);
    EXPECT_EQ(answered[0], 7);
    // Repeats the id taken from the client's probe, bytes 75 to 79.
    const auto answer = consoleProbe(7, client, request.data() + 75);
    sendto(console, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    const auto accept = nextFromClient(service, seen, "ACCEPT");
    ASSERT_TRUE(accept.is_object());
    // The client must name the console's candidate that answered, recognised here by the port of
    // this socket.
    EXPECT_EQ(accept["connRequest"]["candidate"][0]["port"], port);
    EXPECT_EQ(accept["connRequest"]["natType"], 0);
    service.sendToClient(R"({"action":"ACCEPT","reqId":)" + std::to_string(acceptId) + R"(,"error":0,"connRequest":{}})");
    // The console's ACCEPT needs an acknowledgement too, under the id the console gave it.
    EXPECT_EQ(nextFromClient(service, seen, "RESULT", acceptId).value("reqId", -1), acceptId);
    const uint8_t id[5] = {9, 8, 7, 6, 5};
    // The client must still answer a new probe after both ACCEPTs.
    const auto ask = consoleProbe(6, client, id);
    sendto(console, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    const auto reply = recvFrom(console, &from);
    ASSERT_EQ(reply.size(), 88u);
    EXPECT_EQ(reply[0], 7);
}

LAB_TEST(PsnLab, BothPunchesWithAConsoleThatRepeatsItsControlOffer) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    Session session(lab);
    // The console thread polls and exchanges several messages in turn, so the punch gets 10 s per
    // wait instead of 2.
    session.s->notification_wait_ms = 10000;
    ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
    uint8_t duid[32];
    duidBytes(duid);
    ASSERT_EQ(velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5), VELNOR_ERR_SUCCESS);
    auto &service = lab.service();
    // Carried over from the first punch to the second, so that old messages are not matched again.
    // The threads that change it run one after the other, with a join between.
    size_t seen = 0;
    const int ctrl = udpBound(), data = udpBound();

    prepareOffer(session.s);
    // The console runs on a second thread because the punch blocks this one until the exchange is
    // over.
    std::thread first([&] { playConsole(service, session.s, ctrl, 1, 2, {}, &seen); });
    VelnorErrorCode err = velnor_holepunch_session_punch_hole(session.s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL);
    // Joined before the assertion, since leaving the test with a running thread would end the
    // process.
    first.join();
    ASSERT_EQ(err, VELNOR_ERR_SUCCESS) << lab.allLines();
    EXPECT_TRUE(session.state() & VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED);
    EXPECT_GE(session.s->ctrl_sock, 0);
    // The port from the console's OFFER, which is that of the test's own socket.
    EXPECT_EQ(session.s->console_ctrl_port, portOf(ctrl));
    EXPECT_STREQ(session.s->console_addr, "127.0.0.1");
    EXPECT_EQ(session.s->sid_console, 17185);
    EXPECT_TRUE(lab.logged("wait_for_session_message_ack: Got ACK for unexpected request ID 99"));
    EXPECT_EQ(session.s->offer, nullptr);

    // The console repeats its control OFFER before the data OFFER: it is acknowledged again and
    // never taken for the data connection's.
    prepareOffer(session.s);
    // The repeat has request id 1 and the control port; the data connection's own OFFER has id 3.
    // Taking the wrong one would send the probes to ctrl, and the console would wait on data in
    // vain.
    std::thread second([&] { playConsole(service, session.s, data, 3, 4, {consoleOffer(1, portOf(ctrl))}, &seen); });
    err = velnor_holepunch_session_punch_hole(session.s, VELNOR_HOLEPUNCH_PORT_TYPE_DATA);
    second.join();
    ASSERT_EQ(err, VELNOR_ERR_SUCCESS) << lab.allLines();
    EXPECT_TRUE(session.state() & VELNOR_HOLEPUNCH_STATE_DATA_ESTABLISHED);
    EXPECT_GE(session.s->data_sock, 0);
    // The second punch must keep the control socket and add its own.
    EXPECT_NE(session.s->data_sock, session.s->ctrl_sock);
    int acksOfOne = 0;
    for (const auto &m : service.clientMessages())
        if (m == R"({"action":"RESULT","reqId":1,"error":0,"connRequest":{}})") acksOfOne++;
    // One acknowledgement from the control punch and one for the repeat.
    EXPECT_EQ(acksOfOne, 2);
    close(ctrl);
    close(data);
}

LAB_TEST(PsnLab, PunchPreconditionsAndTerminate) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    Session session(lab);
    // Asked for before any control connection exists. Both early punches return the same code, so
    // the log lines tell the two reasons apart.
    EXPECT_EQ(velnor_holepunch_session_punch_hole(session.s, VELNOR_HOLEPUNCH_PORT_TYPE_DATA), VELNOR_ERR_UNKNOWN);
    EXPECT_TRUE(lab.logged("Control port not open yet."));
    EXPECT_EQ(velnor_holepunch_session_punch_hole(session.s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL), VELNOR_ERR_UNKNOWN);
    EXPECT_TRUE(lab.logged("customData1 not received yet."));
    // A port type of 2 must give a null pointer and not one of the sockets.
    EXPECT_EQ(velnor_get_holepunch_sock(session.s, VelnorHolepunchPortType(2)), nullptr);
    ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
    uint8_t duid[32];
    duidBytes(duid);
    ASSERT_EQ(velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5), VELNOR_ERR_SUCCESS);
    prepareOffer(session.s);
    // No OFFER in time: TIMEOUT; a TERMINATE: CANCELED.
    EXPECT_EQ(velnor_holepunch_session_punch_hole(session.s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL), VELNOR_ERR_TIMEOUT);
    EXPECT_TRUE(lab.logged("Timed out waiting for OFFER holepunch session message."));
    // The failed attempt is followed by a fresh offer, so that the next result depends on the
    // TERMINATE alone.
    prepareOffer(session.s);
    lab.service().sendToClient(R"({"action":"TERMINATE","reqId":3,"error":0,"connRequest":{}})");
    // The console's TERMINATE gives the same code as a cancel from our own side.
    EXPECT_EQ(velnor_holepunch_session_punch_hole(session.s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL), VELNOR_ERR_CANCELED);
}

}  // namespace
