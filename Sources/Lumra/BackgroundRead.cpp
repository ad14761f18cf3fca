#include "Lumra/BackgroundRead.h"

#include "Lumra/MainHop.h"
#include "Lumra/WorkQueue.h"

namespace lumra {

// Touched on the GUI thread only; the reading thread holds a reference so that its hand-over
// can find out, there, whether the reader still exists.
struct BackgroundRead::State {
    Deliver deliver;
    Source source;
    uint64_t serial = 0;  // of the source
    bool alive = true;
    bool reading = false;
    bool again = false;
};

BackgroundRead::BackgroundRead(std::string threadName, Deliver deliver)
    : state_(std::make_shared<State>()), reads_(std::make_unique<WorkQueue>(std::move(threadName), 1)) {
    state_->deliver = std::move(deliver);
}

BackgroundRead::~BackgroundRead() {
    state_->alive = false;
    reads_.reset();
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

void BackgroundRead::start() { readOn(state_, reads_.get()); }

void BackgroundRead::readOn(const std::shared_ptr<State> &state, WorkQueue *reads) {
    state->reading = true;
    state->again = false;
    const bool queued = reads->submit([state, reads, source = state->source, serial = state->serial] {
        Value value = source();
        postToMain([state, reads, serial, value = std::move(value)] {
            if (!state->alive) return;  // the reader and its queue are gone
            state->reading = false;
            const bool current = serial == state->serial;
            if (current) state->deliver(value);
            // A source replaced meanwhile, or a request made during the read: one more read.
            if (state->alive && state->source && (!current || state->again)) readOn(state, reads);
        });
    });
    // No thread for it now: the next request tries again.
    if (!queued) state->reading = false;
}

}  // namespace lumra
