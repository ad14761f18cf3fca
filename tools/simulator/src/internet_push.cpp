// The simulated console's push channel to the account service: its own WebSocket (the
// engine's RFC 6455 client, with the console's token), the start command, the join and
// customData1, and the session messages of both punches. The token, data1, data2 and
// customData1 are never logged.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "KxCore/BoundedJson.h"
#include "internet_link.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/common.h"
#include "velnor/websocket.h"

namespace kxsim {
namespace {

using json = nlohmann::json;
// Runs the console's side of the account service on one thread: it fetches the push host over
// HTTPS, opens the WebSocket and then loops over its frames. Whole messages go to on_text, which
// hands the start command to on_start and session messages to on_message. Replies leave as HTTPS
// POSTs, not over the WebSocket. on_start has to come first, since it sets the session id that the
// POST paths use. The control link is punched first, and the loop sends the data OFFER once that
// punch has finished. Per-link state sits in arrays indexed by LinkIndex.
constexpr const char *kSessions = "/api/sessionManager/v1/remotePlaySessions/";
constexpr const char *kStartType = "kx:remotePlay:start";
constexpr const char *kMessageType = "psn:sessionManager:sys:rps:sessionMessage:created";
constexpr const char *kPayloadPrefix = "ver=1.0, type=text, body=";
constexpr const char *kZeroSkey = "AAAAAAAAAAAAAAAAAAAAAA==";
// Requests run on the push thread, so one POST can hold up the receive loop for this long.
constexpr long kHttpTimeoutS = 10;
// A try can itself last up to kHttpTimeoutS, so 30 tries that all time out take 30 * (10 + 1) =
// 330 seconds.
constexpr int kConnectTries = 30;  // one a second
// Also sets how soon an idle loop notices that the control punch has finished, because that is
// looked at between receives.
constexpr uint64_t kRecvWaitMs = 200;
constexpr size_t kMaxResponse = 1 << 20;

std::string b64(const uint8_t *data, size_t size) {
    std::string out(velnor_base64_encoded_size(size), '\0');
    if (velnor_base64_encode(data, size, out.data(), out.size()) != VELNOR_ERR_SUCCESS) return "";
    out.resize(strlen(out.c_str()));
    return out;
}

// Takes text that decodes to exactly N bytes and leaves *out alone otherwise. The 64-byte buffer
// bounds N; it is wiped because it can hold data1 or data2.
template <size_t N>
bool unb64(const std::string &text, std::array<uint8_t, N> *out) {
    uint8_t buf[64];
    size_t size = sizeof(buf);
    if (velnor_base64_decode(text.c_str(), text.size(), buf, &size) != VELNOR_ERR_SUCCESS || size != N) return false;
    memcpy(out->data(), buf, N);
    OPENSSL_cleanse(buf, sizeof(buf));
    return true;
}

// Lower case matters: on_start compares the result with the command's duid as plain text.
std::string hex(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// libcurl takes a return value other than the size it offered as an error. Returning 0 past 1 MiB
// therefore ends the transfer, and request() gives 0.
size_t collect(char *data, size_t size, size_t count, void *user) {
    auto *out = static_cast<std::string *>(user);
    if (out->size() + size * count > kMaxResponse) return 0;
    out->append(data, size * count);
    return size * count;
}

// start() and stop() belong to the owner's thread; run() and what it calls belong to thread_.
// stop() has to come before destruction, because destroying a std::thread that is still joinable
// ends the process.
class PushChannel : public Service {
public:
    explicit PushChannel(LinkControl &links) : links_(links) {}

    bool start(Console &console, std::string *error) override {
        console_ = &console;
        if (velnor_constants_text(nullptr, "psn_api_host", &api_host_) != VELNOR_ERR_SUCCESS ||
            velnor_constants_text(nullptr, "psn_push_host", &push_host_) != VELNOR_ERR_SUCCESS) {
            *error = "the push channel needs psn_api_host and psn_push_host in the constants file";
            return false;
        }
        velnor_log_init(&log_, VELNOR_LOG_ERROR | VELNOR_LOG_WARNING, &PushChannel::engine_log, this);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // Only waits: the console's stop signal is what ends an open channel. An HTTPS request under
    // way can delay that by up to its timeout. After a failed start() there is no thread and
    // nothing happens.
    void stop() override {
        if (thread_.joinable()) thread_.join();
    }

private:
    const InternetOptions &opts() const { return console_->config().internet; }
    void note(const std::string &text) { console_->log().note("push: " + text); }
    static void engine_log(uint32_t, const char *text, void *user) {
        static_cast<PushChannel *>(user)->note(std::string("websocket: ") + text);
    }

    static bool prepare(void *curl, void *user) {
        const auto *self = static_cast<const PushChannel *>(user);
        if (!self->opts().psn_ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, self->opts().psn_ca.c_str());
        return true;
    }

    // One HTTPS request with the console's token; the status, 0 when the transfer failed.
    long request(const std::string &method, const std::string &url, const std::string &body, std::string *response) {
        CURL *curl = curl_easy_init();
        if (!curl) return 0;
        curl_slist *headers = nullptr;
        const std::string auth = "Authorization: Bearer " + opts().psn_token;
        // curl_slist_append copies the text, but CURLOPT_HTTPHEADER keeps only the pointer to the
        // list, so the list must last until the transfer is over.
        headers = curl_slist_append(headers, auth.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHttpTimeoutS);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Any other scheme makes the transfer fail, which keeps the bearer token off plain HTTP.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        if (!opts().psn_ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opts().psn_ca.c_str());
        // Setting the fields also turns the request into a POST; otherwise it is a GET. libcurl
        // does not copy the body, so it has to outlive the transfer.
        if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
        long status = 0;
        const CURLcode rc = curl_easy_perform(curl);
        // An HTTP error such as 403 is still CURLE_OK and comes back as its status, so callers
        // test for 200.
        if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        else note(std::string(method) + " failed: " + curl_easy_strerror(rc));
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return status;
    }

    // Needs session_id_ from on_start. Other 2xx answers count as failures too. The note names the
    // path's tail but not the body, which can carry customData1.
    bool post_session(const std::string &tail, const std::string &body) {
        std::string response;
        const long status = request("POST", "https://" + api_host_ + kSessions + session_id_ + tail, body, &response);
        if (status != 200) note("POST " + tail + " answered " + std::to_string(status));
        return status == 200;
    }

    // Posts one session message to the client, in the envelope the account service relays.
    void send_message(const std::string &message, const std::string &what) {
        const json envelope = {
            {"channel", "remote_play:1"},
            {"payload", kPayloadPrefix + message},
            {"to", {{{"accountId", client_account_}, {"deviceUniqueId", "client"}, {"platform", "REMOTE_PLAY"}}}}};
        if (post_session("/sessionMessage", envelope.dump())) note("sent " + what);
    }

    std::string candidate(const char *type, const std::string &addr, uint16_t port) {
        return std::string(R"({"type":")") + type + R"(","addr":")" + addr + R"(","mappedAddr":"0.0.0.0","port":)" +
               std::to_string(port) + R"(,"mappedPort":0})";
    }

    // Our OFFER for one socket: its STATIC (the gateway's) and LOCAL candidates. The
    // localPeerAddr member has no value, as consoles send it.
    void send_offer(int link) {
        const uint16_t port = links_.link_port(link);
        const std::string pub = opts().psn_public.empty() ? console_->config().address : opts().psn_public;
        const auto hashed = links_.own_hashed_id();
        // OFFER, ACCEPT and TERMINATE draw from one counter, while a RESULT repeats the client's
        // id. An undisturbed run uses 1 and 2 for the control OFFER and ACCEPT, then 3 and 4 for
        // the data link.
        const int id = next_request_++;
        // Put together as text because json cannot write a member without a value. peerSid is 0 on
        // the control link, as the client's session id is not known before its own OFFER.
        const std::string message =
            R"({"action":"OFFER","reqId":)" + std::to_string(id) + R"(,"error":0,"connRequest":{"sid":)" +
            std::to_string(links_.own_sid()) + R"(,"peerSid":)" + std::to_string(link == kLinkCtrl ? 0 : client_sid_) +
            R"(,"skey":")" + kZeroSkey + R"(","natType":1,"candidate":[)" + candidate("STATIC", pub, port) + "," +
            candidate("LOCAL", console_->config().address, port) +
            R"(],"defaultRouteMacAddr":"","localPeerAddr":,"localHashedId":")" + b64(hashed.data(), hashed.size()) +
            R"("}})";
        // Set before the POST and whatever its outcome, so the loop sends one data OFFER at most.
        // current_ now ties the client's next OFFER and ACCEPT to this link.
        offered_[link] = true;
        current_ = link;
        send_message(message, std::string("OFFER ") + std::to_string(id) + (link == kLinkCtrl ? " (control)" : " (data)"));
    }

