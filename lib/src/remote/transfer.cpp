// The stop-checked transfer loop: libcurl's multi interface driven by hand, so that the stop
// check is asked between polls of at most VELNOR_TRANSFER_STOP_CHECK_MS.
#include "velnor/transfer.h"

#include <curl/curl.h>

namespace {

// Drives `curl`, already added to `multi`, until it is done or stopped; the handle stays added.
CURLcode drive(CURLM *multi, CURL *curl, VelnorCheckPred stop, void *user) {
    for (int running = 1;;) {
        if (stop(user)) return CURLE_ABORTED_BY_CALLBACK;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
        if (!running) {
            CURLcode result = CURLE_FAILED_INIT;
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) result = msg->data.result;
            return result;
        }
        if (curl_multi_poll(multi, nullptr, 0, VELNOR_TRANSFER_STOP_CHECK_MS, nullptr) != CURLM_OK)
            return CURLE_FAILED_INIT;
    }
}

}  // namespace

int velnor_transfer_connect(VelnorTransfer *transfer, void *curl, VelnorCheckPred stop, void *user) {
    CURL *c = static_cast<CURL *>(curl);
    if (!stop) return curl_easy_perform(c);
    velnor_transfer_release(transfer, curl);
    CURLM *multi = curl_multi_init();
    if (!multi) return CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, c) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    transfer->multi = multi;
    return drive(multi, c, stop, user);
}

void velnor_transfer_release(VelnorTransfer *transfer, void *curl) {
    auto *multi = static_cast<CURLM *>(transfer->multi);
    if (!multi) return;
    curl_multi_remove_handle(multi, static_cast<CURL *>(curl));
    curl_multi_cleanup(multi);
    transfer->multi = nullptr;
}

int velnor_transfer_perform(void *curl, VelnorCheckPred stop, void *user) {
    VelnorTransfer transfer;
    const int result = velnor_transfer_connect(&transfer, curl, stop, user);
    velnor_transfer_release(&transfer, curl);
    return result;
}
