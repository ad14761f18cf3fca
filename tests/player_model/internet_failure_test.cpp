// The internet route's failures as the model reports them: the phase's sentence, the notes,
// and the two retries (port guessing after a first blocked failure, once more after a first
// silent console), with the blocked failure reported when the port-guessing retry meets a
// silent console.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "KxRemote/PSNAccount.h"
#include "KxRemote/RemoteError.h"
#include "model_support.h"
#include "velnor/constants.h"

using kx::InternetFailure;
using kxtest::ModelRig;
using lumra::AppModel;
using Phase = lumra::AppModel::Phase;

namespace {

// The nickname given to the stored console, so the model's texts can be compared with the expected
// strings built from it here.
const std::string kName = "Den PS5";
const std::string kHotspot = " Try another connection for this computer, such as a phone hotspot.";
// Built from kName while the program starts. Objects of one file are initialized in the order they
// are written, so kName has to stay above.
const std::string kBlockedHead = kName +
                                 " is on and answered through PlayStation Network, but no direct path could be opened "
                                 "between this network and your home network. ";

// Calls the two text functions directly, without a model: one makes the sentence for the user, the
// other the short form used in the notes.
TEST(InternetFailure, TextsAndDescriptions) {
    struct Case {
        InternetFailure failure;
        std::string text;
        std::string description;
    };
    // An increment of 4 adds "(its ports step by 4)" and -1 leaves the bracket out. With random
    // ports the sentence speaks of the symmetric NAT and names no step. A canceled attempt has an
    // empty text but still has a description.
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
    // Matches just a fragment, from the console's name to the start of the explanation, so the
    // advice after it can be reworded without breaking this test.
    EXPECT_NE(lumra::internetFailureText(kName, InternetFailure::consoleSilent())
                  .find("but " + kName + " did not answer within 30 seconds. It is switched off completely"),
              std::string::npos);
}

// A rig with a paired console and fresh tokens whose console list counts the call and then throws.
// A retry thus shows up as one more list request and gets no further.
struct Rig : ModelRig {
    // Atomic because the test polls it while an attempt may be raising it.
    std::atomic<int> lists{0};
    Rig() {
        kx::StoredCredentials c;
        c.accountID = "AQIDBAUGBwg=";
        kx::RegisteredConsole console;
        console.nickname = kName;
        console.address = "127.0.0.9";
        c.console = console;
        // An hour left, so the tokens are not due; the freshTokens below hands them back unchanged
        // in any case.
        c.psn = kx::PSNTokens{"a", "r", kx::Instant::now() + 3600};
        creds->value = c;
        services.listConsoles = [this](const std::string &) -> std::vector<kx::PSNConsole> {
            ++lists;
            throw kx::RemoteError("stopped by the test");
        };
        services.freshTokens = [](const kx::PSNTokens &t) { return t; };
    }
    // Gives the model an internet attempt made from the stored credentials, as if a connect had
    // got that far. Call it after make(), since it uses the model, and with console, account and
    // tokens stored, since it dereferences all three.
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
    // True when the attempt that fails was itself the port-guessing one.
    bool portGuessing;
    InternetFailure failure;
    bool retries;
    std::string note;   // the note added
    std::string phase;  // failed text ("" while retrying, "ready" for ready)
};

// Plays the steps on one model, so what it remembers of the first failure decides how it treats
// the second. Each call makes a new rig, which keeps the sequences apart.
void play(const std::vector<Step> &steps, const char *why) {
    Rig rig;
    auto &m = rig.make();
    int expectedLists = 0;
    for (const auto &s : steps) {
        // Needed before each failure, because handling the previous one cleared the pending
        // attempt.
        rig.pending(s.portGuessing);
        m.internetFailedForTesting(s.failure);
        EXPECT_EQ(m.messages().back(), s.note) << why;
        EXPECT_FALSE(m.pendingInternet()) << why << ": teardown clears it";
        if (s.retries) {
            ++expectedLists;
            EXPECT_TRUE(m.phase().is(Phase::Kind::connecting)) << why;
            // Lets the retry reach the console list before the next step begins. The result is not
            // checked here: a retry that never asked leaves the count short in the comparison
            // after the loop.
            kxtest::spinUntil([&] { return rig.lists.load() == expectedLists; }, 3000);
        } else if (s.phase == "ready") {
            // A canceled attempt is no error to show, so the phase goes back to ready instead of
            // failed.
            EXPECT_EQ(m.phase(), Phase::ready()) << why;
        } else {
            EXPECT_EQ(m.phase(), Phase::failed(s.phase)) << why;
        }
    }
    // For the blocked-then-silent sequence this is 1: the blocked step asks for the list once, the
    // silent step does not.
    EXPECT_EQ(rig.lists.load(), expectedLists) << why;
}

TEST(InternetFailure, RetriesAndNotes) {
    const std::string blocked4 = kBlockedHead + "The router here or at home blocked the connection (its ports step by 4)." + kHotspot;
    const std::string blockedFlat = kBlockedHead + "The router here or at home blocked the connection." + kHotspot;
    const std::string silent = lumra::internetFailureText(kName, InternetFailure::consoleSilent());
    // The second step passes consoleSilent, yet its note and phase are those of the first step's
    // blocked(false, 4). The model must therefore keep that failure beyond the teardown that
    // clears the pending attempt.
    play({{false, InternetFailure::blocked(false, 4), true,
           "Direct path blocked (router port pattern: step 4); retrying with port guessing.", ""},
          {true, InternetFailure::consoleSilent(), false,
           "Internet connection failed: blocked(randomPorts: false, increment: 4)", blocked4}},
         "blocked, then silent during port guessing: the blocked failure is reported");
    // Here the second failure is the one reported: increment -1 gives the sentence without a port
    // step, and nothing of the earlier random-port failure remains in it.
    play({{false, InternetFailure::blocked(true, 0), true,
           "Direct path blocked (router port pattern: random); retrying with port guessing.", ""},
          {true, InternetFailure::blocked(false, -1), false,
           "Internet connection failed: blocked(randomPorts: false, increment: -1)", blockedFlat}},
         "a second blocked failure is not retried");
    // Both attempts are set up alike, without port guessing, so the model itself has to remember
    // that it has already retried once.
    play({{false, InternetFailure::consoleSilent(), true,
           "The console did not answer; trying once more in case it was waking up.", ""},
          {false, InternetFailure::consoleSilent(), false, "Internet connection failed: consoleSilent", silent}},
         "one retry after a silent console");
    // With no blocked failure to fall back on, the silence itself is reported, and a port-guessing
    // attempt does not get the waking-up retry.
    play({{true, InternetFailure::consoleSilent(), false, "Internet connection failed: consoleSilent", silent}},
         "silent during port guessing without a blocked failure before");
    play({{false, InternetFailure::canceled(), false, "Internet connection failed: canceled", "ready"}}, "canceled");
    // The expected text comes from the function whose wording the first test checks; this row is
    // about the missing retry and the note.
    play({{false, InternetFailure::refused("gone"), false, "Internet connection failed: refused(\"gone\")",
           lumra::internetFailureText(kName, InternetFailure::refused("gone"))}},
         "refused");
}

// A constants file the internet route cannot use, with no console on the local network: the
// failure names the file and the value, as the local route's does, for the console list (tokens
// still fresh) and for the token refresh (tokens due). Nothing is asked of the service.
TEST(InternetFailure, ABadConstantsFileIsNamedWithItsValue) {
    kxtest::TempDir dir;
    const std::string before = velnor_constants_path();
    // The constants path is a setting of the whole process, so later tests would inherit it. The
    // destructor puts it back even when an ASSERT leaves the test early, and, being declared after
    // dir, it runs before dir is destroyed.
    struct Restore {
        std::string path;
        ~Restore() { velnor_constants_set_path(path); }
    } restore{before};
    // The temporary stream is closed at the end of its statement, so the text is on file before
    // the path is returned. A name used twice would overwrite the earlier case's file.
    const auto write = [&](const std::string &name, const std::string &text) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path) << text;
        return path;
    };
    // Starts from a complete generated file and spoils one key: a null value removes it, another
    // replaces it. The error can then be traced to that key alone.
    const auto edited = [&](const std::string &name, const char *key, const nlohmann::json *value) {
        auto json = nlohmann::json::parse(velnor_constants_generate_json(9));
        if (value)
            json[key] = *value;
        else
            json.erase(key);
        return write(name, json.dump());
    };
    const std::string fifo = dir.path() + "/fifo.json";
    // Opening a FIFO to read normally blocks until a writer comes, and none does here. A loader
    // that simply opened it would hang, and the wait for the phase below would run out.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string generated = velnor_constants_generate_json(9);
    // One has the wrong type, the other the right type but no content; both are expected to be
    // called malformed.
    const nlohmann::json number = 7, empty = "";
    struct Case {
        std::string path;
        bool tokensDue;     // the tokens need a refresh; else the console list is asked at once
        const char *value;  // the value the text names
        const char *what;   // how the text says what is wrong
    };
    // A file unusable as a whole is reported under psn_api_host for the console list and
    // psn_redirect_host for the refresh. A single bad key is reported under its own name. The big
    // file is 2 << 20 = 2097152 bytes, twice the 1 MiB limit.
    const Case cases[] = {
        {"/dev/zero", false, "psn_api_host", "is not a regular file"},
        {fifo, false, "psn_api_host", "is not a regular file"},
        {dir.path(), false, "psn_api_host", "is a directory"},
        {write("big.json", std::string(2 << 20, ' ')), false, "psn_api_host", "is larger than 1 MiB"},
        {write("empty.json", ""), false, "psn_api_host", "is empty"},
        {dir.path() + "/absent.json", false, "psn_api_host", "does not exist"},
        {write("cut.json", generated.substr(0, generated.size() / 2)), false, "psn_api_host", "is not valid JSON"},
        {write("list.json", "[1, 2]"), false, "psn_api_host", "is not a JSON object"},
        {edited("no-api.json", "psn_api_host", nullptr), false, "psn_api_host", "lacks a value"},
        {edited("api-number.json", "psn_api_host", &number), false, "psn_api_host", "malformed value"},
        {edited("api-empty.json", "psn_api_host", &empty), false, "psn_api_host", "malformed value"},
        {write("cut-due.json", generated.substr(0, generated.size() / 2)), true, "psn_redirect_host",
         "is not valid JSON"},
        {edited("no-redirect.json", "psn_redirect_host", nullptr), true, "psn_redirect_host", "lacks a value"},
        {edited("no-auth.json", "psn_auth_host", nullptr), true, "psn_auth_host", "lacks a value"},
        {edited("secret-number.json", "psn_client_secret", &number), true, "psn_client_secret", "malformed value"},
        {edited("no-client.json", "psn_client_id", nullptr), true, "psn_client_id", "lacks a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + (c.tokensDue ? " (refresh)" : " (console list)"));
        velnor_constants_set_path(c.path);
        // The plain ModelRig, because the list and refresh functions that Rig puts in never look
        // at the constants file.
        ModelRig rig;
        kx::StoredCredentials stored;
        stored.accountID = "AQIDBAUGBwg=";
        kx::RegisteredConsole console;
        console.nickname = kName;
        console.address = "127.0.0.9";
        console.isPS5 = true;
        console.registKey.assign(16, 1);
        console.morning.assign(16, 2);
        stored.console = console;
        // Five seconds past expiry sends the attempt to the refresh first; an hour left sends it
        // straight to the console list.
        stored.psn = kx::PSNTokens{"a", "r", kx::Instant::now() + (c.tokensDue ? -5 : 3600)};
        rig.creds->value = stored;
        auto &m = rig.make();
        m.connect();
        // Relies on connect() having set the phase to connecting before it returns; otherwise the
        // wait would end at once on the earlier phase.
        ASSERT_TRUE(kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, 10000))
            << m.phase().text;
        const std::string text = m.phase().text;
        EXPECT_TRUE(m.phase().is(Phase::Kind::failed)) << text;
        EXPECT_NE(text.find("Protocol constants file " + c.path + " "), std::string::npos) << text;
        EXPECT_NE(text.find(c.what), std::string::npos) << text;
        // The quotes make the whole key name match, not a part of a longer one.
        EXPECT_NE(text.find(std::string("\"") + c.value + "\""), std::string::npos) << text;
        // An unusable constants file says nothing about the sign-in, so the tokens must survive
        // it, even when they were due.
        EXPECT_EQ(rig.creds->value.psn, stored.psn) << "the tokens changed";
        rig.model.reset();
    }
}

