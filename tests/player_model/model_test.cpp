// The model without a console: construction from stored settings, the setters, the message
// log, the phase against the credentials, and every control command's error and edge case over
// the real socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Lumra/PresentTuning.h"
#include "Lumra/SystemFacts.h"
#include "model_support.h"

using kxtest::ModelRig;
using lumra::AppModel;
using Phase = lumra::AppModel::Phase;

namespace {

// Credentials with both halves the ready phase asks for, a paired console and account tokens.
// Tests that need another phase take a part away, as CredentialsPhaseAndMessageLog does with psn.
// Both keys are 16 bytes long, and the token expiry is counted from the call, an hour ahead, so it
// has not passed while a test runs.
kx::StoredCredentials complete() {
    kx::StoredCredentials c;
    c.accountID = "AQIDBAUGBwg=";
    kx::RegisteredConsole console;
    console.nickname = "Living Room";
    console.address = "127.0.0.9";
    console.mac = "0a:1b:2c:3d:4e:5f";
    console.registKey.assign(16, 1);
    console.morning.assign(16, 2);
    console.isPS5 = true;
    c.console = console;
    c.psn = kx::PSNTokens{"access", "refresh", kx::Instant::now() + 3600};
    return c;
}

// Call it before rig.make(), since the model reads its settings while it is constructed. The rig
// names a path two folders below its temporary one, so those are created first. The stream is a
// temporary: it is flushed and closed at the end of the statement, before the model can open the
// file.
void writeSettings(ModelRig &rig, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(rig.services.settingsPath).parent_path());
    std::ofstream(rig.services.settingsPath) << text;
}

