// A real pairing from the sheet, as a person does it: two simulated consoles (kx-console-sim
// processes, a PS5 and a PS4 in rest mode) in one network namespace, the sheet's search and
// pairing calls made from a second namespace joined by a veth pair, so the broadcast search is
// real and nothing leaves the two namespaces. Search finds both; each row chosen, "1234 5678"
// typed into the PIN field and "Pair" clicked pairs that console. Needs root and `ip netns`
// (skipped otherwise); screenshots under build/ui-screenshots/pairing_netns/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <string>
#include <vector>

#include "KxRemote/ConsoleNetwork.h"
#include "Lumra/ContentView.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/SetupView.h"
#include "namespace_pair.h"
#include "ui_support.h"
#include "velnor/constants.h"

using lumra::AppModel;
using lumra::SetupView;
using namespace uitest;

namespace {

constexpr const char *kShots = "pairing_netns";
// The prefix length is written on the client's address only. All three addresses lie in the same
// /24, so one broadcast from the client can reach both consoles.
constexpr const char kClientAddr[] = "169.254.223.1/24";
constexpr const char kPs5Addr[] = "169.254.223.2";
constexpr const char kPs4Addr[] = "169.254.223.3";
// Given to the PS4 simulator and expected back after pairing. It differs from the PS5's default
// key, so a case can tell which console's key was stored.
constexpr const char kPs4KeyHex[] = "31613262336334643565366637303831";  // the text "1a2b3c4d5e6f7081"
// The simulator's defaults: a PS5 pairs with these keys.
constexpr const char kDefaultKeyHex[] = "1112131415161718191a1b1c1d1e1f20";
// Listed for both consoles in the case table, but compared byte for byte only for the PS5.
constexpr const char kDefaultMorningHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    char b[3];
    for (uint8_t c : v) {
        // Two digits for each byte keep leading zeros, so 10 becomes "0a"; the third char of the
        // buffer is the terminator.
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// The application and the constants file last for the whole suite, while the sheet's services are
// saved and put back around each test, because they are shared state that the test replaces.
class PairingNetns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt needs this attribute before the application object exists, so it comes ahead of
        // start().
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        start();
        constants_ = gHome->root().string() + "/constants.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the variable names it. This process finds the file through the variable and the
        // simulators through --constants, so both sides work from the same constants.
        std::ofstream(constants_) << velnor_constants_generate_json(1);
        constantsFile_ = std::make_unique<ScopedEnv>("KX_PROTOCOL_CONSTANTS", constants_);
    }
    static void TearDownTestSuite() {
        stop();
        constantsFile_.reset();
    }
    void SetUp() override { saved_ = SetupView::services(); }
    void TearDown() override {
        // Setup jobs must finish and their queued results be delivered before the services are put
        // back. The replacements refer to the test's local namespace pair, so they may not stay in
        // place for a later test.
        EXPECT_TRUE(lumra::SetupJobs::shared().waitIdle(30000));
        pump(50);
        SetupView::services() = saved_;
    }
    static inline std::string constants_;
    static inline std::unique_ptr<ScopedEnv> constantsFile_;
    SetupView::Services saved_;
};

