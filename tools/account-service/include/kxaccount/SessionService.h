// The fake account service's remote-play part: the push address, the push WebSocket, session
// creation and reading, the console start (PS5 command, PS4 profile URL and wake-up), session
// messages relayed between the client and the console, the device list, the STUN list and the
// leave request. Requests need the configured bearer token. A console joins either through its
// own push channel (the simulator, with the console token) or, without one, as a scripted
// console inside the service that the test drives. A console with a push channel gets the
// start command as a "kx:remotePlay:start" notification (its "command" the client's body) and
// joins by POST .../remotePlaySessions/ID/members, then POST .../customData1, with its token.
// Faults are set on demand.
// Handlers run on the server's thread; the test calls are safe on any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kxaccount/HttpsServer.h"

namespace kxaccount {

class SessionService {
public:
    struct Config {
        std::string apiHost, pushHost, wsHost, communityHost, profileHost;
        std::string token;         // the client's access token
        std::string consoleToken;  // the console's, "" when no console connects itself
        std::string accountID = "4242424242";
        std::string onlineID = "kx_player";
        std::string consoleDuid;   // 64 hex digits of the account's console
        std::string consoleName = "Lab console";
        std::string stunList = "[]";  // served as the STUN list body
    };
    enum class Fault {
        None,
        RefuseToken,        // every request answers 401
        RefusePush,         // the WebSocket upgrade is refused
        NoJoin,             // the console never joins
        WrongConsoleJoins,  // another console's id joins
        CustomData15,       // customData1 of 15 bytes
        CustomData17,       // customData1 of 17 bytes
        SplitNotifications, // every notification in two WebSocket messages
        FragmentNotifications,  // every notification as continuation frames
        SlowPost,           // session-message posts answered after 6 s
        DeleteOther,        // a deletion notification of another session before each join
        HttpProfileUrl,     // the PS4 profile URL is http
        ForeignProfileUrl,  // the PS4 profile URL lies under another domain
        SilentPush,         // the client's push address names kSilentPushPort, where nothing answers
        NoCreated,          // the client's session is made but never notified
    };
    // The port a SilentPush address names on the WebSocket host: the test keeps a listener
    // there that never says a word.
    static constexpr int kSilentPushPort = 4443;

    // One console of the account's device list.
    struct Device {
        std::string name;
        std::string duid;  // 64 hex digits
        bool remotePlay = true;
    };

    explicit SessionService(Config config);
    void install(HttpsServer &server);

    void setFault(Fault fault);
    // The device list served from now on; until it is set, the configured console alone with
    // Remote Play on.
    void setDevices(std::vector<Device> devices);
    // Any thread: the client's session messages (the message JSON), oldest first.
    std::vector<std::string> clientMessages() const;
    // Waits until n client messages arrived (bounded); false on time-out.
    bool waitClientMessages(size_t n, int timeoutMs) const;
    // The scripted console's part: a session message to the client(s), wrapped as a notification.
    void sendToClient(const std::string &message);
    // A raw notification text (or several frames of one) to every client connection.
    void pushRaw(const std::string &text);
    void pushFrames(const std::vector<WsOut> &frames);
    // Body and Host header of the last request to a path; the count of requests to a prefix.
    std::string lastBody(const std::string &path) const;
    int requests(const std::string &pathPrefix) const;
    std::string lastHostHeader(const std::string &path) const;
    int pongs() const;  // PONGs received from client connections
    size_t clientConnections() const;
    std::string sessionID() const;
    // Builds the notification the service sends for a session message.
    static std::string sessionMessageNotification(const std::string &message);

private:
    HttpResponse route(const HttpRequest &r);
    bool authorized(const HttpRequest &r, bool *console) const;
    void notifyClients(const std::string &text);
    void notifyConsole(const std::string &text);
    void consoleJoin();  // the scripted console
    void notifyJoin(const std::string &duid);
    void notifyCustomData1(const std::string &text);
    // The console's own join (POST .../members) and customData1 (POST .../customData1).
    HttpResponse consoleUpdate(const HttpRequest &r, const std::string &tail);
    HttpResponse createSession(const HttpRequest &r);
    HttpResponse command(const HttpRequest &r);
    HttpResponse sessionMessage(const HttpRequest &r, bool fromConsole);
    HttpResponse leave(const HttpRequest &r, bool fromConsole);

    const Config config_;
    HttpsServer *server_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    Fault fault_ = Fault::None;
    std::optional<std::vector<Device>> devices_;
    std::set<uint64_t> clients_, consoles_;
    std::string sessionID_;
    std::vector<std::string> clientMessages_;
    struct Seen {
        int count = 0;
        std::string body, hostHeader;
    };
    std::vector<std::pair<std::string, Seen>> seen_;
};

}  // namespace kxaccount
