// Holepunch session messages: OFFER, RESULT, ACCEPT and TERMINATE as JSON (built and read by
// json-c), their posting to the account service and the wait for one of them.
#include <json-c/json.h>
#include <json-c/json_pointer.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "remote_internal.h"
#include "velnor/base64.h"
#include "velnor/holepunch.h"

namespace {

// Compact output without added spaces, and with "/" left as it is instead of being written as
// "\/".
constexpr int kPlainFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// The numbers also serve as bits in the action_mask of the wait, so a new action needs a bit of
// its own as well as a name here and in the parser.
const char *action_name(uint32_t action) {
    switch (action) {
        case VELNOR_HOLEPUNCH_ACTION_OFFER: return "OFFER";
        case VELNOR_HOLEPUNCH_ACTION_RESULT: return "RESULT";
        case VELNOR_HOLEPUNCH_ACTION_ACCEPT: return "ACCEPT";
        case VELNOR_HOLEPUNCH_ACTION_TERMINATE: return "TERMINATE";
        default: return "UNKNOWN";
    }
}

// The order of the names has to follow the numeric candidate types, since the type is used as the
// index. Null tells the serializer to give up on the message.
const char *candidate_type_name(uint32_t type) {
    static const char *const kNames[] = {"STATIC", "LOCAL", "STUN", "DERIVED"};
    return type <= 3 ? kNames[type] : nullptr;
}

// Owns one json-c reference.
struct Json {
    json_object *o;
    explicit Json(json_object *obj) : o(obj) {}
    // Releasing a null reference is allowed in json-c, so a failed allocation needs no special
    // case here.
    ~Json() { json_object_put(o); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    json_object *release() {
        json_object *r = o;
        o = nullptr;
        return r;
    }
};

// The object takes over the caller's reference to value. Once added, value is released together
// with obj and must not be put separately.
void add(json_object *obj, const char *key, json_object *value) { json_object_object_add(obj, key, value); }

// Strict about the type: a number sent as text or with a fraction counts as missing. On false, out
// keeps its earlier value.
bool int_member(json_object *obj, const char *key, int64_t *out) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int)) return false;
    *out = json_object_get_int64(v);
    return true;
}

// The text still belongs to the JSON object, so callers copy what they keep before that object is
// released.
bool string_member(json_object *obj, const char *key, const char **out) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string)) return false;
    *out = json_object_get_string(v);
    return true;
}

// The caller owns the result and releases it with json_object_put. The text needs no terminating
// zero; incomplete or malformed input gives null.
json_object *parse_text(const char *text, size_t len) {
    json_tokener *tok = json_tokener_new();
    if (!tok) return nullptr;
    json_object *obj = json_tokener_parse_ex(tok, text, int(len));
    // Trailing bytes after a complete value make the text invalid as a whole.
    if (obj && (json_tokener_get_error(tok) != json_tokener_success || size_t(json_tokener_get_parse_end(tok)) != len)) {
        json_object_put(obj);
        obj = nullptr;
    }
    json_tokener_free(tok);
    return obj;
}

}  // namespace

// json-c keeps the text in a buffer owned by obj, so it is copied here before obj can change or go
// away. An empty result stands for a failed conversion, and the builders below report it as a
// memory error.
std::string velnor_holepunch_json_text(json_object *obj) {
    const char *t = json_object_to_json_string_ext(obj, kPlainFlags);
    return t ? t : "";
}

// Works on the raw text instead of a parsed tree, because it must also handle JSON nested as an
// escaped string and text that failed to parse. For example, "data1":"abc" becomes "data1":"***",
// and the form with \" around name and value is treated alike. Each character is replaced by one
// star, so the length does not change.
std::string velnor_holepunch_mask_json(const std::string &text) {
    // Values of these members are secrets shared with the console; logs show stars instead.
    static const char *const kKeys[] = {"customData1", "data1", "data2"};
    std::string out = text;
    for (const char *key : kKeys) {
        const std::string name = key;
        size_t pos = 0;
        // The search goes on from behind the name just found, or behind its masked value, so it
        // moves forward even when what follows does not look like a member and the match is passed
        // over.
        while ((pos = out.find(name, pos)) != std::string::npos) {
            size_t i = pos + name.size();
            pos = i;
            // The member name ends with a quote, possibly escaped; then a colon and the value's quote.
            if (i < out.size() && out[i] == '\\') i++;
            if (i >= out.size() || out[i] != '"') continue;
            i++;
            while (i < out.size() && out[i] == ' ') i++;
            if (i >= out.size() || out[i] != ':') continue;
            i++;
            while (i < out.size() && out[i] == ' ') i++;
            if (i < out.size() && out[i] == '\\') i++;
            if (i >= out.size() || out[i] != '"') continue;
            i++;
            while (i < out.size() && out[i] != '"' && out[i] != '\\') out[i++] = '*';
            pos = i;
        }
    }
    return out;
}

