/*
 * Plays the online session service between a player client and a console: HTTP requests come in
 * through route(), and their effects go out as JSON notifications over WebSocket. Client and
 * console are told apart by bearer token alone. With no console connected, the service acts out
 * the console's join itself; otherwise it relays commands and messages between the two sides. One
 * mutex guards the chosen fault, the session id, the connection sets and the recorded requests.
 * Methods copy what they need under it and release it before they push, because the push functions
 * lock it again.
 */
#include "kxaccount/SessionService.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "KxCore/BoundedJson.h"

namespace kxaccount {

namespace {

using json = nlohmann::json;
constexpr const char *kSessions = "/api/sessionManager/v1/remotePlaySessions";
constexpr const char *kCommands = "/api/cloudAssistedNavigation/v2/users/me/commands";
constexpr const char *kClients = "/api/cloudAssistedNavigation/v2/users/me/clients";
constexpr const char *kServerAddr = "/np/serveraddr";
constexpr const char *kProfileBase = "/asm/v1/apps/me/baseUrls/userProfile";
constexpr const char *kStunList = "/stun/list.json";
constexpr int kSlowPostMs = 6000;

// The buffer holds the padded text plus the NUL that EVP_EncodeBlock writes, which resize() then
// cuts off: 16 bytes need 4 * ((16 + 2) / 3) + 1 = 25 characters and give 24.
std::string base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n));
    return out;
}

// Forms a random version 4 UUID. Each position first gets a hex digit from the low four bits of
// its own random byte; the dashes, the version digit and the variant digit then overwrite their
// fixed positions.
std::string uuid() {
    static const char hex[] = "0123456789abcdef";
    const std::string r = randomBytes(36);
    std::string out(36, '0');
    for (size_t i = 0; i < 36; i++) out[i] = hex[uint8_t(r[i]) & 15];
    out[8] = out[13] = out[18] = out[23] = '-';
    out[14] = '4';
    // The variant digit must be 8, 9, a or b, so two random bits pick it: a byte of 0x06 gives
    // index 2, which is 'a'.
    out[19] = "89ab"[uint8_t(r[19]) & 3];
    return out;
}

HttpResponse answer(int status, const json &body) { return {status, "application/json", body.dump(), ""}; }

// An empty "to" leaves the key out of the notification altogether.
std::string notification(const std::string &dataType, json body, json to = json::object()) {
    json n = {{"dataType", dataType}, {"body", std::move(body)}};
    if (!to.empty()) n["to"] = std::move(to);
    return n.dump();
}

}  // namespace

SessionService::SessionService(Config config) : config_(std::move(config)) {}

// Writes the same "body=" form that sessionMessage() takes apart, so a relayed message is
// unwrapped and wrapped again with its text unchanged.
std::string SessionService::sessionMessageNotification(const std::string &message) {
    return notification("psn:sessionManager:sys:rps:sessionMessage:created",
                        {{"data", {{"sessionMessage", {{"payload", "ver=1.0, type=text, body=" + message}}}}}});
}

// The callbacks capture this and the server is kept by pointer, so both objects must stay alive
// while requests, connections or pushes can happen.
void SessionService::install(HttpsServer &server) {
    server_ = &server;
    for (const char *method : {"GET", "POST", "DELETE"})
        server.addRoute(method, "/", "(session service)", [this](const HttpRequest &r) { return route(r); });
    server.addWebSocket("np-pushpacket", {
        [this](uint64_t id, const HttpRequest &r) {
            bool console = false;
            // Taken before authorized(), which reads fault_ without locking.
            std::lock_guard lock(mutex_);
            if (r.host != config_.wsHost || !authorized(r, &console)) return false;
            // Turns away clients only, and only as they connect: a connection that is already open
            // stays registered when the fault is set later.
            if (!console && fault_ == Fault::RefusePush) return false;
            (console ? consoles_ : clients_).insert(id);
            cond_.notify_all();
            return true;
        },
        [](uint64_t, const std::string &) {},
        [this](uint64_t id) {
            // The connection's role is not known here. Erasing from both sets works because
            // erasing an absent id does nothing.
            std::lock_guard lock(mutex_);
            clients_.erase(id);
            consoles_.erase(id);
        },
    });
}

// The caller must hold mutex_. An empty consoleToken switches the console role off; without that
// test a bare "Bearer " header would match it. RefuseToken affects clients only.
bool SessionService::authorized(const HttpRequest &r, bool *console) const {
    *console = !config_.consoleToken.empty() && r.authorization == "Bearer " + config_.consoleToken;
    if (fault_ == Fault::RefuseToken && !*console) return false;
    return *console || r.authorization == "Bearer " + config_.token;
}

