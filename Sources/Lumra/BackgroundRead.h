// A slow read for the GUI (the inspector's Wi-Fi summary, which asks the kernel and waits for its
// answers) made on a thread of its own, one read at a time, its result handed to the GUI thread.
// A request made while a read runs is answered by one more read after it; the result of a source
// since replaced is dropped. GUI thread, unless said otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumra {

class WorkQueue;

class BackgroundRead {
public:
    using Value = std::optional<std::string>;
    using Source = std::function<Value()>;  // runs on the read's thread
    using Deliver = std::function<void(const Value &)>;  // runs on the GUI thread

    // `threadName`: the reading thread's name (at most 13 characters show).
    BackgroundRead(std::string threadName, Deliver deliver);
    // Waits for a read under way; its result is not delivered.
    ~BackgroundRead();
    BackgroundRead(const BackgroundRead &) = delete;
    BackgroundRead &operator=(const BackgroundRead &) = delete;

    // A new source, read at once; none delivers none at once.
    void setSource(Source source);
    // Reads the source again.
    void request();
    // A read is under way or waiting to be handed over.
    bool reading() const;

private:
    struct State;
    void start();
    static void readOn(const std::shared_ptr<State> &state, WorkQueue *reads);

    std::shared_ptr<State> state_;   // shared with the hand-overs to the GUI thread
    std::unique_ptr<WorkQueue> reads_;  // its thread is joined first, while the state is whole
};

}  // namespace lumra
