// Session messages and account-service bodies: golden texts against the wire formats, the
// parser's edge cases, the console's valueless localPeerAddr, masking of secrets in log text,
// and the notification queue's waits.
#include <json-c/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "velnor/base64.h"
#include "velnor/holepunch.h"

namespace {

// Checks how session messages are turned into JSON text and read back, how secrets in such text
// are masked, and how the notification queue hands entries to its waiters. Expected texts are put
// together by small formatting helpers, apart from the code under test, and compared as whole
// strings or searched for parts. For the incoming direction a message body is wrapped in a
// notification, which is either parsed directly or pushed into a session's queue and taken out by
// a wait. Log lines are collected so that failures with the same result can be told apart.
struct LogLines {
    std::vector<std::string> lines;
    VelnorLog log{};
    LogLines() {
        // The log keeps this object's address as its user pointer, so a LogLines must stay where
        // it was built; a copy's log would still write to the first object.
        velnor_log_init(&log, VELNOR_LOG_ALL,
                        [](uint32_t, const char *m, void *u) { static_cast<LogLines *>(u)->lines.push_back(m); },
                        this);
    }
    bool has(const std::string &part) const {
        for (const auto &l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// The order of the members matters: the session is created with a pointer to logs.log, so logs
// must come first. The destructor body runs before the members go, so the session can still log
// while it ends.
struct Session {
    LogLines logs;
    VelnorHolepunchSession *s = velnor_holepunch_session_init("token-value", &logs.log);
    ~Session() { velnor_holepunch_session_fini(s); }
};

// Base64 turns every 3 bytes into 4 characters, rounded up: the 20-byte id needs 28 and the
// 16-byte key 24, well inside the buffer. Input beyond about 90 bytes would not fit.
std::string b64(const uint8_t *d, size_t n) {
    char buf[128];
    velnor_base64_encode(d, n, buf, sizeof buf);
    return buf;
}

// The attribute lets the compiler check the arguments against the format. It stands on a
// declaration of its own because GCC does not take it in this place on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[4096];
    va_list a;
    va_start(a, f);
    // Text beyond 4095 characters is cut without notice, so a longer expected message would need a
    // larger buffer.
    vsnprintf(buf, sizeof buf, f, a);
    va_end(a);
    return buf;
}

VelnorHolepunchCandidate candidate(VelnorHolepunchCandidateType type, const char *addr, const char *mapped,
                                   uint16_t port, uint16_t mapped_port) {
    VelnorHolepunchCandidate c{};
    c.type = type;
    // snprintf ends the field with a null even when it has to cut the address.
    snprintf(c.addr, sizeof c.addr, "%s", addr);
    snprintf(c.mapped_addr, sizeof c.mapped_addr, "%s", mapped);
    c.port = port;
    c.mapped_port = mapped_port;
    return c;
}

TEST(SessionMessageText, OfferAndShortFormsMatchTheWireFormat) {
    VelnorHolepunchCandidate cands[] = {
        candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", "0.0.0.0", 50000, 0),
        candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN, "203.0.113.9", "203.0.113.9", 61000, 61000),
        candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "203.0.113.9", "203.0.113.9", 61002, 61002),
    };
    VelnorHolepunchConnRequest req{};
    // Written in decimal in the JSON, as the expected text below shows.
    req.sid = 4660;
    req.peer_sid = 0;
    req.nat_type = 2;
    req.candidates = cands;
    req.candidate_count = 3;
    // Gives 1, 8, 15 up to 134, all within a byte. The id must not be all zero here, because that
    // case is written as an empty string.
    for (int i = 0; i < 20; i++) req.local_hashed_id[i] = uint8_t(i * 7 + 1);
    // The message only points to req, and req points to cands. Later changes to either therefore
    // show up in the next text made from msg, which the end of this test relies on.
    VelnorHolepunchSessionMessage msg{VELNOR_HOLEPUNCH_ACTION_OFFER, 3, 0, &req};
    const int64_t account = 1234567890123LL;

