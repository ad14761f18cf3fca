// Congestion reports of the stream transport.
#include "velnor/congestion.h"

#include "velnor/takion.h"

namespace {
// A background thread wakes every 200 ms and sends a packet saying how many packets arrived and
// how many were lost. Start stores the transport and the statistics and launches the thread; each
// time-out of the wait on cond makes one report, which reads the counters, has the compute
// function shape them and sends the result. Stop signals cond and joins the thread. The control
// holds plain pointers, so transport and statistics must stay alive until stop has returned.
constexpr uint64_t kReportIntervalMs = 200;

void *congestion_thread(void *arg) {
    auto *control = static_cast<VelnorCongestionControl *>(arg);
    if (velnor_bool_pred_cond_lock(&control->cond) != VELNOR_ERR_SUCCESS) return nullptr;
    // A signal (stop) or a wait error ends the loop; every time-out is one report.
    while (velnor_bool_pred_cond_timedwait(&control->cond, kReportIntervalMs) == VELNOR_ERR_TIMEOUT)
        velnor_congestion_control_report(control, nullptr);
    velnor_bool_pred_cond_unlock(&control->cond);
    return nullptr;
}
}  // namespace

// Caps the reported share of loss while keeping the total. With 60 received, 40 lost and loss_max
// 0.25 the measured loss is 0.4, so 25 lost and 75 received are reported, and measured_loss stays
// 0.4.
VelnorCongestionReport velnor_congestion_control_compute(uint64_t received, uint64_t lost, double loss_max) {
    VelnorCongestionReport report = {};
    const uint64_t total = received + lost;
    // With no packets at all the division would be 0/0 and give NaN.
    report.measured_loss = total == 0 ? 0.0 : double(lost) / double(total);
    if (report.measured_loss > loss_max) {
        report.clamped = true;
        lost = uint64_t(loss_max * double(total));
        received = total - lost;
    }
    // The casts keep the low 16 bits: a count of 70000 comes out as 4464.
    report.received = uint16_t(received);
    report.lost = uint16_t(lost);
    return report;
}

VelnorErrorCode velnor_congestion_control_report(VelnorCongestionControl *control, VelnorCongestionReport *out) {
    VelnorLog *log = control->takion->log;
    uint64_t received = 0, lost = 0;
    velnor_packet_stats_get(control->stats, true, &received, &lost);
    const VelnorCongestionReport report = velnor_congestion_control_compute(received, lost, control->packet_loss_max);
    // Keeps the measured share, not the capped one that goes out.
    control->packet_loss = report.measured_loss;
    if (report.clamped)
        VELNOR_LOGD(log, "Clamping reported packet loss: measured=%.1f%% reported_max=%.1f%%",
                    report.measured_loss * 100.0, control->packet_loss_max * 100.0);
    VELNOR_LOGV(log, "Sending Congestion Control Packet, received: %u, lost: %u", unsigned(report.received),
                unsigned(report.lost));
    if (out) *out = report;
    VelnorTakionCongestionPacket packet = {};
    packet.word_0 = 0;
    packet.received = report.received;
    packet.lost = report.lost;
    return velnor_takion_send_congestion(control->takion, &packet);
}

VelnorErrorCode velnor_congestion_control_start(VelnorCongestionControl *control, VelnorTakion *takion,
                                                VelnorPacketStats *stats, double packet_loss_max) {
    control->takion = takion;
    control->stats = stats;
    control->packet_loss = 0.0;
    control->packet_loss_max = packet_loss_max;
    control->running = false;
    VelnorErrorCode err = velnor_bool_pred_cond_init(&control->cond);
    if (err != VELNOR_ERR_SUCCESS) return err;
    // cond has to exist by now, because the new thread locks it at once.
    err = velnor_thread_create(&control->thread, congestion_thread, control);
    if (err != VELNOR_ERR_SUCCESS) {
        velnor_bool_pred_cond_fini(&control->cond);
        return err;
    }
    velnor_thread_set_name(&control->thread, "Velnor Congestion Control");
    control->running = true;
    // Attached last, so the transport does not learn of a control whose thread failed to start.
    velnor_takion_attach_congestion(takion, control);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_congestion_control_stop(VelnorCongestionControl *control) {
    // A failed start leaves running false, so a stop after it, or a second stop, does not touch
    // the destroyed cond.
    if (!control->running) return VELNOR_ERR_SUCCESS;
    control->running = false;
    // Detached before the thread ends and cond is destroyed, so the transport lets go of the
    // control while it is still whole.
    velnor_takion_detach_congestion(control->takion, control);
    VelnorErrorCode err = velnor_bool_pred_cond_signal(&control->cond);
    const VelnorErrorCode join_err = velnor_thread_join(&control->thread, nullptr);
    // The first error is the one returned, but the teardown runs to its end either way.
    if (err == VELNOR_ERR_SUCCESS) err = join_err;
    control->thread = {};
    velnor_bool_pred_cond_fini(&control->cond);
    return err;
}
