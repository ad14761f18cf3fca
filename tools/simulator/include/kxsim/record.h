// What the simulated console saw and did, kept in order for tests to wait on and inspect,
// and printed as log lines. Keys, the nonce and PINs are never printed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kxsim {

enum class RecordKind {
    Note,             // anything else worth a log line
    SessionRequest,   // path, headers
    SessionResponse,  // status
    CtrlRequest,      // path, headers, fields (deciphered header values)
    CtrlResponse,     // status
    CtrlReceived,     // type, payload (deciphered) from the client
    CtrlSent,         // type, payload sent to the client
    CtrlClosed,       // the control connection ended; text says who closed it
};

const char *record_kind_name(RecordKind kind);

struct Record {
    RecordKind kind = RecordKind::Note;
    std::string path;
    std::map<std::string, std::string> headers;  // as received (keys case-sensitive)
    std::map<std::string, std::string> fields;   // deciphered control-request values
    int status = 0;
    uint16_t type = 0;
    std::vector<uint8_t> payload;
    std::string text;
};

class RecordLog {
public:
    explicit RecordLog(std::string prefix) : prefix_(std::move(prefix)) {}

    // Any simulator thread.
    void add(Record record);
    void note(const std::string &text);
    void set_echo(bool echo);

    // Any thread. Copies of everything so far.
    std::vector<Record> records() const;
    size_t count(RecordKind kind) const;
    size_t count_ctrl_received(uint16_t type) const;
    // Waits until a record matching pred exists (true) or timeout_ms passed (false).
    bool wait_for(const std::function<bool(const Record &)> &pred, int timeout_ms) const;
    bool wait_for_kind(RecordKind kind, int timeout_ms) const;
    bool wait_for_ctrl_received(uint16_t type, int timeout_ms, size_t count = 1) const;

private:
    std::string prefix_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<Record> records_;
    bool echo_ = false;
};

}  // namespace kxsim