// Each row builds a new model from a settings text, a screen rate and a power source. It then
// compares what the getters say with what reached the pipeline and PresentTuning, and with what
// the settings file still holds.
TEST(PlayerModel, ConstructionFromStoredSettings) {
    struct Case {
        const char *settings;
        double screenHz;
        bool battery;
        double outputFPS;
        kx::Pacing pacing;
        kx::GenerationSpeed speed;
        bool automatic;
        bool sharp;
        const char *storedRateAfter;  // "outputFPS" as stored after construction, "" when absent
        const char *why;
    };
    using G = kx::GenerationSpeed;
    // The output rate depends on both the stored value and the screen: a stored 120 gives 60 at 60
    // Hz and 120 at 120 Hz, while a stored 90 gives 60 even at 144 Hz. The speed is fast on mains
    // and normal on battery unless a known one is stored, which also turns automatic off.
    const Case cases[] = {
        {"{}", 60, false, 60, kx::Pacing::smooth, G::fast, true, true, "", "nothing stored"},
        {R"({"outputFPS": 120})", 60, false, 60, kx::Pacing::smooth, G::fast, true, true, "120",
         "120 on a 60 Hz screen: 60, the stored value kept"},
        {R"({"outputFPS": 120})", 120, false, 120, kx::Pacing::smooth, G::fast, true, true, "120", "120 Hz screen"},
        {R"({"outputFPS": 90})", 144, false, 60, kx::Pacing::smooth, G::fast, true, true, "90", "90 is ignored"},
        {R"({"pacing": "fast"})", 60, false, 60, kx::Pacing::smooth, G::fast, true, true, "", "unknown pacing"},
        {R"({"pacing": "responsive"})", 60, false, 60, kx::Pacing::responsive, G::fast, true, true, "", "pacing"},
        {"{}", 60, true, 60, kx::Pacing::smooth, G::normal, true, true, "", "on battery, automatic"},
        {R"({"generationSpeed": "fastest"})", 60, true, 60, kx::Pacing::smooth, G::fastest, false, true, "",
         "a chosen speed"},
        {R"({"generationSpeed": "slow"})", 60, false, 60, kx::Pacing::smooth, G::fast, true, true, "", "unknown speed"},
        {R"({"sharpScaling": false})", 60, false, 60, kx::Pacing::smooth, G::fast, true, false, "", "standard scaling"},
    };
    for (const auto &c : cases) {
        ModelRig rig;
        writeSettings(rig, c.settings);
        // Screen rate and power source have to be in place before make(), because the constructor
        // picks the output rate and the speed from them.
        lumra::SystemFacts::setScreenRateForTesting(c.screenHz);
        if (c.battery) setenv("KX_TEST_ON_BATTERY", "", 1);
        // PresentTuning is shared by the whole process. Without the reset, a value left by the row
        // before could pass for one that this construction set.
        kx::PresentTuning::reset();
        auto &m = rig.make();
        EXPECT_EQ(m.outputFPS(), c.outputFPS) << c.why;
        EXPECT_EQ(m.pipeline().outputFPS(), c.outputFPS) << c.why;
        // The tuning follows the rate in use, not the stored one: 120 stored on a 60 Hz screen
        // runs at 60 and so expects 0.5.
        EXPECT_EQ(kx::PresentTuning::chooseAfter.load(), c.outputFPS == 120 ? 0.1 : 0.5) << c.why;
        EXPECT_EQ(m.pacing(), c.pacing) << c.why;
        EXPECT_EQ(m.generationSpeed(), c.speed) << c.why;
        EXPECT_EQ(m.generationSpeedAutomatic(), c.automatic) << c.why;
        EXPECT_EQ(m.sharpScaling(), c.sharp) << c.why;
        EXPECT_EQ(kx::PresentTuning::sharpScaling.load(), c.sharp) << c.why;
        // A second Settings object on the same path shows what is on disk and not what the model
        // holds in memory. This is how the row with 120 on a 60 Hz screen proves that the fallback
        // to 60 was not written back.
        const auto stored = lumra::Settings(rig.services.settingsPath).number("outputFPS");
        // The cast to int matters: std::to_string of the double 120 would give "120.000000" and
        // match no row.
        EXPECT_EQ(stored ? std::to_string(int(*stored)) : "", c.storedRateAfter) << c.why;
        // The rig's credentials are empty in every row, so no stored setting may move the phase
        // away from needsSetup.
        EXPECT_EQ(m.phase(), Phase::needsSetup()) << c.why;
        // The environment and the screen rate outlive the rig, so both are undone before the next
        // row. The checks above are EXPECTs, which go on after a failure, so a failed row still
        // gets here.
        unsetenv("KX_TEST_ON_BATTERY");
        lumra::SystemFacts::setScreenRateForTesting(std::nullopt);
    }
    kx::PresentTuning::reset();
}

// With no speed stored the choice is automatic, and refresh() has to make it again from the
// current power source, for the model and for the pipeline's statistics alike.
TEST(PlayerModel, PowerSourceIsFollowedOnRefresh) {
    ModelRig rig;
    setenv("KX_TEST_ON_BATTERY", "1", 1);
    auto &m = rig.make();
    EXPECT_EQ(m.generationSpeed(), kx::GenerationSpeed::normal);
    unsetenv("KX_TEST_ON_BATTERY");  // plugged in (this machine has no battery)
    int changes = 0;
    // Connected after make(), so that nothing emitted during construction is counted.
    QObject::connect(&m, &AppModel::generationSpeedChanged, [&] { ++changes; });
    m.refresh();
    EXPECT_EQ(m.generationSpeed(), kx::GenerationSpeed::fast);
    EXPECT_EQ(m.pipeline().stats().snapshot().generationSpeed, "fast");
    EXPECT_EQ(changes, 1);
    m.refresh();
    EXPECT_EQ(changes, 2);  // every assignment is published, also an unchanged one
}

