// The network test's handling of what the console sends: protocol-buffer messages (DATA) and
// media packets (pongs, MTU responses), in whatever state the test waits in.
//
// Input: records of [kind (1), state (1), length (2), bytes]. Kind bit 0: DATA (the bytes are
// a message) or media (the bytes are a version-7 packet); the state byte picks what the test
// waits for and the ids it expects.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "velnor/senkusha.h"
#include "velnor/session.h"

namespace {
constexpr VelnorSenkushaState kStates[] = {
    VELNOR_SENKUSHA_STATE_IDLE,     VELNOR_SENKUSHA_STATE_TAKION_CONNECT,
    VELNOR_SENKUSHA_STATE_BANG,     VELNOR_SENKUSHA_STATE_DATA_ACK,
    VELNOR_SENKUSHA_STATE_PROTOCOL_REQUEST_ACK, VELNOR_SENKUSHA_STATE_PONG,
    VELNOR_SENKUSHA_STATE_MTU_IN,   VELNOR_SENKUSHA_STATE_CLIENT_MTU_COMMAND,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorSession session{};
    session.log = &log;
    VelnorSenkusha senkusha;
    if (velnor_senkusha_init(&senkusha, &session) != VELNOR_ERR_SUCCESS) return 0;

    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t kind = data[pos];
        const uint8_t state = data[pos + 1];
        size_t len = size_t(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> bytes(data + pos, data + pos + len);
        pos += len;

        senkusha.state_waiting_for = kStates[state % 8];
        senkusha.state_finished = false;
        senkusha.mtu_id = state >> 3 & 3;
        senkusha.ping_unit_index = state >> 5;
        senkusha.ping_tag = 0x01020304;
        senkusha.ping_tag_offset = (state & 0x80) ? 4 : 0;
        senkusha.data_ack_seq_num_expected = kind;

        VelnorTakionEvent event = {};
        VelnorTakionAVPacket av = {};
        if (kind & 1) {
            event.type = VELNOR_TAKION_EVENT_TYPE_DATA;
            event.data.data_type = kind & 2 ? 7 : 0;
            event.data.buf = bytes.data();
            event.data.buf_size = bytes.size();
        } else {
            if (velnor_takion_v7_av_packet_parse(&av, nullptr, bytes.data(), bytes.size()) != VELNOR_ERR_SUCCESS)
                continue;
            event.type = VELNOR_TAKION_EVENT_TYPE_AV;
            event.av = &av;
        }
        velnor_senkusha_takion_cb(&event, &senkusha);
        if (kind & 4) {
            VelnorTakionEvent ack = {};
            ack.type = VELNOR_TAKION_EVENT_TYPE_DATA_ACK;
            ack.data_ack.seq_num = kind;
            velnor_senkusha_takion_cb(&ack, &senkusha);
        }
    }
    velnor_senkusha_fini(&senkusha);
    return 0;
}