TEST_F(PairingNetns, TwoConsolesFoundPairFromTheSheet) {
    if (!kxtest::NamespacePair::available()) GTEST_SKIP() << "needs root and `ip netns` for network namespaces";
    // Missing namespaces skip the test, but a missing display fails it.
    ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)";
    // Declared before the player, so it is destroyed after it: the service replacements below keep
    // a reference to it.
    kxtest::NamespacePair ns("kx23", kClientAddr, {kPs5Addr, kPs4Addr});
    // An empty string means the namespaces are up; otherwise it holds the reason, shown in the
    // skip message.
    const std::string why = ns.make();
    if (!why.empty()) GTEST_SKIP() << "network namespaces cannot be set up here: " << why;

    const std::string sim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";
    // The simulators run quietly unless KX_TEST_ECHO_LOG is set, which helps when a pairing fails.
    std::vector<std::string> quiet;
    if (!getenv("KX_TEST_ECHO_LOG")) quiet.push_back("--quiet");
    // No registration key is passed, so this console answers with the simulator's default. The PIN
    // is given without the space that is typed later, and the MAC without the colons it has once
    // paired.
    std::vector<std::string> ps5 = {sim,       "--address",   kPs5Addr,  "--kind",           "ps5", "--nickname",
                                    "NS PS5",  "--regist-pin", "12345678", "--mac",           "0a1b2c3d4e5f",
                                    "--discovery-broadcast",      "--constants", constants_};
    // --standby is what makes its row read "standby" rather than "ready". The MAC differs from the
    // PS5's in the last byte only, so a mix-up of the two consoles would show.
    std::vector<std::string> ps4 = {sim,          "--address",    kPs4Addr,     "--kind",     "ps4",
                                    "--nickname", "NS PS4",       "--standby",  "--regist-key", kPs4KeyHex,
                                    "--regist-pin", "12345678",   "--mac",      "0a1b2c3d4e60", "--discovery-broadcast",
                                    "--constants", constants_};
    ps5.insert(ps5.end(), quiet.begin(), quiet.end());
    ps4.insert(ps4.end(), quiet.begin(), quiet.end());
    ASSERT_TRUE(ns.startInServer(ps5));
    ASSERT_TRUE(ns.startInServer(ps4));

    // The sheet's own calls, made from the player's namespace.
    SetupView::services().discover = [&ns](const std::optional<std::string> &host, int64_t ms) {
        // The search arguments are copied into the inner call, while the namespace pair itself is
        // used by reference.
        return ns.inClient([=] { return kx::ConsoleNetwork::discover(host, ms); });
    };
    SetupView::services().registerConsole = [&ns](const std::string &address, bool isPS5, const std::string &account,
                                                  const std::string &pin) {
        return ns.inClient([=] { return kx::ConsoleNetwork::registerConsole(address, isPS5, account, pin); });
    };

    // Signed in but with no console, so any console found in the model later was put there by this
    // test.
    kx::StoredCredentials signedIn;
    signedIn.accountID = "AQIDBAUGBwg=";
    signedIn.psn = kx::PSNTokens{"access", "refresh", {}};
    Player player("pairing-netns", signedIn);
    AppModel &m = player.model();
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    player.app->pairAction()->trigger();
    SetupView *sheet = nullptr;
    // The sheet appears some time after the action fires, so the pointer is fetched again on each
    // poll and kept once it is visible.
    ASSERT_TRUE(waitUntil([&] { return (sheet = w.setupPresenter()->sheet()) && sheet->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    grabWidget(sheet, kShots, "signed_in");

    // "Search": both consoles, each once, in the sheet's rows (the consoles may take a moment
    // to come up, so a person's second or third search counts too).
    const QString ps5Row = QString::fromUtf8("NS PS5 \u00b7 169.254.223.2 \u00b7 ready");
    const QString ps4Row = QString::fromUtf8("NS PS4 \u00b7 169.254.223.3 \u00b7 standby");
    // Finds a row by its full label and gives null if it is not listed. Rows are looked up afresh
    // at each use, since a new search may change them.
    auto row = [&](const QString &label) -> QPushButton * {
        for (QPushButton *r : sheet->consoleRows())
            if (r->text() == label) return r;
        return nullptr;
    };
    // Up to four searches, stopping as soon as both rows are there; a console that answers late is
    // picked up by the next one.
    for (int attempt = 0; attempt < 4 && !(row(ps5Row) && row(ps4Row)); attempt++) {
        QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
        // Checked straight after the click, before any waiting, so progress has to show at once.
        EXPECT_TRUE(sheet->progress()->isVisible());
        ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 10000));
    }
    ASSERT_NE(row(ps5Row), nullptr) << sheet->error().toStdString();
    ASSERT_NE(row(ps4Row), nullptr) << sheet->error().toStdString();
    // Repeated searches must not list a console twice.
    EXPECT_EQ(sheet->consoleRows().size(), 2u);
    EXPECT_TRUE(sheet->stepDone(2));
    grabWidget(sheet, kShots, "two_consoles_found");

    struct Case {
        QString row;
        const char *address, *nickname, *shot;
        bool isPS5;
        const char *keyHex, *morningHex, *mac;
    };
    const Case cases[] = {
        {ps5Row, kPs5Addr, "NS PS5", "ps5_paired", true, kDefaultKeyHex, kDefaultMorningHex, "0a:1b:2c:3d:4e:5f"},
        {ps4Row, kPs4Addr, "NS PS4", "ps4_paired", false, kPs4KeyHex, kDefaultMorningHex, "0a:1b:2c:3d:4e:60"},
    };
    // The model holds one console, so the second pass also shows that pairing the PS4 replaces the
    // PS5 stored by the first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nickname);
        QTest::mouseClick(row(c.row), Qt::LeftButton);
        EXPECT_EQ(sheet->addressField()->text(), c.address);
        EXPECT_TRUE(row(c.row)->property("chosen").toBool());
        QTest::mouseClick(sheet->pinField(), Qt::LeftButton);
        // Selecting everything makes the typing replace whatever the field holds.
        sheet->pinField()->selectAll();
        // The simulators expect 12345678, so pairing succeeds only if the space is dropped on the
        // way.
        QTest::keyClicks(sheet->pinField(), "1234 5678");
        ASSERT_TRUE(sheet->pairButton()->isEnabled());
        grabWidget(sheet, kShots, std::string(c.shot) + "_pin_typed");
        QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
        EXPECT_TRUE(sheet->progress()->isVisible());
        ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 30000));
        EXPECT_TRUE(sheet->error().isEmpty()) << sheet->error().toStdString();
        // Stops here if nothing was stored, because the next line dereferences the optional.
        ASSERT_TRUE(m.credentials().console);
        const kx::RegisteredConsole &paired = *m.credentials().console;
        EXPECT_EQ(paired.nickname, c.nickname);
        EXPECT_EQ(paired.address, c.address);
        EXPECT_EQ(paired.isPS5, c.isPS5);
        EXPECT_EQ(paired.mac, c.mac);
        EXPECT_EQ(hex(paired.registKey), c.keyHex);
        // The PS4 is held only to the length checked on the next line.
        if (c.isPS5) EXPECT_EQ(hex(paired.morning), c.morningHex);
        EXPECT_EQ(paired.morning.size(), 16u);
        EXPECT_EQ(player.creds->console, m.credentials().console) << "saved at once";
        // The PIN is cleared after a successful pairing, so it has to be typed again for the next
        // console.
        EXPECT_TRUE(sheet->pinField()->text().isEmpty());
        EXPECT_TRUE(sheet->stepDone(3));
        grabWidget(sheet, kShots, c.shot);
    }
    // With an account and a console in place, closing the sheet must leave the model ready.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(m.showSetup());
    EXPECT_TRUE(m.phase().is(AppModel::Phase::Kind::ready));
    grabWindow(&w, kShots, "ready_after_pairing");
}

}  // namespace
