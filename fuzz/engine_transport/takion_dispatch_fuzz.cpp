// The transport's receive path: any sequence of datagrams (control chunks, DATA, DATA_ACK,
// media of any version) into an association, with keys appearing part-way.
//
// Input: byte 0 picks the version (7, 9, 12) and whether the association expects keys;
// then records of [flags (1), length (2), bytes]. Flag bit 0 stores the keys before the
// record; bit 1 runs one idle turn of the receive loop after it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velnor/constants.h"
#include "velnor/takion.h"

namespace {
constexpr uint8_t kVersions[] = {7, 9, 12};
constexpr uint32_t kTagLocal = 0x11223344;
constexpr uint32_t kTagRemote = 0x55667788;

struct Keys {
    VelnorGKCrypt local{}, remote{};
    bool ok = false;
    Keys() {
        const std::string path = "/tmp/kx-fuzz-takion-constants-" + std::to_string(getpid()) + ".json";
        velnor_constants_write_generated(path, 11);
        velnor_constants_set_path(path);
        uint8_t key[16] = {1, 2, 3}, secret[32] = {4, 5, 6};
        VelnorLog quiet;
        velnor_log_init(&quiet, 0, nullptr, nullptr);
        ok = velnor_gkcrypt_init(&local, &quiet, 0, VELNOR_GKCRYPT_INDEX_LOCAL, key, secret) == VELNOR_ERR_SUCCESS &&
             velnor_gkcrypt_init(&remote, &quiet, 0, VELNOR_GKCRYPT_INDEX_REMOTE, key, secret) == VELNOR_ERR_SUCCESS;
        unlink(path.c_str());
    }
};

void on_event(VelnorTakionEvent *event, void *) {
    // Touch what the owner would read.
    volatile uint8_t sink = 0;
    if (event->type == VELNOR_TAKION_EVENT_TYPE_DATA && event->data.buf_size)
        sink = event->data.buf[event->data.buf_size - 1];
    if (event->type == VELNOR_TAKION_EVENT_TYPE_AV && event->av->data_size)
        sink = event->av->data[event->av->data_size - 1];
    (void)sink;
}
}  // namespace

// Every run makes a fresh association; a small quarantine lets its buffers be reused instead
// of faulting in fresh pages each time (use-after-free within a run is still caught).
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=4"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Keys keys;
    if (size < 1 || !keys.ok) return 0;
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorTakionConnectParams params = {};
    params.log = &log;
    params.cb = on_event;
    params.protocol_version = kVersions[data[0] % 3];
    params.use_crypt = data[0] & 0x10;
    params.disabled_media = (data[0] >> 5) & 3;
    VelnorTakion takion{};
    if (velnor_takion_offline_init(&takion, &params, kTagRemote) != VELNOR_ERR_SUCCESS) return 0;
    takion.tag_local = kTagLocal;

    size_t pos = 1;
    while (pos + 3 <= size) {
        const uint8_t flags = data[pos];
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        if (len > VELNOR_TAKION_MESSAGE_SIZE_MAX) len = VELNOR_TAKION_MESSAGE_SIZE_MAX;
        if ((flags & 1) && !takion.gkcrypt_remote) {
            takion.gkcrypt_local = &keys.local;
            takion.gkcrypt_remote = &keys.remote;
        }
        uint8_t *buf = velnor_takion_packet_buf_get(&takion);
        if (!buf) abort();  // the pool must never run dry: every path gives its buffer back
        memcpy(buf, data + pos, len);
        velnor_takion_handle_packet(&takion, buf, len);
        pos += len;
        if (flags & 2) velnor_takion_offline_turn(&takion);
    }
    velnor_takion_offline_turn(&takion);
    velnor_takion_offline_fini(&takion);
    return 0;
}
