// The pairing and sign-in sheet as a person uses it: every step done or not, busy and error,
// with a screenshot of each state; jobs that outlive the sheet; the PIN rule; bad input; the
// browser route through a stub xdg-open; the sandbox rule.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/PSNAccount.h"
#include "Lumra/ContentView.h"
#include "Lumra/LumraApp.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/SetupView.h"
#include "Lumra/UiText.h"
#include "ui_support.h"
#include "velnor/constants.h"

extern char **environ;

using lumra::AppModel;
using lumra::SetupView;
using namespace uitest;
namespace text = lumra::text;

namespace {

constexpr const char *kShots = "setup_sheet";

QString t(const char *s) { return QString::fromUtf8(s); }

kx::ConsoleHost host(const std::string &name, const std::string &address, const std::string &state) {
    kx::ConsoleHost h;
    h.name = name;
    h.address = address;
    h.isPS5 = true;
    h.state = state;
    return h;
}

kx::RegisteredConsole registered(const std::string &nickname, const std::string &address) {
    kx::RegisteredConsole c;
    c.nickname = nickname;
    c.address = address;
    c.isPS5 = true;
    c.mac = "0a:1b:2c:3d:4e:5f";
    c.registKey.assign(16, 1);
    c.morning.assign(16, 2);
    return c;
}

kx::StoredCredentials signedIn() {
    kx::StoredCredentials c;
    c.accountID = "OTAAAAAAAAA=";
    c.psn = kx::PSNTokens{"access", "refresh", {}};
    return c;
}

class Setup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        start();
        // The protocol constants of tests: random values from a fixed seed.
        const std::string constants = gHome->root().string() + "/constants.json";
        std::ofstream(constants) << velnor_constants_generate_json(1);
        constantsFile = std::make_unique<ScopedEnv>("KX_PROTOCOL_CONSTANTS", constants);
    }
    static void TearDownTestSuite() {
        stop();
        constantsFile.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)";
        saved_ = SetupView::services();
    }
    void TearDown() override {
        EXPECT_TRUE(lumra::SetupJobs::shared().waitIdle(15000));
        pump(50);  // the last hand-backs
        SetupView::services() = saved_;
    }

    // Opens the sheet the way the menu does and returns it once it is on screen.
    static SetupView *open(Player &p) {
        p.app->pairAction()->trigger();
        SetupView *sheet = nullptr;
        waitUntil([&] {
            sheet = p.app->window().setupPresenter()->sheet();
            return sheet && sheet->isVisible();
        });
        return sheet;
    }

    SetupView::Services saved_;
    static inline std::unique_ptr<ScopedEnv> constantsFile;
};

// ---- The PIN rule: only ASCII digits count.

TEST(SetupText, PinCountsAsciiDigitsOnly) {
    struct Case {
        const char *pin;
        bool complete;
        const char *why;
    };
    const Case cases[] = {
        {"12345678", true, "eight digits"},
        {"1234 5678", true, "two groups of four"},
        {"1234-5678", true, "a dash between"},
        {" 1234 5678 ", true, "blanks around"},
        {"1234567", false, "seven digits"},
        {"123456789", false, "nine digits"},
        {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", false, "Arabic-Indic digits"},
        {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", false, "full-width digits"},
        {"123\u06615678", false, "seven ASCII digits and one Arabic-Indic"},
        {"", false, "empty"},
    };
    for (const Case &c : cases) EXPECT_EQ(SetupView::pinComplete(t(c.pin)), c.complete) << c.why;
    EXPECT_EQ(SetupView::hostLabel(host("Living Room", "10.0.0.5", "standby")),
              t("Living Room \u00b7 10.0.0.5 \u00b7 standby"));
}

// Consoles whose names are as long as a console reports: each row ends with the address and the
// state, a name too long for the row elided before them, with the whole row as its tooltip.
TEST_F(Setup, LongConsoleNamesKeepAddressAndState) {
    SetupView::services().discover = [](const std::optional<std::string> &probe, int64_t) {
        if (probe) return std::vector<kx::ConsoleHost>{};
        return std::vector<kx::ConsoleHost>{host(kLongestName, "10.0.0.7", "standby"),
                                            host(kLongestWord, "192.168.100.200", "ready"),
                                            host(kLongestJapanese, "10.0.0.8", "ready"), host("Den", "10.0.0.9", "ready")};
    };
    Player player("long-names");
    player.app->window().show();
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->consoleRows().size() == 4; }, 5000));
    pump(100);
    for (size_t i = 0; i < sheet->consoles().size(); i++) {
        const kx::ConsoleHost &h = sheet->consoles()[i];
        QPushButton *row = sheet->consoleRows()[i];
        SCOPED_TRACE(h.name);
        const QString whole = SetupView::hostLabel(h);
        const QString tail = t(text::hostSeparator) + QString::fromStdString(h.address) + t(text::hostSeparator) +
                             QString::fromStdString(h.state);
        EXPECT_TRUE(row->text().endsWith(tail)) << row->text().toStdString();
        EXPECT_GE(row->width(), row->sizeHint().width()) << "the row is cut";
        // The Japanese name, wide as its letters are, fits whole.
        if (h.name == "Den" || h.name == kLongestJapanese) {
            EXPECT_EQ(row->text().toStdString(), whole.toStdString());
            EXPECT_TRUE(row->toolTip().isEmpty());
        } else {
            EXPECT_TRUE(row->text().contains(QChar(0x2026))) << row->text().toStdString();
            EXPECT_EQ(row->toolTip().toStdString(), whole.toStdString());
        }
    }
    grabWindow(sheet, kShots, "long_console_names");
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// ---- Every state of the sheet.

