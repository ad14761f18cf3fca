// The credential store against a real Secret Service on a private bus: the file's form, the
// tokens' move into the store, and what a missing or locked store does to a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "KxCore/ControlServer.h"
#include "KxRemote/SecretStore.h"
#include "credentials_helpers.h"
#include "files_support.h"
#include "leak_scan.h"
#include "secret_rig.h"

using kx::CredentialStore::load;
using kx::CredentialStore::save;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh object of this fixture, and so a home of its own. A typical test saves a
// record or writes a file by hand, loads it, and then looks at three places: the JSON file, the
// item in the secret store and the account log. Both paths are asked of the program, so the tests
// follow it when the layout changes. Tests that need a Secret Service start the rig before the
// first load or save.
class CredentialStoreTest : public ::testing::Test {
protected:
    // The rig is a local of the test body and is built from this home, so the home exists before
    // it and outlives it.
    kxtest::TempHome home;
    std::string file() const { return kx::CredentialStore::path(); }
    std::string dir() const { return kx::ControlPath::directory(); }
    // Asks the secret store directly, because load() can also answer with tokens kept in memory. A
    // failed read fails the test here, so an unreachable store does not pass for one without an
    // item.
    std::optional<std::string> storeItem() {
        std::optional<std::string> item;
        EXPECT_TRUE(kx::makeSystemSecretStore()->read(item).ok);
        return item;
    }
    // The directory must exist, as the iterator throws otherwise. The marker in the name is the
    // same whatever the reason: links, directories and unreadable files set aside are found here
    // too. The order of the result is not fixed.
    std::vector<fs::path> asideFiles() const {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(dir()))
            if (e.path().filename().string().find(".undecodable-") != std::string::npos) out.push_back(e.path());
        return out;
    }
    // The record must have tokens, since psn is dereferenced unchecked. Only the two tokens are
    // looked for: the console's keys belong in the file.
    void expectNoLeak(const std::string &text, const kx::StoredCredentials &record) {
        for (const std::string &secret : {record.psn->access, record.psn->refresh})
            EXPECT_EQ(kxtest::findLeak(text, secret), "") << "token in: " << text;
    }
};

// The rig must come up on this machine: a rig that cannot start fails the test, never skips it.
#define START_RIG(rig)               \
    kxtest::SecretRig rig(home);     \
    ASSERT_TRUE(rig.ok()) << "the Secret Service rig (dbus-run-session, gnome-keyring-daemon) did not start"

TEST_F(CredentialStoreTest, RoundTripKeepsTokensInTheStoreOnly) {
    START_RIG(rig);
    kxtest::LogCapture log;
    const auto record = kxtest::sampleRecord(7);
    const auto report = save(record);
    EXPECT_TRUE(report.fileWritten);
    EXPECT_TRUE(report.secretStored);
    EXPECT_EQ(report.secretStoreError, "");
    // The file alone cannot satisfy this: it has no tokens, so the load has to join them to the
    // file's part.
    EXPECT_EQ(load(), record);
    EXPECT_TRUE(load().isSignedIn());

    const std::string text = kxtest::readText(file());
    const auto json = nlohmann::json::parse(text);
    EXPECT_FALSE(json.contains("psn"));
    EXPECT_EQ(json["console"]["registKey"], kx::base64Encode(record.console->registKey));
    // Parsing and dumping again gives the same bytes only if the file has no extra white space and
    // has its keys in the sorted order that nlohmann::json uses.
    EXPECT_EQ(text, json.dump()) << "compact JSON";
    expectNoLeak(text, record);
    EXPECT_EQ(kxtest::modeOf(file()), 0600u);
    EXPECT_EQ(kxtest::modeOf(dir()), 0700u);
    const auto item = storeItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(kx::CredentialStore::decodeTokens(*item), record.psn);
    expectNoLeak(log.text(), record);
}