TEST(PlayerModel, CredentialsPhaseAndMessageLog) {
    ModelRig rig;
    auto creds = complete();
    // Takes away the tokens and keeps the console: a pairing alone is not enough for the ready
    // phase.
    creds.psn.reset();
    rig.creds->value = creds;
    auto &m = rig.make();
    EXPECT_EQ(m.phase(), Phase::needsSetup()) << "a paired console without account tokens";
    auto c = m.credentials();
    c.psn = complete().psn;
    m.setCredentials(c);
    m.saveCredentials();
    EXPECT_EQ(m.phase(), Phase::ready());
    // One store for the pair of calls: setCredentials() and saveCredentials() together write the
    // credentials once.
    EXPECT_EQ(rig.creds->saves, 1);
    m.setPhase(Phase::failed("x"));
    // Without tokens the phase would be needsSetup, as at the start of this test. That makes the
    // check below tell a kept failure from a recomputed phase.
    c.psn.reset();
    m.setCredentials(c);
    m.saveCredentials();
    EXPECT_EQ(m.phase(), Phase::failed("x")) << "a failed phase is left alone";

    // The log keeps the newest 200 entries: of 300 notes the first 100 drop out, so "note 101" is
    // the oldest left.
    for (int i = 1; i <= 300; ++i) m.note("note " + std::to_string(i));
    ASSERT_EQ(m.messages().size(), 200u);
    EXPECT_EQ(m.messages().front(), "note 101");
    EXPECT_EQ(m.messages().back(), "note 300");

    // connect() without tokens opens the sheet and leaves the phase.
    m.connect();
    EXPECT_TRUE(m.showSetup());
    EXPECT_EQ(m.phase(), Phase::failed("x"));
}

// A control socket that cannot be opened must not stop the player: the failure goes to the message
// log, server() is null, and the attempt asked for by --connect still runs.
TEST(PlayerModel, UnbindableSocketAndConnectFlag) {
    ModelRig rig;
    // Puts a plain file where the socket's folder should be. Unlike a folder without write
    // permission, this also fails for root, so the test works under either kind of user.
    rig.services.socketPath = rig.dir.path() + "/no-such-folder-file";
    std::ofstream(rig.services.socketPath) << "x";
    rig.services.socketPath += "/control.sock";  // its folder is a file
    rig.services.arguments = {"--connect"};
    rig.creds->value = complete();
    std::atomic<int> searches{0};  // counted on the attempt's thread
    // Finds no console at any address, which drives the attempt through both of its searches to
    // the failed phase. It is set before make(), which hands the services to the model.
    rig.services.discover = [&](const std::optional<std::string> &, int64_t) {
        ++searches;
        return std::vector<kx::ConsoleHost>{};
    };
    auto &m = rig.make();
    // Every phase as it comes: on a busy machine a phase can pass between two looks at it.
    std::vector<std::string> phases;
    // Connecting this late misses nothing, because the attempt waits for the event loop, which
    // first runs in spinUntil below.
    QObject::connect(&m, &AppModel::phaseChanged, [&] { phases.push_back(std::string(m.phase().name()) + ":" + m.phase().text); });
    ASSERT_FALSE(m.messages().empty());
    // rfind with position 0 tests for a prefix. The rest of the message is left open.
    EXPECT_EQ(m.messages().front().rfind("Control socket unavailable: ", 0), 0u) << m.messages().front();
    EXPECT_EQ(m.server(), nullptr);
    EXPECT_EQ(m.phase(), Phase::ready()) << "--connect waits until construction returned";
    // Not found on the LAN: the internet route, whose console list this build lacks.
    ASSERT_TRUE(kxtest::spinUntil([&] { return m.phase().is(Phase::Kind::failed); }, 60000)) << m.phase().text;
    // Only the first and the last phase are pinned down, so the steps between them may change
    // without breaking the test.
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases.front(), "connecting:Looking for Living Room on this network…");
    EXPECT_EQ(phases.back().rfind("failed:", 0), 0u) << phases.back();
    // One search at the stored address and one without a host.
    EXPECT_EQ(searches.load(), 2);
    m.disconnect();
}

