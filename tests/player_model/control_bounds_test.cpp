// Bounds of the control commands: a search lasts at most as long as the longest input the
// control tool waits for, whatever time it is asked for; a change that could not be stored is
// said in the reply of the command that made it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "model_support.h"

namespace {

TEST(PlayerControl, SearchTimeIsBounded) {
    struct Case {
        nlohmann::json request;
        int64_t searched;  // the time the search was given, in ms
        const char *why;
    };
    const Case cases[] = {
        {{{"cmd", "discover"}}, 2000, "the default"},
        {{{"cmd", "discover"}, {"timeout_ms", 500}}, 500, "a short search as asked"},
        {{{"cmd", "discover"}, {"timeout_ms", 30000}}, 30000, "the bound itself"},
        {{{"cmd", "discover"}, {"timeout_ms", 600000}}, 30000, "ten minutes"},
        {{{"cmd", "discover"}, {"timeout_ms", 1e30}}, 30000, "a number past any integer"},
        {{{"cmd", "discover"}, {"timeout_ms", -5}}, 0, "a negative time"},
    };
    kxtest::ModelRig rig;
    std::atomic<int64_t> searched{-1};
    rig.services.discover = [&](const std::optional<std::string> &, int64_t ms) {
        searched = ms;
        return std::vector<kx::ConsoleHost>{};
    };
    rig.make();
    for (const Case &c : cases) {
        searched = -1;
        const nlohmann::json reply = rig.ask(c.request);
        EXPECT_EQ(reply["ok"], true) << c.why << ": " << reply.dump();
        EXPECT_EQ(searched.load(), c.searched) << c.why;
    }
}

// The settings folder cannot be made (config is a plain file): every command that stores a
// setting answers that it was not stored, with its own members, and the change holds for this
// run; a command that stores nothing answers as always.
TEST(PlayerControl, ChangesThatCouldNotBeStoredAreSaidInTheReply) {
    struct Case {
        nlohmann::json request;
        bool stores;
        const char *why;
    };
    const Case cases[] = {
        {{{"cmd", "profile"}, {"height", 540}}, true, "a profile change"},
        {{{"cmd", "profile"}}, true, "a profile request without members stores the profile too"},
        {{{"cmd", "set"}, {"pacing", "responsive"}}, true, "pacing"},
        {{{"cmd", "set"}, {"output_fps", 120}}, true, "the output rate"},
        {{{"cmd", "set"}, {"scaling", "standard"}}, true, "the scaling"},
        {{{"cmd", "set"}, {"generation_speed", "fastest"}}, true, "a generation speed"},
        {{{"cmd", "set"}, {"generation_speed", "automatic"}}, true, "automatic: the key is removed"},
        {{{"cmd", "set"}, {"muted", true}, {"pacing", "smooth"}}, true, "one stored member among others"},
        {{{"cmd", "set"}, {"muted", true}}, false, "muting is not stored"},
        {{{"cmd", "set"}, {"inference_scale", 0.5}}, false, "nor is the inference scale"},
    };
    kxtest::ModelRig rig;
    std::ofstream(rig.dir.path() + "/config") << "a file where the config folder belongs";
    const std::string file = rig.services.settingsPath;
    rig.make();
    const std::string said = "the change holds until the player quits but was not stored: the settings could not be saved to " +
                             file + ": cannot create the folder " + rig.dir.path() + "/config (Not a directory).";
    for (const Case &c : cases) {
        const nlohmann::json reply = rig.ask(c.request);
        if (!c.stores) {
            EXPECT_EQ(reply, nlohmann::json({{"ok", true}})) << c.why;
            continue;
        }
        EXPECT_EQ(reply["ok"], false) << c.why << ": " << reply.dump();
        EXPECT_EQ(reply.value("error", ""), said) << c.why;
        if (c.request["cmd"] == "profile") EXPECT_EQ(reply["stream_profile"]["height"], 540) << c.why;
        else EXPECT_EQ(reply.size(), 2u) << c.why << ": " << reply.dump();
    }
    EXPECT_EQ(rig.ask({{"cmd", "status"}})["stream_profile"]["height"], 540) << "the change holds for this run";
    // The model's log says it too, once per failed write.
    ASSERT_TRUE(kxtest::spinUntil([&] {
        int lines = 0;
        for (const auto &line : rig.model->messages()) lines += line.rfind("The settings could not be saved to " + file, 0) == 0;
        return lines == 8;
    })) << "the notes of the eight failed writes";
}

}  // namespace
