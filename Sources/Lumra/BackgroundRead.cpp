#include "Lumra/BackgroundRead.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "Lumra/MainHop.h"

namespace lumra {

// Touched on the GUI thread only; the hand-overs hold a reference so that they can find out,
// there, whether the reader still exists.
struct BackgroundRead::State {
    BackgroundRead *owner = nullptr;  // valid while alive
    Deliver deliver;
    Source source;
    uint64_t serial = 0;  // of the source
    bool alive = true;
    bool reading = false;
    bool again = false;
};

// The reading thread and its one waiting read. Shared by the reader and the thread: when the
// reader goes in mid-read, the thread keeps it until the read returns.
struct BackgroundRead::Worker {
    using Read = std::function<std::function<void()>()>;  // a read, giving its hand-over

    std::string name;
    std::mutex lock;
    std::condition_variable wake;
    Read read;          // the next read
    bool busy = false;  // a read runs
    bool stop = false;  // the reader is gone
    std::thread thread;

    // The thread: reads one at a time and hands each result to the GUI thread, unless the
    // reader went meanwhile.
    static void run(const std::shared_ptr<Worker> &w) {
        pthread_setname_np(pthread_self(), w->name.substr(0, 15).c_str());
        std::unique_lock g(w->lock);
        for (;;) {
            w->wake.wait(g, [&] { return w->stop || w->read; });
            if (w->stop) return;
            Read read = std::move(w->read);
            w->read = nullptr;
            w->busy = true;
            g.unlock();
            std::function<void()> handOver = read();
            read = nullptr;
            g.lock();
            w->busy = false;
            // Under the lock: once the reader has set `stop`, nothing more is posted.
            if (!w->stop) postToMain(std::move(handOver));
        }
    }
};

BackgroundRead::BackgroundRead(std::string threadName, Deliver deliver)
    : state_(std::make_shared<State>()), worker_(std::make_shared<Worker>()) {
    state_->owner = this;
    state_->deliver = std::move(deliver);
    worker_->name = std::move(threadName);
}

BackgroundRead::~BackgroundRead() {
    state_->alive = false;
    state_->owner = nullptr;
    bool busy;
    {
        std::lock_guard g(worker_->lock);
        worker_->stop = true;
        worker_->read = nullptr;
        busy = worker_->busy;
    }
    worker_->wake.notify_all();
    if (!worker_->thread.joinable()) return;
    // An idle thread ends at once. One in a read that may wait long (the kernel, a hung
    // device) is not waited for here: it ends by itself when the read returns.
    if (busy) worker_->thread.detach();
    else worker_->thread.join();
}

void BackgroundRead::setSource(Source source) {
    state_->source = std::move(source);
    state_->serial++;
    if (!state_->source) {
        state_->again = false;
        state_->deliver(std::nullopt);
        return;
    }
    request();
}

void BackgroundRead::request() {
    if (!state_->source) return;
    if (state_->reading) {
        state_->again = true;
        return;
    }
    start();
}

bool BackgroundRead::reading() const { return state_->reading; }

void BackgroundRead::start() {
    const std::shared_ptr<State> state = state_;
    state->reading = true;
    state->again = false;
    Worker::Read read = [state, source = state->source, serial = state->serial]() -> std::function<void()> {
        Value value = source();
        return [state, serial, value = std::move(value)] {
            if (!state->alive) return;  // the reader is gone
            state->reading = false;
            const bool current = serial == state->serial;
            if (current) state->deliver(value);
            // A source replaced meanwhile, or a request made during the read: one more read.
            if (state->alive && state->source && (!current || state->again)) state->owner->start();
        };
    };
    {
        std::lock_guard g(worker_->lock);
        worker_->read = std::move(read);
    }
    if (!worker_->thread.joinable()) {
        try {
            worker_->thread = std::thread(Worker::run, worker_);
        } catch (const std::system_error &) {
            // No thread for it now: the next request tries again.
            std::lock_guard g(worker_->lock);
            worker_->read = nullptr;
            state->reading = false;
            return;
        }
    }
    worker_->wake.notify_one();
}

}  // namespace lumra