// Replaces the default list of one configured console. An empty vector counts as set, so the
// clients request then lists no devices.
void SessionService::setDevices(std::vector<Device> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void SessionService::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

std::vector<std::string> SessionService::clientMessages() const {
    std::lock_guard lock(mutex_);
    return clientMessages_;
}

// Here n is a total that includes messages recorded before the call. The count is tested before
// waiting, so a total already reached returns at once; false means the timeout passed first.
bool SessionService::waitClientMessages(size_t n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return clientMessages_.size() >= n; });
}

// Searches back from the newest record and passes over empty bodies, so a later request without a
// body does not hide the one sent before it.
std::string SessionService::lastBody(const std::string &path) const {
    std::lock_guard lock(mutex_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->first == path && !it->second.body.empty()) return it->second.body;
    return "";
}

std::string SessionService::lastHostHeader(const std::string &path) const {
    std::lock_guard lock(mutex_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->first == path) return it->second.hostHeader;
    return "";
}

// rfind() from position 0 can match only at the start of the path. Requests refused for a bad
// token count too, as route() records before it checks.
int SessionService::requests(const std::string &prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto &[path, s] : seen_)
        if (path.rfind(prefix, 0) == 0) n++;
    return n;
}

// Sums over the clients connected now; the pongs of a closed connection drop out with its id.
int SessionService::pongs() const {
    std::set<uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        ids = clients_;
    }
    int n = 0;
    for (uint64_t id : ids) n += server_->pongsReceived(id);
    return n;
}

size_t SessionService::clientConnections() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

std::string SessionService::sessionID() const {
    std::lock_guard lock(mutex_);
    return sessionID_;
}

// Copies the ids so that mutex_ is free during the sends and the connection callbacks can take it.
// Each client gets the whole list in order before the next one starts.
void SessionService::pushFrames(const std::vector<WsOut> &frames) {
    std::set<uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        ids = clients_;
    }
    for (uint64_t id : ids)
        for (const auto &f : frames) server_->send(id, f);
}

void SessionService::pushRaw(const std::string &text) { pushFrames({{WsOut::Kind::Text, text}}); }

void SessionService::notifyClients(const std::string &text) {
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
    }
    const size_t half = text.size() / 2;
    // Two complete messages, neither of them valid JSON by itself. With 9 characters, half is 4
    // and the parts have 4 and 5.
    if (fault == Fault::SplitNotifications) {
        pushFrames({{WsOut::Kind::Text, text.substr(0, half)}, {WsOut::Kind::Text, text.substr(half)}});
    } else if (fault == Fault::FragmentNotifications) {
        // One message in three fragments with a ping in between, which WebSocket permits for
        // control frames. The last fragment takes the remainder: 10 characters give 3, 3 and 4.
        const size_t third = text.size() / 3;
        pushFrames({{WsOut::Kind::TextFirst, text.substr(0, third)},
                    {WsOut::Kind::Ping, "mid"},
                    {WsOut::Kind::TextMiddle, text.substr(third, third)},
                    {WsOut::Kind::TextLast, text.substr(2 * third)}});
    } else {
        pushRaw(text);
    }
}

void SessionService::notifyConsole(const std::string &text) {
    std::set<uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        ids = consoles_;
    }
    for (uint64_t id : ids) server_->send(id, {WsOut::Kind::Text, text});
}

void SessionService::sendToClient(const std::string &message) { notifyClients(sessionMessageNotification(message)); }

// Sends the join first and then a fresh customData1: 16 random bytes encoded twice, which makes 24
// and then 32 characters.
void SessionService::consoleJoin() {
    {
        std::lock_guard lock(mutex_);
        if (fault_ == Fault::NoJoin) return;
    }
    notifyJoin(config_.consoleDuid);
    notifyCustomData1(base64(base64(randomBytes(16))));
}

void SessionService::notifyJoin(const std::string &joiningDuid) {
    Fault fault;
    std::string sid;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
        sid = sessionID_;
    }
    // The deletion names a newly made id, so it concerns a session other than the client's, and it
    // goes out ahead of the join.
    if (fault == Fault::DeleteOther)
        notifyClients(notification("psn:sessionManager:sys:remotePlaySession:deleted",
                                   {{"data", {{"sessionId", uuid()}}}}));
    // Overrides whichever id was given, including one posted by a connected console.
    const std::string duid = fault == Fault::WrongConsoleJoins ? std::string(64, 'e') : joiningDuid;
    // The extra pair of braces makes members an array holding one object instead of a plain
    // object.
    notifyClients(notification("psn:sessionManager:sys:rps:members:created",
                               {{"data", {{"sessionId", sid}, {"members", {{{"deviceUniqueId", duid}}}}}}}));
}