TEST_F(Setup, EveryStepAndState) {
    Gate searchGate, pairGate;
    std::atomic<int> searches{0};
    std::vector<std::pair<std::string, bool>> pairedWith;  // address, isPS5 (read after the gate)
    SetupView::services().discover = [&](const std::optional<std::string> &h, int64_t ms) {
        if (h) return std::vector<kx::ConsoleHost>{};  // the pairing probe: nothing answers
        EXPECT_EQ(ms, SetupView::kSearchMs);
        if (searches++ == 0) {
            searchGate.wait();
            return std::vector<kx::ConsoleHost>{host("Living Room", "10.0.0.5", "ready"),
                                                host("Bedroom", "10.0.0.6", "standby")};
        }
        return std::vector<kx::ConsoleHost>{};
    };
    std::atomic<int> pairs{0};
    SetupView::services().registerConsole = [&](const std::string &address, bool isPS5, const std::string &account,
                                                const std::string &pin) {
        EXPECT_EQ(account, "OTAAAAAAAAA=");
        if (pairs++ == 0) {
            pairGate.wait();
            throw kx::RemoteError("The console refused the pairing. Check the code (it expires after a few minutes) "
                                  "and that you signed in with the console's account.");
        }
        pairedWith.push_back({address, isPS5});
        EXPECT_EQ(pin, "1234 5678");
        return registered("", address);
    };

    Player player("every-state");
    AppModel &m = player.model();
    player.app->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&player.app->window()));
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(m.showSetup());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), 560);

    // Nothing done.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(sheet->stepDone(i)) << i;
    EXPECT_EQ(sheet->signInButton()->text(), t(text::signIn));
    EXPECT_EQ(sheet->browserButton()->text(), t(text::signInWithBrowser));
    EXPECT_EQ(sheet->pasteField()->placeholderText(), t(text::pastePlaceholder));
    EXPECT_EQ(sheet->addressField()->placeholderText(), t(text::addressPlaceholder));
    EXPECT_EQ(sheet->pinField()->placeholderText(), t(text::pinPlaceholder));
    EXPECT_FALSE(sheet->useButton()->isEnabled());
    EXPECT_FALSE(sheet->pairButton()->isEnabled());
    EXPECT_FALSE(sheet->progress()->isVisible());
    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    EXPECT_TRUE(sheet->doneButton()->isDefault());
    for (const char *s : {text::setupTitle, text::signInExplained, text::pairExplained})
        EXPECT_NE(sheet->findChild<QLabel *>(QString(), Qt::FindChildrenRecursively), nullptr) << s;
    auto hasLabel = [&](const QString &s) {
        for (QLabel *l : sheet->findChildren<QLabel *>())
            if (l->text() == s) return true;
        return false;
    };
    for (const char *s : {text::setupTitle, text::signInExplained, text::pairExplained})
        EXPECT_TRUE(hasLabel(t(s))) << s;
    EXPECT_TRUE(hasLabel("1. " + t(text::stepSignIn)));
    EXPECT_TRUE(hasLabel("2. " + t(text::stepFind)));
    EXPECT_TRUE(hasLabel("3. " + t(text::stepPair)));
    grabWidget(sheet, kShots, "nothing_done");
    grabWindow(&player.app->window(), kShots, "over_the_window");

    // Menu shortcuts are blocked under the sheet.
    const bool enhancement = m.enhancement();
    player.app->generationAction()->trigger();
    EXPECT_EQ(m.enhancement(), enhancement);

    // Signed in: step 1 done, "Change Account…".
    m.setCredentials(signedIn());
    EXPECT_TRUE(sheet->stepDone(1));
    EXPECT_EQ(sheet->signInButton()->text(), t(text::changeAccount));
    grabWidget(sheet, kShots, "signed_in");

    // Searching: busy.
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    ASSERT_TRUE(searchGate.waiting());
    EXPECT_EQ(sheet->busyJobs(), 1);
    EXPECT_TRUE(sheet->progress()->isVisible());
    EXPECT_TRUE(sheet->searchButton()->isEnabled()) << "busy disables nothing";
    grabWidget(sheet, kShots, "searching");
    searchGate.open();
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
    EXPECT_FALSE(sheet->progress()->isVisible());

    // Two consoles: the first one's address is filled in and its row marked; the second row moves the mark.
    ASSERT_EQ(sheet->consoleRows().size(), 2u);
    EXPECT_EQ(sheet->consoleRows()[0]->text(), t("Living Room \u00b7 10.0.0.5 \u00b7 ready"));
    EXPECT_EQ(sheet->addressField()->text(), "10.0.0.5");
    EXPECT_TRUE(sheet->consoleRows()[0]->property("chosen").toBool());
    EXPECT_TRUE(sheet->stepDone(2));
    grabWidget(sheet, kShots, "two_consoles");
    QTest::mouseClick(sheet->consoleRows()[1], Qt::LeftButton);
    EXPECT_EQ(sheet->addressField()->text(), "10.0.0.6");
    EXPECT_FALSE(sheet->consoleRows()[0]->property("chosen").toBool());
    EXPECT_TRUE(sheet->consoleRows()[1]->property("chosen").toBool());
    grabWidget(sheet, kShots, "second_console_chosen");

    // A search without answers: the no-console text, the list emptied, the address kept.
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
    EXPECT_TRUE(sheet->consoleRows().empty());
    EXPECT_EQ(sheet->error(), t(text::noConsole));
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->addressField()->text(), "10.0.0.6");
    grabWidget(sheet, kShots, "no_console_answered");

    // The PIN: seven digits leave "Pair" disabled, two groups of four enable it.
    QTest::keyClicks(sheet->pinField(), "1234567");
    EXPECT_FALSE(sheet->pairButton()->isEnabled());
    sheet->pinField()->setText("1234 5678");
    EXPECT_TRUE(sheet->pairButton()->isEnabled());

    // Pairing: busy, then refused: the error in red, the PIN kept, nothing stored.
    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    ASSERT_TRUE(pairGate.waiting());
    EXPECT_TRUE(sheet->progress()->isVisible());
    EXPECT_FALSE(sheet->errorLabel()->isVisible()) << "a new job clears the error";
    grabWidget(sheet, kShots, "pairing");
    pairGate.open();
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
    EXPECT_TRUE(sheet->error().startsWith("The console refused the pairing."));
    EXPECT_EQ(sheet->pinField()->text(), "1234 5678");
    EXPECT_FALSE(m.credentials().console);
    grabWidget(sheet, kShots, "pairing_refused");

    // Paired: nothing answered the probe, so a PS5 named "PS5"; the PIN cleared; all done.
    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 5000));
    ASSERT_TRUE(m.credentials().console);
    EXPECT_EQ(m.credentials().console->nickname, "PS5");
    ASSERT_EQ(pairedWith.size(), 1u);
    EXPECT_EQ(pairedWith[0], (std::pair<std::string, bool>{"10.0.0.6", true}));
    EXPECT_TRUE(sheet->pinField()->text().isEmpty());
    EXPECT_EQ(player.creds->console, m.credentials().console) << "saved at once";
    EXPECT_TRUE(m.phase().is(AppModel::Phase::Kind::ready));
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(sheet->stepDone(i)) << i;
    grabWidget(sheet, kShots, "all_done");

    // "Done" closes the sheet and clears the flag.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(m.showSetup());
    ASSERT_TRUE(waitUntil([&] { return !player.app->window().setupPresenter()->sheet(); }));

    // A returning user: the stored console's address, all three steps done.
    sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->addressField()->text(), "10.0.0.6");
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(sheet->stepDone(i)) << i;
    EXPECT_EQ(sheet->signInButton()->text(), t(text::changeAccount));
    grabWidget(sheet, kShots, "returning_user");

    // Esc closes it too; and the model's flag closes it.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(m.showSetup());
    sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    m.setShowSetup(false);
    EXPECT_TRUE(waitUntil([&] { return !player.app->window().setupPresenter()->sheet(); }));
    // The Return key is "Done".
    sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(m.showSetup());
}

