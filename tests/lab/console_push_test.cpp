// The simulated console's push channel against the fake account service over TLS, with the
// engine as the client: the console joins on the start command and sends customData1, offers
// its control socket (localPeerAddr without a value), acknowledges and probes, answers the
// ACCEPT with its own, then offers its data socket; both punches end, the values of the start
// command key the registration over reliable UDP on the control socket, and the data socket
// is handed to the stream. Everything runs on loopback inside a namespace that trusts the
// test root alone (the test runs itself again inside it). Root, else skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kxaccount/HttpsServer.h"
#include "kxaccount/SessionService.h"
#include "kxsim/console.h"
#include "leak_scan.h"
#include "signin_lab.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"
#include "velnor/regist.h"
#include "velnor/rudp.h"

namespace {

// These names must agree in three places: the certificates the lab writes as host.crt and
// host.key, the constants file the clients read, and the service's own configuration. Sharing the
// constants keeps them in step.
constexpr const char *kApi = "api.kx.test";
constexpr const char *kPush = "push.kx.test";
constexpr const char *kCommunity = "community.kx.test";
constexpr const char *kProfile = "profile.np.kx.test";
// The two sides sign in with different tokens, so the service can tell client from console, and
// each token can be searched for by itself in the logs at the end.
constexpr const char *kToken = "LabClientToken-0c9e2b41";
constexpr const char *kConsoleToken = "LabConsoleToken-7a51d3f0";
// A second loopback address keeps the console's endpoints apart from the engine's, which bind to
// 127.0.0.1.
constexpr const char *kConsoleAddr = "127.0.0.2";
constexpr uint16_t kCtrlPort = 9402;
// 2 + 62 = 64 hex digits, which decode to exactly the 32 bytes of the duid buffer below: 0x5c,
// then 31 times 0xaa.
const std::string kDuid = "5c" + std::string(62, 'a');

// The outer run writes this file and the inner run reads it, so both must build the path here.
std::string constantsFile(const std::string &dir) { return dir + "/constants.json"; }

// The half that runs outside the namespace. Both files must be written before runInside, because
// the inner process reads them while setting up its clients.
void runOuter(const std::string &test) {
    kxtest::SignInLab lab({kApi, kPush, kCommunity, kProfile}, {"untrusted.kx.test"});
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    auto json = nlohmann::json::parse(velnor_constants_generate_json(13));
    json["psn_api_host"] = kApi;
    json["psn_push_host"] = kPush;
    json["psn_community_host"] = kCommunity;
    // This entry takes a domain, not a host: kProfile is "profile." in front of it.
    json["psn_profile_domain"] = "np.kx.test";
    std::ofstream(constantsFile(lab.dir())) << json.dump();
    std::ofstream(lab.dir() / "console-token") << kConsoleToken << "\n";
    std::string output;
    const int rc = lab.runInside(test, &output);
    // An exit status of 0 is not enough, since a run whose filter matches nothing, or whose test
    // is skipped, also exits with 0. The "1 test" line proves that the body ran and passed.
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// One test name serves two processes. The first is outside the lab and hands "suite.name" to
// runOuter; the second finds inLab() true and runs the body, which stops the test from starting
// itself forever. The string must stay the exact gtest name, or the inner run would select
// nothing.
#define LAB_TEST(suite, name)                                                                   \
    void suite##_##name##_inside();                                                             \
    TEST(suite, name) {                                                                         \
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";                     \
        if (!kxtest::inLab()) return runOuter(#suite "." #name);                                \
        suite##_##name##_inside();                                                              \
    }                                                                                           \
    void suite##_##name##_inside()

// Collects the engine's log for failure messages and for the leak search. The lock lets engine
// threads add lines while the test reads, and all() returns a copy, so the caller needs no lock.
class Lines {
public:
    static void add(uint32_t, const char *text, void *user) {
        auto *self = static_cast<Lines *>(user);
        std::lock_guard lock(self->mutex_);
        self->all_ += std::string(text) + "\n";
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::string all_;
};

// What the engine's offer leaves behind, on a loopback socket of its own.
void prepareOffer(VelnorHolepunchSession *s) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then fetches it, because the
    // candidate below must name the real one.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    s->offer_sock_ipv4 = fd;
    // calloc leaves every field that is not set here at zero. The session keeps the pointers, and
    // this function frees none of them.
    auto *locals = static_cast<VelnorHolepunchCandidate *>(calloc(1, sizeof(VelnorHolepunchCandidate)));
    locals[0] = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "127.0.0.1", "0.0.0.0", ntohs(a.sin_port), 0};
    s->local_candidates = locals;
    auto *req = static_cast<VelnorHolepunchConnRequest *>(calloc(1, sizeof(VelnorHolepunchConnRequest)));
    req->sid = s->sid_local;
    req->nat_type = 2;
    req->candidates = static_cast<VelnorHolepunchCandidate *>(calloc(1, sizeof(VelnorHolepunchCandidate)));
    // A copy in an array of its own, so the request and the session's local candidates do not
    // share one allocation.
    req->candidates[0] = locals[0];
    req->candidate_count = 1;
    memcpy(req->local_hashed_id, s->hashed_id_local, 20);
    auto *msg = static_cast<VelnorHolepunchSessionMessage *>(calloc(1, sizeof(VelnorHolepunchSessionMessage)));
    msg->action = VELNOR_HOLEPUNCH_ACTION_OFFER;
    msg->conn_request = req;
    s->offer = msg;
}

// Carries the registration's result from its callback to the test. The type starts as FAILED, so a
// callback that never comes reads as a failure.
struct RegistWait {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    VelnorRegistResultType type = VELNOR_REGIST_RESULT_FAILED;
    static void cb(VelnorRegistResult *result, void *user) {
        auto *self = static_cast<RegistWait *>(user);
        std::lock_guard lock(self->mutex);
        self->type = result->type;
        self->done = true;
        self->cond.notify_all();
    }
};

LAB_TEST(ConsolePush, JoinsOffersAndPunchesBothSockets) {
    const std::string dir = kxtest::labDir();
    velnor_constants_set_path(constantsFile(dir));
    kxaccount::HttpsServer::Config sc;
    for (const char *host : {kApi, kPush, kCommunity, kProfile})
        sc.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
    sc.log = [](const std::string &) {};
    kxaccount::HttpsServer server(sc);
    kxaccount::SessionService::Config c;
    c.apiHost = kApi;
    c.pushHost = c.wsHost = kPush;
    c.communityHost = kCommunity;
    c.profileHost = kProfile;
    c.token = kToken;
    c.consoleToken = kConsoleToken;
    c.consoleDuid = kDuid;
    kxaccount::SessionService service(c);
    // The handlers go in before the server starts, and the server starts before the console, which
    // connects to it at once.
    service.install(server);
    ASSERT_TRUE(server.start());

    kxsim::Config cfg;
    cfg.address = kConsoleAddr;
    cfg.constants_path = constantsFile(dir);
    cfg.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    for (size_t i = 0; i < 16; i++) {
        // Counting bytes, 0xA0 to 0xAF here and 0x50 to 0x5F below, so a shifted, swapped or cut
        // key would differ.
        cfg.regist_key[i] = uint8_t(0xA0 + i);
        cfg.morning[i] = uint8_t(0x50 + i);
    }
    cfg.internet.port = kCtrlPort;
    std::vector<std::string> args = {"--psn-token-file", dir + "/console-token", "--psn-duid", kDuid};
    // Each option is followed by its value, hence the step of two: i is 0 for the token file and 2
    // for the duid.
    for (size_t i = 0; i < args.size(); i += 2) {
        size_t used = 0;
        std::string error;
        ASSERT_TRUE(kxsim::parse_internet_option(args, i, &cfg.internet, &used, &error) && error.empty()) << error;
    }
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    auto consoleSaid = [&](const std::string &prefix, int ms) {
        return console.log().wait_for([&](const kxsim::Record &r) { return r.text.rfind(prefix, 0) == 0; }, ms);
    };
    // The start command reaches the console over this channel, so the session must not begin
    // before it is connected.
    ASSERT_TRUE(consoleSaid("push: connected", 10000));

    Lines lines;
    VelnorLog log{};
    velnor_log_init(&log, VELNOR_LOG_ALL, &Lines::add, &lines);
    VelnorHolepunchSession *s = velnor_holepunch_session_init(kToken, &log);
    ASSERT_NE(s, nullptr);
    s->notification_wait_ms = 10000;
    ASSERT_EQ(velnor_holepunch_session_create(s), VELNOR_ERR_SUCCESS) << lines.all();
    uint8_t duid[32];
    velnor_holepunch_hex_to_bytes(kDuid.c_str(), duid, nullptr);
    // The offer copies the session's sid and hashed id, so it needs a live session, and it must be
    // in place before the punch uses it.
    prepareOffer(s);
    // The console joins with its own id and sends customData1 of 16 bytes.
    ASSERT_EQ(velnor_holepunch_session_start(s, duid, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5), VELNOR_ERR_SUCCESS)
        << lines.all();
    EXPECT_TRUE(consoleSaid("push: joined", 1000));

    // Its control OFFER parses only through the repair of its valueless localPeerAddr.
    ASSERT_EQ(velnor_holepunch_session_punch_hole(s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL), VELNOR_ERR_SUCCESS)
        << lines.all();
    // The engine was never told this port or address directly; it can know them only from the
    // console's offer.
    EXPECT_EQ(s->console_ctrl_port, kCtrlPort);
    EXPECT_EQ(std::string(s->console_addr), kConsoleAddr);
    EXPECT_TRUE(consoleSaid("push: client OFFER", 1000));
    EXPECT_TRUE(consoleSaid("probe: control punch ended, our last request answered", 5000));

    // The data OFFER follows; the second punch takes it.
    prepareOffer(s);
    ASSERT_EQ(velnor_holepunch_session_punch_hole(s, VELNOR_HOLEPUNCH_PORT_TYPE_DATA), VELNOR_ERR_SUCCESS)
        << lines.all();
    EXPECT_GE(s->data_sock, 0);
    ASSERT_TRUE(consoleSaid("probe: data punch ended", 5000));
    kxsim::PunchedLink link;
    ASSERT_TRUE(kxsim::internet_data_link(console, &link));
    sockaddr_in ours{};
    socklen_t len = sizeof ours;
    getsockname(s->data_sock, reinterpret_cast<sockaddr *>(&ours), &len);
    // No address translation lies between the two on loopback, so the peer port the console sees
    // must be the local port of the engine's data socket. Both are in network byte order and
    // compare without conversion.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in &>(link.peer).sin_port, ours.sin_port);

    // The start command's data1 and data2 and the console's customData1 key the registration.
    int ctrl = s->ctrl_sock;
    // The session gives up the descriptor, so its fini below cannot close a socket that the
    // reliable UDP layer has taken over.
    s->ctrl_sock = -1;
    VelnorRudp *rudp = velnor_rudp_init(&ctrl, &log);
    ASSERT_NE(rudp, nullptr);
    VelnorHolepunchRegistInfo hp = velnor_get_regist_info(s);
    VelnorRegistInfo info = {};
    info.target = VELNOR_TARGET_PS5_1_0;
    for (int i = 0; i < 8; i++) info.psn_account_id[i] = uint8_t(i + 1);
    info.holepunch_info = &hp;
    info.rudp = rudp;
    RegistWait wait;
    VelnorRegist regist{};
    ASSERT_EQ(velnor_regist_start(&regist, &log, &info, &RegistWait::cb, &wait), VELNOR_ERR_SUCCESS);
    {
        std::unique_lock lock(wait.mutex);
        // The predicate covers a callback that came before this wait began, and wakeups without a
        // result.
        EXPECT_TRUE(wait.cond.wait_for(lock, std::chrono::seconds(20), [&] { return wait.done; }));
    }
    velnor_regist_fini(&regist);
    EXPECT_EQ(wait.type, VELNOR_REGIST_RESULT_SUCCESS) << lines.all();
    velnor_rudp_fini(rudp);

    velnor_holepunch_session_fini(s);
    // Both sides are stopped before the logs are read, so lines written during shutdown are
    // searched too.
    console.stop();
    server.stop();
    // Neither token, nor the values, in the client's log or the console's.
    std::string all = lines.all();
    for (const auto &r : console.log().records()) all += r.text + "\n";
    for (const char *secret : {kToken, kConsoleToken}) EXPECT_EQ(kxtest::findLeak(all, secret), "");
    // Built with an explicit length of 16, because the raw bytes may include a zero that would cut
    // a C string short.
    const std::string values[] = {std::string(reinterpret_cast<const char *>(hp.data1), 16),
                                  std::string(reinterpret_cast<const char *>(hp.data2), 16),
                                  std::string(reinterpret_cast<const char *>(hp.custom_data1), 16)};
    // Each value is searched for raw and in base64, as a log line could carry either form.
    for (const auto &v : values) {
        EXPECT_EQ(kxtest::findLeak(all, v), "");
        EXPECT_EQ(kxtest::findLeak(all, kxtest::base64Of(v)), "");
    }
}

}  // namespace
