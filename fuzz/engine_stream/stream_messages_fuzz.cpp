// The console's stream messages as the stream connection reads them: BANG, STREAMINFO,
// DISCONNECT, any other message, and the rumble, trigger and pad-info chunks.
#include <cstdint>
#include <cstring>

#include "velnor/session.h"
#include "velnor/streamevents.h"
#include "velnor/streammessages.h"

namespace {
void on_event(VelnorEvent *, void *) {}
}  // namespace

// The same bytes go to each decoder in turn, so a message that one refuses still reaches the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);

    uint32_t type = 0;
    bool has_bang = false;
    VelnorStreamBang bang;
    velnor_stream_decode_awaiting_bang(&log, data, size, &type, &has_bang, &bang);

    VelnorStreamInfo info;
    if (velnor_stream_decode_streaminfo(&log, data, size, &type, &info)) {
        for (size_t i = 0; i < info.profiles_count; i++) {
            // Touches the last of 64 bytes past the header's size, so ASan reports a buffer
            // without that padding: with header_sz 10 the index is 73. volatile keeps the read.
            volatile uint8_t last = info.profiles[i].header[info.profiles[i].header_sz + 63];
            (void)last;
        }
        velnor_stream_info_release(&info);
    }

    char reason[VELNOR_STREAM_DISCONNECT_REASON_MAX + 1];
    if (velnor_stream_decode_disconnect(&log, data, size, reason)) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative and trap as
        // a control character.
        for (const char *p = reason; *p; p++)
            if (static_cast<unsigned char>(*p) < 0x20) __builtin_trap();
    }

    tkproto_TakionMessage msg;
    velnor_stream_decode_message(&log, data, size, &msg);

    // Without this check, size - 1 would wrap on empty input.
    if (size >= 1) {
        VelnorPadInfoState pad;
        velnor_pad_info_state_init(&pad);
        velnor_stream_handle_pad_data(&log, &pad, data[0], data + 1, size - 1, on_event, nullptr);
    }
    return 0;
}