// ---- Jobs that outlive the sheet.

TEST_F(Setup, JobsOutliveTheSheet) {
    Gate pairGate, searchGate;
    SetupView::services().discover = [&](const std::optional<std::string> &h, int64_t) {
        if (!h) searchGate.wait();
        return std::vector<kx::ConsoleHost>{host("Den", "10.0.0.9", "ready")};
    };
    SetupView::services().registerConsole = [&](const std::string &address, bool, const std::string &,
                                                const std::string &) {
        pairGate.wait();
        return registered("", address);
    };
    Player player("outlive", signedIn());
    AppModel &m = player.model();
    player.app->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&player.app->window()));
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    const uint64_t first = sheet->presentation();

    // Two jobs at once: busy counts both.
    sheet->addressField()->setText("10.0.0.9");
    sheet->pinField()->setText("12345678");
    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
    ASSERT_TRUE(pairGate.waiting());
    ASSERT_TRUE(searchGate.waiting());
    EXPECT_EQ(sheet->busyJobs(), 2);
    searchGate.open();
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 1; }));
    EXPECT_TRUE(sheet->progress()->isVisible()) << "one job still runs";

    // Done in mid-pairing, then reopen: a new presentation with its own state.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(m.showSetup());
    ASSERT_TRUE(waitUntil([&] { return !player.app->window().setupPresenter()->sheet(); }));
    sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(sheet->presentation(), first);
    EXPECT_EQ(sheet->busyJobs(), 0);
    sheet->pinField()->setText("8765 4321");
    grabWidget(sheet, kShots, "reopened_while_pairing");

    // Meanwhile the tokens change elsewhere; the pairing's write keeps them.
    kx::StoredCredentials changed = m.credentials();
    changed.psn = kx::PSNTokens{"access-2", "refresh-2", {}};
    m.setCredentials(changed);
    pairGate.open();
    ASSERT_TRUE(lumra::SetupJobs::shared().waitIdle(5000));
    ASSERT_TRUE(waitUntil([&] { return m.credentials().console.has_value(); }));
    EXPECT_EQ(m.credentials().console->nickname, "Den") << "named by the probe's answer";
    ASSERT_TRUE(m.credentials().psn);
    EXPECT_EQ(m.credentials().psn->access, "access-2") << "the job changed only its own field";
    EXPECT_EQ(player.creds->console, m.credentials().console);
    // The reopened sheet received nothing of the earlier job: its PIN and busy state are its own.
    pump(50);
    EXPECT_EQ(sheet->pinField()->text(), "8765 4321");
    EXPECT_EQ(sheet->busyJobs(), 0);
    EXPECT_TRUE(sheet->stepDone(3)) << "the marks follow the model";
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// A job whose model is gone hands back nothing and does not crash.
TEST_F(Setup, JobOutlivesTheModel) {
    Gate gate;
    SetupView::services().discover = [&](const std::optional<std::string> &, int64_t) {
        gate.wait();
        return std::vector<kx::ConsoleHost>{};
    };
    SetupView::services().registerConsole = [&](const std::string &a, bool, const std::string &, const std::string &) {
        return registered("Gone", a);
    };
    {
        Player player("gone", signedIn());
        player.app->window().show();
        SetupView *sheet = open(player);
        ASSERT_NE(sheet, nullptr);
        sheet->addressField()->setText("10.0.0.1");
        sheet->pinField()->setText("12345678");
        QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
        ASSERT_TRUE(gate.waiting());
    }
    gate.open();
    EXPECT_TRUE(lumra::SetupJobs::shared().waitIdle(5000));
    pump(50);
}