    // The quotes carry a backslash in the resulting text as well, because the message travels as a
    // string inside the envelope's JSON and is escaped once there.
    const char *kCand = "{\\\"type\\\":\\\"%s\\\",\\\"addr\\\":\\\"%s\\\",\\\"mappedAddr\\\":\\\"%s\\\",\\\"port\\\":%d,"
                        "\\\"mappedPort\\\":%d}";
    std::string list = "[";
    // Indexed by the value of the candidate type, so the order must follow the enum: STATIC is 0
    // and DERIVED is 3.
    const char *names[] = {"STATIC", "LOCAL", "STUN", "DERIVED"};
    for (int i = 0; i < 3; i++) {
        if (i) list += ",";
        list += fmt(kCand, names[cands[i].type], cands[i].addr, cands[i].mapped_addr, cands[i].port,
                    cands[i].mapped_port);
    }
    list += "]";
    const std::string peer = fmt("{\\\"accountId\\\":\\\"%lld\\\",\\\"platform\\\":\\\"%s\\\"}", (long long)account,
                                 "REMOTE_PLAY");
    uint8_t zero[16] = {};
    const std::string request =
        fmt("{\\\"sid\\\":%d,\\\"peerSid\\\":%d,\\\"skey\\\":\\\"%s\\\",\\\"natType\\\":%d,\\\"candidate\\\":%s,"
            "\\\"defaultRouteMacAddr\\\":\\\"%s\\\",\\\"localPeerAddr\\\":%s,\\\"localHashedId\\\":\\\"%s\\\"}",
            4660, 0, b64(zero, 16).c_str(), 2, list.c_str(), "", peer.c_str(), b64(req.local_hashed_id, 20).c_str());
    const std::string expected_msg =
        fmt("{\\\"action\\\":\\\"%s\\\",\\\"reqId\\\":%d,\\\"error\\\":%d,\\\"connRequest\\\":%s}", "OFFER", 3, 0,
            request.c_str());

    Session session;
    session.s->account_id = account;
    session.s->console_type = VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5;
    // Fills a0 to bf; the envelope must show them as 64 lower-case hex digits.
    for (int i = 0; i < 32; i++) session.s->console_duid[i] = uint8_t(0xa0 + i);
    std::string duid;
    for (int i = 0; i < 32; i++) duid += fmt("%02x", 0xa0 + i);

    std::string text, envelope;
    ASSERT_EQ(velnor_holepunch_message_to_json(&session.logs.log, account, &msg, false, &text), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_holepunch_message_envelope(session.s, text, &envelope), VELNOR_ERR_SUCCESS);
    const std::string expected =
        fmt("{\"channel\":\"remote_play:1\",\"payload\":\"ver=1.0, type=text, body=%s\",\"to\":[{\"accountId\":\"%lld\","
            "\"deviceUniqueId\":\"%s\",\"platform\":\"%s\"}]}",
            expected_msg.c_str(), (long long)account, duid.c_str(), "PS5");
    // Covers both steps at once: the message's own text, and its escaping into the payload.
    EXPECT_EQ(envelope, expected);

    // RESULT acknowledgement: short form; a zero hashed id is sent as "".
    ASSERT_EQ(velnor_holepunch_message_to_json(nullptr, account, &msg, true, &text), VELNOR_ERR_SUCCESS);
    msg.action = VELNOR_HOLEPUNCH_ACTION_RESULT;
    ASSERT_EQ(velnor_holepunch_message_to_json(nullptr, account, &msg, true, &text), VELNOR_ERR_SUCCESS);
    // The message still points to the full request, yet the short form writes an empty object. The
    // quotes are plain because this text has not been through the envelope.
    EXPECT_EQ(text, "{\"action\":\"RESULT\",\"reqId\":3,\"error\":0,\"connRequest\":{}}");
    memset(req.local_hashed_id, 0, 20);
    msg.action = VELNOR_HOLEPUNCH_ACTION_ACCEPT;
    ASSERT_EQ(velnor_holepunch_message_to_json(nullptr, account, &msg, false, &text), VELNOR_ERR_SUCCESS);
    // The closing brace in the search text also pins localHashedId as the last key of the request.
    EXPECT_NE(text.find("\"localHashedId\":\"\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\""), std::string::npos) << text;