// On success out holds the text. With short_form, or without a conn_request, connRequest is still
// written but as an empty object, which the parser below accepts and reads back as no request.
VelnorErrorCode velnor_holepunch_message_to_json(VelnorLog *log, int64_t account_id,
                                                 const VelnorHolepunchSessionMessage *message, bool short_form,
                                                 std::string *out) {
    Json msg(json_object_new_object());
    if (!msg.o) return VELNOR_ERR_MEMORY;
    add(msg.o, "action", json_object_new_string(action_name(message->action)));
    add(msg.o, "reqId", json_object_new_int(message->req_id));
    add(msg.o, "error", json_object_new_int(message->error));
    json_object *req = json_object_new_object();
    if (!req) return VELNOR_ERR_MEMORY;
    add(msg.o, "connRequest", req);
    const VelnorHolepunchConnRequest *cr = message->conn_request;
    if (!short_form && cr) {
        // Until it is added to req near the end, this array belongs to nobody else, so each early
        // return in between has to release it. msg and req are released by the Json destructor.
        json_object *candidates = json_object_new_array();
        for (uint64_t i = 0; candidates && i < cr->candidate_count; i++) {
            const VelnorHolepunchCandidate &c = cr->candidates[i];
            const char *type = candidate_type_name(c.type);
            if (!type) {
                VELNOR_LOGE(log, "Undefined candidate type %d", int(c.type));
                json_object_put(candidates);
                return VELNOR_ERR_UNKNOWN;
            }
            json_object *jc = json_object_new_object();
            add(jc, "type", json_object_new_string(type));
            // The length is bounded by the field size, so an address that fills its array without
            // a terminating zero is not read past the end.
            add(jc, "addr", json_object_new_string_len(c.addr, int(strnlen(c.addr, sizeof(c.addr)))));
            add(jc, "mappedAddr",
                json_object_new_string_len(c.mapped_addr, int(strnlen(c.mapped_addr, sizeof(c.mapped_addr)))));
            add(jc, "port", json_object_new_int(c.port));
            add(jc, "mappedPort", json_object_new_int(c.mapped_port));
            json_object_array_add(candidates, jc);
        }
        // Sized for 16 key bytes, which give 24 base64 characters.
        char skey[velnor_base64_encoded_size(16)];
        if (velnor_base64_encode(cr->skey, sizeof(cr->skey), skey, sizeof(skey)) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "session_message_serialize: Could not encode skey into base64.");
            json_object_put(candidates);
            return VELNOR_ERR_UNKNOWN;
        }
        char hashed[velnor_base64_encoded_size(VELNOR_HOLEPUNCH_HASHED_ID_SIZE)] = "";
        // An id without a non-zero byte is treated as not set: it is not encoded, and the member
        // goes out as an empty text.
        bool hashed_zero = true;
        for (uint8_t b : cr->local_hashed_id) hashed_zero = hashed_zero && b == 0;
        if (!hashed_zero &&
            velnor_base64_encode(cr->local_hashed_id, sizeof(cr->local_hashed_id), hashed, sizeof(hashed)) !=
                VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "session_message_serialize: Could not encode hashed_id into base64.");
            json_object_put(candidates);
            return VELNOR_ERR_UNKNOWN;
        }
        json_object *peer = json_object_new_object();
        // Account ids are written as decimal text and not as JSON numbers, here and in the
        // envelope.
        add(peer, "accountId", json_object_new_string(std::to_string(account_id).c_str()));
        add(peer, "platform", json_object_new_string("REMOTE_PLAY"));
        // Written as 64-bit because an unsigned 32-bit id may not fit json-c's plain int:
        // 4294967295 would come out as -1.
        add(req, "sid", json_object_new_int64(cr->sid));
        add(req, "peerSid", json_object_new_int64(cr->peer_sid));
        add(req, "skey", json_object_new_string(skey));
        add(req, "natType", json_object_new_int(cr->nat_type));
        add(req, "candidate", candidates);
        add(req, "defaultRouteMacAddr", json_object_new_string(""));
        add(req, "localPeerAddr", peer);
        add(req, "localHashedId", json_object_new_string(hashed));
    }
    *out = velnor_holepunch_json_text(msg.o);
    return out->empty() ? VELNOR_ERR_MEMORY : VELNOR_ERR_SUCCESS;
}