// ---- Sign-in by pasting, and bad input.

TEST_F(Setup, PastedAddressAndBadInput) {
    std::vector<std::string> seen;
    std::mutex seenLock;
    SetupView::services().signIn = [&](const std::string &redirect) {
        {
            std::lock_guard g(seenLock);
            seen.push_back(redirect);
        }
        if (redirect.find("code=") == std::string::npos) return kx::PSNAccount::signIn(redirect);  // the real check
        return kx::PSNAccount::SignIn{"OTAAAAAAAAA=", kx::PSNTokens{"a", "r", {}}};
    };
    kx::StoredCredentials stored;
    stored.console = registered("Kept", "10.0.0.7");
    stored.consoleDUID = std::string(64, 'a');
    Player player("paste", stored);
    AppModel &m = player.model();
    player.app->window().show();
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);

    // Blanks only enable "Use" and fail with the no-sign-in-code text.
    sheet->pasteField()->setText("   ");
    EXPECT_TRUE(sheet->useButton()->isEnabled());
    QTest::mouseClick(sheet->useButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
    EXPECT_EQ(sheet->error(), "That address has no sign-in code. Copy the full address of the page that says "
                              "\"redirect\".");
    EXPECT_FALSE(m.credentials().isSignedIn());
    grabWidget(sheet, kShots, "sign_in_error");

    // Garbage of every kind: a clear error, no crash, no hang.
    const std::string controls = std::string("redirect\x01\x02\x1b[31m\n\t", 14);
    for (const std::string &bad : {std::string(1 << 20, 'x'), controls}) {
        sheet->pasteField()->setText(QString::fromStdString(bad));
        EXPECT_TRUE(sheet->useButton()->isEnabled());
        QTest::mouseClick(sheet->useButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 5000));
        EXPECT_TRUE(sheet->error().startsWith("That address has no sign-in code.")) << sheet->error().left(80).toStdString();
    }

    // A redirect with blanks around it signs in; the console and device id stay.
    sheet->pasteField()->setText("  https://remoteplay.kx.test/remoteplay/redirect?code=abc&state=x \n");
    QTest::mouseClick(sheet->useButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
    EXPECT_TRUE(m.credentials().isSignedIn());
    EXPECT_EQ(m.credentials().accountID, "OTAAAAAAAAA=");
    EXPECT_EQ(m.credentials().console, stored.console);
    EXPECT_EQ(m.credentials().consoleDUID, stored.consoleDUID);
    EXPECT_TRUE(sheet->pasteField()->text().isEmpty());
    EXPECT_TRUE(sheet->error().isEmpty());
    EXPECT_TRUE(player.creds->isSignedIn()) << "saved at once";
    EXPECT_TRUE(m.phase().is(AppModel::Phase::Kind::ready));
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// Garbage in the address field with the real pairing: a clear error at once.
TEST_F(Setup, GarbageAddressPairsNot) {
    SetupView::services().discover = [](const std::optional<std::string> &, int64_t) {
        return std::vector<kx::ConsoleHost>{};  // no probe traffic leaves this machine
    };
    SetupView::services().registerConsole = [](const std::string &address, bool isPS5, const std::string &account,
                                               const std::string &pin) {
        return kx::ConsoleNetwork::registerConsole(address, isPS5, account, pin);
    };
    Player player("garbage", signedIn());
    player.app->window().show();
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    sheet->addressField()->setText(QString::fromUtf8("not an address \x01\xe2\x80\xae"));
    sheet->pinField()->setText("12345678");
    ASSERT_TRUE(sheet->pairButton()->isEnabled());
    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }, 5000));
    // The engine refuses such an address at once; whichever of pairing's messages it gives, it is shown.
    EXPECT_TRUE(sheet->error().startsWith("Could not start pairing: ") ||
                sheet->error().startsWith("The console refused the pairing."))
        << sheet->error().toStdString();
    EXPECT_FALSE(player.model().credentials().console);
    grabWidget(sheet, kShots, "pairing_error");
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// ---- The browser route and the sandbox rule.

