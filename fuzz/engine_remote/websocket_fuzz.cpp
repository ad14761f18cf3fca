// WebSocket input as the client reads it: the upgrade response header (against a fixed key and
// subprotocol) and a stream of server frames through the parser and the reassembler.
#include <string>

#include "velnor/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) {
        long status = 0;
        const char *why = "";
        velnor_ws_check_upgrade_response(std::string(reinterpret_cast<const char *>(data + 1), size - 1),
                                         "dGhlIHNhbXBsZSBub25jZQ==", "np-pushpacket", &status, &why);
        return 0;
    }
    VelnorWsAssembler assembler;
    size_t off = 1;
    while (off < size) {
        VelnorWsFrame frame{};
        const char *why = "";
        const long n = velnor_ws_frame_parse(data + off, size - off, 4096, &frame, &why);
        if (n <= 0) break;
        if (!(frame.opcode & 8)) {
            uint8_t opcode = 0;
            std::string message;
            if (velnor_ws_assemble(&assembler, frame, data + off + frame.header_size, &opcode, &message, &why) < 0)
                break;
        }
        off += size_t(n);
    }
    return 0;
}