    void send_result(int req_id) {
        send_message(R"({"action":"RESULT","reqId":)" + std::to_string(req_id) + R"(,"error":0,"connRequest":{}})",
                     "RESULT " + std::to_string(req_id));
    }

    void send_accept(int link, const PeerOffer &peer) {
        ProbeCandidate reached;
        if (!links_.punched_peer(link, &reached) && !peer.candidates.empty()) reached = peer.candidates.front();
        const int id = next_request_++;
        const std::string message =
            R"({"action":"ACCEPT","reqId":)" + std::to_string(id) + R"(,"error":0,"connRequest":{"sid":)" +
            std::to_string(links_.own_sid()) + R"(,"peerSid":)" + std::to_string(peer.sid) + R"(,"skey":")" +
            kZeroSkey + R"(","natType":0,"candidate":[)" + candidate("STUN", reached.address, reached.port) +
            R"(],"defaultRouteMacAddr":"","localPeerAddr":,"localHashedId":""}})";
        send_message(message, "ACCEPT " + std::to_string(id));
    }

    // The start command: the session, the client's account and the values that key the
    // registration; then the join, customData1 and the control OFFER.
    void on_start(const json &data) {
        // Two levels of JSON are carried as strings, command inside the data and initialParams
        // inside its parameters, so each is parsed on its own.
        const json command = kx::parseJson(data.value("command", std::string())).value;
        if (!command.is_object() || !command.contains("commandDetail")) return note("start command without detail");
        const json &detail = command["commandDetail"];
        const std::string initial =
            detail.contains("parameters") ? detail["parameters"].value("initialParams", std::string()) : "";
        const json params = kx::parseJson(initial).value;
        // Each value is tested with a null default, so a missing member and one of the wrong type
        // fail alike before get() or [] touches it. Both keys must decode to 16 bytes.
        std::array<uint8_t, 16> data1{}, data2{}, custom{};
        if (!params.is_object() || !params.value("sessionId", json()).is_string() ||
            !params.value("data1", json()).is_string() || !params.value("data2", json()).is_string() ||
            !unb64(params["data1"].get<std::string>(), &data1) || !unb64(params["data2"].get<std::string>(), &data2))
            return note("start command with unreadable parameters");
        // Checked before session state changes, so a command for another device leaves the current
        // session as it was.
        if (detail.value("duid", std::string()) != hex(opts().psn_duid.data(), opts().psn_duid.size()))
            return note("start command for another console");
        session_id_ = params["sessionId"].get<std::string>();
        client_account_ = params.contains("accountId") ? params["accountId"].dump() : "0";
        velnor_random_bytes_crypt(custom.data(), custom.size());
        // The keys are handed over before the join and the OFFER, so they are in place before the
        // client can answer that OFFER.
        links_.set_keys(data1, data2, custom);
        note("start command for session " + session_id_);
        // customData1 goes out Base64-encoded twice: 16 bytes become 24 characters, and those
        // become 32.
        const std::string once = b64(custom.data(), custom.size());
        const std::string twice = b64(reinterpret_cast<const uint8_t *>(once.data()), once.size());
        OPENSSL_cleanse(data1.data(), data1.size());
        OPENSSL_cleanse(data2.data(), data2.size());
        OPENSSL_cleanse(custom.data(), custom.size());
        const json member = {{"members", {{{"deviceUniqueId", hex(opts().psn_duid.data(), opts().psn_duid.size())}}}}};
        // Each step needs the one before: a failed join or customData1 ends here without an OFFER.
        if (!post_session("/members", member.dump())) return;
        note("joined");
        std::string body = json{{"customData1", twice}}.dump();
        const bool sent = post_session("/customData1", body);
        OPENSSL_cleanse(body.data(), body.size());
        if (!sent) return;
        note("customData1 sent");
        switch (opts().psn_fault) {
            case PsnFault::NoOffer: note("fault: no OFFER"); break;
            case PsnFault::Terminate:
                send_message(R"({"action":"TERMINATE","reqId":)" + std::to_string(next_request_++) +
                                 R"(,"error":0,"connRequest":{}})",
                             "TERMINATE");
                break;
            // Also taken by the faults that act later: NoResult, NoAccept and NoDataOffer.
            default: send_offer(kLinkCtrl); break;
        }
    }