TEST_F(CredentialStoreTest, DefaultRecordWritesEmptyObjectAndDeletesTheItem) {
    START_RIG(rig);
    save(kxtest::sampleRecord(1));
    // Without an item here, the check for none after the second save would prove nothing.
    ASSERT_TRUE(storeItem());
    const auto report = save(kx::StoredCredentials{});
    // Deleting the item counts as a successful store, so secretStored is true although there are
    // no tokens to keep.
    EXPECT_TRUE(report.fileWritten && report.secretStored);
    EXPECT_EQ(kxtest::readText(file()), "{}");
    EXPECT_FALSE(storeItem());
    EXPECT_EQ(load(), kx::StoredCredentials{});
}

TEST_F(CredentialStoreTest, TokensOfAnOldFileMoveToTheStore) {
    START_RIG(rig);
    fs::create_directories(dir());
    auto old = kxtest::sampleRecord(3);
    nlohmann::json json = nlohmann::json::parse(kx::CredentialStore::encode(old));
    // The expiry is that of sampleRecord(3), 800000000.25 + 3. A double holds it exactly, so the
    // comparison with the whole record below can succeed.
    json["psn"] = {{"access", old.psn->access}, {"refresh", old.psn->refresh}, {"expires", 800000003.25}};
    kxtest::writeText(file(), json.dump(), 0644);

    const auto loaded = load();
    // Tokens found in the file already count at the load, before any save has moved them.
    EXPECT_TRUE(loaded.isSignedIn());
    EXPECT_EQ(loaded, old);
    save(loaded);
    EXPECT_FALSE(nlohmann::json::parse(kxtest::readText(file())).contains("psn"));
    EXPECT_EQ(kx::CredentialStore::decodeTokens(storeItem().value_or("")), old.psn);
    EXPECT_EQ(kxtest::modeOf(file()), 0600u) << "a 0644 file is narrowed";
    EXPECT_EQ(load(), old);
}

TEST_F(CredentialStoreTest, UndecodableFileIsKeptAsideAndNotOverwritten) {
    START_RIG(rig);
    kxtest::LogCapture log;
    fs::create_directories(dir());
    auto json = nlohmann::json::parse(kx::CredentialStore::encode(kxtest::sampleRecord(2)));
    // The text stays valid JSON, but a console without this key does not decode. The test thus
    // reaches the record's own checks and not just a parser error.
    json["console"].erase("morning");
    const std::string broken = json.dump();
    kxtest::writeText(file(), broken);

    EXPECT_EQ(load(), kx::StoredCredentials{});
    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(kxtest::readText(aside[0]), broken);
    EXPECT_NE(log.text().find("does not decode"), std::string::npos);

    // The load has moved the broken file away, so this save writes a new one and must leave the
    // kept copy alone.
    save(kxtest::sampleRecord(4));
    EXPECT_EQ(kxtest::readText(aside[0]), broken);
    EXPECT_EQ(load(), kxtest::sampleRecord(4));

    // The size is 1048577 bytes, one more than 1 MiB.
    kxtest::writeText(file(), std::string((1 << 20) + 1, ' '));  // too large to be credentials
    load();
    // The second file set aside needs a name of its own; with the same name it would replace the
    // first copy.
    EXPECT_EQ(asideFiles().size(), 2u);
}

