// Helpers of the discovery and pairing tests: a result list that merges answers by address
// (as the console link does), search rounds, and a registration run that waits for its
// single callback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session_harness.h"
#include "velnor/discovery.h"
#include "velnor/regist.h"

namespace kxtest {

// Holds its own copies of the answer's texts, so an entry stays usable after the callback has
// returned.
struct FoundHost {
    std::string address;
    VelnorDiscoveryHostState state = VELNOR_DISCOVERY_HOST_STATE_UNKNOWN;
    bool ps5 = false;
    std::string name, type, id, version;
    uint16_t request_port = 0;
};

// The discovery callback's target: one entry per address, the newest answer wins.
class HostList {
public:
    // Runs on the discovery thread, with the HostList passed as user. The entry is built before
    // the lock is taken, so readers are held up only for the merge. An answer without an address
    // cannot be merged and is dropped uncounted.
    static void cb(VelnorDiscoveryHost *host, void *user) {
        auto *self = static_cast<HostList *>(user);
        if (!host->host_addr) return;
        FoundHost f;
        f.address = host->host_addr;
        f.state = host->state;
        f.ps5 = velnor_discovery_host_is_ps5(host);
        // A std::string must not be built from a null pointer, so absent texts become empty ones.
        f.name = host->host_name ? host->host_name : "";
        f.type = host->host_type ? host->host_type : "";
        f.id = host->host_id ? host->host_id : "";
        f.version = host->device_discovery_protocol_version ? host->device_discovery_protocol_version : "";
        f.request_port = host->host_request_port;
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Counts replaced answers too: three answers from one address give answers() == 3 and one
        // host.
        self->answers_++;
        for (auto &h : self->hosts_) {
            if (h.address == f.address) {
                // The whole entry is replaced, so a text missing from the newer answer becomes
                // empty instead of keeping its older value.
                h = f;
                self->cond_.notify_all();
                return;
            }
        }
        self->hosts_.push_back(f);
        self->cond_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can walk it while further answers arrive.
    std::vector<FoundHost> hosts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hosts_;
    }
    size_t answers() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    std::optional<FoundHost> find(const std::string &address) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &h : hosts_)
            if (h.address == address) return h;
        return std::nullopt;
    }
    // Waits until the host at `address` answered with `state`.
    bool wait_for(const std::string &address, VelnorDiscoveryHostState state, int timeout_ms) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait, so an answer that is already stored
        // counts at once. Only the latest state per address is kept: a state that was replaced
        // before this thread looks is not seen. On timeout the result is the condition's last
        // value.
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto &h : hosts_)
                if (h.address == address && h.state == state) return true;
            return false;
        });
    }
    // Without this, an entry from an earlier step could satisfy the next wait_for before any new
    // answer has come.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        hosts_.clear();
        answers_ = 0;
    }

private:
    // Mutable, as is the condition variable, because the const readers lock and wait too.
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<FoundHost> hosts_;
    size_t answers_ = 0;
};

// Takes dotted IPv4 text, not a host name, and the port in host byte order.
inline sockaddr_in ipv4(const std::string &address, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// One search round as the console link sends it: PS5 search to 9302, PS4 search to 987.
inline bool search_round(VelnorDiscovery *d, const std::string &destination) {
    const VelnorDiscoveryRequest ps5 = {VELNOR_DISCOVERY_CMD_SRCH, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5, 0};
    const VelnorDiscoveryRequest ps4 = {VELNOR_DISCOVERY_CMD_SRCH, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS4, 0};
    sockaddr_in to5 = ipv4(destination, VELNOR_DISCOVERY_PORT_PS5);
    sockaddr_in to4 = ipv4(destination, VELNOR_DISCOVERY_PORT_PS4);
    // The PS4 search is not sent if the PS5 search failed. True means that both sends succeeded,
    // not that a console answered.
    return velnor_discovery_send(d, &ps5, reinterpret_cast<sockaddr *>(&to5), sizeof(to5)) == VELNOR_ERR_SUCCESS &&
           velnor_discovery_send(d, &ps4, reinterpret_cast<sockaddr *>(&to4), sizeof(to4)) == VELNOR_ERR_SUCCESS;
}

// One registration from start to fini; the callback's result is kept.
class RegistRun {
public:
    LogCapture logs;
    VelnorRegist regist{};
    int callbacks = 0;
    // Means nothing until callbacks is above 0, since it starts as FAILED; console is filled only
    // on success.
    VelnorRegistResultType type = VELNOR_REGIST_RESULT_FAILED;
    VelnorRegisteredConsole console{};

    RegistRun() { generated_constants(); }
    // Covers a test that leaves early, for example through a failed ASSERT, before it reached
    // finish().
    ~RegistRun() {
        if (started_) velnor_regist_fini(&regist);
    }
    VelnorErrorCode start(const VelnorRegistInfo &info) {
        // The library gets this object's address as the callback's user pointer, so the object
        // must outlive the registration.
        const VelnorErrorCode err = velnor_regist_start(&regist, logs.log(), &info, &RegistRun::cb, this);
        // A failed start leaves nothing for finish() or the destructor to release.
        started_ = err == VELNOR_ERR_SUCCESS;
        return err;
    }
    bool wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count is the condition, so a callback that ran before wait() was called is not
        // missed.
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return callbacks > 0; });
    }
    void finish() {
        if (started_) velnor_regist_fini(&regist);
        // Keeps the destructor, or a second finish(), from calling velnor_regist_fini again.
        started_ = false;
    }

private:
    static void cb(VelnorRegistResult *result, void *user) {
        auto *self = static_cast<RegistRun *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->callbacks++;
        self->type = result->type;
        // registered_console is read only on success, and copied by value so the test can use it
        // after the callback has returned.
        if (result->type == VELNOR_REGIST_RESULT_SUCCESS) self->console = *result->registered_console;
        self->cond_.notify_all();
    }
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable cond_;
};

// The account id becomes the bytes 1 to 8, and fields not set here stay zero. Only the host
// pointer is stored, so the text must live as long as the info is used.
inline VelnorRegistInfo regist_info(const char *host, VelnorTarget target, uint32_t pin) {
    VelnorRegistInfo info = {};
    info.target = target;
    info.host = host;
    for (int i = 0; i < 8; i++) info.psn_account_id[i] = uint8_t(i + 1);
    info.pin = pin;
    info.pass_through = 0x5eed;
    return info;
}

}  // namespace kxtest
