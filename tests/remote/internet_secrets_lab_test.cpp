// One internet session through the remote session with the session log on, every secret it
// carries a sentinel: the account's token, the registration key, morning, the account id, and
// data1, data2 and customData1 as the account service relayed them. None of them may show,
// raw, percent-encoded, in hex, in Base64 or in Base64 twice, in the session log file, the log
// slot, the session's events, or this process's standard output and error while it ran. In the
// namespace lab of the internet connect test (psn_lab.h), root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "KxRemote/RegisteredConsole.h"
#include "KxRemote/RemoteSession.h"
#include "kxsim/console.h"
#include "leak_scan.h"
#include "output_capture.h"
#include "psn_lab.h"
#include "remote_support.h"
#include "velnor/common.h"
#include "velnor/holepunch.h"
#include "velnor/log.h"

namespace {

using kx::SessionEvent;

// The two tokens differ, so a hit in the scan tells which side's token got out.
constexpr const char *kToken = "SecretsLabToken-6c1f93ab0e";
constexpr const char *kConsoleToken = "SecretsLabConsoleToken-2d84e7c5";
constexpr const char *kConsoleAddress = "127.0.0.2";
constexpr uint16_t kConsolePort = 9404;
// The array holds 17 bytes with its terminating null; each use takes exactly 16, so the null never
// becomes part of the key.
constexpr const char kRegistKey[] = "5e7a9c1b3d2f4e6a";  // hex text, as a console's is
constexpr uint8_t kAccount[8] = {0x9a, 0x41, 0x7e, 0x03, 0xd2, 0x66, 0x18, 0xb5};
// Twelve digits and 52 more make 64 hex digits, the text form of a 32-byte DUID.
const std::string kDuid = "5ec7e75ab1e5" + std::string(52, 'c');

kxtest::PsnLabOptions labOptions() {
    kxtest::PsnLabOptions o;
    o.token = kToken;
    o.consoleDuid = kDuid;
    // The simulated console signs in with this same value through its own config, so the service
    // must know it too.
    o.consoleToken = kConsoleToken;
    o.constantsSeed = 14;
    o.stun = true;
    return o;
}

// Text that does not decode gives an empty string instead of an error; the size check before the
// scan then fails the test, so a bad value cannot pass as "not found".
std::string unbase64(const std::string &text) {
    const auto bytes = kx::base64DecodeStrict(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string eventText(const SessionEvent &e) {
    return e.text + "\n" + e.failure.text + "\n";
}

// The scan itself: a key in each form it may take, also inside the engine's hex dump of a
// request, is found; a text without it is clean.
TEST(InternetSecretsLab, TheScanFindsEachForm) {
    const std::string key = std::string(kRegistKey, 16);
    // Gives the engine's real hex dump of the bytes as text. The callback has no captures and gets
    // its target through the user pointer, so the string must outlive the dump call, as it does
    // here.
    const auto dump = [](const std::string &bytes) {
        std::string text;
        VelnorLog log{};
        velnor_log_init(
            &log, VELNOR_LOG_VERBOSE,
            [](uint32_t level, const char *line, void *user) {
                *static_cast<std::string *>(user) += "[" + std::to_string(level) + "] " + line + "\n";
            },
            &text);
        velnor_log_hexdump(&log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        return text;
    };
    // One leading byte shifts the key off Base64's three-byte groups: the first group then holds
    // "x" and the key's first two characters, so the encoded text differs from that of the key
    // alone. The masked case has 32 asterisks, as long as the 16-byte key in hex, and shows that
    // the scan does not report everything.
    const struct {
        const char *name;
        std::string text;
        bool found;
    } cases[] = {
        {"raw", "key=" + key + ";", true},
        {"hex", "RP-Registkey: " + kxtest::hexOf(key, false), true},
        {"hex in capitals", kxtest::hexOf(key, true), true},
        {"Base64 after one byte", kxtest::base64Of("x" + key), true},
        {"Base64 twice", kxtest::base64Of(kxtest::base64Of(key)), true},
        {"split across a hex dump's lines", dump("GET / HTTP/1.1\r\nRP-Registkey: " + key + "\r\n"), true},
        {"hex inside a hex dump", dump("RP-Registkey: " + kxtest::hexOf(key, false) + "\r\n"), true},
        {"masked in a hex dump", dump("RP-Registkey: " + std::string(32, '*') + "\r\n"), false},
    };
    for (const auto &c : cases) {
        // A key split over two dump lines is nowhere whole in the text, so the bytes rebuilt from
        // the dump are appended and searched as well.
        const std::string scanned = c.text + "\n" + kxtest::hexDumpBytes(c.text);
        EXPECT_EQ(kxtest::findLeakAnyForm(scanned, key) != "", c.found) << c.name;
    }
}

PSN_LAB_TEST(labOptions(), InternetSecretsLab, NoSecretInAnyLog) {
    kxtest::PsnLab lab(labOptions());
    ASSERT_TRUE(lab.started());
    const std::string logPath = kxtest::labDir() + "/session.log";
    // Removes a log left by an earlier run, so that what is read later comes from this session.
    unlink(logPath.c_str());

    kx::RegisteredConsole paired;
    paired.nickname = "Secrets console";
    paired.isPS5 = true;
    paired.registKey.assign(kRegistKey, kRegistKey + 16);
    // Runs from 0xc1 to 0xee (0xc1 + 45) without wrapping: 16 different bytes, all outside ASCII,
    // so ordinary log text cannot match them by chance.
    for (int i = 0; i < 16; i++) paired.morning.push_back(uint8_t(0xc1 + i * 3));
    const std::string accountID = kx::base64Encode(kAccount, sizeof kAccount);

    kxsim::Config cfg;
    cfg.address = kConsoleAddress;
    cfg.constants_path = kxtest::psnLabConstants(kxtest::labDir());
    // Both ends must hold the same key and morning, or the console would not know this client as
    // paired.
    std::copy(paired.registKey.begin(), paired.registKey.end(), cfg.regist_key.begin());
    std::copy(paired.morning.begin(), paired.morning.end(), cfg.morning.begin());
    cfg.stream.enabled = true;
    cfg.internet.port = kConsolePort;
    cfg.internet.psn_token = kConsoleToken;
    ASSERT_EQ(velnor_holepunch_hex_to_bytes(kDuid.c_str(), cfg.internet.psn_duid.data(), nullptr), VELNOR_ERR_SUCCESS);

    // These outlive the block below: the handlers write to seen while the session lives, and the
    // results are checked once the capture has ended.
    kxtest::SessionEvents seen;
    bool streamed = false;
    std::string output;
    {
        // Starts before the console and the session exist, so output from their startup is
        // captured too.
        kxtest::OutputCapture capture(kxtest::labDir());
        ASSERT_TRUE(capture.ok());
        setenv("KX_SESSION_LOG", logPath.c_str(), 1);
        kxsim::Console console(cfg);
        std::string error;
        // The session starts only after the console's push channel is up. If either step fails,
        // streamed stays false and the check after the block reports it.
        if (console.start(&error) &&
            console.log().wait_for([](const kxsim::Record &r) { return r.text.rfind("push: connected", 0) == 0; },
                                   10000)) {
            auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
            auto audio = std::make_shared<kx::AudioPlayer>();
            kx::StreamProfile profile;
            profile.width = 640;
            profile.height = 360;
            profile.fps = 30;
            profile.bitrateKbps = 2000;
            kx::RemoteSession session(paired, accountID, profile, pipeline, audio,
                                      kx::InternetRoute(kToken, kDuid, false));
            session.onEvent = seen.handler();
            session.onLog = seen.log_handler();
            session.start();
            // Recorded rather than asserted, since an assertion would leave the block early and
            // skip the cleanup. Waiting for five trace entries puts stream traffic in the log, not
            // just the connect.
            streamed = seen.wait_for(SessionEvent::Kind::connected, 60000) &&
                       kxtest::wait_until([&] { return pipeline->trace().size() >= 5; }, 20000);
            // Closing while the console still runs makes the client end the session, which gives
            // the "Stopped" event expected below.
            kxtest::within(15000, "close()", [&] { session.close(); });
        }
        console.stop();
        unsetenv("KX_SESSION_LOG");
        // Taken after the console has stopped, so shutdown output is scanned as well.
        output = capture.end();
    }
    ASSERT_TRUE(streamed) << "the session never streamed; events: " << seen.events().size();
    EXPECT_EQ(seen.first(SessionEvent::Kind::quit), SessionEvent::quit("Stopped", false));

    // The values the session carried through the service.
    const nlohmann::json command = nlohmann::json::parse(
        lab.service().lastBody("/api/cloudAssistedNavigation/v2/users/me/commands"), nullptr, false);
    // With exceptions off, a missing or malformed body parses to a discarded value, which is not
    // an object, and the test ends here.
    ASSERT_TRUE(command.is_object());
    // The parameters are JSON inside a JSON string, hence the second parse; data1 and data2 are
    // read from it.
    const nlohmann::json params =
        nlohmann::json::parse(command["commandDetail"]["parameters"].value("initialParams", ""), nullptr, false);
    ASSERT_TRUE(params.is_object());
    const nlohmann::json custom = nlohmann::json::parse(
        lab.service().lastBody("/api/sessionManager/v1/remotePlaySessions/" + lab.service().sessionID() +
                               "/customData1"),
        nullptr, false);
    ASSERT_TRUE(custom.is_object());

    const std::string file = kxtest::fileText(logPath);
    unlink(logPath.c_str());
    // The slot is given each line the file gets; the remote session passes errors and
    // warnings on, and its events carry texts of their own.
    std::string slot;
    for (const auto &line : seen.logs()) slot += line + "\n";
    for (const auto &e : seen.events()) slot += eventText(e);
    const std::string dumped = kxtest::hexDumpBytes(file);
    // An empty log would pass any leak scan, so these three checks first prove that the log holds
    // verbose lines, packet dumps and the connect steps.
    EXPECT_NE(file.find("[8] "), std::string::npos) << "no verbose line in the session log";
    EXPECT_GT(dumped.size(), 1000u) << "the session log holds no hex dump of the packets";
    EXPECT_NE(file.find("velnor_holepunch"), std::string::npos) << "the connect steps were not logged";

    // Each value is given as raw bytes, because the scan derives the encoded forms itself.
    // customData1 travels in Base64 twice and is decoded twice.
    const struct {
        const char *name;
        std::string value;
    } secrets[] = {
        {"the token", kToken},
        {"the console's token", kConsoleToken},
        {"the registration key", std::string(kRegistKey, 16)},
        {"morning", std::string(paired.morning.begin(), paired.morning.end())},
        {"the account id", std::string(reinterpret_cast<const char *>(kAccount), sizeof kAccount)},
        {"data1", unbase64(params.value("data1", ""))},
        {"data2", unbase64(params.value("data2", ""))},
        {"customData1", unbase64(unbase64(custom.value("customData1", "")))},
    };
    const struct {
        const char *name;
        const std::string &text;
    } places[] = {{"the session log", file},
                  {"the session log's hex dumps", dumped},
                  {"the log slot or an event", slot},
                  {"stdout or stderr", output}};
    for (const auto &s : secrets) {
        // The shortest secret, the account id, is exactly 8 bytes. A shorter value means a failed
        // decode or a missing field, and its scan would prove nothing.
        ASSERT_GE(s.value.size(), 8u) << s.name;
        for (const auto &p : places) EXPECT_EQ(kxtest::findLeakAnyForm(p.text, s.value), "") << s.name << " in " << p.name;
    }
    std::printf("scanned: session log %zu bytes, slot and events %zu bytes, stdout and stderr %zu bytes\n",
                file.size(), slot.size(), output.size());
}

}  // namespace