// A credentials path that holds no regular file is refused at once and moved aside, so that the
// next save can write the file: never waited on (a FIFO nobody writes), never read (a device).
TEST_F(CredentialStoreTest, NoRegularFileIsRefusedAtOnceAndKeptAside) {
    START_RIG(rig);
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *reason;
    };
    // A directory has a message of its own. The link shows that the check looks at the target,
    // since a link to a regular file is accepted elsewhere in these tests.
    const Case cases[] = {
        {"FIFO nobody writes", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
        {"link to /dev/zero", [](const std::string &p) { fs::create_symlink("/dev/zero", p); }, "is not a regular file"},
        {"directory", [](const std::string &p) { fs::create_directory(p); }, "is a directory"},
    };
    for (const Case &c : cases) {
        fs::create_directories(dir());
        // An aside entry can be a directory, hence remove_all. It does not follow links, so for
        // the /dev/zero case only the link goes.
        for (const auto &e : asideFiles()) fs::remove_all(e);
        fs::remove_all(file());
        c.make(file());
        kxtest::LogCapture log;
        // The load runs on another thread so that a blocked one shows up as a timeout. The async
        // policy matters: a deferred task would not start before get(), and the wait would never
        // report ready.
        auto loading = std::async(std::launch::async, [] { return kx::CredentialStore::loadFile(); });
        if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The failure is not fatal on purpose. Leaving the test here would hang, because the
            // destructor of a future from std::async waits for its task.
            ADD_FAILURE() << c.name << ": the load waits on the file";
            // A writer that comes and goes lets a load blocked on the FIFO go on.
            const int fd = open(file().c_str(), O_WRONLY | O_NONBLOCK);
            // Opening a FIFO for writing with O_NONBLOCK fails at once if no reader has it open,
            // so this rescue cannot block. The close then gives a waiting reader the end of the
            // file.
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(loading.get(), kx::StoredCredentials{}) << c.name;
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << c.name << ": " << log.text();
        EXPECT_EQ(asideFiles().size(), 1u) << c.name;
        // The save can succeed only if the path is free again, which is the point of moving the
        // entry aside.
        EXPECT_TRUE(save(kxtest::sampleRecord(5)).fileWritten) << c.name;
        EXPECT_EQ(load(), kxtest::sampleRecord(5)) << c.name;
    }
}

// A credentials file this process cannot read is the user's: it is set aside, with a line that
// names it, before anything is written; so is one that became unreadable after the launch read
// it. Before, the next save (a pairing, a sign-in) replaced it and the user's keys were gone.
TEST_F(CredentialStoreTest, UnreadableFileIsSetAsideBeforeAnyWrite) {
    START_RIG(rig);
    fs::create_directories(dir());
    const std::string users = kx::CredentialStore::encode(kxtest::sampleRecord(2));
    struct Case {
        const char *why;
        bool readAtLaunch;  // the launch read it; it became unreadable later
    };
    const Case cases[] = {
        {"unreadable at the launch", false},
        {"unreadable since the launch", true},
    };
    for (const Case &c : cases) {
        for (const auto &e : asideFiles()) fs::remove_all(e);
        // writeText sets the mode after writing, so even the file of mode 0 has its full contents.
        kxtest::writeText(file(), users, c.readAtLaunch ? 0600 : 0);
        kxtest::LogCapture log;
        {
            // The block ends the life of this object before the checks below, which read a file
            // that still has mode 0.
            kxtest::ModesApply modes;
            const auto loaded = kx::CredentialStore::loadFile();
            if (c.readAtLaunch) {
                // Only the console is compared: the file was written from encode() and the tokens
                // were not saved to the store.
                EXPECT_EQ(loaded.console, kxtest::sampleRecord(2).console) << c.why;
                // Taking the mode away after the load leaves the save as the first to meet the
                // unreadable file, so the save itself has to set it aside.
                chmod(file().c_str(), 0);
            } else {
                EXPECT_EQ(loaded, kx::StoredCredentials{}) << c.why;
            }
            save(kxtest::sampleRecord(5));
        }
        const auto aside = asideFiles();
        ASSERT_EQ(aside.size(), 1u) << c.why << ": " << log.text();
        EXPECT_EQ(kxtest::readText(aside[0]), users) << c.why << ": the user's bytes";
        // Mode 0 shows that the user's file kept its permissions as well as its bytes when it was
        // set aside.
        EXPECT_EQ(kxtest::modeOf(aside[0]), 0u) << c.why;
        // The whole line is matched, with both paths and the system's text for the error, so that
        // the user can find the file from the log alone.
        EXPECT_NE(log.text().find("credentials: the file " + file() + " cannot be read (Permission denied); kept as " +
                                  aside[0].string()),
                  std::string::npos)
            << c.why << ": " << log.text();
        EXPECT_EQ(load(), kxtest::sampleRecord(5)) << c.why << ": the save wrote a fresh file";
    }
}