TEST_F(Setup, BrowserRouteThroughXdgOpen) {
    // A stub xdg-open first on PATH records the address it is asked to open.
    const std::string bin = gHome->root().string() + "/stub-bin", record = gHome->root().string() + "/opened.txt";
    std::filesystem::create_directories(bin);
    {
        std::ofstream s(bin + "/xdg-open");
        s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record << "'\n";
    }
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    const ScopedEnv stubFirst("PATH", bin + ":" + path);
    SetupView::services().loginURL = [] { return std::string("https://auth.kx.test/2.0/oauth/authorize?x=1&duid=&"); };

    Player player("browser");
    player.app->window().show();
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->browserButton(), Qt::LeftButton);
    std::string opened;
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream f(record);
        opened.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return !opened.empty();
    }));
    EXPECT_EQ(opened, "https://auth.kx.test/2.0/oauth/authorize?x=1&duid=&");

    // As root without QTWEBENGINE_DISABLE_SANDBOX, "Sign In…" explains and offers the browser.
    if (geteuid() == 0) {
        const ScopedEnv sandbox("QTWEBENGINE_DISABLE_SANDBOX", nullptr);
        const ScopedEnv flags("QTWEBENGINE_CHROMIUM_FLAGS", nullptr);
        EXPECT_FALSE(lumra::LoginWebView::engineUsable());
        std::filesystem::remove(record);
        bool seenNotice = false;
        QTimer::singleShot(200, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->objectName() != "sandboxNotice") return;
            seenNotice = true;
            EXPECT_EQ(box->text(), t(text::sandboxExplained));
            grabWidget(box, kShots, "sandbox_notice");
            for (QAbstractButton *b : box->buttons())
                if (b->text() == t(text::signInWithBrowser)) b->click();
        });
        QTest::mouseClick(sheet->signInButton(), Qt::LeftButton);
        EXPECT_TRUE(seenNotice);
        EXPECT_EQ(sheet->loginSheet(), nullptr) << "no web engine was started";
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }));
    }
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// ---- Return in a field, the Pair button, a browser that cannot start, and red messages.

