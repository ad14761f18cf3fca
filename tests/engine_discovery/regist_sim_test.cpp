// Pairing against simulated consoles (127.0.11.1x): the keys of a successful pairing open a
// session; a wrong PIN, a silent console, a stop, a refusal and a closed port fail cleanly.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "discovery_support.h"
#include "kxsim/console.h"

namespace {

using kxtest::RegistRun;

// Upper limit for one wait: for the pairing result, for a log line or for a console record. A
// passing run ends well before it. It has to stay above the three seconds that an unanswered
// search takes, or the silent console test would give up before the engine does.
constexpr int kResultTimeoutMs = 15000;
// The numeric form of the string "12345678" that console_config() gives the console. Change both
// together, or the pairing tests turn into wrong PIN tests.
constexpr uint32_t kPin = 12345678;

// Two lower-case digits per byte with the leading zero kept, so 0x09 becomes "09" and the length
// is always twice the size. The buffer b holds two digits and the terminating zero.
std::string hex(const uint8_t *data, size_t size) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(b, sizeof(b), "%02x", data[i]);
        out += b;
    }
    return out;
}

// Takes the two 16-byte keys from the session defaults for the same address, so a test can compare
// what pairing returned with the cfg it built. The result is a plain value: a test that needs
// another behaviour changes its copy before it constructs the console from it.
kxsim::Config console_config(const std::string &address, kxsim::Kind kind, VelnorTarget target) {
    const VelnorConnectParams p = kxtest::default_params(address.c_str(), kind == kxsim::Kind::PS5);
    kxsim::Config c;
    c.address = address;
    c.kind = kind;
    c.target = target;
    c.nickname = "Paired Console";
    for (size_t i = 0; i < 16; i++) {
        c.regist_key[i] = p.regist_key[i];
        c.morning[i] = p.morning[i];
    }
    c.regist_pin = "12345678";
    // The first byte is zero on purpose for the comparison with "009d6b1234ab": a lost leading
    // zero or a shifted byte would show.
    c.mac = {0x00, 0x9d, 0x6b, 0x12, 0x34, 0xab};
    c.constants_path = kxtest::generated_constants();
    // The mere presence of the variable turns the echo on; an empty value counts too.
    c.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    return c;
}

// ASSERT_TRUE requires a void function. On failure it leaves this helper and not the calling test,
// which goes on with the failure recorded.
void start(kxsim::Console &console) {
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
}

// No key material of the console may reach the engine's log.
void expect_no_secrets(const kxtest::LogCapture &logs, const kxsim::Config &cfg) {
    const std::string key = hex(cfg.regist_key.data(), 16), morning = hex(cfg.morning.data(), 16);
    for (const auto &l : logs.lines()) {
        // Eight digits are the first four bytes of the key, so a line that prints just the
        // beginning of a key fails as well as one with the whole key.
        EXPECT_EQ(l.find(key.substr(0, 8)), std::string::npos) << l;
        EXPECT_EQ(l.find(morning.substr(0, 8)), std::string::npos) << l;
    }
}

