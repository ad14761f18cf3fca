// Runs every receive-side packet parser of the stream transport and the MAC step over
// arbitrary bytes, checking that parsed data always stays inside the packet.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velnor/constants.h"
#include "velnor/gkcrypt.h"
#include "velnor/takion_avpacket.h"
#include "velnor/takion_packets.h"

namespace {
VelnorGKCrypt g_gkcrypt;
VelnorLog g_quiet;

void check_inside(const uint8_t *data, size_t data_size, const uint8_t *buf, size_t size) {
    if (data < buf || data + data_size != buf + size) abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string path = "/tmp/velnor-fuzz-takion-" + std::to_string(getpid()) + ".json";
    if (velnor_constants_write_generated(path, 1) != VELNOR_ERR_SUCCESS) abort();
    velnor_constants_set_path(path);
    velnor_log_init(&g_quiet, 0, nullptr, nullptr);
    const uint8_t handshake[16] = {1}, secret[32] = {2};
    if (velnor_gkcrypt_init(&g_gkcrypt, &g_quiet, 0, 3, handshake, secret) != VELNOR_ERR_SUCCESS) abort();
    unlink(path.c_str());  // the values are loaded; nothing else reads the file
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so any read past the packet is caught.
    std::vector<uint8_t> buf(data, data + size);
    uint8_t *p = buf.empty() ? nullptr : buf.data();

    const VelnorTakionAVPacketParse parsers[] = {velnor_takion_v7_av_packet_parse, velnor_takion_v9_av_packet_parse,
                                                 velnor_takion_v12_av_packet_parse};
    for (VelnorTakionAVPacketParse parse : parsers) {
        VelnorKeyState state;
        velnor_key_state_init(&state);
        VelnorTakionAVPacket packet;
        if (parse(&packet, &state, p, size) == VELNOR_ERR_SUCCESS) {
            check_inside(packet.data, packet.data_size, p, size);
            // What the receiver does next: decrypt the data in place.
            velnor_gkcrypt_decrypt(&g_gkcrypt, packet.key_pos + 16, packet.data, packet.data_size);
        }
    }

    uint8_t mac[4], old[4];
    std::vector<uint8_t> copy(data, data + size);
    velnor_takion_packet_mac(&g_gkcrypt, copy.empty() ? nullptr : copy.data(), size, size * 7, mac, old);

    VelnorTakionMessageHeader header;
    velnor_takion_message_header_parse(p, size, &header);
    VelnorTakionInit init;
    velnor_takion_init_parse(p, size, false, &init);
    velnor_takion_init_parse(p, size, true, &init);
    uint8_t cookie[VELNOR_TAKION_COOKIE_SIZE];
    velnor_takion_cookie_parse(p, size, cookie);
    VelnorTakionDataChunk chunk;
    if (velnor_takion_data_parse(p, size, &chunk) == VELNOR_ERR_SUCCESS)
        check_inside(chunk.data, chunk.data_size, p, size);
    VelnorTakionDataAck ack;
    velnor_takion_data_ack_parse(p, size, &ack);
    VelnorTakionCongestionPacket congestion;
    uint32_t key_pos;
    velnor_takion_congestion_parse(p, size, &congestion, &key_pos);
    return 0;
}
