// Control-channel pieces shared by the thread (ctrl.cpp) and the message code (ctrlmessage.cpp).
#pragma once

#include "velnor/ctrl.h"
#include "velnor/session.h"

// Control thread or session thread. Enciphers a non-empty payload with the next send counter.
VelnorErrorCode ctrl_message_send(VelnorCtrl *ctrl, uint16_t type, const uint8_t *payload, size_t size);
// Session thread (no session id arrived) or control thread (an invalid one arrived).
// Takes the session's state_mutex: call it without holding that.
VelnorErrorCode ctrl_message_set_fallback_session_id(VelnorCtrl *ctrl);
// Session thread or control thread: the feature messages after the session id.
void ctrl_enable_features(VelnorCtrl *ctrl);

// Control thread with `mutex` held: handles every whole message in rx_buf and keeps the rest.
// VELNOR_ERR_BUFFER_TOO_SMALL when a message is announced larger than rx_buf.
VelnorErrorCode ctrl_process_rx(VelnorCtrl *ctrl);

// Control thread with `mutex` held: ends the channel as failed with a quit reason. A stop
// that was asked for wins: then nothing is marked, so a stopped session reports STOPPED.
void ctrl_mark_failed(VelnorCtrl *ctrl, VelnorQuitReason reason);

// Atomic read of the stop flag.
inline bool ctrl_should_stop(const VelnorCtrl *ctrl) { return __atomic_load_n(&ctrl->should_stop, __ATOMIC_ACQUIRE); }
