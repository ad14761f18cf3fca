// Bounds of the control commands that hold their connection: a search lasts at most as long as
// the longest input the control tool waits for, whatever time it is asked for.
#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
