// The engine bridge without a console: events injected through the handle, creation,
// the session log, and the blocking calls' edges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "loopback.h"
#include "remote_support.h"
#include "session_harness.h"
#include "velnor/regist.h"
#include "velnor/session.h"

using kxtest::BridgeEvent;
using kxtest::BridgeRecorder;

namespace {

// Fills in a LAN connection. The zeroed struct leaves the token and DUID null, which selects the
// LAN route. Only the host pointer is stored, so the caller's string must outlive the struct's
// use. The 16 key bytes run "abcdefabcdefabcd" with no terminating NUL.
kx_connect lan_connect(const char *host) {
    kx_connect c{};
    c.host = host;
    for (int i = 0; i < 16; i++) {
        c.regist_key[i] = uint8_t('a' + i % 6);
        c.morning[i] = uint8_t(0xa0 + i);
    }
    c.ps5 = true;
    c.width = 1280;
    c.height = 720;
    c.fps = 60;
    c.bitrate_kbps = 10000;
    return c;
}

// Reaches the engine session behind the bridge's handle. This holds only while the handle's
// address is also the address of the VelnorSession.
VelnorSession *engine(kx_session *s) { return reinterpret_cast<VelnorSession *>(s); }

// A file that can't be opened reads as an empty string, so comparing with expected content also
// fails when the file is missing.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The session is never started. Events are pushed straight into the engine's send function, and
// the recorder is read right after each call, so delivery has to happen within that call. The
// recorder is declared before the session is made and outlives it.
TEST(Bridge, EventsAreNarrowedToTheBridgesSeven) {
    BridgeRecorder rec;
    const kx_callbacks cb = rec.callbacks();
    const kx_connect c = lan_connect("127.0.0.1");
    int32_t err = -1;
    kx_session *s = kx_session_create(&c, &cb, &err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(err, -1) << "err is written only on failure";

    // Quit: every reason with and without its own text.
    for (int32_t reason = 0; reason <= 13; reason++) {
        // Fourteen reasons with two texts each make 28 events. A null text must fall back to the
        // engine's own string for that reason.
        for (const char *text : {static_cast<const char *>(nullptr), "console says why"}) {
            rec.clear();
            VelnorEvent e{};
            e.type = VELNOR_EVENT_QUIT;
            e.quit.reason = VelnorQuitReason(reason);
            e.quit.reason_text = text;
            velnor_session_send_event(engine(s), &e);
            const auto got = rec.events();
            ASSERT_EQ(got.size(), 1u) << reason;
            EXPECT_EQ(got[0].type, KX_EVENT_QUIT);
            EXPECT_EQ(got[0].value, reason);
            // The flag is false for reasons 1 and 12 and true for the other twelve.
            EXPECT_EQ(got[0].flag, reason != 1 && reason != 12) << reason;
            EXPECT_EQ(got[0].text, std::string(text ? text : velnor_quit_reason_string(VelnorQuitReason(reason))));
        }
    }

    struct Case {
        VelnorEvent event;
        std::optional<BridgeEvent> expected;  // none: dropped
        const char *why;
    };
    std::vector<Case> cases;
    // Starts each event from zero, so a field that fill doesn't set reads as 0, false or an empty
    // string. The expected values of 0 for the plain PIN request and the unfinished hole punch
    // rest on this.
    auto add = [&](VelnorEventType type, std::optional<BridgeEvent> expected, const char *why,
                   const std::function<void(VelnorEvent &)> &fill = {}) {
        VelnorEvent e{};
        e.type = type;
        if (fill) fill(e);
        cases.push_back({e, expected, why});
    };
    add(VELNOR_EVENT_CONNECTED, BridgeEvent{KX_EVENT_CONNECTED, 0, false, std::nullopt}, "connected");
    add(VELNOR_EVENT_LOGIN_PIN_REQUEST, BridgeEvent{KX_EVENT_LOGIN_PIN_REQUEST, 0, false, std::nullopt}, "pin asked");
    add(VELNOR_EVENT_LOGIN_PIN_REQUEST, BridgeEvent{KX_EVENT_LOGIN_PIN_REQUEST, 1, false, std::nullopt}, "pin wrong",
        [](VelnorEvent &e) { e.login_pin_request.pin_incorrect = true; });
    // Both motors share one value, left in the high byte: 0x12 << 8 | 0x34 = 0x1234. The unknown
    // field is set to 0xff so that it would show if it leaked in.
    add(VELNOR_EVENT_RUMBLE, BridgeEvent{KX_EVENT_RUMBLE, 0x1234, false, std::nullopt}, "rumble",
        [](VelnorEvent &e) {
            e.rumble.unknown = 0xff;
            e.rumble.left = 0x12;
            e.rumble.right = 0x34;
        });
    add(VELNOR_EVENT_CONSOLE_NICKNAME,
        BridgeEvent{KX_EVENT_NICKNAME_RECEIVED, 0, false, std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")},
        "32-byte nickname without NUL", [](VelnorEvent &e) {
            // Copies exactly 32 characters and no terminator, so the bridge has to stop at the
            // field's size; reading on to a NUL would run into whatever follows the nickname.
            memcpy(e.console_nickname.nickname, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
        });
    add(VELNOR_EVENT_CONSOLE_NICKNAME, BridgeEvent{KX_EVENT_NICKNAME_RECEIVED, 0, false, std::string("Living Room")},
        "short nickname", [](VelnorEvent &e) { strcpy(e.console_nickname.nickname, "Living Room"); });
    add(VELNOR_EVENT_FEC_FAILURE, BridgeEvent{KX_EVENT_FEC_FAILURE, 4711, false, std::nullopt}, "fec",
        [](VelnorEvent &e) { e.fec_failure.frame_index = 4711; });
    add(VELNOR_EVENT_HOLEPUNCH, BridgeEvent{KX_EVENT_HOLEPUNCH, 0, false, std::nullopt}, "punch starts");
    add(VELNOR_EVENT_HOLEPUNCH, BridgeEvent{KX_EVENT_HOLEPUNCH, 1, false, std::nullopt}, "punch done",
        [](VelnorEvent &e) { e.holepunch.finished = true; });
    // The last entry is a number outside the named types: an event the bridge doesn't know must be
    // dropped too, not passed on with its raw type.
    for (VelnorEventType dropped :
         {VELNOR_EVENT_PSN_REGISTERED, VELNOR_EVENT_KEYBOARD_OPEN, VELNOR_EVENT_KEYBOARD_TEXT_CHANGE,
          VELNOR_EVENT_KEYBOARD_CLOSED, VELNOR_EVENT_TRIGGER_EFFECTS, VELNOR_EVENT_MOTION_RESET,
          VELNOR_EVENT_LED_STATE, VELNOR_EVENT_PLAYER_INDEX, VELNOR_EVENT_HAPTIC_INTENSITY,
          VELNOR_EVENT_ADAPTIVE_TRIGGER_INTENSITY, VelnorEventType(99)})
        add(dropped, std::nullopt, "dropped");

    for (Case &c : cases) {
        SCOPED_TRACE(c.why);
        rec.clear();
        velnor_session_send_event(engine(s), &c.event);
        const auto got = rec.events();
        // Dropped means the callback isn't called at all, so the recorder must stay empty rather
        // than hold an event with some neutral type.
        if (!c.expected) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.expected->type);
        EXPECT_EQ(got[0].value, c.expected->value);
        EXPECT_EQ(got[0].flag, c.expected->flag);
        EXPECT_EQ(got[0].text, c.expected->text);
    }
    kx_session_destroy(s);

    // No event slot: nothing is called, nothing breaks.
    s = kx_session_create(&c, nullptr, nullptr);
    // Created with neither callbacks nor an error slot, so both pointers are optional at creation.
    ASSERT_NE(s, nullptr);
    VelnorEvent e{};
    e.type = VELNOR_EVENT_CONNECTED;
    velnor_session_send_event(engine(s), &e);
    uint8_t frame[4] = {0, 0, 0, 1};
    // Calls the video callback the way the engine would, with the user pointer stored beside it.
    // Without a slot to take the frame it must still report true.
    EXPECT_TRUE(engine(s)->video_cb(frame, sizeof frame, 0, false, engine(s)->video_cb_user)) << "no slot: taken";
    kx_session_destroy(s);
}

TEST(Bridge, CreationFailuresLeaveNothingBehind) {
    struct Case {
        const char *host;
        const char *token;
        const char *duid;
        // Also picks the branch below: 0 expects a usable session, any other value expects a null
        // handle and exactly this code in err.
        int32_t expected;  // 0: created
        const char *why;
    };
    // The table keeps bare pointers into these strings, so they are named variables that live
    // until the loop is over.
    const std::string duid64(64, 'a');
    const std::string duid63(63, 'a'), duid65(65, 'a');
    // 62 + 2 = 64 characters: the length is right, so only the check for hex digits can refuse it.
    const std::string not_hex = std::string(62, 'a') + "zz";
    const Case cases[] = {
        {"::zz", nullptr, nullptr, VELNOR_ERR_HOST_ADDRESS, "an address that does not resolve"},
        {nullptr, nullptr, nullptr, VELNOR_ERR_HOST_ADDRESS, "no address"},
        {"127.0.0.1", "token", nullptr, 0, "a token without a DUID takes the LAN route"},
        {"127.0.0.1", nullptr, duid64.c_str(), 0, "a DUID without a token takes the LAN route"},
        {"127.0.0.1", "token", duid63.c_str(), VELNOR_ERR_INVALID_DATA, "63 characters"},
        {"127.0.0.1", "token", duid65.c_str(), VELNOR_ERR_INVALID_DATA, "65 characters"},
        {"127.0.0.1", "token", not_hex.c_str(), VELNOR_ERR_INVALID_DATA, "not hex"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kx_connect connect = lan_connect(c.host);
        connect.psn_token = c.token;
        connect.console_duid = c.duid;
        int32_t err = 0;
        kx_session *s = kx_session_create(&connect, nullptr, &err);
        if (c.expected == 0) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(kx_session_rtt_us(s), 0u) << "no network test yet";
            // Controller state is accepted before the session is started.
            EXPECT_EQ(kx_session_set_controller(s, 1, 2, 3, 4, 5, 6, 7), VELNOR_ERR_SUCCESS);
            kx_session_destroy(s);  // never started: no stop, no join
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(err, c.expected);
        }
    }
    int32_t err = 0;
    // A null argument is an ordinary error for these calls, not a crash: creation returns null and
    // sets err, the others return the same code, the round trip time is 0, and destroying null
    // does nothing.
    EXPECT_EQ(kx_session_create(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(kx_session_start(nullptr), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(kx_session_set_login_pin(nullptr, "1234"), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(kx_session_rtt_us(nullptr), 0u);
    kx_session_destroy(nullptr);
    // Plain numbers instead of the enum names, because the codes cross the bridge as integers: a
    // renumbering in the engine would show up here.
    EXPECT_STREQ(kx_error_string(2), "Failed to parse host address");
    EXPECT_STREQ(kx_error_string(11), "Invalid data");
}

// The internet calls where no network is involved: a LAN session has no internet steps and
// no NAT result; an internet session is made without traffic; the client identifier's size.
TEST(Bridge, InternetCallsOnLanAndInternetSessionsAndTheClientIdentifier) {
    kx_connect lan = lan_connect("127.0.0.1");
    kx_session *s = kx_session_create(&lan, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // Preset to a value that is no expected step, so the check below proves the call writes the
    // step even though it fails. The second call shows that the step pointer may be null.
    int32_t step = 77;
    EXPECT_EQ(kx_session_psn_connect(s, &step), VELNOR_ERR_UNINITIALIZED);
    EXPECT_EQ(step, KX_PSN_STEP_UPNP);
    EXPECT_EQ(kx_session_psn_connect(s, nullptr), VELNOR_ERR_UNINITIALIZED);
    // Preset so that a LAN session's refusal can be seen to leave both values alone. The internet
    // session further down gets the same variable and must overwrite the 42 with -1.
    int32_t increment = 42;
    bool random = true;
    EXPECT_FALSE(kx_session_psn_nat(s, &increment, &random));
    EXPECT_EQ(increment, 42) << "left as the caller preset it";
    EXPECT_TRUE(random);
    kx_session_psn_cancel(s);  // nothing to cancel
    EXPECT_FALSE(kx_session_psn_probe(s, nullptr, nullptr, 100)) << "no steps to watch";
    EXPECT_FALSE(kx_session_psn_probe(nullptr, nullptr, nullptr, 100));
    kx_session_destroy(s);

    // 64 hex digits with one run in capitals, so both cases of the letters must be accepted.
    const std::string duid = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    // A null host is refused for a LAN session, but here the token and the DUID together select
    // the internet route, which needs none.
    kx_connect internet = lan_connect(nullptr);
    internet.psn_token = "token";
    internet.console_duid = duid.c_str();
    int32_t err = 0;
    s = kx_session_create(&internet, nullptr, &err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_TRUE(kx_session_psn_nat(s, &increment, &random));
    EXPECT_EQ(increment, -1) << "no STUN test has run";
    // With a wait of 0 the result tells only that this session has internet steps to watch; the
    // LAN session above gives false for the same call.
    EXPECT_TRUE(kx_session_psn_probe(s, nullptr, nullptr, 0));
    kx_session_destroy(s);  // never connected, never started

    char buffer[64];
    // The identifier has 48 characters and needs a 49th byte for the NUL, so a buffer of 48 is one
    // short.
    EXPECT_EQ(kx_psn_client_duid(buffer, 48), VELNOR_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(kx_psn_client_duid(buffer, sizeof(buffer)), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(strlen(buffer), 48u);
    // The last 32 of the 48 characters are lower-case hex digits. The count stops at the NUL, so
    // 32 also means that nothing else follows them.
    EXPECT_EQ(strspn(buffer + 16, "0123456789abcdef"), 32u);
    char again[64];
    ASSERT_EQ(kx_psn_client_duid(again, sizeof(again)), VELNOR_ERR_SUCCESS);
    EXPECT_STRNE(buffer, again) << "fresh each time";
    EXPECT_EQ(kx_psn_client_duid(nullptr, 64), VELNOR_ERR_INVALID_DATA);

    int32_t count = 5;
    // The count is set to 0 even when the call is refused, so a caller that ignores the error
    // doesn't walk five devices that aren't there.
    EXPECT_EQ(kx_psn_list_devices(nullptr, nullptr, 0, &count, nullptr), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(count, 0);
    // A negative capacity is refused before a null list could matter.
    EXPECT_EQ(kx_psn_list_devices("token", nullptr, -1, &count, nullptr), VELNOR_ERR_INVALID_DATA);
}

TEST(Bridge, SessionLogFileIsPrivateAndTakesVerboseLines) {
    const std::string path = "/tmp/kx-bridge-log-" + std::to_string(getpid()) + ".txt";
    unlink(path.c_str());
    // Under this mask a file created with the usual 0666 would end up 0644, so finding 0600 proves
    // that the mode was asked for explicitly. The mask belongs to the whole process and is put
    // back at the end.
    const mode_t old_mask = umask(022);
    struct Case {
        bool file;
        const char *why;
    };
    // The run without the variable comes first, while the path is still free; after the other run
    // the file would exist and the check that none was touched would fail.
    for (const Case c : {Case{false, "without KX_SESSION_LOG"}, Case{true, "with KX_SESSION_LOG"}}) {
        SCOPED_TRACE(c.why);
        if (c.file)
            setenv("KX_SESSION_LOG", path.c_str(), 1);
        else
            unsetenv("KX_SESSION_LOG");
        BridgeRecorder rec;
        const kx_callbacks cb = rec.callbacks();
        const kx_connect connect = lan_connect("127.0.0.1");
        kx_session *s = kx_session_create(&connect, &cb, nullptr);
        ASSERT_NE(s, nullptr);
        // The variable has to be set before the session is created, since the log is written to
        // from here on without any start.
        VelnorLog *log = engine(s)->log;
        velnor_log(log, VELNOR_LOG_ERROR, "line error");
        velnor_log(log, VELNOR_LOG_INFO, "line info");
        velnor_log(log, VELNOR_LOG_VERBOSE, "line verbose");
        velnor_log(log, VELNOR_LOG_DEBUG, "line debug");
        // Destroyed before the results are read, so the file is looked at only after the session
        // has finished with it.
        kx_session_destroy(s);

        std::vector<std::string> slot;
        // Keeps only this test's lines, as the slot may also receive lines the session logs by
        // itself. They are joined as level and text: "4 line info".
        for (const auto &[level, text] : rec.logs())
            if (text.rfind("line ", 0) == 0) slot.push_back(std::to_string(level) + " " + text);
        if (c.file) {
            // Asking for a file also lets verbose lines through to the slot. Debug lines reach
            // neither place in either run.
            EXPECT_EQ(slot, (std::vector<std::string>{"1 line error", "4 line info", "8 line verbose"}));
            // The whole file is compared without a filter, so it must hold these three lines and
            // nothing more.
            EXPECT_EQ(file_text(path), "[1] line error\n[4] line info\n[8] line verbose\n");
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "created owner-only under umask 022";
        } else {
            EXPECT_EQ(slot, (std::vector<std::string>{"1 line error", "4 line info"}));
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file is touched";
        }
    }
    unsetenv("KX_SESSION_LOG");
    umask(old_mask);
    unlink(path.c_str());
}

// A session log path that is no regular file never holds the session up: a FIFO nobody reads
// (whose plain open would wait for a reader), a FIFO somebody reads, a device, a folder and a
// symbolic link are refused at once with one line in the log slot that names the path and says
// why; the session's own lines still reach the slot, and nothing is written through the path.
TEST(Bridge, SessionLogRefusesAnythingButARegularFileWithoutBlocking) {
    const std::string dir = "/tmp/kx-bridge-logs-" + std::to_string(getpid());
    const std::string fifo = dir + "/fifo", readFifo = dir + "/read-fifo", folder = dir + "/folder",
                      target = dir + "/target.txt", link = dir + "/link.txt";
    // Everything goes, also when the test fails half way.
    struct Cleanup {
        // Order matters in both lists: files go before folders, and the inner folder before the
        // outer one, because rmdir removes only empty folders. Unlinking the link removes the link
        // itself, not its target.
        std::vector<std::string> files, dirs;
        // Stays -1 until the FIFO has been opened, so an early failure closes nothing.
        int reader = -1;
        ~Cleanup() {
            unsetenv("KX_SESSION_LOG");
            if (reader >= 0) close(reader);
            for (const auto &f : files) unlink(f.c_str());
            for (const auto &d : dirs) rmdir(d.c_str());
        }
    } cleanup{{link, target, readFifo, fifo}, {folder, dir}};
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(readFifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Known content that must be unchanged at the end; a log opened through the link would append
    // to it or replace it.
    std::ofstream(target) << "kept\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Somebody reads the second FIFO all along.
    const int reader = cleanup.reader = open(readFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for reading succeeds at once, even with no writer. With this reader in
    // place an open for writing would succeed as well, so only a check of the file's type can
    // refuse this FIFO.
    ASSERT_GE(reader, 0);
    struct Case {
        std::string path;
        const char *why;
    };
    const Case cases[] = {
        {fifo, "is not a regular file"},
        {readFifo, "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {folder, "is a directory"},
        {link, "is a symbolic link"},
    };
    const std::string address = kxtest::process_loopback(0);  // nothing answers there
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        setenv("KX_SESSION_LOG", c.path.c_str(), 1);
        BridgeRecorder rec;
        // Runs on its own thread so that a blocked open shows up as a timeout instead of hanging
        // the test. The lambda borrows locals of this loop pass, which is sound because get()
        // below waits for it to end.
        auto run = std::async(std::launch::async, [&] {
            const kx_callbacks cb = rec.callbacks();
            const kx_connect connect = lan_connect(address.c_str());
            kx_session *s = kx_session_create(&connect, &cb, nullptr);
            if (!s) return false;
            velnor_log(engine(s)->log, VELNOR_LOG_ERROR, "line error");
            // A refused log must not count as a failed start: the session goes on without the
            // file.
            const bool started = kx_session_start(s) == VELNOR_ERR_SUCCESS;
            kx_session_destroy(s);
            return started;
        });
        // Ten seconds is only the limit for calling it stuck; a session that doesn't block gets
        // here as soon as its thread is done.
        const bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // A session stuck in its open is let go by a reader, kept until it ended.
        const int release = ended ? -1 : open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Comes after the rescue open and before its close: a writer blocked on the FIFO gets
        // through only while some reader holds the other end.
        const bool started = run.get();
        if (release >= 0) close(release);
        EXPECT_TRUE(ended) << "the session waited on its log";
        EXPECT_TRUE(started);

        const auto logs = rec.logs();
        // The full sentence is compared, so path, reason and wording all have to match: for the
        // link it reads "which is a symbolic link".
        const std::string expected = "KX_SESSION_LOG names " + c.path + ", which " + c.why + ": no session log is written.";
        size_t told = 0, own = 0;
        // Other lines in the slot are ignored; only the refusal and the test's own line are
        // counted, and each must appear exactly once.
        for (const auto &[level, text] : logs) {
            if (text == expected) {
                told++;
                EXPECT_EQ(level, VELNOR_LOG_ERROR);
            }
            if (text == "line error") own++;
        }
        EXPECT_EQ(told, 1u) << "the refusal was not said once";
        EXPECT_EQ(own, 1u) << "the session's own line did not reach the slot";
    }
    char drained[64];
    // With nothing written, read gives 0 when no writer is left, or -1 at once when one still
    // holds the FIFO open, because the descriptor doesn't block. Any positive count is leaked log
    // text.
    EXPECT_LE(read(reader, drained, sizeof drained), 0) << "a line was written into the FIFO";
    EXPECT_EQ(file_text(target), "kept\n") << "a line was written through the symbolic link";
}

TEST(Bridge, DiscoverRefusesBadInputAndSendsNothingToAHostWithoutAnAddress) {
    kx_host hosts[2];
    // Results keep misuse and silence apart: -1 for arguments that can't work, 0 for a search that
    // found no console.
    EXPECT_EQ(kx_discover("127.0.0.1", 0, hosts, -1, nullptr), -1) << "negative capacity";
    EXPECT_EQ(kx_discover("127.0.0.1", 0, nullptr, 2, nullptr), -1) << "no records";
    // These have no IPv4 address (and need no resolver): nothing is sent, not even to 0.0.0.0.
    for (const char *host : {"::1", "::zz", "1::2::3"}) {
        // The search is allowed 5000 ms, so returning within one second shows that it gave up on
        // the address instead of waiting for answers.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kx_discover(host, 5000, hosts, 2, nullptr), 0) << host;
        EXPECT_LT(seconds_since(start), 1.0) << host;
    }
    EXPECT_EQ(kx_discover(kxtest::process_loopback().c_str(), 0, hosts, 2, nullptr), 0) << "a time of 0";
    // The most negative time must behave like 0 and end the search; turned into an unsigned number
    // it would become a very long wait.
    EXPECT_EQ(kx_discover(kxtest::process_loopback().c_str(), INT32_MIN, hosts, 2, nullptr), 0);
}

TEST(Bridge, WakeupAndPairingRefuseMissingArguments) {
    const uint8_t key[16] = {};
    EXPECT_EQ(kx_wakeup(nullptr, key, true), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(kx_wakeup("127.0.0.1", nullptr, true), VELNOR_ERR_INVALID_DATA);
    // Left uninitialised on purpose: the status checked below can only come from the refused call,
    // which must fill in the result before it returns.
    kx_regist_result out;
    const uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(kx_regist(nullptr, true, account, 12345678, 1000, nullptr, &out), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(out.status, KX_REGIST_NO_ANSWER);
    EXPECT_EQ(kx_regist("127.0.0.1", true, nullptr, 12345678, 1000, nullptr, &out), VELNOR_ERR_INVALID_DATA);
    // Without a place for the result the call is refused as well, although its other arguments are
    // valid.
    EXPECT_EQ(kx_regist("127.0.0.1", true, account, 12345678, 1000, nullptr, nullptr), VELNOR_ERR_INVALID_DATA);
}

TEST(Bridge, PairingWithNoConsoleWaitsWholeSecondsThenReportsNoAnswer) {
    kxtest::generated_constants();
    const std::string host = kxtest::process_loopback(1);
    // A console that reads the pairing search and never answers.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(VELNOR_REGIST_PORT);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // Binding the port is what makes the host silent: the kernel queues the searches for this
    // socket, whereas a closed port would answer the sender with an error.
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    const uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kx_regist_result out;
    // Filled with a non-zero pattern so that the all-zero key expected below must have been
    // written by the call.
    memset(&out, 0xee, sizeof out);
    const auto start = std::chrono::steady_clock::now();
    // Hearing nothing isn't an error of the call: it returns success, and the status says that no
    // console answered.
    EXPECT_EQ(kx_regist(host.c_str(), true, account, 12345678, 1500, nullptr, &out), VELNOR_ERR_SUCCESS);
    const double waited = seconds_since(start);
    EXPECT_EQ(out.status, KX_REGIST_NO_ANSWER);
    // The wait is cut to whole seconds: 1500 / 1000 = 1. The lower bound allows for some timer
    // slack, and the upper one rules out rounding up to two.
    EXPECT_GE(waited, 0.95) << "1500 ms wait one whole second";
    EXPECT_LT(waited, 1.9);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(memcmp(out.regist_key, zeros, 16), 0);
    close(silent);
}