// Wraps a serialized message for delivery to the console named by the session. The receiving
// direction is undone by velnor_holepunch_session_message_get_payload, which looks for the same
// "body=" mark.
VelnorErrorCode velnor_holepunch_message_envelope(const VelnorHolepunchSession *session, const std::string &message,
                                                  std::string *out) {
    Json env(json_object_new_object());
    if (!env.o) return VELNOR_ERR_MEMORY;
    char duid[2 * VELNOR_HOLEPUNCH_DUID_SIZE + 1];
    // Two lowercase hex digits per byte, so 0x0a becomes "0a". Each call also writes a terminating
    // zero that the next one overwrites; the last lands in the extra byte of the array.
    for (size_t i = 0; i < VELNOR_HOLEPUNCH_DUID_SIZE; i++)
        snprintf(duid + 2 * i, 3, "%02x", session->console_duid[i]);
    add(env.o, "channel", json_object_new_string("remote_play:1"));
    // The message travels as one JSON string: json-c escapes its quotes and anything else.
    const std::string payload = "ver=1.0, type=text, body=" + message;
    add(env.o, "payload", json_object_new_string_len(payload.data(), int(payload.size())));
    json_object *to = json_object_new_array();
    json_object *member = json_object_new_object();
    add(member, "accountId", json_object_new_string(std::to_string(session->account_id).c_str()));
    add(member, "deviceUniqueId", json_object_new_string(duid));
    add(member, "platform", json_object_new_string(session->console_type ? "PS5" : "PS4"));
    json_object_array_add(to, member);
    add(env.o, "to", to);
    *out = velnor_holepunch_json_text(env.o);
    return out->empty() ? VELNOR_ERR_MEMORY : VELNOR_ERR_SUCCESS;
}

// Serializes, wraps and posts in one blocking call. The message is turned into text before the
// request is made and is not kept, so callers may build it on their stack.
VelnorErrorCode velnor_holepunch_http_send_session_message(VelnorHolepunchSession *session,
                                                           const VelnorHolepunchSessionMessage *message,
                                                           bool short_form) {
    VelnorLog *log = session->log;
    std::string text, envelope;
    VelnorErrorCode err = velnor_holepunch_message_to_json(log, session->account_id, message, short_form, &text);
    if (err == VELNOR_ERR_SUCCESS) err = velnor_holepunch_message_envelope(session, text, &envelope);
    // Only running out of memory is passed on as it is; other failures to build the text, such as
    // an undefined candidate type, reach the caller as unknown.
    if (err != VELNOR_ERR_SUCCESS) return err == VELNOR_ERR_MEMORY ? err : VELNOR_ERR_UNKNOWN;
    VELNOR_LOGV(log, "Message to send: %s", envelope.c_str());
    // The id becomes part of the request path below, so a session that has no well-formed id yet
    // stops here and nothing is posted.
    if (!velnor_holepunch_uuid_valid(session->session_id)) return VELNOR_ERR_UNINITIALIZED;
    VelnorHolepunchRequest request;
    request.name = "http_send_session_message";
    request.host = VELNOR_PSN_HOST_API;
    request.path = std::string("/api/sessionManager/v1/remotePlaySessions/") + session->session_id + "/sessionMessage";
    request.body = envelope;
    request.has_body = true;
    // Posted by the punch, which passes over a failed post, and by the acknowledgement poster:
    // neither may use up a cancel that the punch's next check must see.
    request.cancel = VELNOR_CANCEL_LEAVES;
    VelnorHolepunchResponse response;
    err = velnor_holepunch_http_request(session, request, &response);
    // Other errors are returned without a log line from here; this one means that the server
    // answered, so its status is worth recording.
    if (err == VELNOR_ERR_HTTP_STATUS) {
        VELNOR_LOGE(log, "http_send_session_message: Sending holepunch session message failed with HTTP code %ld.",
                    response.status);
        VELNOR_LOGV(log, "Request Body: %s", envelope.c_str());
    }
    return err;
}

