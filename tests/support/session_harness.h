// Test helpers for engine sessions: a generated protocol-constants file, a log that keeps
// its lines, and a recorder of session events. Header-only; used by the session tests and,
// later, by every test that runs a session against the console simulator.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velnor/constants.h"
#include "velnor/log.h"
#include "velnor/session.h"

namespace kxtest {

// Removes the files "<prefix><pid><suffix>" in /tmp whose process is gone: a test process that
// was killed (a time-out) or crashed never reached its atexit. A live process's file stays.
inline void remove_orphaned_files(const std::string &prefix, const std::string &suffix) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const pid_t pid = pid_t(std::stol(digits));
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlink(it->path().c_str());
    }
}

// One generated constants file per test process, installed as the engine's file.
inline const std::string &generated_constants(uint64_t seed = 7) {
    static const std::string path = [seed] {
        remove_orphaned_files("kx-session-constants-", ".json");
        const std::string p = "/tmp/kx-session-constants-" + std::to_string(getpid()) + ".json";
        if (velnor_constants_write_generated(p, seed) != VELNOR_ERR_SUCCESS) abort();
        velnor_constants_set_path(p);
        atexit([] { unlink(("/tmp/kx-session-constants-" + std::to_string(getpid()) + ".json").c_str()); });
        return p;
    }();
    return path;
}

// A VelnorLog whose lines are kept (and echoed with KX_TEST_ECHO_LOG set).
class LogCapture {
public:
    explicit LogCapture(uint32_t mask = VELNOR_LOG_ALL) {
        velnor_log_init(&log_, mask, &LogCapture::cb, this);
        echo_ = getenv("KX_TEST_ECHO_LOG") != nullptr;
    }
    VelnorLog *log() { return &log_; }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string &needle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &l : lines_)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    bool wait_for(const std::string &needle, int timeout_ms) const {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t checked = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (; checked < lines_.size(); checked++)
                if (lines_[checked].find(needle) != std::string::npos) return true;
            if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (; checked < lines_.size(); checked++)
                    if (lines_[checked].find(needle) != std::string::npos) return true;
                return false;
            }
        }
    }

private:
    static void cb(uint32_t level, const char *message, void *user) {
        auto *self = static_cast<LogCapture *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->echo_) fprintf(stderr, "[%u] %s\n", level, message);
        self->lines_.emplace_back(message);
        self->cond_.notify_all();
    }

    VelnorLog log_;
    bool echo_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<std::string> lines_;
};

struct SeenEvent {
    VelnorEventType type;
    bool flag = false;  // pin_incorrect, finished
    VelnorQuitReason reason = VELNOR_QUIT_REASON_NONE;
    std::optional<std::string> text;  // keyboard text, quit reason text
};

// Records every event; `on_event` (optional) runs inside the callback, on the engine thread.
class EventCapture {
public:
    std::function<void(const VelnorEvent &)> on_event;

    void install(VelnorSession *session) {
        session->event_cb = &EventCapture::cb;
        session->event_cb_user = this;
    }
    std::vector<SeenEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(VelnorEventType type) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto &e : events_) n += e.type == type;
        return n;
    }
    // Waits until `n` events of the type arrived.
    bool wait_for(VelnorEventType type, int timeout_ms, size_t n = 1) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            size_t c = 0;
            for (const auto &e : events_) c += e.type == type;
            return c >= n;
        });
    }
    std::optional<SeenEvent> quit() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &e : events_)
            if (e.type == VELNOR_EVENT_QUIT) return e;
        return std::nullopt;
    }

private:
    static void cb(VelnorEvent *event, void *user) {
        auto *self = static_cast<EventCapture *>(user);
        SeenEvent seen;
        seen.type = event->type;
        switch (event->type) {
            case VELNOR_EVENT_LOGIN_PIN_REQUEST: seen.flag = event->login_pin_request.pin_incorrect; break;
            case VELNOR_EVENT_HOLEPUNCH: seen.flag = event->holepunch.finished; break;
            case VELNOR_EVENT_KEYBOARD_OPEN:
            case VELNOR_EVENT_KEYBOARD_TEXT_CHANGE:
                if (event->keyboard.text) seen.text = event->keyboard.text;
                break;
            case VELNOR_EVENT_QUIT:
                seen.reason = event->quit.reason;
                if (event->quit.reason_text) seen.text = event->quit.reason_text;
                break;
            default: break;
        }
        if (self->on_event) self->on_event(*event);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(seen);
        self->cond_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<SeenEvent> events_;
};

// Fixed key material shared by tests and the simulated consoles they start.
inline VelnorConnectParams default_params(const char *host, bool ps5) {
    VelnorConnectParams p = {};
    p.ps5 = ps5;
    p.host = host;
    for (int i = 0; i < 16; i++) {
        p.regist_key[i] = uint8_t(0x11 + i);
        p.morning[i] = uint8_t(0xa0 + i);
    }
    velnor_connect_video_profile_preset(&p.video_profile, 4, 60);
    p.allow_profile_downgrade = true;
    p.packet_loss_cap = 0.05;
    p.request_idr_on_fec_failure = true;
    return p;
}

}  // namespace kxtest
