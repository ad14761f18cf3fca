// The control channel's framing and message handlers, fed directly (no thread, no console).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctrl_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminator, so the payload size equals the text length.
Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Records the callback's arguments in order, so a test can check both the values and how often the
// callback ran.
struct DisplayCalls {
    std::vector<bool> calls;
    static void cb(bool cant_display, void *user) { static_cast<DisplayCalls *>(user)->calls.push_back(cant_display); }
};

class CtrlHandlers : public kxtest::CtrlFixture {
protected:
    // Tells whether exactly two mute messages and one features-done message were sent since the
    // last read. Reading drains the socket and advances the console-side counter, so a second call
    // sees only newer messages; other message types are ignored.
    bool sent_features() {
        size_t mutes = 0, done = 0;
        for (auto &m : sent_messages()) {
            mutes += m.type == VELNOR_CTRL_MESSAGE_TOGGLE_MIC_MUTE;
            done += m.type == VELNOR_CTRL_MESSAGE_FEATURES_DONE;
        }
        return mutes == 2 && done == 1;
    }
    // Every log line joined, for searching secrets.
    std::string all_log() {
        // The newline after each line keeps a search from matching text that merely spans two log
        // entries.
        std::string out;
        for (auto &l : logs.lines()) out += l + "\n";
        return out;
    }
};

TEST_F(CtrlHandlers, FramingAcrossPartialReads) {
    // Messages must be built in the order they are delivered, because a non-empty payload takes
    // the next cipher counter when it is built. This heartbeat has no payload and takes none.
    Bytes two = console_message(VELNOR_CTRL_MESSAGE_HEARTBEAT_REQ, {});
    Bytes second = console_message(VELNOR_CTRL_MESSAGE_LOGIN, {0});
    two.insert(two.end(), second.begin(), second.end());
    // Feeding the 17 bytes singly (a header of 8, then a header of 8 with 1 byte of payload) puts
    // a read boundary at each possible place, inside both headers too.
    for (uint8_t b : two) ASSERT_EQ(feed({b}), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(session.ctrl.rx_buf_size, 0u);
    auto sent = sent_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, VELNOR_CTRL_MESSAGE_HEARTBEAT_REP);
    EXPECT_TRUE(logs.contains("Ctrl received Login message: success"));
    // The counter starts at 1 in the fixture. The empty heartbeat leaves it alone and the one-byte
    // login moves it to 2.
    EXPECT_EQ(session.ctrl.recv_counter, 2u) << "one counter value per non-empty payload";
    EXPECT_NE(session.ctrl.last_heartbeat_ms, 0u);
}

