// The whole kxctl tool against the real Lumra program streaming from the console simulator:
// every command word once, exiting 0 or 1 as the player answers; the press held at the console
// while the tool waits, and no wait after a refusal; estop then press; the capture files where
// they belong; and, once the player has quit, the message for a player that is not running.
// One player start serves the whole table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "player_rig.h"
#include "tool_run.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kxtest::runTool;
using kxtest::ToolRun;

namespace {

constexpr uint32_t kCross = 1u << 0;

struct Case {
    std::vector<std::string> args;
    int status;                                   // the expected exit status; -1: as the player answers
    std::function<void(const json &)> check = {};  // on the printed reply
};

TEST(KxctlWithPlayer, EveryCommandWordAgainstTheRealPlayer) {
    kxtest::PlayerRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    const std::string home = (rig.home().root() / "home").string();
    const std::string work = (rig.home().root() / "work").string();
    fs::create_directories(work);
    std::ofstream(work + "/steps.json")
        << R"([{"at_ms":0,"ms":100,"buttons":["square"]},{"at_ms":50,"ms":100,"stick":"left","x":-0.5,"y":0}])";
    const std::string captures = (rig.home().data() / "Lumra" / "captures").string();
    const std::string address = rig.config().address;

    const Case cases[] = {
        {{"status"}, 0, [](const json &r) { EXPECT_EQ(r["phase"], "streaming"); }},
        {{"stats"}, 0, [](const json &r) { EXPECT_GT(r["stats"]["framesReceived"].get<double>(), 0); }},
        {{"reset-stats"}, 0},
        {{"trace", "5"}, 0, [](const json &r) { EXPECT_LE(r["frames"].size(), 5u); }},
        {{"connect"}, 0},  // already streaming: nothing changes
        {{"discover", address}, 0,
         [&](const json &r) {
             ASSERT_EQ(r["consoles"].size(), 1u);
             EXPECT_EQ(r["consoles"][0]["name"], kxtest::PlayerRig::kNickname);
             EXPECT_EQ(r["consoles"][0]["address"], address);
         }},
        {{"enhance", "on"}, 0, [](const json &r) { EXPECT_EQ(r["enhancement"], true); }},
        {{"press", ","}, 1, [](const json &r) { EXPECT_EQ(r["error"], "press needs buttons: [names]"); }},
        {{"stick", "right", "0.6", "-0.2", "150"}, 0, [](const json &r) { EXPECT_EQ(r["duration_ms"], 150); }},
        {{"trigger", "r2", "0.5", "100"}, 0, [](const json &r) { EXPECT_EQ(r["duration_ms"], 100); }},
        {{"sequence", "steps.json"}, 0, [](const json &r) { EXPECT_EQ(r["duration_ms"], 150); }},
        {{"release"}, 0},
        {{"capture", "shot.png"}, 0,
         [&](const json &r) {
             EXPECT_EQ(r["path"], work + "/shot.png");
             EXPECT_EQ(r["which"], "source");
             EXPECT_EQ(r["width"], 640);
             EXPECT_TRUE(fs::is_regular_file(work + "/shot.png"));
         }},
        {{"capture"}, 0,
         [&](const json &r) {
             const std::string path = r["path"];
             EXPECT_EQ(path.rfind(captures + "/source-", 0), 0u) << path;
             EXPECT_TRUE(fs::is_regular_file(path)) << path;
         }},
        {{"capture", "~/a.png", "presented"}, 0,
         [&](const json &r) {
             EXPECT_EQ(r["path"], home + "/a.png");
             EXPECT_EQ(r["which"], "presented");
             EXPECT_TRUE(fs::is_regular_file(home + "/a.png"));
         }},
        {{"capture", "generated"}, 0, [&](const json &r) { EXPECT_EQ(r["path"], work + "/generated"); }},
        {{"capture", "three.png", "generated"}, -1,
         [&](const json &r) {
             if (r["ok"] == true) {
                 EXPECT_EQ(r["layout"], "previous | generated | next");
                 EXPECT_TRUE(fs::is_regular_file(work + "/three.png"));
             } else {
                 EXPECT_EQ(r["error"], "no generated frame yet");
             }
         }},
        {{"fullscreen"}, 0},
        {{"set", "muted", "true"}, 0},
        {{"set", "foo", "1"}, 0},
        {{"raw", R"({"cmd":"pixels","out_w":4,"out_h":2})"}, 0,
         [](const json &r) {
             EXPECT_EQ(r["width"], 4);
             EXPECT_EQ(r["rgb"].get<std::string>().size(), 32u);  // 24 bytes in Base64
         }},
        {{"raw", R"({"cmd":"latency","side":"up"})"}, 1, [](const json &r) { EXPECT_TRUE(r.contains("error")); }},
        {{"help"}, 0},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE("kxctl " + line);
        const ToolRun run = runTool(c.args, rig.toolEnv(), "", work);
        EXPECT_EQ(run.err, "");
        if (c.args[0] == "help") {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out.rfind("kxctl: control the running Lumra player\n", 0), 0u);
            continue;
        }
        json reply;
        ASSERT_NO_THROW(reply = json::parse(run.out)) << run.out;
        EXPECT_EQ(run.status, reply.value("ok", false) ? 0 : 1) << run.out;
        if (c.status >= 0) EXPECT_EQ(run.status, c.status) << run.out;
        if (c.check) c.check(reply);
    }