    void on_message(const std::string &payload) {
        const size_t at = payload.find("body=");
        if (at == std::string::npos) return note("session message without body");
        const json m = kx::parseJson(payload.substr(at + 5)).value;
        if (!m.is_object() || !m.value("action", json()).is_string() || !m.value("reqId", json()).is_number_integer())
            return note("unreadable session message");
        const std::string action = m["action"];
        const int req_id = m["reqId"];
        // No link is read from the message itself; it is taken to be about the one we made the
        // latest OFFER for.
        const int link = current_;
        if (action == "OFFER") {
            if (link == kLinkCtrl && opts().psn_fault == PsnFault::NoResult) {
                note("fault: no RESULT to the client's OFFER " + std::to_string(req_id));
                return;
            }
            // Sent before the repeat test, so a client that repeats its OFFER gets another RESULT
            // without restarting the probes.
            send_result(req_id);
            if (client_offer_[link] == req_id) return;  // a repeat
            client_offer_[link] = req_id;
            const json &c = m.value("connRequest", json::object());
            PeerOffer peer;
            peer.sid = uint16_t(c.value("sid", 0));
            // Needs exactly 20 bytes. Returning here leaves client_sid_ and peers_ unchanged, and
            // no probing starts.
            if (!c.value("localHashedId", json()).is_string() || !unb64(c["localHashedId"].get<std::string>(), &peer.hashed_id))
                return note("client OFFER without its hashed id");
            for (const json &cand : c.value("candidate", json::array())) {
                if (!cand.is_object() || !cand.value("addr", json()).is_string()) continue;
                peer.candidates.push_back({cand["addr"].get<std::string>(), uint16_t(cand.value("port", 0))});
            }
            // Kept for the peerSid of our data OFFER, which is sent before any client OFFER is
            // counted for the data link.
            client_sid_ = peer.sid;
            peers_[link] = peer;
            note("client OFFER " + std::to_string(req_id) + " with " + std::to_string(peer.candidates.size()) +
                 " candidates");
            links_.start_probing(link, peer);
        } else if (action == "ACCEPT") {
            send_result(req_id);
            // A repeated ACCEPT gets its RESULT, but our own ACCEPT and finish() happen at most
            // once per link.
            if (accepted_[link]) return;
            accepted_[link] = true;
            if (link == kLinkCtrl && opts().psn_fault == PsnFault::NoAccept) {
                note("fault: no ACCEPT of ours");
                return;
            }
            // Our ACCEPT goes first because the client answers the request that finish() sends
            // only after the ACCEPTs.
            send_accept(link, peers_[link]);
            links_.finish(link);
        } else if (action == "RESULT") {
            note("client RESULT " + std::to_string(req_id));
        } else {
            note("client " + action);
        }
    }