// Each error text of the handler once, and the edge cases of its argument readers.
TEST(PlayerControl, ErrorsAndEdgeCasesOverTheSocket) {
    ModelRig rig;
    auto &m = rig.make();
    using json = nlohmann::json;
    struct Case {
        json request;
        json expect;  // members the reply must hold
        const char *why;
    };
    // Shared by the four rows whose steps are malformed as a whole. A step that is well formed but
    // too long gets an error of its own.
    const std::string seqHelp = "sequence needs steps: [{at_ms, ms, buttons | stick,x,y | trigger,value}]";
    // The rows run in this order against one model, and some depend on it: estop latches, the next
    // press is refused for that reason, and resume must follow before later rows. The earlier
    // press with capitals shows that names are checked before the stream is, since it gets as far
    // as "no active stream".
    const Case cases[] = {
        {{{"cmd", 5}}, {{"ok", false}, {"error", "missing cmd"}}, "cmd of another type"},
        {json::object(), {{"ok", false}, {"error", "missing cmd"}}, "empty object"},
        {{{"cmd", "Status"}}, {{"ok", false}, {"error", "unknown cmd Status"}}, "names are case-sensitive"},
        {{{"cmd", "enhance"}, {"on", "true"}}, {{"ok", false}, {"error", "enhance needs on: true|false"}}, "a string"},
        {{{"cmd", "press"}, {"buttons", json::array()}}, {{"ok", false}, {"error", "press needs buttons: [names]"}}, "[]"},
        {{{"cmd", "press"}, {"buttons", {"cross", 5}}}, {{"ok", false}, {"error", "press needs buttons: [names]"}}, "mixed"},
        {{{"cmd", "press"}, {"buttons", {"CROSS"}}}, {{"ok", false}, {"error", "no active stream"}}, "capitals pass"},
        {{{"cmd", "stick"}}, {{"ok", false}, {"error", "stick needs side: left|right"}}, "no side"},
        {{{"cmd", "stick"}, {"side", "up"}}, {{"ok", false}, {"error", "stick must be left or right"}}, "the mixer's"},
        {{{"cmd", "trigger"}}, {{"ok", false}, {"error", "trigger needs side: l2|r2"}}, "no side"},
        {{{"cmd", "sequence"}, {"steps", 5}}, {{"ok", false}, {"error", seqHelp}}, "a number"},
        {{{"cmd", "sequence"}, {"steps", "x"}}, {{"ok", false}, {"error", seqHelp}}, "a string"},
        {{{"cmd", "sequence"}, {"steps", json::array()}}, {{"ok", false}, {"error", seqHelp}}, "empty"},
        {{{"cmd", "sequence"}, {"steps", {{{"at_ms", 0}}}}}, {{"ok", false}, {"error", seqHelp}}, "no ms"},
        {{{"cmd", "sequence"}, {"steps", {{{"at_ms", 0}, {"ms", 20000}, {"buttons", {"cross"}}}}}},
         {{"ok", false}, {"error", "each step needs ms between 1 and 10000"}}, "too long a step"},
        {{{"cmd", "latency"}}, {{"ok", false}, {"error", "the picture is moving; latency needs a still picture that the stick moves"}},
         "no picture has been still for long enough yet... or it has: see below"},
        {{{"cmd", "latency"}, {"motion", true}}, {{"ok", false}, {"error", "the picture is moving too much to see the input's effect"}},
         "motion arming without history"},
        {{{"cmd", "pixels"}}, {{"ok", false}, {"error", "no frame yet"}}, "no frame"},
        {{{"cmd", "capture"}, {"which", "presented"}}, {{"ok", false}, {"error", "no frame yet"}}, "nothing presented"},
        {{{"cmd", "capture"}, {"which", "generated"}}, {{"ok", false}, {"error", "no generated frame yet"}}, "none"},
        {{{"cmd", "trace"}, {"count", 0}}, {{"ok", true}, {"frames", json::array()}}, "count 0"},
        {{{"cmd", "trace"}, {"count", -3}}, {{"ok", true}, {"frames", json::array()}}, "negative"},
        {{{"cmd", "trace"}, {"count", 1e300}}, {{"ok", true}, {"frames", json::array()}}, "huge count saturates"},
        {{{"cmd", "estop"}}, {{"ok", true}, {"emergency_stop", true}}, "latch"},
        {{{"cmd", "press"}, {"buttons", {"cross"}}}, {{"ok", false}, {"error", "emergency stop is latched; send resume first"}},
         "latched"},
        {{{"cmd", "resume"}}, {{"ok", true}, {"emergency_stop", false}}, "unlatch"},
        {{{"cmd", "set"}, {"output_fps", 90}}, {{"ok", true}}, "90 changes nothing"},
        {{{"cmd", "fullscreen"}, {"on", "yes"}}, {{"ok", true}}, "no window: nothing happens"},
        {{{"cmd", "reset_stats"}}, {{"ok", true}}, "reset"},
        {{{"cmd", "release_all"}}, {{"ok", true}}, "release"},
        {{{"cmd", "key_log"}}, {{"ok", true}, {"events", json::array()}}, "no keyboard adapter"},
        {{{"cmd", "discover"}, {"host", 5}, {"timeout_ms", 1e30}}, {{"ok", true}, {"consoles", json::array()}},
         "a host of another type searches by broadcast"},
    };
    // send() blocks until the reply is there, so the client works on another thread while this one
    // runs the loop that serves the model's side.
    kxtest::whileLooping([&] {
        kx::ControlClient client(rig.services.socketPath);
        for (const auto &c : cases) {
            const json reply = client.send(c.request);
            for (const auto &[k, v] : c.expect.items()) {
                // contains() comes first because the request is const and the empty-object row has
                // no "cmd": operator[] on a const json must not be given a missing key.
                if (c.request.contains("cmd") && c.request["cmd"] == "latency" && !c.request.contains("motion") &&
                    k == "error") {
                    // Still for more than 0.5 s: the mixer refuses the step instead.
                    EXPECT_TRUE(reply[k] == v || reply[k] == "no active stream") << c.why << ": " << reply.dump();
                    continue;
                }
                EXPECT_EQ(reply[k], v) << c.why << ": " << reply.dump();
            }
            // An error reply holds ok and error and nothing else, so a handler that adds partial
            // results to a failure is caught here.
            if (reply["ok"] == false) EXPECT_EQ(reply.size(), 2u) << c.why << ": " << reply.dump();
        }
    });
    EXPECT_EQ(m.outputFPS(), 60);
}