// A credentials file that is a link stays one: the save writes its target, beside it.
TEST_F(CredentialStoreTest, SavesThroughALinkToItsTarget) {
    START_RIG(rig);
    fs::create_directories(dir());
    const fs::path dotfiles = home.root() / "dotfiles";
    fs::create_directories(dotfiles);
    kxtest::writeText((dotfiles / "creds.json").string(), kx::CredentialStore::encode(kxtest::sampleRecord(1)));
    fs::create_symlink(dotfiles / "creds.json", file());
    EXPECT_EQ(load().console, kxtest::sampleRecord(1).console);
    EXPECT_TRUE(save(kxtest::sampleRecord(3)).fileWritten);
    // A save that renamed its temporary over the path itself would replace the link with a regular
    // file and leave the target old.
    EXPECT_TRUE(fs::is_symlink(file()));
    // The target is read by its own path, so this does not depend on the link.
    EXPECT_EQ(kx::CredentialStore::decode(kxtest::readText((dotfiles / "creds.json").string()))->console,
              kxtest::sampleRecord(3).console);
    EXPECT_EQ(kxtest::modeOf((dotfiles / "creds.json").string()), 0600u);
    EXPECT_TRUE(kxtest::namesStartingWith(dotfiles.string(), ".credentials.json.").empty());
}