void SessionService::notifyCustomData1(const std::string &text) {
    Fault fault;
    std::string sid;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
        sid = sessionID_;
    }
    // The faults replace the console's value by one of the wrong length.
    std::string value = text;
    if (fault == Fault::CustomData15 || fault == Fault::CustomData17) {
        // The text stays 32 characters long, so the wrong length shows only after decoding twice:
        // 17 bytes encode to 24 and then 32 characters, while 15 encode to 20 and then 28, which
        // resize() fills up with '='.
        value = base64(base64(randomBytes(fault == Fault::CustomData15 ? 15 : 17)));
        value.resize(32, '=');
    }
    notifyClients(notification("psn:sessionManager:sys:rps:customData1:updated",
                               {{"data", {{"sessionId", sid}, {"customData1", value}}}}));
}

// Handles a connected console's own report of its join and its customData1. It uses the same
// notify functions as consoleJoin(), so the faults apply here as well.
HttpResponse SessionService::consoleUpdate(const HttpRequest &r, const std::string &tail) {
    const json body = kx::parseJson(r.body).value;
    // value() throws on anything but an object, so this test has to come before the lookups.
    if (body.is_discarded() || !body.is_object()) return answer(400, {{"error", "bad body"}});
    if (tail == "/members") {
        // The tests run from the outside in, each making the next one legal: members[0] needs a
        // non-empty array, and its value() needs an object. A missing id reads as null and is
        // refused. Only the first member is used.
        const auto &members = body.value("members", json::array());
        if (!members.is_array() || members.empty() || !members[0].is_object() ||
            !members[0].value("deviceUniqueId", json()).is_string())
            return answer(400, {{"error", "no member"}});
        notifyJoin(members[0]["deviceUniqueId"].get<std::string>());
        return answer(200, json::object());
    }
    if (!body.value("customData1", json()).is_string()) return answer(400, {{"error", "no customData1"}});
    notifyCustomData1(body["customData1"].get<std::string>());
    return answer(200, json::object());
}

// Stores the new id before notifying, so a client that reacts at once already matches in route().
// A second call replaces the id, and requests for the earlier session then get 404.
HttpResponse SessionService::createSession(const HttpRequest &r) {
    json body = kx::parseJson(r.body).value;
    if (body.is_discarded() || !body.contains("remotePlaySessions")) return answer(400, {{"error", "bad body"}});
    std::string sid = uuid();
    {
        std::lock_guard lock(mutex_);
        sessionID_ = sid;
        // The client gets the normal answer but neither of the two notifications below.
        if (fault_ == Fault::NoCreated)
            return answer(200, {{"remotePlaySessions",
                                 {{{"sessionId", sid}, {"members", {{{"accountId", config_.accountID}}}}}}}});
    }
    // Both notifications are handed over before the HTTP answer is returned, so a client may see
    // them first.
    notifyClients(notification("psn:sessionManager:sys:remotePlaySession:created", {{"data", {{"sessionId", sid}}}},
                               {{"onlineId", config_.onlineID}, {"accountId", config_.accountID}}));
    notifyClients(notification("psn:sessionManager:sys:rps:members:created",
                               {{"data", {{"sessionId", sid}, {"members", {{{"accountId", config_.accountID}}}}}}}));
    return answer(200, {{"remotePlaySessions",
                         {{{"sessionId", sid}, {"members", {{{"accountId", config_.accountID}}}}}}}});
}

// Serves the wake-up request as well as the command request. A connected console is passed the
// request body, and its join follows later through consoleUpdate(); without one, consoleJoin()
// runs before this answer is returned.
HttpResponse SessionService::command(const HttpRequest &r) {
    bool hasConsole;
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        hasConsole = !consoles_.empty();
        fault = fault_;
    }
    if (hasConsole) {
        // A console that is never told does not join.
        if (fault != Fault::NoJoin) notifyConsole(notification("kx:remotePlay:start", {{"data", {{"command", r.body}}}}));
    } else {
        consoleJoin();
    }
    return answer(200, json::object());
}

// Relays by sender: a console's message goes to the clients and is not recorded, while a client's
// is recorded for clientMessages() and passed to any connected console.
HttpResponse SessionService::sessionMessage(const HttpRequest &r, bool fromConsole) {
    json env = kx::parseJson(r.body).value;
    if (env.is_discarded() || !env.contains("payload") || !env["payload"].is_string())
        return answer(400, {{"error", "bad envelope"}});
    const std::string payload = env["payload"];
    const size_t at = payload.find("body=");
    if (at == std::string::npos) return answer(400, {{"error", "no body"}});
    // Skips the five characters of "body=", so "ver=1.0, type=text, body=hi" gives "hi". The
    // search stops at the first match, so a later "body=" remains part of the message.
    const std::string message = payload.substr(at + 5);
    if (fromConsole) {
        sendToClient(message);
        return answer(200, json::object());
    }
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        clientMessages_.push_back(message);
        fault = fault_;
        // Wakes waitClientMessages(), which then tests the count again.
        cond_.notify_all();
    }
    notifyConsole(sessionMessageNotification(message));
    HttpResponse res = answer(200, json::object());
    // Only the answer carries the delay; the message has already been recorded and passed on.
    if (fault == Fault::SlowPost) res.delayMs = kSlowPostMs;
    return res;
}