// Takes the status first, then changes settings and the profile over the same connection, and
// checks each change in the model, in PresentTuning where it applies, and in the settings file.
TEST(PlayerControl, StatusSetAndProfile) {
    ModelRig rig;
    rig.creds->value = complete();
    auto &m = rig.make();
    // Clears what construction wrote, so that the tuning values checked below come from the set
    // command.
    kx::PresentTuning::reset();
    using json = nlohmann::json;
    json status, afterSet, profiles[4];
    kxtest::whileLooping([&] {
        kx::ControlClient client(rig.services.socketPath);
        status = client.send({{"cmd", "status"}});
        afterSet = client.send({{"cmd", "set"},
                                {"inference_scale", 1.5},  // outside (0, 1]: ignored
                                {"output_fps", 120},
                                {"muted", true},
                                {"pacing", "responsive"},
                                {"generation_speed", "Automatic"},
                                {"scaling", "bilinear"},
                                {"present_ahead", 3.5}});
        // The first request sets four fields, and the other three must leave them alone: a height
        // of 800, the codec av1 and bitrates of 1999 and 50001 are ignored, while 2000 is taken.
        // The last request has no fields and just reads the profile back.
        profiles[0] = client.send({{"cmd", "profile"}, {"height", 720}, {"fps", 30}, {"codec", "hevc"}, {"bitrate", 2000}});
        profiles[1] = client.send({{"cmd", "profile"}, {"height", 800}, {"bitrate", 1999}});
        profiles[2] = client.send({{"cmd", "profile"}, {"bitrate", 50001}, {"codec", "av1"}});
        profiles[3] = client.send({{"cmd", "profile"}});
    });
    // Pins the number of members: a new one in the status reply needs this count raised.
    EXPECT_EQ(status.size(), 15u) << status.dump();
    EXPECT_EQ(status["phase"], "ready");
    EXPECT_EQ(status["detail"], "");
    EXPECT_EQ(status["console"], "Living Room");
    EXPECT_EQ(status["route"], "");
    EXPECT_EQ(status["internet_sign_in"], true);
    EXPECT_EQ(status["thermal_state"], "nominal");
    EXPECT_EQ(status["generation_speed_automatic"], true);
    // The default width, because the status was read before the profile requests. The 1280
    // expected further down follows from the height of 720.
    EXPECT_EQ(status["stream_profile"]["width"], 1920);
    EXPECT_TRUE(status["input"].is_object());
    EXPECT_TRUE(status["audio"].is_object());
    // An ignored field is not reported: the reply is a plain ok although inference_scale was out
    // of range, and the other fields still take effect.
    EXPECT_EQ(afterSet, (json{{"ok", true}}));
    EXPECT_EQ(m.inferenceScale(), 1.0);
    EXPECT_EQ(m.outputFPS(), 120);
    EXPECT_EQ(kx::PresentTuning::chooseAfter.load(), 0.1);
    EXPECT_EQ(kx::PresentTuning::ahead.load(), 3.5);
    EXPECT_TRUE(m.muted());
    EXPECT_EQ(m.pacing(), kx::Pacing::responsive);
    EXPECT_FALSE(m.sharpScaling());
    EXPECT_FALSE(kx::PresentTuning::sharpScaling.load());
    const json expect720 = {{"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrateKbps", 2000}, {"codec", "hevc"}};
    for (const auto &p : profiles) EXPECT_EQ(p["stream_profile"], expect720) << p.dump();
    // Opened anew from the path, so these checks see what a next start of the player would load.
    lumra::Settings stored(rig.services.settingsPath);
    EXPECT_EQ(stored.value("profile"), expect720);
    EXPECT_EQ(stored.number("outputFPS"), 120);
    EXPECT_EQ(stored.boolean("sharpScaling"), false);
    EXPECT_EQ(stored.string("pacing"), "responsive");
    kx::PresentTuning::reset();
}

// Shuts down while a client is still connected, then checks that the socket file is gone and that
// a late request gets an answer instead of reaching the model.
TEST(PlayerControl, ShutdownAnswersShuttingDownAndRemovesTheSocket) {
    ModelRig rig;
    auto &m = rig.make();
    kx::ControlClient *client = nullptr;
    // Declared outside the worker's function so that the connection stays open after
    // whileLooping() returns and through shutdown().
    std::unique_ptr<kx::ControlClient> holder;
    kxtest::whileLooping([&] {
        holder = std::make_unique<kx::ControlClient>(rig.services.socketPath);
        client = holder.get();
        EXPECT_EQ(client->send({{"cmd", "status"}})["ok"], true);
    });
    m.shutdown();
    struct stat st {};
    EXPECT_NE(stat(rig.services.socketPath.c_str(), &st), 0) << "the socket file is gone";
    // Calls the handler directly, since no client can connect through the removed socket any more.
    EXPECT_EQ(m.handle({{"cmd", "status"}}, 1), (nlohmann::json{{"ok", false}, {"error", "shutting down"}}));
    m.shutdown();  // once
}

}  // namespace