    void on_text(const std::string &text) {
        const json n = kx::parseJson(text).value;
        if (!n.is_object() || !n.value("dataType", json()).is_string()) return note("unreadable notification");
        const std::string type = n["dataType"];
        const json &body = n.value("body", json::object());
        const json &data = body.is_object() ? body.value("data", json::object()) : json::object();
        if (type == kStartType) return on_start(data);
        if (type == kMessageType && data.contains("sessionMessage") && data["sessionMessage"].is_object() &&
            data["sessionMessage"].value("payload", json()).is_string())
            return on_message(data["sessionMessage"]["payload"].get<std::string>());
    }

    void run() {
        std::string response;
        long status = 0;
        for (int i = 0; i < kConnectTries && !console_->stopping(); i++) {
            // collect() appends, so the body of a failed try has to go first.
            response.clear();
            status = request("GET", "https://" + push_host_ + "/np/serveraddr?version=2.1", "", &response);
            if (status == 200) break;
            if (velnor_stop_pipe_sleep(console_->stop_pipe(), 1000) == VELNOR_ERR_CANCELED) return;
        }
        const json address = kx::parseJson(response).value;
        if (status != 200 || !address.is_object() || !address.value("fqdn", json()).is_string())
            return note("no push address (" + std::to_string(status) + ")");
        VelnorWsConnection ws;
        ws.stop = console_->stop_pipe();
        ws.log = &log_;
        VelnorWsConnectOptions options;
        options.url = "https://" + address["fqdn"].get<std::string>() + "/np/pushNotification";
        options.headers = {"Authorization: Bearer " + opts().psn_token, "Sec-WebSocket-Protocol: np-pushpacket"};
        options.protocol = "np-pushpacket";
        options.prepare = &PushChannel::prepare;
        options.prepare_user = this;
        int curl_code = 0;
        const VelnorErrorCode err = velnor_ws_connect(&ws, options, &curl_code, &status);
        if (err != VELNOR_ERR_SUCCESS) {
            velnor_ws_close(&ws);
            return note("push channel refused (" + std::to_string(status) + ", curl " + std::to_string(curl_code) + ")");
        }
        note("connected");
        // Lives across loop turns because one message can be spread over several frames.
        VelnorWsAssembler assembler;
        for (;;) {
            // Looked at before each receive, so a quiet channel gets here too, after a timeout.
            if (accepted_[kLinkCtrl] && !offered_[kLinkData] && links_.finished(kLinkCtrl)) {
                if (opts().psn_fault == PsnFault::NoDataOffer) {
                    offered_[kLinkData] = true;
                    note("fault: no data OFFER");
                } else {
                    send_offer(kLinkData);
                }
            }
            VelnorWsFrame frame{};
            std::string payload;
            const VelnorErrorCode r = velnor_ws_recv(&ws, &frame, &payload, kRecvWaitMs);
            if (r == VELNOR_ERR_TIMEOUT) continue;
            if (r != VELNOR_ERR_SUCCESS) {
                if (r != VELNOR_ERR_CANCELED) note(std::string("push channel ended: ") + velnor_error_string(r));
                break;
            }
            const auto *bytes = reinterpret_cast<const uint8_t *>(payload.data());
            if (frame.opcode == VELNOR_WS_OP_PING) {
                // A PONG carries the PING's payload back, as RFC 6455 asks. Control frames stay
                // away from the assembler because they may arrive between the parts of a message.
                velnor_ws_send(&ws, VELNOR_WS_OP_PONG, bytes, payload.size());
                continue;
            }
            if (frame.opcode == VELNOR_WS_OP_PONG) continue;
            if (frame.opcode == VELNOR_WS_OP_CLOSE) {
                note("push channel closed by the service");
                break;
            }
            uint8_t opcode = 0;
            std::string message;
            const char *why = nullptr;
            // Below 0 is a broken sequence and 1 a whole message; with anything else the loop goes
            // on to the next frame.
            const int done = velnor_ws_assemble(&assembler, frame, bytes, &opcode, &message, &why);
            if (done < 0) {
                note(std::string("bad frame: ") + (why ? why : "?"));
                break;
            }
            if (done == 1) on_text(message);
        }
        velnor_ws_close(&ws);
    }

    LinkControl &links_;
    Console *console_ = nullptr;
    VelnorLog log_{};
    std::thread thread_;
    std::string api_host_, push_host_;
    // The push thread's alone.
    std::string session_id_, client_account_ = "0";
    int next_request_ = 1;
    int current_ = kLinkCtrl;
    uint16_t client_sid_ = 0;
    bool offered_[kLinkCount] = {}, accepted_[kLinkCount] = {};
    // The last OFFER id taken on each link; -1 stands for none yet.
    int client_offer_[kLinkCount] = {-1, -1};
    PeerOffer peers_[kLinkCount];
};

}  // namespace

std::unique_ptr<Service> make_push_channel(LinkControl &links) { return std::make_unique<PushChannel>(links); }

}  // namespace kxsim
