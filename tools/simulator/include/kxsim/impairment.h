// A seeded network impairment for one direction of the simulated console's UDP traffic:
// random loss, burst loss (a two-state Gilbert-Elliott channel), reordering, duplication and
// delay. The kernel here has no netem, so the simulator plays the bad network itself. The
// same seed gives the same decisions for the same sequence of datagrams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kxsim {

struct ImpairmentConfig {
    double loss = 0.0;          // each datagram lost with this probability
    double burst_enter = 0.0;   // chance per datagram to enter a loss burst ...
    double burst_exit = 0.5;    // ... and to leave it; in a burst every datagram is lost
    double reorder = 0.0;       // chance a datagram is held back by reorder_ms
    int reorder_ms = 20;
    double duplicate = 0.0;     // chance a datagram is delivered twice
    int delay_ms = 0;           // one-way delay of every datagram
    int jitter_ms = 0;          // plus a uniform 0..jitter_ms

    bool active() const {
        return loss > 0 || burst_enter > 0 || reorder > 0 || duplicate > 0 || delay_ms > 0 || jitter_ms > 0;
    }
};

// Both directions of one console's datagrams, with their seed.
struct LinkImpairment {
    uint64_t seed = 1;
    ImpairmentConfig to_client;   // console -> client
    ImpairmentConfig to_console;  // client -> console
};

struct ImpairmentCounts {
    uint64_t submitted = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t burst_lost = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
};

class Impairment {
public:
    // Called with each datagram that survives, on the submitting thread when nothing delays it,
    // else on the impairment's own thread.
    using Deliver = std::function<void(const uint8_t *data, size_t size)>;

    Impairment(const ImpairmentConfig &config, uint64_t seed, Deliver deliver);
    ~Impairment();
    Impairment(const Impairment &) = delete;
    Impairment &operator=(const Impairment &) = delete;

    // Any thread. Decides the datagram's fate and delivers it now or later.
    void submit(const uint8_t *data, size_t size);
    // Any thread: drops what is still held back and joins the thread.
    void stop();
    ImpairmentCounts counts() const;

private:
    struct Held {
        uint64_t due_us;
        uint64_t order;  // keeps equal due times in submission order
        std::vector<uint8_t> data;
        bool operator>(const Held &o) const { return due_us != o.due_us ? due_us > o.due_us : order > o.order; }
    };

    void run();
    void hold(const uint8_t *data, size_t size, uint64_t delay_us);

    ImpairmentConfig config_;
    Deliver deliver_;

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::mt19937_64 rng_;
    bool in_burst_ = false;
    bool stopping_ = false;
    uint64_t order_ = 0;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
    ImpairmentCounts counts_;
    std::thread thread_;
};

// "loss=0.02,burst=0.01:0.5,reorder=0.05:20,dup=0.01,delay=5,jitter=3" into config; false on bad text.
bool parse_impairment(const std::string &text, ImpairmentConfig *config, std::string *error);

}  // namespace kxsim