// Return in a field acts on that field's step and leaves the sheet open ("Done" is the sheet's
// default, which Return pressed elsewhere still is).
TEST_F(Setup, ReturnInAFieldActsOnIt) {
    std::atomic<int> searches{0}, pairings{0}, signIns{0};
    SetupView::services().discover = [&](const std::optional<std::string> &h, int64_t) {
        if (!h) searches++;
        return std::vector<kx::ConsoleHost>{};
    };
    SetupView::services().registerConsole = [&](const std::string &, bool, const std::string &, const std::string &)
        -> kx::RegisteredConsole {
        pairings++;
        throw kx::RemoteError("The console refused the pairing.");
    };
    SetupView::services().signIn = [&](const std::string &) -> kx::PSNAccount::SignIn {
        signIns++;
        throw kx::RemoteError("That address has no sign-in code.");
    };
    struct Case {
        const char *field, *address, *pin, *pasted;
        int searches, pairings, signIns;
        const char *focusAfter;  // the field with the keyboard afterwards, or null
        const char *why;
    };
    const Case cases[] = {
        {"address", "10.0.0.5", "", "", 0, 0, 0, "pin", "an address typed: on to the pairing code"},
        {"address", "", "", "", 1, 0, 0, nullptr, "no address yet: a search"},
        {"address", "10.0.0.5", "1234 5678", "", 0, 1, 0, nullptr, "the address and the code: pairing"},
        {"pin", "10.0.0.5", "12345678", "", 0, 1, 0, nullptr, "the code complete: pairing"},
        {"pin", "10.0.0.5", "1234", "", 0, 0, 0, "pin", "the code not complete: nothing"},
        {"pasted", "", "", "https://remoteplay.kx.test/remoteplay/redirect?x=1", 0, 0, 1, nullptr,
         "a pasted address: it is used"},
    };
    Player player("return", signedIn());
    AppModel &m = player.model();
    player.app->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&player.app->window()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetupView *sheet = open(player);
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
        searches = pairings = signIns = 0;
        sheet->addressField()->setText(c.address);
        sheet->pinField()->setText(c.pin);
        sheet->pasteField()->setText(c.pasted);
        QLineEdit *field = sheet->findChild<QLineEdit *>(c.field);
        ASSERT_NE(field, nullptr);
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(m.showSetup()) << "Return in the field closed the sheet";
        EXPECT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
        EXPECT_EQ(searches.load(), c.searches);
        EXPECT_EQ(pairings.load(), c.pairings);
        EXPECT_EQ(signIns.load(), c.signIns);
        if (c.focusAfter) EXPECT_EQ(QApplication::focusWidget(), sheet->findChild<QLineEdit *>(c.focusAfter));
        grabWidget(sheet, kShots, std::string("return_in_") + c.field + "_" + std::to_string(&c - cases));
        // Return outside the fields is still "Done".
        sheet->doneButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(sheet, Qt::Key_Return);
        EXPECT_FALSE(m.showSetup());
        ASSERT_TRUE(waitUntil([&] { return !player.app->window().setupPresenter()->sheet(); }));
    }
}

// The share of a picture's pixels in the hue of a colour, and as saturated as a fill of it
// (the style shades the fill, so its lightness varies).
double shareOfHue(const QImage &img, const QColor &color) {
    int near = 0, n = 0;
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++, n++) {
            const QColor p = img.pixelColor(x, y);
            const int d = std::abs(p.hsvHue() - color.hsvHue());
            if (p.hsvHue() >= 0 && std::min(d, 360 - d) <= 15 && p.hsvSaturation() >= color.hsvSaturation() / 2) near++;
        }
    return n ? double(near) / n : 0;
}

