// The engine's account-service steps over real HTTPS and a real push WebSocket: the fake
// account service (libwebsockets) and the engine (libcurl, our RFC 6455 layer) run in a
// namespace whose CA bundle trusts the test root alone. Each test builds the lab in the
// machine's namespace and runs itself again inside it. The service plays the console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kxaccount/HttpsServer.h"
#include "kxaccount/SessionService.h"
#include "leak_scan.h"
#include "signin_lab.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
constexpr const char *kApi = "api.kx.test";
constexpr const char *kPush = "push.kx.test";
constexpr const char *kWs = "ws.kx.test";
constexpr const char *kCommunity = "community.kx.test";
constexpr const char *kProfile = "profile.np.kx.test";
constexpr const char *kToken = "LabAccessToken-5d1c8e77";
constexpr const char *kPassed = "[  PASSED  ] 1 test.";
const std::string kDuid(64, 'c');

std::string constantsFile(const std::string &dir) { return dir + "/constants.json"; }

void runOuter(const std::string &test) {
    kxtest::SignInLab lab({kApi, kPush, kWs, kCommunity, kProfile}, {"untrusted.kx.test"});
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    auto json = nlohmann::json::parse(velnor_constants_generate_json(11));
    json["psn_api_host"] = kApi;
    json["psn_push_host"] = kPush;
    json["psn_community_host"] = kCommunity;
    json["psn_profile_domain"] = "np.kx.test";
    std::ofstream(constantsFile(lab.dir())) << json.dump();
    std::string output;
    const int rc = lab.runInside(test, &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find(kPassed), std::string::npos) << output;
    EXPECT_EQ(kxtest::findLeak(output, kToken), "") << "the token in the inner output";
}

// Inner half: the fake service in this process, an engine session, every engine log line.
class Lab {
public:
    Lab() : server_(serverConfig()), service_(serviceConfig()) {
        velnor_constants_set_path(constantsFile(kxtest::labDir()));
        service_.install(server_);
        started_ = server_.start();
        velnor_log_init(&log_, VELNOR_LOG_ALL, &Lab::logLine, this);
    }
    ~Lab() {
        server_.stop();
        std::lock_guard lock(mutex_);
        for (const auto &l : lines_) EXPECT_EQ(kxtest::findLeak(l, kToken), "") << "token in: " << l;
    }
    bool started() const { return started_; }
    kxaccount::SessionService &service() { return service_; }
    VelnorLog *log() { return &log_; }
    bool logged(const std::string &part) {
        std::lock_guard lock(mutex_);
        for (const auto &l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string allLines() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto &l : lines_) out += l + "\n";
        return out;
    }

private:
    static void logLine(uint32_t, const char *text, void *user) {
        auto *self = static_cast<Lab *>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back(text);
    }
    kxaccount::HttpsServer::Config serverConfig() {
        kxaccount::HttpsServer::Config c;
        const std::string dir = kxtest::labDir();
        for (const char *host : {kApi, kPush, kWs, kCommunity, kProfile})
            c.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
        c.log = [this](const std::string &line) {
            std::lock_guard lock(mutex_);
            lines_.push_back("fake: " + line);
        };
        return c;
    }
    kxaccount::SessionService::Config serviceConfig() {
        kxaccount::SessionService::Config c;
        c.apiHost = kApi;
        c.pushHost = kPush;
        c.wsHost = kWs;
        c.communityHost = kCommunity;
        c.profileHost = kProfile;
        c.token = kToken;
        c.consoleDuid = kDuid;
        return c;
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
    VelnorLog log_{};
    kxaccount::HttpsServer server_;
    kxaccount::SessionService service_;
    bool started_ = false;
};

struct Session {
    VelnorHolepunchSession *s;
    explicit Session(Lab &lab, const char *token = kToken) : s(velnor_holepunch_session_init(token, lab.log())) {
        s->notification_wait_ms = 2000;
    }
    ~Session() { velnor_holepunch_session_fini(s); }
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

template <typename F>
bool eventually(F f, int ms = 5000) {
    for (int i = 0; i < ms / 20; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

#define LAB_TEST(suite, name)                                       \
    void suite##_##name##_inside();                                 \
    TEST(suite, name) {                                             \
        if (!kxtest::inLab()) return runOuter(#suite "." #name);    \
        suite##_##name##_inside();                                  \
    }                                                               \
    void suite##_##name##_inside()

void duidBytes(uint8_t out[32]) { velnor_holepunch_hex_to_bytes(kDuid.c_str(), out, nullptr); }

LAB_TEST(PsnLab, CreateStartAndLeave) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    {
        Session session(lab);
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS) << lab.allLines();
        const uint32_t want = VELNOR_HOLEPUNCH_STATE_WS_OPEN | VELNOR_HOLEPUNCH_STATE_CREATED |
                              VELNOR_HOLEPUNCH_STATE_CLIENT_JOINED;
        EXPECT_EQ(session.state() & want, want);
        ASSERT_NE(session.s->online_id, nullptr);
        EXPECT_STREQ(session.s->online_id, "kx_player");
        EXPECT_EQ(session.s->account_id, 4242424242LL);
        EXPECT_EQ(lab.service().sessionID(), session.s->session_id);
        EXPECT_EQ(lab.service().lastBody("/api/sessionManager/v1/remotePlaySessions"),
                  velnor_holepunch_create_session_body(session.s));

        uint8_t duid[32];
        duidBytes(duid);
        ASSERT_EQ(velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5),
                  VELNOR_ERR_SUCCESS)
            << lab.allLines();
        std::string body;
        velnor_holepunch_ps5_command_body(session.s, &body);
        EXPECT_EQ(lab.service().lastBody("/api/cloudAssistedNavigation/v2/users/me/commands"), body);
        const uint32_t joined = VELNOR_HOLEPUNCH_STATE_DATA_SENT | VELNOR_HOLEPUNCH_STATE_CONSOLE_JOINED |
                                VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
        EXPECT_EQ(session.state() & joined, joined);
        // Our own RESULT goes out in the short form.
        ASSERT_EQ(velnor_holepunch_send_result(session.s, 5), VELNOR_ERR_SUCCESS);
        ASSERT_TRUE(lab.service().waitClientMessages(1, 5000));
        EXPECT_EQ(lab.service().clientMessages()[0], R"({"action":"RESULT","reqId":5,"error":0,"connRequest":{}})");
    }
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
        lab.service().setFault(c.fault);
        Session session(lab);
        VelnorErrorCode err = velnor_holepunch_session_create(session.s);
        int step = 1;
        if (err == VELNOR_ERR_SUCCESS) {
            step = 3;
            uint8_t duid[32];
            duidBytes(duid);
            err = velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5);
        }
        if (c.result == VELNOR_ERR_SUCCESS) {
            EXPECT_EQ(err, VELNOR_ERR_SUCCESS) << c.name;
            EXPECT_TRUE(session.connected()) << c.name;  // the WebSocket stays open
        } else {
            EXPECT_EQ(step, c.step) << c.name;
            EXPECT_EQ(err, c.result) << c.name;
        }
        lab.service().setFault(Fault::None);
    }
}