    // A candidate type above 3 fails the message.
    cands[1].type = VelnorHolepunchCandidateType(7);
    // One bad candidate among three fails the whole message; it is not left out of the list.
    EXPECT_EQ(velnor_holepunch_message_to_json(&session.logs.log, account, &msg, false, &text), VELNOR_ERR_UNKNOWN);
    EXPECT_TRUE(session.logs.has("Undefined candidate type 7"));
}

TEST(SessionMessageText, QuotesAndBackslashesInValuesStayValidJson) {
    // The values hold a quote, a backslash, a slash and a line break. They are escaped once in the
    // message and again in the envelope, so a missing level on either side would break the parse
    // or change the value.
    VelnorHolepunchCandidate c = candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "a\"b\\c/d", "x\ny", 1, 2);
    VelnorHolepunchConnRequest req{};
    req.candidates = &c;
    req.candidate_count = 1;
    VelnorHolepunchSessionMessage msg{VELNOR_HOLEPUNCH_ACTION_ACCEPT, 1, 0, &req};
    Session session;
    std::string text, envelope;
    ASSERT_EQ(velnor_holepunch_message_to_json(nullptr, 1, &msg, false, &text), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_holepunch_message_envelope(session.s, text, &envelope), VELNOR_ERR_SUCCESS);
    // The envelope parses, its payload holds the message, and the message gives the values back.
    json_object *env = velnor_holepunch_json_parse(envelope.data(), envelope.size());
    ASSERT_NE(env, nullptr);
    json_object *payload = nullptr;
    // The payload still belongs to env, so only env is released at the end. Its string is copied
    // into p first.
    ASSERT_TRUE(json_object_object_get_ex(env, "payload", &payload));
    const std::string p = json_object_get_string(payload);
    // With a start position of 0, rfind matches only at the beginning, so this checks the prefix.
    ASSERT_EQ(p.rfind("ver=1.0, type=text, body=", 0), 0u);
    VelnorHolepunchSessionMessage *back = nullptr;
    const std::string body = p.substr(strlen("ver=1.0, type=text, body="));
    ASSERT_EQ(velnor_holepunch_session_message_parse_text(nullptr, body.data(), body.size(), &back), VELNOR_ERR_SUCCESS);
    ASSERT_NE(back->conn_request, nullptr);
    EXPECT_STREQ(back->conn_request->candidates[0].addr, "a\"b\\c/d");
    EXPECT_STREQ(back->conn_request->candidates[0].mapped_addr, "x\ny");
    velnor_holepunch_session_message_free(back);
    json_object_put(env);
}

// Nests the text as body, data, sessionMessage, payload, the path on which the parser looks for
// it. Each add passes the child to its parent, so releasing the root frees the whole tree; the
// text is made before that. The library escapes the body, which may therefore be broken JSON
// itself.
std::string notification_with(const std::string &body) {
    json_object *root = json_object_new_object(), *b = json_object_new_object(), *d = json_object_new_object(),
                *m = json_object_new_object();
    const std::string payload = "ver=1.0, type=text, body=" + body;
    json_object_object_add(m, "payload", json_object_new_string(payload.c_str()));
    json_object_object_add(d, "sessionMessage", m);
    json_object_object_add(b, "data", d);
    json_object_object_add(root, "body", b);
    json_object_object_add(root, "dataType",
                           json_object_new_string("psn:sessionManager:sys:rps:sessionMessage:created"));
    std::string t = velnor_holepunch_json_text(root);
    json_object_put(root);
    return t;
}

// A printf format with two gaps. The MAC stands inside quotes, but localPeerAddr has none, so a
// case can leave the value out altogether as the console does. A further percent sign in this text
// would be read as a conversion.
const char *kOffer =
    R"({"action":"OFFER","reqId":7,"error":0,"connRequest":{"sid":513,"peerSid":0,"skey":"AAAAAAAAAAAAAAAAAAAAAA==",)"
    R"("natType":1,"candidate":[{"type":"LOCAL","addr":"10.0.0.5","mappedAddr":"0.0.0.0","port":9303,)"
    R"("mappedPort":0},{"type":"STATIC","addr":"1.2.3.4","mappedAddr":"1.2.3.4","port":9304,"mappedPort":9304}],)"
    R"("defaultRouteMacAddr":"%s","localPeerAddr":%s,"localHashedId":"AQIDBAUGBwgJCgsMDQ4PEBESExQ="}})";

