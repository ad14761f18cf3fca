// Seeded loss, burst loss, reordering, duplication and delay of simulated datagrams.
#include <cmath>
#include "kxsim/impairment.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "velnor/common.h"

namespace kxsim {

// Decides the fate of each datagram from a seeded random generator and passes the survivors to a
// callback, at once or later. submit() draws loss, burst, reorder and duplicate chances; when the
// configuration can delay anything, it queues the datagram with a due time, and the worker in
// run() delivers it then. Without such a configuration there is no worker, and submit() calls the
// callback on the caller's thread. One mutex guards the queue, counters and burst state.
// parse_impairment() fills the configuration from text.
Impairment::Impairment(const ImpairmentConfig &config, uint64_t seed, Deliver deliver)
    : config_(config), deliver_(std::move(deliver)), rng_(seed) {
    if (config_.delay_ms > 0 || config_.jitter_ms > 0 || config_.reorder > 0 || config_.duplicate > 0)
        thread_ = std::thread([this] { run(); });
}

Impairment::~Impairment() { stop(); }

void Impairment::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that the worker sees it on its next check. Datagrams still queued
        // are dropped, not delivered early.
        stopping_ = true;
        while (!held_.empty()) held_.pop();
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
}

ImpairmentCounts Impairment::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// Called with mutex_ held. The bytes are copied because the caller's buffer need not outlive
// submit().
void Impairment::hold(const uint8_t *data, size_t size, uint64_t delay_us) {
    Held h;
    h.due_us = velnor_time_now_monotonic_us() + delay_us;
    h.order = order_++;
    h.data.assign(data, data + size);
    held_.push(std::move(h));
}

void Impairment::submit(const uint8_t *data, size_t size) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    bool deliver_now = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return;
        counts_.submitted++;
        // The draws happen in a fixed order per datagram, so a seed replays the same fates.
        const double p_loss = chance(rng_);
        const double p_burst = chance(rng_);
        const double p_reorder = chance(rng_);
        const double p_dup = chance(rng_);
        const uint64_t jitter_us =
            config_.jitter_ms > 0 ? uint64_t(chance(rng_) * double(config_.jitter_ms) * 1000.0) : 0;

        // The state changes before it is applied: the datagram that enters a burst is itself lost,
        // while the one that ends it goes on to the plain loss check.
        if (in_burst_) {
            if (p_burst < config_.burst_exit) in_burst_ = false;
        } else if (p_burst < config_.burst_enter) {
            in_burst_ = true;
        }
        if (in_burst_) {
            counts_.lost++;
            counts_.burst_lost++;
            return;
        }
        if (p_loss < config_.loss) {
            counts_.lost++;
            return;
        }
        uint64_t delay_us = uint64_t(config_.delay_ms) * 1000 + jitter_us;
        if (p_reorder < config_.reorder) {
            delay_us += uint64_t(config_.reorder_ms) * 1000;
            counts_.reordered++;
        }
        const bool dup = p_dup < config_.duplicate;
        if (dup) counts_.duplicated++;
        // Counted when the fate is decided, before the callback runs.
        counts_.delivered += dup ? 2 : 1;
        if (!thread_.joinable()) {
            deliver_now = true;  // nothing can delay in this configuration
        } else {
            hold(data, size, delay_us);
            // The copy falls due 1 ms after the first one.
            if (dup) hold(data, size, delay_us + 1000);
            lock.unlock();
            cond_.notify_all();
        }
    }
    // Runs after the lock is released, so the callback may call submit() or counts() without a
    // deadlock.
    if (deliver_now) deliver_(data, size);
}

void Impairment::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (held_.empty()) {
            cond_.wait(lock);
            continue;
        }
        const uint64_t now = velnor_time_now_monotonic_us();
        if (held_.top().due_us > now) {
            // Ends early when submit() notifies, and the loop then looks at the top again, since a
            // new datagram may be due sooner.
            cond_.wait_for(lock, std::chrono::microseconds(held_.top().due_us - now));
            continue;
        }
        Held h = held_.top();
        held_.pop();
        // Unlocked during delivery, so a slow callback does not block submit() or stop() from
        // taking the lock.
        lock.unlock();
        deliver_(h.data.data(), h.data.size());
        lock.lock();
    }
}

// Largest delay, jitter or reorder time in milliseconds.
constexpr double kMaxImpairMs = 60000;

// Reads items such as "loss=0.02,reorder=0.1:30", where the part after the colon is the burst exit
// chance or the reorder time in milliseconds. Fields without an item keep their values. On
// failure, items before the bad one are already stored.
bool parse_impairment(const std::string &text, ImpairmentConfig *config, std::string *error) {
    std::stringstream ss(text);
    std::string item;
    auto number = [&](const std::string &s, double *out) {
        char *end = nullptr;
        *out = strtod(s.c_str(), &end);
        // Finite and bounded: milliseconds become ints, probabilities stay within 0..1.
        return !s.empty() && end && *end == '\0' && std::isfinite(*out) && *out >= 0 && *out <= kMaxImpairMs;
    };
    while (std::getline(ss, item, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            *error = "impairment item without '=': " + item;
            return false;
        }
        const std::string key = item.substr(0, eq);
        std::string value = item.substr(eq + 1), second;
        const size_t colon = value.find(':');
        if (colon != std::string::npos) {
            second = value.substr(colon + 1);
            value = value.substr(0, colon);
        }
        double a = 0, b = 0;
        if (!number(value, &a) || (!second.empty() && !number(second, &b))) {
            *error = "bad impairment value: " + item;
            return false;
        }
        // number() accepts values up to 60000 because delays share it. A probability above 1, as
        // in "loss=2", matches no branch below and ends in the error.
        const bool probability = a <= 1.0;
        if (key == "loss" && probability) {
            config->loss = a;
        } else if (key == "burst" && probability) {
            config->burst_enter = a;
            if (!second.empty()) config->burst_exit = b;
        } else if (key == "reorder" && probability) {
            config->reorder = a;
            if (!second.empty()) config->reorder_ms = int(b);
        } else if (key == "dup" && probability) {
            config->duplicate = a;
        } else if (key == "delay") {
            config->delay_ms = int(a);
        } else if (key == "jitter") {
            config->jitter_ms = int(a);
        } else {
            *error = "unknown or out-of-range impairment item: " + item;
            return false;
        }
    }
    return true;
}

}  // namespace kxsim