// "Pair" is drawn in the prominent style (the accent colour), and waits while its pairing runs:
// a second press cannot start a second registration with the same code.
TEST_F(Setup, PairIsProminentAndWaitsForItsPairing) {
    Gate gate;
    std::atomic<int> pairings{0};
    SetupView::services().discover = [](const std::optional<std::string> &, int64_t) {
        return std::vector<kx::ConsoleHost>{};
    };
    SetupView::services().registerConsole = [&](const std::string &, bool, const std::string &, const std::string &)
        -> kx::RegisteredConsole {
        pairings++;
        gate.wait();
        throw kx::RemoteError("The console refused the pairing.");
    };
    Player player("prominent", signedIn());
    player.app->window().show();
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    sheet->addressField()->setText("10.0.0.5");
    sheet->pinField()->setText("12345678");
    ASSERT_TRUE(sheet->pairButton()->isEnabled());
    const QColor accent = sheet->pairButton()->palette().color(QPalette::Active, QPalette::Highlight);
    grabWidget(sheet, kShots, "pair_prominent");
    const double pairShare = shareOfHue(sheet->pairButton()->grab().toImage(), accent);
    const double searchShare = shareOfHue(sheet->searchButton()->grab().toImage(), accent);
    EXPECT_GT(pairShare, 0.5) << "Pair is not filled with the accent colour";
    EXPECT_LT(searchShare, 0.05) << "a plain button is filled too";

    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    ASSERT_TRUE(gate.waiting());
    EXPECT_FALSE(sheet->pairButton()->isEnabled()) << "Pair stays enabled while its pairing runs";
    QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
    QTest::keyClick(sheet->pinField(), Qt::Key_Return);
    EXPECT_TRUE(sheet->searchButton()->isEnabled()) << "other steps stay usable";
    grabWidget(sheet, kShots, "pairing_pair_waits");
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
    EXPECT_EQ(pairings.load(), 1) << "a second pairing started";
    EXPECT_TRUE(sheet->pairButton()->isEnabled()) << "Pair did not come back after the pairing";
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// Without a browser to start, the sheet says so and shows the sign-in address to copy; it goes
// once the user has signed in with it.
TEST_F(Setup, NoBrowserShowsTheAddressToCopy) {
    const std::string empty = gHome->root().string() + "/no-bin";
    std::filesystem::create_directories(empty);
    std::optional<ScopedEnv> noBrowser(std::in_place, "PATH", empty);  // no xdg-open anywhere
    const std::string url = "https://auth.kx.test/2.0/oauth/authorize?response_type=code&client_id=x&duid=0000";
    SetupView::services().loginURL = [url] { return url; };
    SetupView::services().signIn = [](const std::string &) {
        return kx::PSNAccount::SignIn{"OTAAAAAAAAA=", kx::PSNTokens{"a", "r", {}}};
    };
    Player player("no-browser");
    AppModel &m = player.model();
    player.app->window().show();
    SetupView *sheet = open(player);
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->browserButton(), Qt::LeftButton);
    noBrowser.reset();
    EXPECT_TRUE(sheet->error().startsWith("xdg-open could not be started.")) << sheet->error().toStdString();
    ASSERT_TRUE(waitUntil([&] { return sheet->browserAddress()->isVisible(); })) << "no address to copy";
    EXPECT_EQ(sheet->browserAddress()->text(), QString::fromStdString(url));
    EXPECT_TRUE(sheet->browserAddress()->isReadOnly());
    // All of it in view: the field is as wide as the sheet allows, the text selectable.
    EXPECT_EQ(sheet->browserAddress()->selectedText(), QString::fromStdString(url));
    QTest::mouseClick(sheet->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(url));
    grabWidget(sheet, kShots, "no_browser_address_to_copy");

    // Signed in with the address in a browser, the redirect pasted: the message goes.
    sheet->pasteField()->setText("https://remoteplay.kx.test/remoteplay/redirect?code=abc");
    QTest::mouseClick(sheet->useButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return m.credentials().isSignedIn() && sheet->busyJobs() == 0; }));
    EXPECT_TRUE(sheet->error().isEmpty());
    EXPECT_FALSE(sheet->errorLabel()->isVisible());
    EXPECT_FALSE(sheet->browserAddress()->isVisible());
    grabWidget(sheet, kShots, "no_browser_signed_in");
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
}