// The limit covers header and payload together: 504 + 8 = 512 fits, 505 + 8 = 513 does not. For
// 0xffffffff a 32-bit sum would wrap to 7 and look small, so the check must not be fooled by that.
TEST_F(CtrlHandlers, OversizedMessagesAreRefusedNotWritten) {
    struct Case {
        uint32_t announced;
        VelnorErrorCode err;
        const char *why;
    } cases[] = {
        {600, VELNOR_ERR_BUFFER_TOO_SMALL, "600 bytes cannot fit 512"},
        {505, VELNOR_ERR_BUFFER_TOO_SMALL, "one byte over"},
        {0xffffffffu, VELNOR_ERR_BUFFER_TOO_SMALL, "no wrap-around of header + length"},
        {504, VELNOR_ERR_SUCCESS, "exactly 512 with the header: waits for the rest"},
    };
    for (const Case &c : cases) {
        // A fresh channel is needed for each case, since an accepted header stays buffered while
        // its payload is awaited and would be joined to the next one.
        close_session();
        open_session(true);
        const Bytes header = {uint8_t(c.announced >> 24), uint8_t(c.announced >> 16), uint8_t(c.announced >> 8),
                              uint8_t(c.announced), 0x00, 0xfe, 0, 0};
        // The log outlives the reopened session, so only lines added after this point are
        // searched; otherwise an earlier case's overflow message would count for this one.
        const size_t mark = logs.lines().size();
        EXPECT_EQ(feed(header), c.err) << c.why;
        const auto lines = logs.lines();
        const bool logged = std::find(lines.begin() + long(mark), lines.end(), "Ctrl buffer overflow!") != lines.end();
        EXPECT_EQ(logged, c.err != VELNOR_ERR_SUCCESS) << c.why;
    }
    // More received bytes than the buffer has room for are refused before any copy.
    close_session();
    open_session(true);
    // The length bytes 0x000001f8 are 504, so this header is accepted and remains in the buffer.
    const Bytes partial = {0x00, 0x00, 0x01, 0xf8, 0x00, 0x21, 0, 0};  // announces 504
    ASSERT_EQ(feed(partial), VELNOR_ERR_SUCCESS);
    const size_t before = session.ctrl.rx_buf_size;
    // A whole buffer's worth of bytes cannot fit behind the header already stored. The unchanged
    // size afterwards shows that a refused read leaves the earlier data as it was.
    EXPECT_EQ(feed(Bytes(VELNOR_CTRL_RX_BUF_SIZE, 0xaa)), VELNOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(session.ctrl.rx_buf_size, before);
}

TEST_F(CtrlHandlers, KeyboardTextReachesOnlyTheEvent) {
    const std::string secret = "hunter2-Pa55";
    // Builds a keyboard-open payload: the text length is big-endian at offset 28 and the text
    // starts at 32. The length is passed separately from the text so that a case can announce more
    // than it carries.
    auto open_payload = [&](uint32_t len, const std::string &text, size_t total) {
        Bytes p(32, 0);
        p[28] = uint8_t(len >> 24);
        p[29] = uint8_t(len >> 16);
        p[30] = uint8_t(len >> 8);
        p[31] = uint8_t(len);
        p.insert(p.end(), text.begin(), text.end());
        // Pads up to the requested total but never shortens; a total of 0 leaves the payload at
        // its natural size.
        p.resize(std::max(total, p.size()));
        return p;
    };
    // The text-change payload has a different layout, with the length at offset 8 and the text at
    // offset 40.
    auto change_payload = [&](uint32_t len, const std::string &text) {
        Bytes p(40, 0);
        p[8] = uint8_t(len >> 24);
        p[9] = uint8_t(len >> 16);
        p[10] = uint8_t(len >> 8);
        p[11] = uint8_t(len);
        p.insert(p.end(), text.begin(), text.end());
        return p;
    };
    // The text is optional because "no text" and "empty text" are different results. Announcing
    // 100 bytes with 3 present must still raise the event, but without text.
    struct Case {
        uint16_t type;
        Bytes payload;
        bool event;
        std::optional<std::string> text;
        const char *why;
    } cases[] = {
        {VELNOR_CTRL_MESSAGE_KEYBOARD_OPEN, open_payload(uint32_t(secret.size()), secret, 0), true, secret,
         "open with text"},
        {VELNOR_CTRL_MESSAGE_KEYBOARD_OPEN, open_payload(0, "", 0), true, std::nullopt, "empty text is no text"},
        {VELNOR_CTRL_MESSAGE_KEYBOARD_OPEN, open_payload(100, "abc", 0), true, std::nullopt,
         "a length past the payload is not taken"},
        {VELNOR_CTRL_MESSAGE_KEYBOARD_OPEN, Bytes(31, 0), false, std::nullopt, "shorter than 32"},
        {VELNOR_CTRL_MESSAGE_KEYBOARD_TEXT_CHANGE, change_payload(uint32_t(secret.size()), secret), true, secret,
         "text change"},
        {VELNOR_CTRL_MESSAGE_KEYBOARD_TEXT_CHANGE, Bytes(39, 0), false, std::nullopt, "shorter than 40"},
        {VELNOR_CTRL_MESSAGE_KEYBOARD_CLOSE_REMOTE, {}, true, std::nullopt, "closed"},
    };
    // The captured events accumulate over the cases, so an unchanged total proves that a too-short
    // payload raised no event.
    size_t expected_events = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(deliver(c.type, c.payload), VELNOR_ERR_SUCCESS) << c.why;
        if (c.event) expected_events++;
        auto evs = events.events();
        ASSERT_EQ(evs.size(), expected_events) << c.why;
        if (c.event) EXPECT_EQ(evs.back().text, c.text) << c.why;
    }
    EXPECT_TRUE(logs.contains("Ctrl received invalid message keyboard open with payload size 31 while expected size "
                              "is at least 32"));
    EXPECT_TRUE(logs.contains("Ctrl received invalid message keyboard text change with payload size 39 while "
                              "expected size is at least 40"));
    // Neither the text nor its hex dump appears in any log line, at any level.
    const std::string log = all_log();
    EXPECT_EQ(log.find(secret), std::string::npos);
    // These are the hex codes of the text's first seven characters, as a space-separated dump
    // would print them.
    EXPECT_EQ(log.find("68 75 6e 74 65 72 32"), std::string::npos);
}