HttpResponse SessionService::leave(const HttpRequest &, bool) {
    std::string sid;
    {
        std::lock_guard lock(mutex_);
        sid = sessionID_;
    }
    notifyClients(notification("psn:sessionManager:sys:rps:members:deleted", {{"data", {{"sessionId", sid}}}}));
    notifyClients(notification("psn:sessionManager:sys:remotePlaySession:deleted", {{"data", {{"sessionId", sid}}}}));
    return answer(200, json::object());
}

// Handlers are picked by host, method and path together, so a known path on another host ends in
// the 404 at the bottom.
HttpResponse SessionService::route(const HttpRequest &r) {
    bool console = false;
    {
        std::lock_guard lock(mutex_);
        // Only what a test looks at: bodies sent, never the service's own answers.
        if (seen_.size() < 4096) seen_.push_back({r.path, {1, r.body, r.hostHeader}});
        if (!authorized(r, &console)) return answer(401, {{"error", "invalid_token"}});
    }
    if (r.host == config_.pushHost && r.method == "GET" && r.path == kServerAddr) {
        std::string fqdn = config_.wsHost;
        {
            std::lock_guard lock(mutex_);
            // Only a client is sent to the other port; a console still gets the plain host name.
            if (fault_ == Fault::SilentPush && !console) fqdn += ":" + std::to_string(kSilentPushPort);
        }
        return answer(200, {{"fqdn", fqdn}, {"keepAliveStatus", {{"type", 3}}}});
    }
    if (r.host == config_.communityHost && r.method == "GET" && r.path == kProfileBase) {
        Fault fault;
        {
            std::lock_guard lock(mutex_);
            fault = fault_;
        }
        // Each fault changes one part of the address: HttpProfileUrl the scheme, ForeignProfileUrl
        // the host.
        const std::string url = fault == Fault::HttpProfileUrl      ? "http://" + config_.profileHost + "/profile"
                                : fault == Fault::ForeignProfileUrl ? "https://" + config_.apiHost + "/profile"
                                                                    : "https://" + config_.profileHost + "/profile";
        return answer(200, {{"url", url}});
    }
    if (r.host == config_.profileHost && r.method == "POST" && r.path.find("/remoteConsole/wakeUp") != std::string::npos)
        return command(r);
    if (r.host == config_.apiHost) {
        const std::string sessions = kSessions;
        if (r.method == "POST" && r.path == sessions) return createSession(r);
        // The list is empty even while a session exists.
        if (r.method == "GET" && r.path == sessions) return answer(200, {{"remotePlaySessions", json::array()}});
        if (r.method == "POST" && r.path == kCommands) return command(r);
        if (r.method == "GET" && r.path == kClients) {
            std::vector<Device> devices{{config_.consoleName, config_.consoleDuid, true}};
            {
                std::lock_guard lock(mutex_);
                if (devices_) devices = *devices_;
            }
            json clients = json::array();
            // A device without remote play is still listed, with an empty feature array.
            for (const Device &d : devices)
                clients.push_back({{"duid", d.duid},
                                   {"device", {{"name", d.name},
                                               {"enabledFeatures", d.remotePlay ? json::array({"remotePlay"}) : json::array()}}}});
            return answer(200, {{"clients", clients}});
        }
        if (r.method == "GET" && r.path == kStunList) return {200, "application/json", config_.stunList, ""};
        if (r.path.rfind(sessions + "/", 0) == 0) {
            const std::string rest = r.path.substr(sessions.size() + 1);
            const size_t slash = rest.find('/');
            // "abc/members/me" splits into "abc" and "/members/me". Without a slash the whole rest
            // is the id and the tail is empty.
            const std::string sid = rest.substr(0, slash), tail = slash == std::string::npos ? "" : rest.substr(slash);
            // sessionID() takes mutex_ itself, so the lock must not be held here.
            if (sid != sessionID()) return answer(404, {{"error", "no such session"}});
            if (r.method == "POST" && tail == "/sessionMessage") return sessionMessage(r, console);
            if (r.method == "DELETE" && tail == "/members/me") return leave(r, console);
            // A client that posts to these tails falls through to the 404, as does an unknown
            // tail.
            if (console && r.method == "POST" && (tail == "/members" || tail == "/customData1"))
                return consoleUpdate(r, tail);
        }
    }
    return answer(404, {{"error", "not_found"}});
}

}  // namespace kxaccount