// Tells the console which candidate was chosen, as a full message with that single candidate.
// req_id is put into the message unchanged.
VelnorErrorCode velnor_holepunch_send_accept(VelnorHolepunchSession *session, uint16_t req_id,
                                             const VelnorHolepunchCandidate *candidate) {
    VelnorHolepunchConnRequest req{};
    // The request needs a pointer to a modifiable candidate, hence the copy. copy and req live on
    // this stack frame, so msg must not be given to velnor_holepunch_session_message_free.
    VelnorHolepunchCandidate copy = *candidate;
    req.sid = session->sid_local;
    req.peer_sid = session->sid_console;
    req.nat_type = 0;
    req.candidates = &copy;
    req.candidate_count = 1;
    VelnorHolepunchSessionMessage msg{};
    msg.action = VELNOR_HOLEPUNCH_ACTION_ACCEPT;
    msg.req_id = req_id;
    msg.error = 0;
    msg.conn_request = &req;
    return velnor_holepunch_http_send_session_message(session, &msg, false);
}

// Acknowledges a message by its req_id. The short form leaves connRequest empty, and the zeroed
// msg already carries error 0.
VelnorErrorCode velnor_holepunch_send_result(VelnorHolepunchSession *session, uint16_t req_id) {
    VelnorHolepunchSessionMessage msg{};
    msg.action = VELNOR_HOLEPUNCH_ACTION_RESULT;
    msg.req_id = req_id;
    return velnor_holepunch_http_send_session_message(session, &msg, true);
}

// Extracts the message that is nested as text inside a notification and parses it into a new
// object, which the caller must release. The notification is only read. Null means that the
// payload is absent, not a string, lacks "body=" or does not parse.
json_object *velnor_holepunch_session_message_get_payload(VelnorLog *log, json_object *notification) {
    json_object *payload = nullptr;
    // The pointer lookup lends the payload without adding a reference, so it is not released here.
    if (json_pointer_get(notification, "/body/data/sessionMessage/payload", &payload) != 0 || !payload) {
        VELNOR_LOGE(log, "session_message_get_payload: Failed to get payload");
        VELNOR_LOGV(log, "%s", velnor_holepunch_mask_json(velnor_holepunch_json_text(notification)).c_str());
        return nullptr;
    }
    if (!json_object_is_type(payload, json_type_string)) {
        VELNOR_LOGE(log, "session_message_get_payload: Payload is not a string");
        VELNOR_LOGV(log, "%s", velnor_holepunch_mask_json(velnor_holepunch_json_text(notification)).c_str());
        return nullptr;
    }
    const std::string text(json_object_get_string(payload), size_t(json_object_get_string_len(payload)));
    const size_t at = text.find("body=");
    if (at == std::string::npos) {
        VELNOR_LOGE(log, "session_message_get_payload: Failed to find body of payload");
        return nullptr;
    }
    // Skips the 5 characters of "body=". What stands before the first such mark, such as version
    // and type, is not examined.
    std::string body = text.substr(at + 5);
    // The console sends localPeerAddr without a value: an empty object is put in its place.
    const std::string member = "\"localPeerAddr\"";
    // The quotes are part of the search text, so a longer member name that merely contains this
    // one does not match.
    size_t pos = body.find(member);
    if (pos != std::string::npos) {
        size_t i = pos + member.size();
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) i++;
        if (i < body.size() && body[i] == ':') {
            const size_t colon = i;
            i++;
            while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) i++;
            // Anything but an opening brace after the colon is taken as a missing value. For
            // example, "localPeerAddr":,"sid":1 becomes "localPeerAddr":{},"sid":1. Without this
            // the parser would reject the whole body.
            if (i >= body.size() || body[i] != '{') {
                std::string fixed = body;
                fixed.insert(colon + 1, "{}");
                json_object *obj = parse_text(fixed.data(), fixed.size());
                if (!obj) {
                    VELNOR_LOGE(log, "Couldn't parse the following fixed json: %s",
                                velnor_holepunch_mask_json(fixed).c_str());
                    return nullptr;
                }
                return obj;
            }
        }
    }
    json_object *obj = parse_text(body.data(), body.size());
    if (!obj) VELNOR_LOGE(log, "Couldn't parse the following json: %s", velnor_holepunch_mask_json(body).c_str());
    return obj;
}