// The first byte is a marker and the id follows. Ids of 24 to 78 letters and digits are accepted;
// other inputs lead to a generated id. In each case the session is told that an id is present and
// the feature messages go out, so a bad id does not stall the start.
TEST_F(CtrlHandlers, SessionIdTable) {
    auto id_payload = [](uint8_t marker, const std::string &id) {
        Bytes p = {marker};
        p.insert(p.end(), id.begin(), id.end());
        return p;
    };
    // These two ids sit on the length limits: 24 characters, and 77 + 1 = 78. The 23- and
    // 79-character cases below lie just outside.
    const std::string id24(24, 'a'), id78 = std::string(77, 'B') + "9";
    struct Case {
        Bytes payload;
        bool accepted;  // the console's id (else a fallback id)
        const char *log_line;
        const char *why;
    } cases[] = {
        {id_payload(0x4a, id24), true, "Ctrl received valid Session Id: aaaaaaaaaaaaaaaaaaaaaaaa", "24 characters"},
        {id_payload(0x4a, id78), true, "Ctrl received valid Session Id: BBB", "78 characters"},
        {id_payload(0x4a, std::string(23, 'a')), false, "Received Session Id is too short", "23 characters"},
        {id_payload(0x4a, std::string(79, 'a')), false, "Received Session Id is too long", "79 characters"},
        {id_payload(0x4a, std::string(30, 'a') + "-"), false, "contains invalid characters", "a dash"},
        {id_payload(0x4a, std::string(30, 'a') + "\xc3\xa9"), false, "contains invalid characters", "non-ASCII"},
        {id_payload(0x41, id24), true, "Received presumably invalid Session Id: first byte 0x41",
         "another first byte is accepted with a warning"},
        {{0x4a}, false, "Invalid Session Id \"\" received", "a lone marker"},
        {{}, false, "Invalid Session Id \"\" received", "empty"},
    };
    for (const Case &c : cases) {
        // A second id on the same session would be treated as a repeat, so each case starts from a
        // new one.
        close_session();
        open_session(true);
        ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_SESSION_ID, c.payload), VELNOR_ERR_SUCCESS) << c.why;
        EXPECT_TRUE(logs.contains(c.log_line)) << c.why;
        EXPECT_TRUE(state_flag(&VelnorSession::ctrl_session_id_received)) << c.why;
        const std::string id = session.session_id;
        if (c.accepted) {
            EXPECT_EQ(id, std::string(c.payload.begin() + 1, c.payload.end())) << c.why;
        } else {
            EXPECT_TRUE(logs.contains("Ctrl set fallback session Id")) << c.why;
            // Whole seconds of the monotonic clock, then 64 Base64 characters.
            const std::string secs = std::to_string(velnor_time_now_monotonic_us() / 1000000);
            const std::string before = std::to_string(velnor_time_now_monotonic_us() / 1000000 - 1);
            const std::string prefix = id.compare(0, secs.size(), secs) == 0 ? secs : before;
            EXPECT_EQ(id.compare(0, prefix.size(), prefix), 0) << c.why;
            EXPECT_EQ(id.size(), prefix.size() + 64) << c.why;
            // The search starts after the seconds and the permitted set has no "=", so the 64
            // characters must be unpadded Base64, which is what 48 bytes encode to.
            EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                                           prefix.size()),
                      std::string::npos)
                << c.why;
        }
        EXPECT_TRUE(sent_features()) << c.why;
    }
}