// Each case goes the whole way from notification text over the payload to the parsed message. The
// first four vary what follows localPeerAddr, the last three the MAC.
TEST(SessionMessageParse, EdgeCases) {
    struct Case {
        const char *name, *mac, *peer;
        VelnorErrorCode result;
        // Expected first byte of the MAC. The 14-character address expects 0 although it starts
        // with 01: a MAC of that length is passed over without failing the message. The hyphenated
        // one has the full 17 characters but cannot be read, and that is an error.
        uint8_t mac0;
    } cases[] = {
        {"no value after localPeerAddr", "", "", VELNOR_ERR_SUCCESS, 0},
        {"blank before the value", "", " {}", VELNOR_ERR_SUCCESS, 0},
        {"blank and no value", "", "  ", VELNOR_ERR_SUCCESS, 0},
        {"object value", "", R"({"accountId":"1","platform":"PS5"})", VELNOR_ERR_SUCCESS, 0},
        {"14-character MAC", "01:02:03:04:05", "{}", VELNOR_ERR_SUCCESS, 0},
        {"17-character MAC", "a1:02:03:04:05:06", "{}", VELNOR_ERR_SUCCESS, 0xa1},
        {"hyphenated MAC", "a1-02-03-04-05-06", "{}", VELNOR_ERR_UNKNOWN, 0},
    };
    for (const auto &c : cases) {
        char body[2048];
        snprintf(body, sizeof body, kOffer, c.mac, c.peer);
        const std::string n = notification_with(body);
        // This parse succeeds even where the value is missing, because the body is still just a
        // string here. The gap matters only when the payload is taken out and parsed.
        json_object *nj = velnor_holepunch_json_parse(n.data(), n.size());
        ASSERT_NE(nj, nullptr) << c.name;
        // The payload comes back as an object of its own, so both it and the notification are
        // released below.
        json_object *payload = velnor_holepunch_session_message_get_payload(nullptr, nj);
        ASSERT_NE(payload, nullptr) << c.name;
        VelnorHolepunchSessionMessage *m = nullptr;
        EXPECT_EQ(velnor_holepunch_session_message_parse(nullptr, payload, &m), c.result) << c.name;
        if (c.result == VELNOR_ERR_SUCCESS) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->action, VELNOR_HOLEPUNCH_ACTION_OFFER);
            EXPECT_EQ(m->req_id, 7);
            ASSERT_NE(m->conn_request, nullptr);
            EXPECT_EQ(m->conn_request->sid, 513u);
            EXPECT_EQ(m->conn_request->candidate_count, 2u);
            EXPECT_EQ(m->conn_request->candidates[0].type, VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
            EXPECT_EQ(m->conn_request->candidates[1].port, 9304);
            EXPECT_EQ(m->conn_request->default_route_mac[0], c.mac0) << c.name;
            // The last of the 20 bytes, so the whole id has been decoded.
            EXPECT_EQ(m->conn_request->local_hashed_id[19], 20);
        }
        // Also runs after the failed parse, where m may still be null.
        velnor_holepunch_session_message_free(m);
        json_object_put(payload);
        json_object_put(nj);
    }

    // Short messages. An empty connRequest is accepted and leaves no request, but a missing one,
    // or one that holds only a sid, fails. An unknown action such as PING is not an error and is
    // stored as 0. A reqId given as a string and a missing error field both fail.
    struct Short {
        const char *text;
        VelnorErrorCode result;
        uint32_t action;
        bool has_request;
    } shorts[] = {
        {R"({"action":"RESULT","reqId":2,"error":0,"connRequest":{}})", VELNOR_ERR_SUCCESS, 4, false},
        {R"({"action":"PING","reqId":2,"error":0,"connRequest":{}})", VELNOR_ERR_SUCCESS, 0, false},
        {R"({"action":"TERMINATE","reqId":2,"error":0,"connRequest":{}})", VELNOR_ERR_SUCCESS, 16, false},
        {R"({"action":"RESULT","reqId":"2","error":0,"connRequest":{}})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"({"action":"RESULT","reqId":2,"connRequest":{}})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"({"action":"RESULT","reqId":2,"error":0})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"({"action":"ACCEPT","reqId":2,"error":0,"connRequest":{"sid":1}})", VELNOR_ERR_UNKNOWN, 0, false},
        {R"([1,2])", VELNOR_ERR_UNKNOWN, 0, false},
    };
    for (const auto &s : shorts) {
        VelnorHolepunchSessionMessage *m = nullptr;
        EXPECT_EQ(velnor_holepunch_session_message_parse_text(nullptr, s.text, strlen(s.text), &m), s.result) << s.text;
        // The action and request columns count only when a message came back; for the failing rows
        // they are fillers.
        if (m) {
            EXPECT_EQ(m->action, s.action) << s.text;
            EXPECT_EQ(m->conn_request != nullptr, s.has_request) << s.text;
        }
        velnor_holepunch_session_message_free(m);
    }
}

