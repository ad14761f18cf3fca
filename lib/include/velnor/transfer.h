// One libcurl transfer that a stop check can end at once: the check is asked before every wait,
// and no wait lasts longer than VELNOR_TRANSFER_STOP_CHECK_MS (libcurl's progress callback comes
// only once a second while a silent server keeps a transfer idle). The account-service requests,
// the push WebSocket's connect, the chain repair's downloads and the player's own requests all
// run through here. Any thread; the handle is the caller's and its options are set.
#pragma once

#include "velnor/thread.h"

// The longest wait between two asks of a transfer's stop check.
constexpr int VELNOR_TRANSFER_STOP_CHECK_MS = 10;

// Runs the easy handle `curl` to its end. Returns libcurl's code: CURLE_ABORTED_BY_CALLBACK
// when stop(user) said true (before the first byte when it says so at once). Without a stop
// check the transfer runs as curl_easy_perform runs it.
int velnor_transfer_perform(void *curl, VelnorCheckPred stop, void *user);

// A connect-only transfer whose connection is used afterwards (curl_easy_send, curl_easy_recv):
// the handle stays attached to the transfer's own multi handle, which keeps the connection,
// until velnor_transfer_release.
struct VelnorTransfer {
    void *multi = nullptr;
};
int velnor_transfer_connect(VelnorTransfer *transfer, void *curl, VelnorCheckPred stop, void *user);
// Detaches the handle (closing a connect-only connection); the easy handle stays the caller's.
// Safe on a transfer that never ran and a second time.
void velnor_transfer_release(VelnorTransfer *transfer, void *curl);