TEST_F(CtrlHandlers, SecondSessionIdRunsFeaturesAgainAndKeepsTheFirst) {
    const std::string first(30, 'F');
    Bytes p = {0x4a};
    p.insert(p.end(), first.begin(), first.end());
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_SESSION_ID, p), VELNOR_ERR_SUCCESS);
    // This call also empties the socket, so the later one counts only what the second id caused.
    EXPECT_TRUE(sent_features());
    Bytes q = {0x4a};
    const std::string second(30, 'S');
    q.insert(q.end(), second.begin(), second.end());
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_SESSION_ID, q), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Received another Session Id Message"));
    EXPECT_TRUE(sent_features());
    EXPECT_EQ(std::string(session.session_id), first);

    // A fallback after the console's id changes nothing.
    EXPECT_EQ(ctrl_message_set_fallback_session_id(&session.ctrl), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Aleady received session Id don't need fallback."));
    EXPECT_EQ(std::string(session.session_id), first);
}

// The login result depends on earlier messages: state 1 asks for the PIN again only while a
// request is outstanding, and state 0 ends that request. Other states and an empty payload are
// logged without failing delivery.
TEST_F(CtrlHandlers, LoginPinRequestAndResult) {
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN_PIN_REQUEST, {}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(state_flag(&VelnorSession::ctrl_login_pin_requested));
    EXPECT_FALSE(state_flag(&VelnorSession::ctrl_failed));

    // Clearing the session's flag by hand makes the next check prove that the login message set it
    // again. No control thread runs here, so writing without the lock is fine.
    session.ctrl_login_pin_requested = false;
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN, {1}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Ctrl requesting PIN from Session again"));
    EXPECT_TRUE(state_flag(&VelnorSession::ctrl_login_pin_requested));

    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN, {0}), VELNOR_ERR_SUCCESS);
    // This is the channel's own flag, separate from the session's flag of a similar name; it
    // decides how the next wrong-PIN message is treated.
    EXPECT_FALSE(session.ctrl.login_pin_requested);
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN, {1}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Ctrl Login PIN incorrect message, but PIN was not requested"));
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN, {7}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Ctrl received Login message with state: 0x7"));
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN, {}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Ctrl received Login message with payload of size 0"));
}

// A PIN request is valid only before the session id. Delivery itself still reports success; the
// failure shows in the session's flag and quit reason.
TEST_F(CtrlHandlers, PinRequestAfterSessionIdFailsTheChannel) {
    Bytes p = {0x4a};
    const std::string id(30, 'x');
    p.insert(p.end(), id.begin(), id.end());
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_SESSION_ID, p), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN_PIN_REQUEST, {}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(state_flag(&VelnorSession::ctrl_failed));
    EXPECT_EQ(session.quit_reason, VELNOR_QUIT_REASON_CTRL_ERROR);
    EXPECT_STREQ(velnor_quit_reason_string(session.quit_reason), "Unknown Ctrl Error");
}

