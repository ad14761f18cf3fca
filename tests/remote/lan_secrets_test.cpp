// A pairing and a LAN session with a login PIN through the console link, with the session log
// on and every secret a sentinel: the registration key, morning, the account id and both PINs
// show in no form (raw, percent-encoded, hex, Base64, Base64 twice) in the session log (its
// packet hex dumps read as bytes), the log slot, the events, or this process's standard output
// and error while they ran. The simulated console serves on a loopback address of this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "../engine_session/e2e_support.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/RegisteredConsole.h"
#include "KxRemote/RemoteSession.h"
#include "leak_scan.h"
#include "loopback.h"
#include "output_capture.h"
#include "remote_support.h"

namespace {

using kx::SessionEvent;

// This array has seventeen elements because of the terminating null, so later uses pass a length
// of 16 to leave it out of the key.
constexpr const char kRegistKey[] = "5e7a9c1b3d2f4e6a";  // hex text, as a console's is
// The pairing call types this code as "7391 4682", in two groups, while the console holds and the
// scan looks for the undivided digits.
constexpr const char kPairingPin[] = "73914682";
constexpr const char kLoginPin[] = "58372941";
constexpr uint8_t kAccount[8] = {0x9a, 0x41, 0x7e, 0x03, 0xd2, 0x66, 0x18, 0xb5};

// The run itself only records its outcome in flags and strings. The checks on it come after the
// capture has ended, because a failure message printed earlier would go into the captured file
// instead of the test's output.
TEST(LanSecrets, NoSecretInAnyLog) {
    kxsim::Config cfg = kxtest::sim_config(kxtest::process_loopback(0), true);
    memcpy(cfg.regist_key.data(), kRegistKey, 16);
    // The bytes climb by three from 0xc1 to 0xee (0xc1 + 15 * 3), so none repeats, none is zero
    // and none is an ASCII character that ordinary log text could contain by chance.
    for (int i = 0; i < 16; i++) cfg.morning[size_t(i)] = uint8_t(0xc1 + i * 3);
    cfg.regist_pin = kPairingPin;
    cfg.login_pin = kLoginPin;
    cfg.heartbeat_interval_ms = 0;
    cfg.stream.enabled = true;
    const std::string accountID = kx::base64Encode(kAccount, sizeof kAccount);
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kx-lan-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string logPath = std::string(dir) + "/session.log";

    // This is declared outside the block because its log lines and events are scanned after the
    // session is gone.
    kxtest::SessionEvents seen;
    bool paired = false, asked = false, streamed = false;
    std::string output, error;
    {
        // The capture starts before the console and the session exist, so what they print while
        // starting is scanned too.
        kxtest::OutputCapture capture(dir);
        ASSERT_TRUE(capture.ok());
        setenv("KX_SESSION_LOG", logPath.c_str(), 1);
        kxsim::Console console(cfg);
        // If the console cannot start, the flags stay false and the first assertion after the
        // capture prints the error.
        if (console.start(&error)) {
            try {
                const kx::RegisteredConsole keys =
                    kx::ConsoleNetwork::registerConsole(cfg.address, true, accountID, "7391 4682");
                // The comparison runs over the returned key's length, so an empty or shortened key
                // could pass as a prefix. The size test rules that out.
                paired = std::equal(keys.registKey.begin(), keys.registKey.end(), cfg.regist_key.begin()) &&
                         keys.registKey.size() == 16;
                auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
                kx::StreamProfile profile;
                profile.width = 640;
                profile.height = 360;
                profile.fps = 30;
                profile.bitrateKbps = 2000;
                kx::RemoteSession session(keys, accountID, profile, pipeline, nullptr);
                session.onEvent = seen.handler();
                session.onLog = seen.log_handler();
                session.start();
                // The PIN is sent only in answer to the request. If none comes within 20 s the run
                // still goes on to close the session, and the missing request is reported later.
                asked = seen.wait_for(SessionEvent::Kind::loginPinRequested, 20000);
                if (asked) session.setLoginPin(kLoginPin);
                streamed = kxtest::wait_until([&] { return pipeline->trace().size() >= 5; }, 20000);
                // Closing happens inside the capture, so that whatever the shutdown prints or logs
                // is part of the scan.
                kxtest::within(15000, "close()", [&] { session.close(); });
            } catch (const std::exception &e) {
                // An exception must not leave the test here: the console still has to stop and the
                // output still has to be restored. The message is kept for the pairing assertion.
                error = e.what();
            }
            console.stop();
        }
        unsetenv("KX_SESSION_LOG");
        // This puts the real standard output and error back, and must come before the assertions
        // below so that their messages are seen.
        output = capture.end();
    }
    // The log is read into memory before the directory is removed. The clean-up comes ahead of the
    // assertions, since a failing one returns from the test at once.
    const std::string file = kxtest::fileText(logPath);
    for (const char *name : {"/session.log", "/stdout.txt", "/stderr.txt"}) unlink((std::string(dir) + name).c_str());
    rmdir(dir);
    ASSERT_TRUE(paired) << error;
    EXPECT_TRUE(asked) << "the console did not ask for its login PIN";
    ASSERT_TRUE(streamed) << "the session never streamed";

    // A secret inside a packet appears in the log as spaced hex split over lines, which a plain
    // text search could miss, so the dumps are also scanned as bytes.
    const std::string dumped = kxtest::hexDumpBytes(file);
    // An empty or terse log would pass the scan without proving anything, so these two checks
    // require verbose lines and packet dumps to be there.
    EXPECT_NE(file.find("[8] "), std::string::npos) << "no verbose line in the session log";
    EXPECT_GT(dumped.size(), 100u) << "the session log holds no hex dump of the packets";
    std::string slot;
    for (const auto &line : seen.logs()) slot += line + "\n";
    for (const auto &e : seen.events()) slot += e.text + "\n" + e.failure.text + "\n";

    const struct {
        const char *name;
        // The values carry explicit lengths or ranges where the source is binary, since those
        // arrays have no terminating null.
        std::string value;
    } secrets[] = {
        {"the registration key", std::string(kRegistKey, 16)},
        {"morning", std::string(cfg.morning.begin(), cfg.morning.end())},
        {"the account id", std::string(reinterpret_cast<const char *>(kAccount), sizeof kAccount)},
        {"the pairing PIN", kPairingPin},
        {"the login PIN", kLoginPin},
    };
    const struct {
        const char *name;
        // The texts are held by reference to avoid copying whole logs, so the four strings must
        // outlive this table.
        const std::string &text;
    } places[] = {{"the session log", file},
                  {"the session log's hex dumps", dumped},
                  {"the log slot or an event", slot},
                  {"stdout or stderr", output}};
    // Five secrets in four places make twenty searches. An empty result means that nothing was
    // found, and the message names the secret and the place.
    for (const auto &s : secrets)
        for (const auto &p : places) EXPECT_EQ(kxtest::findLeakAnyForm(p.text, s.value), "") << s.name << " in " << p.name;
    std::printf("scanned: session log %zu bytes (%zu in hex dumps), slot and events %zu bytes, output %zu bytes\n",
                file.size(), dumped.size(), slot.size(), output.size());
}

}  // namespace
