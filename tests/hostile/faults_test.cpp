// Faults of the first build, each shown by a test: a login PIN answered from inside the
// event callback, a random generator that fails, the header parser on no data, a "200 OK" to
// the control request that no console sends, a constants file that lacks a session value.
#define OPENSSL_SUPPRESS_DEPRECATED  // a failing RAND method is the one way to make the generator fail
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <unistd.h>

#include <fstream>

#include "../engine_session/e2e_support.h"
#include "run_program.h"
#include "velnor/constants.h"
#include "velnor/http.h"
#include "velnor/takion.h"

namespace {

// ctest runs each test in a process of its own, side by side: each test takes its own block of
// ten addresses, starting at 127.0.12.100.
std::string next_address(int block, int *used) { return "127.0.12." + std::to_string(100 + 10 * block + (*used)++); }

// The player answers the PIN request at once, on the session thread, from the callback.
struct SyncPin {
    VelnorSession *session;
    VelnorEventCb inner;
    void *inner_user;
    std::string pin;
    static void cb(VelnorEvent *event, void *user) {
        auto *self = static_cast<SyncPin *>(user);
        self->inner(event, self->inner_user);
        if (event->type == VELNOR_EVENT_LOGIN_PIN_REQUEST)
            velnor_session_set_login_pin(self->session, reinterpret_cast<const uint8_t *>(self->pin.data()),
                                         self->pin.size());
    }
};

TEST(Faults, LoginPinAnsweredInsideTheCallbackDoesNotDeadlock) {
    int used = 0;
    const std::string address = next_address(0, &used);
    kxsim::Config cfg = kxtest::sim_config(address, true);
    cfg.login_pin = "2468";
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    kxtest::SessionRun run;
    ASSERT_EQ(run.init(kxtest::default_params(address.c_str(), true)), VELNOR_ERR_SUCCESS);
    SyncPin sync{&run.session, run.session.event_cb, run.session.event_cb_user, "2468"};
    run.session.event_cb = SyncPin::cb;
    run.session.event_cb_user = &sync;
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    // The console gets the PIN and sends the session id: the session thread was not stuck.
    ASSERT_TRUE(console.log().wait_for_ctrl_received(VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP, kxtest::kEventTimeoutMs));
    ASSERT_TRUE(run.logs.wait_for("Starting Senkusha", kxtest::kEventTimeoutMs));
    EXPECT_EQ(run.events.count(VELNOR_EVENT_LOGIN_PIN_REQUEST), 1u);
    run.stop_and_join();
}

struct CtrlAnswerCase {
    kxsim::Config::CtrlAnswer answer;
    const char *text;  // the log line and the quit text
    const char *why;
};

TEST(Faults, AControlAnswerWithoutServerTypeSaysWhatItLacked) {
    int used = 0;
    const CtrlAnswerCase cases[] = {
        {kxsim::Config::CtrlAnswer::PlainOk, "lacks the RP-Server-Type header", "a bare 200"},
        {kxsim::Config::CtrlAnswer::BadServerType, "has an RP-Server-Type that is not Base64",
         "a server type that is not Base64"},
    };
    for (const CtrlAnswerCase &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string address = next_address(1, &used);
        kxsim::Config cfg = kxtest::sim_config(address, true);
        cfg.ctrl_answer = c.answer;
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        kxtest::SessionRun run;
        ASSERT_EQ(run.init(kxtest::default_params(address.c_str(), true)), VELNOR_ERR_SUCCESS);
        ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
        const kxtest::SeenEvent quit = run.finish();
        EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_CTRL_CONNECT_FAILED);
        ASSERT_TRUE(quit.text.has_value());
        EXPECT_NE(quit.text->find(c.text), std::string::npos) << *quit.text;
        EXPECT_TRUE(run.logs.contains(c.text));
        EXPECT_FALSE(run.logs.contains("HTTP code was 200"));
    }
}

// The player's engine reads the file on its session thread: a value it lacks ends the session
// with a quit text that names the file and the value (the console, in its own process, has a
// whole file).
TEST(Faults, AMissingConstantEndsTheSessionNamingTheFileAndTheValue) {
    int used = 0;
    const std::string address = next_address(2, &used);
    kxtest::SessionRun run;  // writes the whole file
    const std::string whole = kxtest::generated_constants();
    kxtest::Child console(std::string(KX_BINARY_DIR) + "/bin/kx-console-sim",
                          {"--address", address, "--constants", whole});
    ASSERT_TRUE(console.wait_for_err("listening", 10000)) << console.err;

    std::string json = velnor_constants_generate_json(7);
    const size_t at = json.find("\"keys_a_ps5\"");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = json.rfind('\n', at) + 1;
    json.erase(begin, json.find('\n', at) + 1 - begin);
    const std::string lacking = "/tmp/kx-hostile-lacking-" + std::to_string(getpid()) + ".json";
    std::ofstream(lacking) << json;
    velnor_constants_set_path(lacking);

    ASSERT_EQ(run.init(kxtest::default_params(address.c_str(), true)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    const kxtest::SeenEvent quit = run.finish();
    velnor_constants_set_path(whole);
    unlink(lacking.c_str());
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
    ASSERT_TRUE(quit.text.has_value()) << "only the reason's name, not what was missing";
    EXPECT_NE(quit.text->find(lacking), std::string::npos) << *quit.text;
    EXPECT_NE(quit.text->find("keys_a_ps5"), std::string::npos) << *quit.text;
}

// A generator that always fails.
int fail_bytes(unsigned char *, int) { return 0; }
int fail_status() { return 0; }
const RAND_METHOD kFailing = {nullptr, fail_bytes, nullptr, nullptr, fail_bytes, fail_status};

TEST(Faults, AFailingRandomGeneratorIsReportedNotUsed) {
    ASSERT_EQ(RAND_set_rand_method(&kFailing), 1);
    uint32_t value = 1;
    EXPECT_NE(velnor_random_32_checked(&value), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);

    // The transport cannot draw its tag: the connect fails instead of using tag 0.
    kxtest::LogCapture logs;
    sockaddr_in console = {};
    console.sin_family = AF_INET;
    console.sin_port = htons(VELNOR_TAKION_STREAM_PORT);
    console.sin_addr.s_addr = htonl(0x7f000c7f);  // 127.0.12.127: nothing is sent
    VelnorTakionConnectParams p = {};
    p.log = logs.log();
    p.sa = reinterpret_cast<const sockaddr *>(&console);
    p.sa_len = sizeof(console);
    p.protocol_version = 12;
    p.close_socket = true;
    VelnorTakion takion{};
    const VelnorErrorCode err = velnor_takion_connect(&takion, &p, -1);
    RAND_set_rand_method(nullptr);
    EXPECT_NE(err, VELNOR_ERR_SUCCESS);
    if (err == VELNOR_ERR_SUCCESS) velnor_takion_close(&takion);
    EXPECT_TRUE(logs.contains("Takion failed to draw its tag from the random generator"));

    uint32_t again = 0;
    EXPECT_EQ(velnor_random_32_checked(&again), VELNOR_ERR_SUCCESS);
}

TEST(Faults, HeaderParserTakesNoData) {
    VelnorHttpHeader *headers = reinterpret_cast<VelnorHttpHeader *>(1);
    EXPECT_EQ(velnor_http_header_parse(&headers, nullptr, 0), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(headers, nullptr);
}

}  // namespace