    // The press: the tool keeps its connection while the player holds the button, so the
    // console sees it for the whole press, not cut short when the tool exits.
    {
        const size_t before = rig.console().stream()->input_arrivals().size();
        const auto started = std::chrono::steady_clock::now();  // the console's clock too
        const ToolRun press = runTool({"press", "cross", "300"}, rig.toolEnv());
        EXPECT_EQ(press.status, 0) << press.out << press.err;
        EXPECT_GE(press.seconds, 0.35) << "the tool sleeps the press and 50 ms";
        const auto held = kxtest::heldAtConsole(rig.console(), before, kCross);
        ASSERT_TRUE(held) << "the console never saw cross pressed and released";
        // The press cannot begin before the tool starts, so a release that reaches the console
        // 300 ms after that was not cut short. (The held time the console measures is shorter
        // when the press's own packet was late on a busy machine.)
        const auto arrivals = rig.console().stream()->input_arrivals();
        std::optional<uint64_t> releasedUs;
        bool down = false;
        for (size_t i = before; i < arrivals.size() && !releasedUs; i++) {
            const bool isHeld = (arrivals[i].buttons & kCross) == kCross;
            if (isHeld) down = true;
            else if (down) releasedUs = arrivals[i].at_us;
        }
        ASSERT_TRUE(releasedUs);
        const double startedUs =
            double(std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count());
        EXPECT_GE((double(*releasedUs) - startedUs) / 1000.0, 300) << "the press was cut short (held " << *held
                                                                   << " ms at the console)";
    }

    // estop, then press: refused at once, without the wait a long press would have.
    {
        const ToolRun estop = runTool({"estop"}, rig.toolEnv());
        EXPECT_EQ(estop.status, 0);
        EXPECT_EQ(json::parse(estop.out)["emergency_stop"], true);
        const ToolRun refused = runTool({"press", "circle", "5000"}, rig.toolEnv());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(json::parse(refused.out),
                  (json{{"ok", false}, {"error", "emergency stop is latched; send resume first"}}));
        EXPECT_LT(refused.seconds, 2.0) << "a refusal is printed without waiting";
        const ToolRun resume = runTool({"resume"}, rig.toolEnv());
        EXPECT_EQ(resume.status, 0);
        EXPECT_EQ(json::parse(resume.out)["emergency_stop"], false);
    }

    // Disconnect ends the stream; the player says so on the next status.
    const ToolRun disconnect = runTool({"disconnect"}, rig.toolEnv());
    EXPECT_EQ(disconnect.status, 0);
    EXPECT_TRUE(rig.waitForPhase("ready", std::chrono::seconds(10)));
    const ToolRun idlePress = runTool({"press", "cross"}, rig.toolEnv());
    EXPECT_EQ(idlePress.status, 1);
    EXPECT_EQ(json::parse(idlePress.out)["error"], "no active stream");

    // The player quits; its socket goes with it.
    ASSERT_TRUE(rig.quit()) << rig.logText();
    EXPECT_FALSE(fs::exists(rig.socket()));
    const ToolRun gone = runTool({"status"}, rig.toolEnv());
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "cannot reach the player at " + rig.socket() + ": is Lumra running?\n");
}

}  // namespace
