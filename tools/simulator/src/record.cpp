// The simulated console's record of events.
#include "kxsim/record.h"

#include <chrono>
#include <cstdio>

namespace kxsim {

// Keeps the events in the order they were added and lets other threads wait for one that meets a
// condition. One mutex guards the list and the echo flag. Adding a record wakes the waiters, which
// then test just the records they have not seen yet.
const char *record_kind_name(RecordKind kind) {
    switch (kind) {
        case RecordKind::Note: return "note";
        case RecordKind::SessionRequest: return "session-request";
        case RecordKind::SessionResponse: return "session-response";
        case RecordKind::CtrlRequest: return "ctrl-request";
        case RecordKind::CtrlResponse: return "ctrl-response";
        case RecordKind::CtrlReceived: return "ctrl-received";
        case RecordKind::CtrlSent: return "ctrl-sent";
        case RecordKind::CtrlClosed: return "ctrl-closed";
    }
    return "?";
}

void RecordLog::add(Record record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Printing under the lock keeps the echoed lines in record order. It comes before the move,
    // which may empty the text.
    if (echo_) fprintf(stderr, "%s %s: %s\n", prefix_.c_str(), record_kind_name(record.kind), record.text.c_str());
    records_.push_back(std::move(record));
    cond_.notify_all();
}

void RecordLog::note(const std::string &text) {
    Record r;
    r.kind = RecordKind::Note;
    r.text = text;
    add(std::move(r));
}

void RecordLog::set_echo(bool echo) {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = echo;
}

// Hands out a copy, so the caller can walk it without the lock while records are still being
// added.
std::vector<Record> RecordLog::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

size_t RecordLog::count(RecordKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Record &r : records_) n += r.kind == kind;
    return n;
}

size_t RecordLog::count_ctrl_received(uint16_t type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Record &r : records_) n += r.kind == RecordKind::CtrlReceived && r.type == type;
    return n;
}

// Records already present count too. The predicate runs with the mutex held, so it must not call
// back into this log, or it would deadlock.
bool RecordLog::wait_for(const std::function<bool(const Record &)> &pred, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // An index stays valid when the vector reallocates, which an iterator would not. After three
    // tested records and two new ones, only indexes 3 and 4 are tested.
    size_t checked = 0;
    // One fixed deadline for the whole wait: records that do not match cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (; checked < records_.size(); checked++)
            if (pred(records_[checked])) return true;
        // A record may arrive between the deadline and the lock being taken again, so the rest is
        // tested once more before giving up.
        if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < records_.size(); checked++)
                if (pred(records_[checked])) return true;
            return false;
        }
    }
}

bool RecordLog::wait_for_kind(RecordKind kind, int timeout_ms) const {
    return wait_for([kind](const Record &r) { return r.kind == kind; }, timeout_ms);
}

// The running count works because wait_for passes each record to the predicate once. With a count
// of 0 the first record of any kind is enough, but an empty log still waits.
bool RecordLog::wait_for_ctrl_received(uint16_t type, int timeout_ms, size_t count) const {
    size_t seen = 0;
    return wait_for(
        [&](const Record &r) {
            if (r.kind == RecordKind::CtrlReceived && r.type == type) seen++;
            return seen >= count;
        },
        timeout_ms);
}

}  // namespace kxsim