// Runs in two halves: pair and compare each returned field with cfg, then start a real session
// with the returned keys. The same simulated console serves both, so it has to stay alive until
// the session is joined.
TEST(RegistSim, PairingGivesKeysThatOpenASession) {
    const char *address = "127.0.11.10";
    const kxsim::Config cfg = console_config(address, kxsim::Kind::PS5, VELNOR_TARGET_PS5_1_0);
    kxsim::Console console(cfg);
    start(console);

    RegistRun run;
    // Success here means that the run began, not that pairing worked: the wrong PIN test gets the
    // same value and fails later through the result.
    ASSERT_EQ(run.start(kxtest::regist_info(address, VELNOR_TARGET_PS5_1_0, kPin)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    // Keep the order wait, finish, read. The tests here look at type and callbacks after both
    // calls.
    run.finish();
    ASSERT_EQ(run.type, VELNOR_REGIST_RESULT_SUCCESS);
    // One run must report one result; a second callback would be counted here.
    EXPECT_EQ(run.callbacks, 1);
    const VelnorRegisteredConsole &paired = run.console;
    EXPECT_EQ(hex(paired.regist_key, 16), hex(cfg.regist_key.data(), 16));
    EXPECT_EQ(hex(paired.rp_key, 16), hex(cfg.morning.data(), 16));
    EXPECT_EQ(hex(paired.console_mac, 6), "009d6b1234ab");
    EXPECT_STREQ(paired.console_nickname, "Paired Console");
    EXPECT_EQ(paired.target, VELNOR_TARGET_PS5_1_0);
    // console_config() does not set this value or the next one, so they are compared with
    // constants and not with cfg.
    EXPECT_EQ(paired.rp_key_type, 2u);
    EXPECT_EQ(paired.pass_through, 0x5eedu);
    EXPECT_TRUE(run.logs.contains("Regist received search response from 127.0.11.10"));
    EXPECT_TRUE(run.logs.contains("Regist successfully received response"));
    expect_no_secrets(run.logs, cfg);

    // The paired keys open a session on the console.
    kxtest::LogCapture session_logs;
    VelnorConnectParams params = kxtest::default_params(address, true);
    // The returned keys replace the defaults, so what the session authenticates with is what
    // pairing delivered.
    memcpy(params.regist_key, paired.regist_key, 16);
    memcpy(params.morning, paired.rp_key, 16);
    VelnorSession session;
    ASSERT_EQ(velnor_session_init(&session, &params, session_logs.log()), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_session_start(&session), VELNOR_ERR_SUCCESS);
    // The outcome is stored and checked after the teardown. An ASSERT at this point would leave
    // the test with the session still running on a local object.
    const bool authenticated = console.log().wait_for(
        [](const kxsim::Record &r) {
            // count() comes first because at() throws for a missing field, and records of other
            // requests may have no RP-Auth.
            return r.kind == kxsim::RecordKind::CtrlRequest && r.fields.count("RP-Auth") &&
                   r.fields.at("RP-Auth") == "ok";
        },
        kResultTimeoutMs);
    // Stop, then join, then fini: the session is a local variable, so its work must have ended
    // before it is finalised and goes out of scope.
    velnor_session_stop(&session);
    velnor_session_join(&session);
    velnor_session_fini(&session);
    EXPECT_TRUE(authenticated) << "the control channel did not authenticate with the paired keys";
}

// One row of the pairing table. A null online_id means that the request carries none; why names
// the row in the failure output.
struct GenerationCase {
    const char *address;
    kxsim::Kind kind;
    VelnorTarget target;
    const char *online_id;
    const char *why;
};

// Each row has its own address, console and run, which are destroyed at the end of the iteration.
// A failed ASSERT ends the whole test, so later rows are then not tried.
TEST(RegistSim, PairsEveryProtocolGeneration) {
    const GenerationCase cases[] = {
        {"127.0.11.16", kxsim::Kind::PS4, VELNOR_TARGET_PS4_10_0, nullptr, "PS4 10.0"},
        {"127.0.11.17", kxsim::Kind::PS4, VELNOR_TARGET_PS4_8_0, "kxuser", "PS4 8.0 with an online id"},
        {"127.0.11.18", kxsim::Kind::PS4, VELNOR_TARGET_PS4_9_0, nullptr, "PS4 9.0 with the account id"},
    };
    for (const GenerationCase &c : cases) {
        SCOPED_TRACE(c.why);
        const kxsim::Config cfg = console_config(c.address, c.kind, c.target);
        kxsim::Console console(cfg);
        start(console);
        RegistRun run;
        VelnorRegistInfo info = kxtest::regist_info(c.address, c.target, kPin);
        // Overwrites whatever regist_info() put there, so the 10.0 and 9.0 rows go out with a null
        // online id.
        info.psn_online_id = c.online_id;
        ASSERT_EQ(run.start(info), VELNOR_ERR_SUCCESS);
        ASSERT_TRUE(run.wait(kResultTimeoutMs));
        run.finish();
        ASSERT_EQ(run.type, VELNOR_REGIST_RESULT_SUCCESS);
        EXPECT_EQ(hex(run.console.regist_key, 16), hex(cfg.regist_key.data(), 16));
        EXPECT_EQ(hex(run.console.rp_key, 16), hex(cfg.morning.data(), 16));
        EXPECT_STREQ(run.console.console_nickname, "Paired Console");
    }
}

// The console expects 12345678 and gets 87654321. The run still starts normally; the refusal comes
// back as an HTTP answer whose reason code the engine translates in its log.
TEST(RegistSim, WrongPinIsRefused) {
    const char *address = "127.0.11.11";
    const kxsim::Config cfg = console_config(address, kxsim::Kind::PS5, VELNOR_TARGET_PS5_1_0);
    kxsim::Console console(cfg);
    start(console);
    RegistRun run;
    ASSERT_EQ(run.start(kxtest::regist_info(address, VELNOR_TARGET_PS5_1_0, 87654321)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_FAILED);
    EXPECT_EQ(run.callbacks, 1);
    EXPECT_TRUE(run.logs.contains("Regist received HTTP code 403"));
    EXPECT_TRUE(run.logs.contains("Reported Application Reason: 0x80108b09 (Regist failed, probably invalid PIN)"));
    EXPECT_TRUE(run.logs.contains("Regist eventually failed"));
}

TEST(RegistSim, SilentConsoleFailsAfterThreeSeconds) {
    const char *address = "127.0.11.12";
    kxsim::Config cfg = console_config(address, kxsim::Kind::PS5, VELNOR_TARGET_PS5_1_0);
    cfg.regist_pin.clear();  // pairing screen closed: the search goes unanswered
    kxsim::Console console(cfg);
    start(console);
    RegistRun run;
    // Read before the start so that the whole search is inside the measured time. The steady clock
    // does not jump when the system time is set.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(run.start(kxtest::regist_info(address, VELNOR_TARGET_PS5_1_0, kPin)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_FAILED);
    EXPECT_TRUE(run.logs.contains("Regist timed out waiting for search response"));
    EXPECT_TRUE(run.logs.contains("Regist search failed"));
    // A lower bound with 100 ms of slack under three seconds. The upper bound is the wait above,
    // which gives up after 15000 ms.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 2900);
}

TEST(RegistSim, StopDuringTheSearchCancels) {
    const char *address = "127.0.11.13";
    kxsim::Config cfg = console_config(address, kxsim::Kind::PS5, VELNOR_TARGET_PS5_1_0);
    // With no PIN the search stays unanswered, so pairing cannot complete before the stop arrives.
    cfg.regist_pin.clear();
    kxsim::Console console(cfg);
    start(console);
    RegistRun run;
    ASSERT_EQ(run.start(kxtest::regist_info(address, VELNOR_TARGET_PS5_1_0, kPin)), VELNOR_ERR_SUCCESS);
    // Waits until the search is under way. A stop sent right after the start could come before the
    // first packet and would test another path.
    ASSERT_TRUE(run.logs.wait_for("Regist sending search packet", kResultTimeoutMs));
    velnor_regist_stop(&run.regist);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_CANCELED);
    EXPECT_EQ(run.callbacks, 1);
    EXPECT_TRUE(run.logs.contains("Regist canceled"));
    // The silent console test expects this very line. A cancel must end the run without also being
    // logged as a failed search.
    EXPECT_FALSE(run.logs.contains("Regist search failed"));
}

TEST(RegistSim, RefusalWithAnotherStatusFails) {
    const char *address = "127.0.11.14";
    kxsim::Config cfg = console_config(address, kxsim::Kind::PS5, VELNOR_TARGET_PS5_1_0);
    // The PIN is right here and the refusal comes from the configuration. The status equals that
    // of a wrong PIN, so the reason code is what tells the two cases apart in the log.
    cfg.regist_refuse_status = 403;
    cfg.regist_refuse_reason = 0x80108b02;
    kxsim::Console console(cfg);
    start(console);
    RegistRun run;
    ASSERT_EQ(run.start(kxtest::regist_info(address, VELNOR_TARGET_PS5_1_0, kPin)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_FAILED);
    EXPECT_TRUE(run.logs.contains("Regist received HTTP code 403"));
    EXPECT_TRUE(run.logs.contains("Reported Application Reason: 0x80108b02 (Invalid PSN ID)"));
}

// Unlike the silent console, which leaves the search to time out, this address gives an immediate
// error on the socket, and the engine logs it with a message of its own.
TEST(RegistSim, NoConsoleRefusesTheSearch) {
    // Nothing listens on 127.0.11.15: the kernel answers the search with "port unreachable".
    RegistRun run;
    ASSERT_EQ(run.start(kxtest::regist_info("127.0.11.15", VELNOR_TARGET_PS5_1_0, kPin)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_FAILED);
    EXPECT_TRUE(run.logs.contains("The console refused the registration search"));
}

// The error comes straight from start(), so there is no result to wait for. A null host is
// accepted in the internet route test, where holepunch_info is set.
TEST(RegistSim, StartRejectsAMissingHost) {
    RegistRun run;
    VelnorRegistInfo info = kxtest::regist_info(nullptr, VELNOR_TARGET_PS5_1_0, kPin);
    EXPECT_EQ(run.start(info), VELNOR_ERR_INVALID_DATA);
}

}  // namespace

namespace {

// The internet route needs its reliable-UDP state; without one it fails at once.
TEST(RegistSim, InternetRouteWithoutReliableUdpFails) {
    // Called for its side effect; the returned path is not needed because no simulated console is
    // created.
    kxtest::generated_constants();
    // All fields except the local address stay zero, so the run has no reliable-UDP state to work
    // with.
    VelnorHolepunchRegistInfo hp = {};
    snprintf(hp.regist_local_addr, sizeof(hp.regist_local_addr), "127.0.11.19");
    RegistRun run;
    VelnorRegistInfo info = kxtest::regist_info(nullptr, VELNOR_TARGET_PS5_1_0, 0);
    // The run receives a pointer to a local. hp is declared before run and is therefore destroyed
    // after it.
    info.holepunch_info = &hp;
    ASSERT_EQ(run.start(info), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(run.wait(kResultTimeoutMs));
    run.finish();
    EXPECT_EQ(run.type, VELNOR_REGIST_RESULT_FAILED);
    EXPECT_TRUE(run.logs.contains("REGIST - Failed to init rudp"));
}

}  // namespace