// The cases follow the steps of the extraction: find the payload, check that it is a string, find
// "body=", parse what follows, and parse again after the localPeerAddr repair. All of them return
// null, so the log line is what tells which step stopped.
TEST(SessionMessageParse, PayloadFailures) {
    struct Case {
        const char *notification, *line;
    } cases[] = {
        {R"({"body":{"data":{}}})", "Failed to get payload"},
        {R"({"body":{"data":{"sessionMessage":{"payload":5}}}})", "Payload is not a string"},
        {R"({"body":{"data":{"sessionMessage":{"payload":"ver=1.0"}}}})", "Failed to find body of payload"},
        {R"({"body":{"data":{"sessionMessage":{"payload":"body={\"a\":"}}}})", "Couldn't parse the following json"},
        {R"({"body":{"data":{"sessionMessage":{"payload":"body={\"localPeerAddr\":\"x\"}"}}}})",
         "Couldn't parse the following fixed json"},
    };
    for (const auto &c : cases) {
        LogLines logs;
        json_object *n = velnor_holepunch_json_parse(c.notification, strlen(c.notification));
        // The notification itself must parse, or the failure would not come from its payload.
        ASSERT_NE(n, nullptr) << c.notification;
        EXPECT_EQ(velnor_holepunch_session_message_get_payload(&logs.log, n), nullptr) << c.notification;
        EXPECT_TRUE(logs.has(c.line)) << c.notification;
        json_object_put(n);
    }
}

// The text holds a secret as a plain value, two inside an escaped JSON string, and one whose key
// has a blank before the colon.
TEST(SessionMessageText, MaskHidesSecretsPlainAndEscaped) {
    const std::string text =
        R"({"customData1":"c2VjcmV0","x":"data1","y":{"initialParams":"{\"data1\":\"AAAA\",\"data2\":\"BBBB\"}"},"data2" : "CC"})";
    const std::string masked = velnor_holepunch_mask_json(text);
    // CC is searched with its quotes, so that only the complete value counts as a find.
    for (const char *secret : {"c2VjcmV0", "AAAA", "BBBB", "\"CC\""}) EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    // Here data1 is a value and not a key, so it must stay readable.
    EXPECT_NE(masked.find("\"x\":\"data1\""), std::string::npos) << masked;
    // Masking replaces character by character, so the length stays the same.
    EXPECT_EQ(masked.size(), text.size());
}

std::string typed(const char *type) { return std::string(R"({"dataType":")") + type + R"("})"; }

// The parsed object is handed to the queue together with its text; the tests do not release it
// themselves.
void push(VelnorHolepunchSession *s, const std::string &text) {
    velnor_holepunch_notification_push(s, velnor_holepunch_json_parse(text.data(), text.size()), text.data(),
                                       text.size());
}

TEST(Notifications, WaitSkipsOtherTypesAndLeavesThemQueued) {
    Session session;
    push(session.s, typed("psn:sessionManager:sys:rps:sessionMessage:created"));
    push(session.s, typed("psn:sessionManager:sys:rps:members:created"));
    VelnorHolepunchNotification *n = nullptr;
    // The entry of type 2 was pushed second, so the wait has to look past the session message in
    // front of it.
    ASSERT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 2, 100), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(n->type, 2u);
    // A wait only finds an entry and leaves it in the queue; this call takes it out. The second
    // entry below is not cleared, which is why the count is still 1.
    velnor_holepunch_clear_notification(session.s, n);
    ASSERT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 16, 100), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(n->type, 16u);
    EXPECT_EQ(session.s->notifications.count, 1u);
    // Unknown and untyped notifications are typed 0.
    push(session.s, typed("psn:other"));
    push(session.s, R"({"dataType":5})");
    // Only the newest entry is looked at, the one whose dataType is a number.
    EXPECT_EQ(session.s->notifications.last->type, 0u);
    // Three entries are queued by now, but none is of type 32, so the wait runs out its 50 ms.
    EXPECT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 32, 50), VELNOR_ERR_TIMEOUT);
}

