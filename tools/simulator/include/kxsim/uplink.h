// The console's reading of the client's uplink on the stream: each packet's MAC checked with
// the client's cipher (index 2), feedback payloads decrypted, and feedback state and history
// applied to the controller state the console holds. Used on the stream endpoint's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "kxsim/encoder.h"
#include "velnor/gkcrypt.h"
#include "velnor/keystate.h"

namespace kxsim {

class UplinkDecoder {
public:
    enum class Kind { Other, Congestion, FeedbackState, FeedbackHistory };

    // One opened packet: its kind and, for feedback, the decrypted payload.
    struct Packet {
        Kind kind = Kind::Other;
        uint16_t seq_num = 0;
        std::vector<uint8_t> payload;
    };

    // New keys (or none): forgets the key positions and the history seen so far.
    void reset(VelnorGKCrypt *client_crypt);
    // False when the packet is not one of the uplink's kinds, is too short or fails its MAC
    // (then *mac_failed is set).
    bool open(const uint8_t *data, size_t size, Packet *out, bool *mac_failed);
    // Applies a feedback packet to `input`; true when the state changed. pressed and released
    // receive the buttons that changed. The caller guards `input`.
    bool apply(const Packet &packet, PictureInput *input, uint32_t *pressed, uint32_t *released);

private:
    VelnorGKCrypt *crypt_ = nullptr;
    VelnorKeyState key_state_{};
    uint16_t last_history_seq_ = 0;
    bool any_history_ = false;
    bool keyed_seen_ = false;  // a packet under the stream keys was verified
};

}  // namespace kxsim