namespace {

// Expects r zeroed, since optional or short values leave its bytes untouched. Stops at the first
// missing or mistyped member with r partly filled; the caller then frees the whole message. Texts
// are copied, so r does not depend on jr afterwards.
VelnorErrorCode parse_conn_request(VelnorLog *log, json_object *jr, VelnorHolepunchConnRequest *r) {
    int64_t v = 0;
    const char *s = nullptr;
    if (!int_member(jr, "sid", &v)) {
        VELNOR_LOGE(log, "Coudln't parse sid field from connection request json.");
        return VELNOR_ERR_UNKNOWN;
    }
    r->sid = uint32_t(v);
    if (!int_member(jr, "peerSid", &v)) {
        VELNOR_LOGE(log, "Coudln't parse peer sid field from connection request json.");
        return VELNOR_ERR_UNKNOWN;
    }
    r->peer_sid = uint32_t(v);
    if (!string_member(jr, "skey", &s)) {
        VELNOR_LOGE(log, "Coudln't parse skey field from connection request json.");
        return VELNOR_ERR_UNKNOWN;
    }
    {
        // 64 bytes take 88 base64 characters, which is why longer text is refused before decoding.
        uint8_t buf[64];
        size_t n = sizeof(buf);
        VelnorErrorCode err = strlen(s) > 88 ? VELNOR_ERR_BUFFER_TOO_SMALL : velnor_base64_decode(s, strlen(s), buf, &n);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "session_message_parse: Failed to decode skey: '%s'", s);
            return err;
        }
        // A longer key is cut to the size of the field, and a shorter one leaves the rest zero.
        memcpy(r->skey, buf, n < sizeof(r->skey) ? n : sizeof(r->skey));
    }
    if (!int_member(jr, "natType", &v)) return VELNOR_ERR_UNKNOWN;
    r->nat_type = uint8_t(v);
    if (!string_member(jr, "defaultRouteMacAddr", &s)) {
        VELNOR_LOGE(log, "Coudln't parse default route mac addr field from connection request json.");
        return VELNOR_ERR_UNKNOWN;
    }
    // Just a text of 17 characters, six hex pairs with five separators, is read as an address.
    // Other lengths are accepted and leave the address zero.
    if (strlen(s) == 17) {
        for (int i = 0; i < 6; i++) {
            // Pair i starts at 3 * i, so the last one takes characters 15 and 16. No separator
            // follows it, which is why the colon is checked for i < 5 alone.
            const char *p = s + 3 * i;
            if (!isxdigit(uint8_t(p[0])) || !isxdigit(uint8_t(p[1])) || (i < 5 && p[2] != ':')) {
                VELNOR_LOGE(log, "Coudln't parse default route mac addr field from connection request json.");
                return VELNOR_ERR_UNKNOWN;
            }
            r->default_route_mac[i] = uint8_t(strtoul(std::string(p, 2).c_str(), nullptr, 16));
        }
    }
    if (!string_member(jr, "localHashedId", &s)) {
        VELNOR_LOGE(log, "Coudln't parse local hashed id field from connection request json.");
        return VELNOR_ERR_UNKNOWN;
    }
    {
        uint8_t buf[VELNOR_HOLEPUNCH_HASHED_ID_SIZE];
        // n goes in as the room in buf and is used afterwards as the number of bytes decoded, so a
        // shorter id leaves the remaining bytes of the field zero.
        size_t n = sizeof(buf);
        VelnorErrorCode err = velnor_base64_decode(s, strlen(s), buf, &n);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "session_message_parse: Failed to decode localHashedId: '%s'", s);
            return err;
        }
        memcpy(r->local_hashed_id, buf, n);
    }
    json_object *arr = nullptr;
    if (!json_object_object_get_ex(jr, "candidate", &arr) || !json_object_is_type(arr, json_type_array)) {
        VELNOR_LOGE(log, "Coudln't parse candidate field from connection request json.");
        return VELNOR_ERR_UNKNOWN;
    }
    const size_t count = json_object_array_length(arr);
    // An empty list is valid: candidates stays null with a count of 0, and no allocation is tried.
    if (count) {
        r->candidates = static_cast<VelnorHolepunchCandidate *>(calloc(count, sizeof(VelnorHolepunchCandidate)));
        if (!r->candidates) return VELNOR_ERR_MEMORY;
    }
    // Set before the entries are filled, so that after a failure halfway the count still matches
    // the allocated array. Entries not reached are zero from calloc.
    r->candidate_count = count;
    for (size_t i = 0; i < count; i++) {
        json_object *jc = json_object_array_get_idx(arr, i);
        VelnorHolepunchCandidate &c = r->candidates[i];
        if (!json_object_is_type(jc, json_type_object)) {
            VELNOR_LOGE(log, "Coudln't parse candidate json.");
            return VELNOR_ERR_UNKNOWN;
        }
        if (!string_member(jc, "type", &s)) {
            VELNOR_LOGE(log, "Coudln't parse type field from candidate json.");
            return VELNOR_ERR_UNKNOWN;
        }
        // An unrecognized name falls back to STATIC instead of failing the message, unlike the
        // serializer, which refuses an unknown number.
        c.type = !strcmp(s, "LOCAL")     ? VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL
                 : !strcmp(s, "STUN")    ? VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN
                 : !strcmp(s, "DERIVED") ? VELNOR_HOLEPUNCH_CANDIDATE_TYPE_DERIVED
                                         : VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC;
        if (!string_member(jc, "addr", &s)) {
            VELNOR_LOGE(log, "Coudln't parse addr field from candidate json.");
            return VELNOR_ERR_UNKNOWN;
        }
        // Cuts an overlong address to the field size and terminates it in either case.
        snprintf(c.addr, sizeof(c.addr), "%s", s);
        if (!string_member(jc, "mappedAddr", &s)) {
            VELNOR_LOGE(log, "Coudln't parse mapped addr field from candidate json.");
            return VELNOR_ERR_UNKNOWN;
        }
        snprintf(c.mapped_addr, sizeof(c.mapped_addr), "%s", s);
        if (!int_member(jc, "port", &v)) {
            VELNOR_LOGE(log, "Coudln't parse port field from candidate json.");
            return VELNOR_ERR_UNKNOWN;
        }
        c.port = uint16_t(v);
        if (!int_member(jc, "mappedPort", &v)) {
            VELNOR_LOGE(log, "Coudln't parse mapped port field from candidate json.");
            return VELNOR_ERR_UNKNOWN;
        }
        c.mapped_port = uint16_t(v);
    }
    return VELNOR_ERR_SUCCESS;
}

}  // namespace

