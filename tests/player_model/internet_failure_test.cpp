// The internet route's failures as the model reports them: the phase's sentence, the notes,
// and the two retries (port guessing after a first blocked failure, once more after a first
// silent console), with the blocked failure reported when the port-guessing retry meets a
// silent console.
#include <gtest/gtest.h>

#include "KxRemote/RemoteError.h"
#include "model_support.h"

using kx::InternetFailure;
using kxtest::ModelRig;
using lumra::AppModel;
using Phase = lumra::AppModel::Phase;

namespace {

const std::string kName = "Den PS5";
const std::string kHotspot = " Try another connection for this computer, such as a phone hotspot.";
const std::string kBlockedHead = kName +
                                 " is on and answered through PlayStation Network, but no direct path could be opened "
                                 "between this network and your home network. ";

TEST(InternetFailure, TextsAndDescriptions) {
    struct Case {
        InternetFailure failure;
        std::string text;
        std::string description;
    };
    const Case cases[] = {
        {InternetFailure::network("DNS failed"),
         "PlayStation Network did not set up the connection (DNS failed). Check this computer's internet connection "
         "and try again.",
         "network(\"DNS failed\")"},
        {InternetFailure::blocked(false, 4),
         kBlockedHead + "The router here or at home blocked the connection (its ports step by 4)." + kHotspot,
         "blocked(randomPorts: false, increment: 4)"},
        {InternetFailure::blocked(false, -1), kBlockedHead + "The router here or at home blocked the connection." + kHotspot,
         "blocked(randomPorts: false, increment: -1)"},
        {InternetFailure::blocked(true, 0),
         kBlockedHead + "The router here gives every connection an unpredictable port (a symmetric NAT), which Remote "
                        "Play cannot pass." + kHotspot,
         "blocked(randomPorts: true, increment: 0)"},
        {InternetFailure::refused("no"),
         "PlayStation Network would not start a Remote Play session with " + kName +
             " (no). This computer's internet connection is working. The console may no longer be linked to this "
             "account for Remote Play: open Set Up and pair it again when you are on the same network.",
         "refused(\"no\")"},
        {InternetFailure::canceled(), "", "canceled"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lumra::internetFailureText(kName, c.failure), c.text) << c.description;
        EXPECT_EQ(lumra::internetFailureDescription(c.failure), c.description);
    }
    EXPECT_NE(lumra::internetFailureText(kName, InternetFailure::consoleSilent())
                  .find("but " + kName + " did not answer within 30 seconds. It is switched off completely"),
              std::string::npos);
}

struct Rig : ModelRig {
    std::atomic<int> lists{0};
    Rig() {
        kx::StoredCredentials c;
        c.accountID = "AQIDBAUGBwg=";
        kx::RegisteredConsole console;
        console.nickname = kName;
        console.address = "127.0.0.9";
        c.console = console;
        c.psn = kx::PSNTokens{"a", "r", kx::Instant::now() + 3600};
        creds->value = c;
        services.listConsoles = [this](const std::string &) -> std::vector<kx::PSNConsole> {
            ++lists;
            throw kx::RemoteError("stopped by the test");
        };
        services.freshTokens = [](const kx::PSNTokens &t) { return t; };
    }
    void pending(bool portGuessing) {
        AppModel::PendingInternet p;
        p.console = *creds->value.console;
        p.account = *creds->value.accountID;
        p.tokens = *creds->value.psn;
        p.portGuessing = portGuessing;
        model->setPendingInternetForTesting(p);
    }
};

// One row: the pending attempt's port guessing, the failure, and what follows.
struct Step {
    bool portGuessing;
    InternetFailure failure;
    bool retries;
    std::string note;   // the note added
    std::string phase;  // failed text ("" while retrying, "ready" for ready)
};

void play(const std::vector<Step> &steps, const char *why) {
    Rig rig;
    auto &m = rig.make();
    int expectedLists = 0;
    for (const auto &s : steps) {
        rig.pending(s.portGuessing);
        m.internetFailedForTesting(s.failure);
        EXPECT_EQ(m.messages().back(), s.note) << why;
        EXPECT_FALSE(m.pendingInternet()) << why << ": teardown clears it";
        if (s.retries) {
            ++expectedLists;
            EXPECT_TRUE(m.phase().is(Phase::Kind::connecting)) << why;
            kxtest::spinUntil([&] { return rig.lists.load() == expectedLists; }, 3000);
        } else if (s.phase == "ready") {
            EXPECT_EQ(m.phase(), Phase::ready()) << why;
        } else {
            EXPECT_EQ(m.phase(), Phase::failed(s.phase)) << why;
        }
    }
    EXPECT_EQ(rig.lists.load(), expectedLists) << why;
}

TEST(InternetFailure, RetriesAndNotes) {
    const std::string blocked4 = kBlockedHead + "The router here or at home blocked the connection (its ports step by 4)." + kHotspot;
    const std::string blockedFlat = kBlockedHead + "The router here or at home blocked the connection." + kHotspot;
    const std::string silent = lumra::internetFailureText(kName, InternetFailure::consoleSilent());
    play({{false, InternetFailure::blocked(false, 4), true,
           "Direct path blocked (router port pattern: step 4); retrying with port guessing.", ""},
          {true, InternetFailure::consoleSilent(), false,
           "Internet connection failed: blocked(randomPorts: false, increment: 4)", blocked4}},
         "blocked, then silent during port guessing: the blocked failure is reported");
    play({{false, InternetFailure::blocked(true, 0), true,
           "Direct path blocked (router port pattern: random); retrying with port guessing.", ""},
          {true, InternetFailure::blocked(false, -1), false,
           "Internet connection failed: blocked(randomPorts: false, increment: -1)", blockedFlat}},
         "a second blocked failure is not retried");
    play({{false, InternetFailure::consoleSilent(), true,
           "The console did not answer; trying once more in case it was waking up.", ""},
          {false, InternetFailure::consoleSilent(), false, "Internet connection failed: consoleSilent", silent}},
         "one retry after a silent console");
    play({{true, InternetFailure::consoleSilent(), false, "Internet connection failed: consoleSilent", silent}},
         "silent during port guessing without a blocked failure before");
    play({{false, InternetFailure::canceled(), false, "Internet connection failed: canceled", "ready"}}, "canceled");
    play({{false, InternetFailure::refused("gone"), false, "Internet connection failed: refused(\"gone\")",
           lumra::internetFailureText(kName, InternetFailure::refused("gone"))}},
         "refused");
}

}  // namespace