LAB_TEST(PsnLab, Ps4WakeUpChecksTheProfileUrl) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    struct Case {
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
        lab.service().setFault(c.fault);
        EXPECT_EQ(velnor_holepunch_session_start(session.s, nullptr, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS4), c.result)
            << c.name;
        const int wakeups = lab.service().requests("/profile/v1/users/kx_player/remoteConsole/wakeUp");
        EXPECT_EQ(wakeups - before, c.wakeups) << c.name;
        before = wakeups;
        if (c.result == VELNOR_ERR_SUCCESS) {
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
        EXPECT_TRUE(eventually([&] { return lab.service().pongs() >= 1; }));
        // A broken notification does not spoil the next one.
        lab.service().pushRaw("{\"dataType\":");
        lab.service().pushRaw("]]]");
        lab.service().pushRaw(R"({"dataType":"psn:sessionManager:sys:rps:customData1:updated","body":{}})");
        VelnorHolepunchNotification *n = nullptr;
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
    session.s->state |= VELNOR_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED;
    session.s->ctrl_offer_req_id = 7;
    velnor_mutex_unlock(&session.s->state_mutex);
    lab.service().setFault(Fault::SlowPost);
    const char *offer = R"({"action":"OFFER","reqId":7,"error":0,"connRequest":{}})";
    const auto t0 = std::chrono::steady_clock::now();
    lab.service().sendToClient(offer);
    ASSERT_TRUE(lab.service().waitClientMessages(1, 10000));
    for (const auto &m : lab.service().clientMessages())
        EXPECT_EQ(m, R"({"action":"RESULT","reqId":7,"error":0,"connRequest":{}})");
    // The post is answered after 6 s; the keep-alive (every 5 s) went on meanwhile.
    EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(7); }, 10000));
    EXPECT_TRUE(session.connected()) << lab.allLines();
    EXPECT_FALSE(lab.logged("Did not receive PONG in time"));
    // The repeats were answered and never queued as a new OFFER.
    VelnorHolepunchNotification *n = nullptr;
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
        session.s->notification_wait_ms = 30000;
        ASSERT_EQ(velnor_holepunch_session_create(session.s), VELNOR_ERR_SUCCESS);
        std::thread canceler([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            velnor_holepunch_main_thread_cancel(session.s, true);
        });
        const auto t0 = std::chrono::steady_clock::now();
        uint8_t duid[32];
        duidBytes(duid);
        EXPECT_EQ(velnor_holepunch_session_start(session.s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5),
                  VELNOR_ERR_CANCELED)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.name;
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
    velnor_holepunch_free_device_list(&devices);
    EXPECT_EQ(velnor_holepunch_list_devices("wrong", VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5, &devices, &count, lab.log()),
              VELNOR_ERR_HTTP_STATUS);
    EXPECT_EQ(velnor_holepunch_list_devices(kToken, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS4, &devices, &count, lab.log()),
              VELNOR_ERR_INVALID_DATA);
}

}  // namespace