// Builds a message from body, which stays with the caller and may be released right afterwards. On
// success the caller owns the result and frees it with velnor_holepunch_session_message_free; on
// failure out is null.
VelnorErrorCode velnor_holepunch_session_message_parse(VelnorLog *log, json_object *body,
                                                       VelnorHolepunchSessionMessage **out) {
    *out = nullptr;
    auto *msg = static_cast<VelnorHolepunchSessionMessage *>(calloc(1, sizeof(VelnorHolepunchSessionMessage)));
    if (!msg) return VELNOR_ERR_MEMORY;
    // Starts as the error for a schema mismatch, so the checks below can jump to fail without
    // setting it.
    VelnorErrorCode err = VELNOR_ERR_UNKNOWN;
    const char *action = nullptr;
    int64_t v = 0;
    json_object *jr = nullptr;
    if (!json_object_is_type(body, json_type_object) || !string_member(body, "action", &action)) {
        VELNOR_LOGE(log, "Coudln't parse action field from message json.");
        goto fail;
    }
    // An unknown action becomes 0 and is not an error. It matches no bit of a mask, so the wait
    // below drops such a message and goes on.
    msg->action = !strcmp(action, "OFFER")       ? VELNOR_HOLEPUNCH_ACTION_OFFER
                  : !strcmp(action, "ACCEPT")    ? VELNOR_HOLEPUNCH_ACTION_ACCEPT
                  : !strcmp(action, "TERMINATE") ? VELNOR_HOLEPUNCH_ACTION_TERMINATE
                  : !strcmp(action, "RESULT")    ? VELNOR_HOLEPUNCH_ACTION_RESULT
                                                 : 0;
    if (!int_member(body, "reqId", &v)) {
        VELNOR_LOGE(log, "Coudln't parse reqid field from message json.");
        goto fail;
    }
    msg->req_id = uint16_t(v);
    if (!int_member(body, "error", &v)) {
        VELNOR_LOGE(log, "Coudln't parse error field from message json.");
        goto fail;
    }
    msg->error = uint16_t(v);
    if (!json_object_object_get_ex(body, "connRequest", &jr) || !json_object_is_type(jr, json_type_object)) {
        VELNOR_LOGE(log, "Coudln't parse connRequest field from message json.");
        goto fail;
    }
    // The member must be an object even in messages that carry no request; an empty one leaves
    // conn_request null, so users have to check it.
    if (json_object_object_length(jr) > 0) {
        msg->conn_request = static_cast<VelnorHolepunchConnRequest *>(calloc(1, sizeof(VelnorHolepunchConnRequest)));
        if (!msg->conn_request) {
            err = VELNOR_ERR_MEMORY;
            goto fail;
        }
        err = parse_conn_request(log, jr, msg->conn_request);
        if (err != VELNOR_ERR_SUCCESS) goto fail;
    }
    *out = msg;
    return VELNOR_ERR_SUCCESS;
fail:
    VELNOR_LOGE(log, "session_message_parse: Unexpected JSON schema for holepunch session message.");
    VELNOR_LOGV(log, "%s", velnor_holepunch_mask_json(velnor_holepunch_json_text(body)).c_str());
    velnor_holepunch_session_message_free(msg);
    // Narrows the detailed codes, such as a base64 error from the connection request, to two: out
    // of memory or unknown.
    return err == VELNOR_ERR_MEMORY ? VELNOR_ERR_MEMORY : VELNOR_ERR_UNKNOWN;
}