// The steps run on one session and depend on their order. A nonzero display state arms the guard,
// 00 00 then reports "cannot display" once, and 01 FF clears the condition without a callback.
// Only the next display state of 0 reports that display is possible again.
TEST_F(CtrlHandlers, DisplayStates) {
    DisplayCalls calls;
    session.display_cb = {&calls, DisplayCalls::cb};
    struct Step {
        uint16_t type;
        Bytes payload;
        std::vector<bool> calls_after;
        const char *why;
    } steps[] = {
        {VELNOR_CTRL_MESSAGE_CANT_DISPLAY, {0, 0}, {}, "no guard yet: nothing"},
        {VELNOR_CTRL_MESSAGE_DISPLAY_STATE, {1}, {}, "guard set"},
        {VELNOR_CTRL_MESSAGE_CANT_DISPLAY, {0, 0}, {true}, "cannot display"},
        {VELNOR_CTRL_MESSAGE_CANT_DISPLAY, {0, 0}, {true}, "told once"},
        {VELNOR_CTRL_MESSAGE_DISPLAY_STATE, {0}, {true}, "while cant_display is set, 0 does nothing"},
        {VELNOR_CTRL_MESSAGE_CANT_DISPLAY, {0x01, 0xff}, {true}, "01 FF clears cant_display"},
        {VELNOR_CTRL_MESSAGE_DISPLAY_STATE, {0}, {true, false}, "can display again"},
        {VELNOR_CTRL_MESSAGE_CANT_DISPLAY, {0}, {true, false}, "too short: ignored"},
    };
    for (const Step &s : steps) {
        ASSERT_EQ(deliver(s.type, s.payload), VELNOR_ERR_SUCCESS) << s.why;
        // Comparing the complete history catches a repeated callback as well as a wrong value.
        EXPECT_EQ(calls.calls, s.calls_after) << s.why;
    }
}

TEST_F(CtrlHandlers, SwitchAckUnknownTypesAndUndecipherablePayloads) {
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_STREAM_CONNECTION_SWITCH_ACK, {}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(state_flag(&VelnorSession::stream_connection_switch_received));
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_STREAM_CONNECTION_SWITCH_ACK, {}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Received an extra stream connection switch ACK, ignoring..."));

    // A payload of an unknown type may hold private data, so the log gives its type and size (13
    // bytes here) but not its content.
    ASSERT_EQ(deliver(0x0777, text_bytes("private words")), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("unknown type 0x777, size 13"));
    EXPECT_EQ(all_log().find("private words"), std::string::npos);

    // A payload that cannot be deciphered is dropped; the channel goes on.
    session.rpcrypt.ready = false;
    // The fixture's own cipher ignores the ready flag, so the message is still enciphered properly
    // and only the engine's deciphering fails.
    ASSERT_EQ(deliver(VELNOR_CTRL_MESSAGE_LOGIN, {0}), VELNOR_ERR_SUCCESS);
    EXPECT_TRUE(logs.contains("Failed to decrypt payload for Ctrl Message type 0x5"));
    EXPECT_FALSE(logs.contains("Ctrl received Login message: success"));
    // An empty buffer shows that the dropped message was consumed whole, leaving nothing in front
    // of the next header.
    EXPECT_EQ(session.ctrl.rx_buf_size, 0u);
    session.rpcrypt.ready = true;
}

TEST_F(CtrlHandlers, SendingNeedsAnOpenChannel) {
    session.ctrl.connected = false;
    EXPECT_EQ(ctrl_message_send(&session.ctrl, VELNOR_CTRL_MESSAGE_HEARTBEAT_REP, nullptr, 0),
              VELNOR_ERR_DISCONNECTED);
    // A refused send must not use up a counter value, or the two ends would no longer agree on the
    // cipher position. The value 5 is the fixture's starting point.
    EXPECT_EQ(session.ctrl.send_counter, 5u);
    session.ctrl.connected = true;
    EXPECT_EQ(ctrl_message_send(&session.ctrl, VELNOR_CTRL_MESSAGE_FEATURES_DONE, nullptr, 4),
              VELNOR_ERR_INVALID_DATA)
        << "a size without payload";
    // Covers both refusals at once: not even a header may reach the console for a message that was
    // rejected.
    EXPECT_TRUE(sent_bytes().empty());
}

}  // namespace
