// Control-channel pieces shared by the thread (ctrl.cpp) and the message code (ctrlmessage.cpp).
#pragma once

#include "velnor/ctrl.h"
#include "velnor/session.h"

// Control thread with `mutex` held: handles every whole message in rx_buf and keeps the rest.
// VELNOR_ERR_BUFFER_TOO_SMALL when a message is announced larger than rx_buf.
VelnorErrorCode ctrl_process_rx(VelnorCtrl *ctrl);

// Control thread with `mutex` held: ends the channel as failed with a quit reason. A stop
// that was asked for wins: then nothing is marked, so a stopped session reports STOPPED.
void ctrl_mark_failed(VelnorCtrl *ctrl, VelnorQuitReason reason);

// Atomic read of the stop flag.
inline bool ctrl_should_stop(const VelnorCtrl *ctrl) { return __atomic_load_n(&ctrl->should_stop, __ATOMIC_ACQUIRE); }