// Temporaries of saves a crash cut short go at the next load; a save in progress keeps its own.
TEST_F(CredentialStoreTest, StaleTemporariesGoAtTheNextLoad) {
    START_RIG(rig);
    fs::create_directories(dir());
    kxtest::writeText(dir() + "/.credentials.json.Ab12Cd", "{\"accountID\":");
    kxtest::writeText(dir() + "/.credentials.json.Zz99zZ", "{");
    // An flock lock belongs to the open file description, not to the process. The load's own open
    // of this file therefore meets the lock, and the test can play another writer from within one
    // process.
    const int held = open((dir() + "/.credentials.json.Zz99zZ").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    kx::CredentialStore::loadFile();
    EXPECT_FALSE(fs::exists(dir() + "/.credentials.json.Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir() + "/.credentials.json.Zz99zZ")) << "a live writer's";
    // This was the only descriptor, so closing it drops the lock and the same file now counts as
    // left over.
    close(held);
    kx::CredentialStore::loadFile();
    EXPECT_FALSE(fs::exists(dir() + "/.credentials.json.Zz99zZ"));
}

// Nested past the bound every JSON document gets: set aside like any other unusable file.
TEST_F(CredentialStoreTest, DeeplyNestedFileIsSetAside) {
    START_RIG(rig);
    fs::create_directories(dir());
    // Depth is the only thing wrong here: the account id is valid, and a key of no meaning is
    // otherwise ignored. The 100000 levels are far past the bound of 128, deep enough to strain a
    // parser that recurses without limit.
    const std::string deep = "{\"accountID\":\"AQAAAAAAAAA=\",\"other\":" + kxtest::nested(100000) + "}";
    kxtest::writeText(file(), deep);
    kxtest::LogCapture log;
    EXPECT_EQ(kx::CredentialStore::loadFile(), kx::StoredCredentials{});
    const auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(kxtest::readText(aside[0]), deep);
    EXPECT_NE(log.text().find("does not decode: nests deeper than 128 levels"), std::string::npos) << log.text();
}

TEST_F(CredentialStoreTest, NoBusKeepsTokensInMemoryAndTheOldFileTokens) {
    kxtest::pointAtNoBus(home);
    kxtest::LogCapture log;
    fs::create_directories(dir());
    const auto old = kxtest::sampleRecord(5);
    auto json = nlohmann::json::parse(kx::CredentialStore::encode(old));
    // The file gets the tokens in the form encodeTokens writes, as if they had never moved to a
    // store.
    json["psn"] = nlohmann::json::parse(kx::CredentialStore::encodeTokens(*old.psn));
    kxtest::writeText(file(), json.dump());

    const auto fresh = kxtest::sampleRecord(6);
    // This test has not loaded anything yet, so the save has to take the old tokens from the file
    // itself in order to keep them.
    const auto report = save(fresh);
    EXPECT_TRUE(report.fileWritten);
    EXPECT_FALSE(report.secretStored);
    EXPECT_NE(report.secretStoreError, "");
    const std::string text = kxtest::readText(file());
    // With no store to take them, the file has the only lasting copy of these tokens. Dropping it
    // would leave nothing for the next run, while the new tokens must not be written in plain
    // text.
    EXPECT_EQ(nlohmann::json::parse(text)["psn"]["access"], old.psn->access) << "the old tokens stay";
    expectNoLeak(text, fresh);
    // The file still names the old tokens, so this passes only if those in memory win over the
    // file's.
    EXPECT_EQ(load(), fresh) << "this run keeps the new tokens in memory";
    expectNoLeak(log.text(), fresh);
    expectNoLeak(log.text(), old);
    EXPECT_NE(log.text().find("secret store"), std::string::npos);
}

TEST_F(CredentialStoreTest, LockedKeyringIsReportedAndKeepsTheItem) {
    START_RIG(rig);
    kxtest::LogCapture log;
    const auto first = kxtest::sampleRecord(8);
    save(first);
    // The first item must be stored before the lock, so that the keyring really has something in
    // it when the second save is refused.
    ASSERT_TRUE(rig.lock());

    const auto second = kxtest::sampleRecord(9);
    const auto report = save(second);
    EXPECT_TRUE(report.fileWritten);
    EXPECT_FALSE(report.secretStored);
    EXPECT_NE(report.secretStoreError, "");
    expectNoLeak(kxtest::readText(file()), second);
    EXPECT_EQ(load(), second) << "tokens the store refused stay in memory for this run";
    expectNoLeak(log.text(), first);
    expectNoLeak(log.text(), second);

    std::optional<std::string> item;
    // storeItem() is no use here, as it expects the read to succeed. If a locked store read as
    // empty, a caller would take the tokens for deleted.
    const auto read = kx::makeSystemSecretStore()->read(item);
    EXPECT_FALSE(read.ok) << "a locked keyring is not an empty one";
}

struct DecodeCase {
    const char *why;
    std::string text;
    bool decodes;
};

TEST(CredentialDecode, Table) {
    const std::string console = kx::CredentialStore::encode(kxtest::sampleRecord(1));
    // Every edited case starts from the same valid record and changes one thing, so a wrong result
    // points to that change.
    auto with = [&](auto edit) {
        auto json = nlohmann::json::parse(console);
        edit(json);
        return json.dump();
    };
    const DecodeCase cases[] = {
        {"empty object", "{}", true},
        {"full record", console, true},
        {"an extra key of no meaning", with([](auto &j) { j["extra"] = {1, 2}; }), true},
        {"an extra key inside console", with([](auto &j) { j["console"]["x"] = true; }), true},
        {"null counts as absent", R"({"accountID":null,"console":null,"psn":null})", true},
        {"console without morning", with([](auto &j) { j["console"].erase("morning"); }), false},
        {"registKey not Base64", with([](auto &j) { j["console"]["registKey"] = "!!!!"; }), false},
        {"isPS5 as a string", with([](auto &j) { j["console"]["isPS5"] = "true"; }), false},
        {"accountID as a number", R"({"accountID":12})", false},
        {"psn without expires", R"({"psn":{"access":"a","refresh":"r"}})", false},
        {"psn expires as text", R"({"psn":{"access":"a","refresh":"r","expires":"1"}})", false},
        {"psn complete", R"({"psn":{"access":"a","refresh":"r","expires":12.5}})", true},
        {"an array", "[]", false},
        {"not JSON", "{\"accountID\":", false},
        {"empty file", "", false},
    };
    for (const auto &c : cases) EXPECT_EQ(kx::CredentialStore::decode(c.text).has_value(), c.decodes) << c.why;
    // The table only asks whether a text decodes; this checks that the values arrive, including
    // the fraction of the expiry.
    const auto tokens = kx::CredentialStore::decode(R"({"psn":{"access":"a","refresh":"r","expires":12.5}})")->psn;
    EXPECT_EQ(tokens, (kx::PSNTokens{"a", "r", kx::Instant{12.5}}));
}

// Every key of the file against a value of each other JSON type: the record does not decode,
// and the reason names the key. (Null at the top level counts as absent.)
TEST(CredentialDecode, EveryKeyAgainstEveryWrongType) {
    struct Key {
        std::vector<const char *> path;  // from the top
        const char *type;
    };
    const Key keys[] = {
        {{"accountID"}, "string"},          {{"console"}, "object"},           {{"console", "nickname"}, "string"},
        {{"console", "address"}, "string"}, {{"console", "isPS5"}, "boolean"}, {{"console", "mac"}, "string"},
        {{"console", "registKey"}, "string"}, {{"console", "morning"}, "string"}, {{"psn"}, "object"},
        {{"psn", "access"}, "string"},      {{"psn", "refresh"}, "string"},    {{"psn", "expires"}, "number"},
        {{"consoleDUID"}, "string"},
    };
    // One value for each JSON type. With 13 keys, each skipping its own type, that makes 65 pairs;
    // null is also skipped for the four top-level keys, which leaves 61.
    const std::pair<nlohmann::json, const char *> values[] = {
        {nullptr, "null"}, {true, "boolean"}, {7, "number"}, {"x", "string"},
        {nlohmann::json::array(), "array"}, {nlohmann::json::object(), "object"},
    };
    auto full = nlohmann::json::parse(kx::CredentialStore::encode(kxtest::sampleRecord(1)));
    full["psn"] = nlohmann::json::parse(kx::CredentialStore::encodeTokens(*kxtest::sampleRecord(1).psn));
    // If the unedited record did not decode, every refusal below would pass for the wrong reason.
    ASSERT_TRUE(kx::CredentialStore::decode(full.dump()));
    for (const Key &k : keys)
        for (const auto &[value, type] : values) {
            if (std::string(type) == k.type || (k.path.size() == 1 && value.is_null())) continue;
            auto edited = full;
            nlohmann::json *at = &edited;
            // Stops at the parent of the last key. For console and mac it takes one step, to the
            // console object; for accountID it takes none and stays at the top.
            for (size_t i = 0; i + 1 < k.path.size(); i++) at = &(*at)[k.path[i]];
            (*at)[k.path.back()] = value;
            std::string why;
            const auto decoded = kx::CredentialStore::decode(edited.dump(), &why);
            const std::string what = std::string(k.path.back()) + " = " + value.dump();
            EXPECT_FALSE(decoded) << what;
            // The quotes are part of the search, so a message about "consoleDUID" does not pass
            // for one about "console".
            EXPECT_NE(why.find(std::string("\"") + k.path.back() + "\""), std::string::npos) << what << ": " << why;
        }
}

TEST(CredentialDecode, SignedInNeedsAccountAndTokens) {
    auto r = kxtest::sampleRecord(1);
    EXPECT_TRUE(r.isSignedIn());
    r.console.reset();
    EXPECT_TRUE(r.isSignedIn()) << "the console plays no part";
    r.psn.reset();
    EXPECT_FALSE(r.isSignedIn());
    // Starts again from a full record, so that the account id is the only thing missing.
    r = kxtest::sampleRecord(1);
    r.accountID.reset();
    EXPECT_FALSE(r.isSignedIn());
}

}  // namespace