TEST(Notifications, CancelEndsTheWaitAndIsCleared) {
    Session session;
    std::thread canceler([&] {
        // Gives the main thread time to enter the wait, so that the cancel has to wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        velnor_holepunch_main_thread_cancel(session.s, false);
    });
    VelnorHolepunchNotification *n = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 1, 30000), VELNOR_ERR_CANCELED);
    // Far below the 30 seconds allowed, so it was the cancel that ended the wait and not the time
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    canceler.join();
    // The wait resets the flag when it reports the cancel; otherwise the next wait would end at
    // once as well.
    EXPECT_FALSE(session.s->canceled);
    // A cancel made before the wait begins is seen too.
    velnor_holepunch_main_thread_cancel(session.s, false);
    // The flag is checked on entry, so a cancel that comes first is not lost while nobody is
    // waiting.
    EXPECT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 1, 30000), VELNOR_ERR_CANCELED);
}

TEST(Notifications, QueueIsBounded) {
    Session session;
    // Even rounds push a known type and odd ones an unknown type, so about half of the full queue
    // can be displaced.
    for (size_t i = 0; i < VELNOR_HOLEPUNCH_NOTIFICATION_QUEUE_MAX; i++)
        push(session.s, typed(i % 2 ? "psn:other" : "psn:sessionManager:sys:rps:members:created"));
    // Full: unknown ones make room, then new ones are refused.
    for (size_t i = 0; i < VELNOR_HOLEPUNCH_NOTIFICATION_QUEUE_MAX; i++)
        push(session.s, typed("psn:sessionManager:sys:rps:sessionMessage:created"));
    EXPECT_EQ(session.s->notifications.count, VELNOR_HOLEPUNCH_NOTIFICATION_QUEUE_MAX);
    VelnorHolepunchNotification *n = nullptr;
    // An entry from the first round is still found: the flood displaced the unknown ones but not
    // this known type.
    ASSERT_EQ(velnor_holepunch_wait_for_notification(session.s, &n, 2, 10), VELNOR_ERR_SUCCESS);
}

TEST(Notifications, SessionMessageWaitIgnoresUnknownAndEndsOnTerminate) {
    Session session;
    // PING parses with action 0, so the wait for a RESULT must step over it.
    push(session.s, notification_with(R"({"action":"PING","reqId":1,"error":0,"connRequest":{}})"));
    push(session.s, notification_with(R"({"action":"RESULT","reqId":9,"error":0,"connRequest":{}})"));
    VelnorHolepunchSessionMessage *m = nullptr;
    ASSERT_EQ(velnor_holepunch_wait_for_session_message(session.s, &m, VELNOR_HOLEPUNCH_ACTION_RESULT),
              VELNOR_ERR_SUCCESS);
    EXPECT_EQ(m->req_id, 9);
    // The wait returns a parsed message that the caller has to free.
    velnor_holepunch_session_message_free(m);
    // Unlike the plain notification wait, this one takes the entries it has read out of the queue,
    // the skipped PING included.
    EXPECT_EQ(session.s->notifications.count, 0u);
    push(session.s, notification_with(R"({"action":"TERMINATE","reqId":1,"error":0,"connRequest":{}})"));
    // A TERMINATE ends the wait whatever action was asked for, and it is reported as a cancel and
    // not as a timeout.
    EXPECT_EQ(velnor_holepunch_wait_for_session_message(session.s, &m, VELNOR_HOLEPUNCH_ACTION_OFFER),
              VELNOR_ERR_CANCELED);
    EXPECT_TRUE(session.logs.has("Holepunch session received Terminate message"));
}

}  // namespace
