// A slow read for the GUI (the inspector's Wi-Fi summary, which asks the kernel and waits for its
// answers) made on a thread of its own, one read at a time, its result handed to the GUI thread.
// A request made while a read runs is answered by one more read after it; the result of a source
// since replaced is dropped. No read ever holds the GUI thread, not even the reader's end. GUI
// thread, unless said otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumra {

class BackgroundRead {
public:
    using Value = std::optional<std::string>;
    using Source = std::function<Value()>;  // runs on the read's thread
    using Deliver = std::function<void(const Value &)>;  // runs on the GUI thread

    // `threadName`: the reading thread's name (at most 15 characters show).
    BackgroundRead(std::string threadName, Deliver deliver);
    // Never waits for a read: the thread is joined when it is idle; a read under way is left to
    // end on its thread, which then delivers nothing and ends too.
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
    struct Worker;
    void start();

    std::shared_ptr<State> state_;    // shared with the hand-overs to the GUI thread
    std::shared_ptr<Worker> worker_;  // shared with its thread, which may outlive the reader
};

}  // namespace lumra