// The service refuses the attempt's refresh token while the user signs in anew: the expiry
// removes only the tokens the attempt was given, never the new ones.
TEST(InternetFailure, AnExpiryRemovesOnlyTheTokensItWasGiven) {
    struct Case {
        const char *why;
        bool signInMeanwhile;
    };
    const Case cases[] = {
        {"nothing changed meanwhile: the refused tokens go", false},
        {"a sign-in meanwhile: its tokens stay", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig;
        // The two flags fix the order: asked says the refresh holds the old tokens, answer lets it
        // be refused.
        std::atomic<bool> asked{false}, answer{false};
        rig.services.freshTokens = [&](const kx::PSNTokens &) -> kx::PSNTokens {
            asked = true;
            // Bounded, so a test that fails before setting answer does not leave the refresh
            // waiting for good.
            kxtest::wait_until([&] { return answer.load(); }, 10000);
            throw kx::SignInExpired();
        };
        auto &m = rig.make();
        m.connect();
        // Signing in before this point could hand the new tokens to the attempt, and the refusal
        // would then rightly concern them.
        ASSERT_TRUE(kxtest::spinUntil([&] { return asked.load(); }, 10000));
        const kx::PSNTokens signedIn{"newAccess", "newRefresh", kx::Instant::now() + 3600};
        if (c.signInMeanwhile) {
            // Changes a copy of the current credentials, so the account and the console stay as
            // they were and only the tokens differ.
            auto creds = m.credentials();
            creds.psn = signedIn;
            m.setCredentials(creds);
        }
        answer = true;
        ASSERT_TRUE(kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, 10000));
        // The same in both cases: this attempt's tokens were refused, whatever has been stored
        // since.
        EXPECT_EQ(m.phase(), Phase::failed("Your PlayStation sign-in has expired. Choose Set Up and sign in."));
        if (c.signInMeanwhile) {
            EXPECT_EQ(m.credentials().psn, signedIn) << "the new sign-in was undone";
        } else {
            // Both the model's copy and the stored record must lose the tokens; left in the
            // record, the refused ones could be loaded again.
            EXPECT_FALSE(m.credentials().psn.has_value());
            EXPECT_FALSE(rig.creds->value.psn.has_value());
        }
        // The model goes first, while the flags that the refresh function refers to still exist;
        // they are declared after rig and so are destroyed before it.
        rig.model.reset();
    }
}

}  // namespace
