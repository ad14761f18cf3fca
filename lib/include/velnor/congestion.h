// Congestion control of the stream: the thread "Velnor Congestion Control" reports to the
// console every 200 ms how many media packets arrived and how many were lost since the last
// report, taken from the stream's packet statistics, with the reported loss capped.
#pragma once

#include "velnor/common.h"
#include "velnor/packetstats.h"
#include "velnor/thread.h"

struct VelnorTakion;

struct VelnorCongestionControl {
    VelnorTakion *takion;
    VelnorPacketStats *stats;
    VelnorThread thread;
    VelnorBoolPredCond cond;  // paces the thread; signalled to stop it
    double packet_loss;       // last measured loss ratio (congestion thread)
    double packet_loss_max;   // cap on the reported loss ratio
    bool running;             // between a successful start and its stop (owner's thread)
};

// The counts one report carries, after the cap.
struct VelnorCongestionReport {
    uint16_t received;
    uint16_t lost;
    double measured_loss;  // before the cap
    bool clamped;
};

// Stream connection's thread, right after the transport connected. The transport must stay
// open until velnor_congestion_control_stop returned; a transport closed with a control still
// running stops it first (and says so in the log).
VelnorErrorCode velnor_congestion_control_start(VelnorCongestionControl *control, VelnorTakion *takion,
                                                VelnorPacketStats *stats, double packet_loss_max);
// Stream connection's thread, on every way out of the stream. Safe to call more than once
// and on a control that never started (after a zeroing).
VelnorErrorCode velnor_congestion_control_stop(VelnorCongestionControl *control);

// Any thread: the report for `received` and `lost` under the cap `loss_max`: when the loss
// ratio exceeds the cap, lost = cap x total (truncated) and received = total - lost; both
// counts are then truncated to 16 bits.
VelnorCongestionReport velnor_congestion_control_compute(uint64_t received, uint64_t lost, double loss_max);

// Congestion thread (tests call it directly): takes and resets the statistics, sends one
// report. Returns the send's result.
VelnorErrorCode velnor_congestion_control_report(VelnorCongestionControl *control, VelnorCongestionReport *out);