// A red message lasts as long as what it was about: editing the field of the failed step ends
// it, editing another step's field does not.
TEST_F(Setup, RedMessagesEndWithTheirStep) {
    SetupView::services().discover = [](const std::optional<std::string> &, int64_t) {
        return std::vector<kx::ConsoleHost>{};
    };
    SetupView::services().registerConsole = [](const std::string &, bool, const std::string &, const std::string &)
        -> kx::RegisteredConsole { throw kx::RemoteError("The console refused the pairing."); };
    SetupView::services().signIn = [](const std::string &) -> kx::PSNAccount::SignIn {
        throw kx::RemoteError("That address has no sign-in code.");
    };
    struct Case {
        const char *failing;  // "search", "pair" or "signIn"
        const char *edited;   // the field typed into afterwards
        bool ends;
        const char *why;
    };
    const Case cases[] = {
        {"search", "address", true, "an address typed after a search found nothing"},
        {"search", "pin", false, "the code is another step"},
        {"pair", "pin", true, "the code corrected after a refused pairing"},
        {"pair", "address", true, "another address after a refused pairing"},
        {"pair", "pasted", false, "signing in is another step"},
        {"signIn", "pasted", true, "another address pasted after a failed sign-in"},
        {"signIn", "address", false, "the console is another step"},
    };
    Player player("red", signedIn());
    player.app->window().show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetupView *sheet = open(player);
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
        const std::string failing = c.failing;
        if (failing == "search") {
            QTest::mouseClick(sheet->searchButton(), Qt::LeftButton);
        } else if (failing == "pair") {
            sheet->addressField()->setText("10.0.0.5");
            QTest::keyClicks(sheet->pinField(), "12345678");
            QTest::mouseClick(sheet->pairButton(), Qt::LeftButton);
        } else {
            QTest::keyClicks(sheet->pasteField(), "https://x.test/");
            QTest::mouseClick(sheet->useButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(waitUntil([&] { return sheet->busyJobs() == 0; }));
        ASSERT_FALSE(sheet->error().isEmpty());
        ASSERT_TRUE(sheet->errorLabel()->isVisible());
        QLineEdit *field = sheet->findChild<QLineEdit *>(c.edited);
        ASSERT_NE(field, nullptr);
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, "7");
        EXPECT_EQ(sheet->error().isEmpty(), c.ends) << sheet->error().toStdString();
        EXPECT_EQ(sheet->errorLabel()->isVisible(), !c.ends);
        QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !player.app->window().setupPresenter()->sheet(); }));
    }
}

// ---- Quitting in mid-search and mid-pairing.

// The quit child: plain here, the AddressSanitizer build in the asan variant of this test.
#ifndef KX_QUIT_CHILD
#define KX_QUIT_CHILD KX_BINARY_DIR "/bin/kx_setup_quit_child"
#endif

// Quits the child in mid-pairing; "reopen" first closes its sheet with Done in mid-pairing and
// opens it again, so the earlier pairing hands back while the new sheet's jobs run.
void quitInMidPairing(const std::string &mode) {
    SCOPED_TRACE(mode.empty() ? "plain" : mode);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string exe = KX_QUIT_CHILD, dir = gHome->root().string() + "/quit" + mode;
    std::filesystem::create_directories(dir);
    std::vector<char *> argv = {const_cast<char *>(exe.c_str()), const_cast<char *>(dir.c_str())};
    if (!mode.empty()) argv.push_back(const_cast<char *>(mode.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // The child's output as it comes, within `limit` or until `enough` holds or it closes.
    std::string output;
    auto readOutput = [&](std::chrono::milliseconds limit, const std::function<bool()> &enough) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!enough() && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char b[256];
            const ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0) break;
            output.append(b, size_t(n));
        }
    };
    const auto busy = [&] { return output.find("busy"); };
    readOutput(std::chrono::seconds(20), [&] {
        const size_t at = busy();
        return at != std::string::npos && output.find('\n', at) != std::string::npos;
    });
    const size_t busyAt = busy();
    EXPECT_NE(busyAt, std::string::npos) << "output: " << output;
    if (busyAt != std::string::npos) EXPECT_EQ(output.substr(busyAt, output.find('\n', busyAt) + 1 - busyAt), "busy 2\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both calls are blocking now
    const auto quit = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    // A bound past the jobs' 20 s: a quit that waits for them ends, and shows that it waited.
    while (std::chrono::steady_clock::now() - quit < std::chrono::seconds(30)) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // What it wrote until its end: the search and the pairing it was busy with never came back
    // (each blocks 20 s), so the quit waited for neither.
    readOutput(std::chrono::seconds(2), [] { return false; });
    close(out[0]);
    ASSERT_TRUE(ended) << "still running 30 s after SIGTERM";
    printf("quit to exit: %.2f s\n", seconds);
    if (busyAt != std::string::npos)
        EXPECT_EQ(output.find("returned", busyAt), std::string::npos) << "the quit waited for a job: " << output;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/control.sock")) << "the quit sequence ran";
}

TEST_F(Setup, QuitInMidPairingEndsSoon) {
    quitInMidPairing("");
    quitInMidPairing("reopen");
}

}  // namespace