// Returns the first message whose action is in action_mask; the caller then owns it. Others are
// consumed and dropped, except that TERMINATE ends the wait whatever the mask says. The time limit
// applies to a single notification, so a dropped message starts it afresh.
VelnorErrorCode velnor_holepunch_wait_for_session_message(VelnorHolepunchSession *session,
                                                          VelnorHolepunchSessionMessage **out, uint32_t action_mask) {
    VelnorLog *log = session->log;
    *out = nullptr;
    for (;;) {
        VelnorHolepunchNotification *n = nullptr;
        VelnorErrorCode err = velnor_holepunch_wait_for_notification(
            session, &n, VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE_CREATED, session->notification_wait_ms);
        if (err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGE(log, "Timed out waiting for holepunch session message notification.");
            return err;
        }
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Failed to wait for holepunch session message notification.");
            return err;
        }
        // Checked once a notification has arrived and before it is consumed: on a cancel it is not
        // cleared.
        if (velnor_holepunch_take_canceled(session)) return VELNOR_ERR_CANCELED;
        json_object *body = velnor_holepunch_session_message_get_payload(log, n->json);
        VelnorHolepunchSessionMessage *msg = nullptr;
        err = body ? velnor_holepunch_session_message_parse(log, body, &msg) : VELNOR_ERR_UNKNOWN;
        // Also reached with a null body, which json-c accepts. msg holds its own copies by now.
        json_object_put(body);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Failed to parse holepunch session message");
            // A broken message would otherwise be met again by every later wait.
            velnor_holepunch_clear_notification(session, n);
            return err;
        }
        // Reported with the same code as a local cancel, so callers see both as the end of the
        // attempt.
        if (msg->action == VELNOR_HOLEPUNCH_ACTION_TERMINATE) {
            VELNOR_LOGW(log, "Holepunch session received Terminate message, terminating %d", int(msg->action));
            velnor_holepunch_session_message_free(msg);
            velnor_holepunch_clear_notification(session, n);
            return VELNOR_ERR_CANCELED;
        }
        if (msg->action & action_mask) {
            // Cleared so that a later wait does not get the same message again. msg was built from
            // separately parsed text and stays valid without the notification.
            velnor_holepunch_clear_notification(session, n);
            *out = msg;
            return VELNOR_ERR_SUCCESS;
        }
        VELNOR_LOGV(log, "Ignoring holepunch session message with action %d", int(msg->action));
        velnor_holepunch_session_message_free(msg);
        velnor_holepunch_clear_notification(session, n);
    }
}

// Same result and ownership as the parser above, but starting from bare message JSON, without the
// notification around it or the localPeerAddr repair.
VelnorErrorCode velnor_holepunch_session_message_parse_text(VelnorLog *log, const char *text, size_t len,
                                                            VelnorHolepunchSessionMessage **out) {
    *out = nullptr;
    json_object *obj = parse_text(text, len);
    if (!obj) return VELNOR_ERR_UNKNOWN;
    const VelnorErrorCode err = velnor_holepunch_session_message_parse(log, obj, out);
    json_object_put(obj);
    return err;
}

// Gives other sources the strict parser, which refuses trailing bytes. The caller releases the
// result.
json_object *velnor_holepunch_json_parse(const char *text, size_t len) { return parse_text(text, len); }
