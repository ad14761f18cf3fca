// The client's feedback and congestion packets, as the console reads them.
#include "kxsim/uplink.h"

#include <cstring>

#include "velnor/byteorder.h"
#include "velnor/takion_packets.h"

namespace kxsim {
namespace {
// The payload's key stream starts 16 past the packet's key position, while the MAC uses the
// position itself.
constexpr uint64_t kPayloadKeyOffset = 16;
constexpr size_t kFeedbackHeaderSize = 12;
constexpr size_t kFeedbackGmacOffset = 8;
constexpr size_t kFeedbackKeyPosOffset = 4;
constexpr size_t kCongestionKeyPosOffset = 11;
constexpr size_t kStateSticksOffset = 17;

// b is newer than a in 16-bit serial order.
bool newer16(uint16_t a, uint16_t b) { return uint16_t(b - a) >= 1 && uint16_t(b - a) <= 32767; }

// Buttons whose event has three bytes: 0x80, the code and a value, where anything but 0 means
// pressed. bit is the button's place in PictureInput::buttons.
struct ValueCode {
    uint8_t code;
    uint32_t bit;
};
constexpr ValueCode kValueCodes[] = {{0x80, 0x40}, {0x81, 0x80}, {0x82, 0x10}, {0x83, 0x20}, {0x84, 0x100},
                                     {0x85, 0x200}, {0x88, 0x1},  {0x89, 0x2},  {0x8a, 0x4},  {0x8b, 0x8}};
// Buttons whose event has two bytes, with one code for press and another for release: 0x80 0xac
// sets 0x1000, 0x80 0x8c clears it.
struct PressCode {
    uint8_t pressed, released;
    uint32_t bit;
};
constexpr PressCode kPressCodes[] = {{0xaf, 0x8f, 0x400},  {0xb0, 0x90, 0x800},  {0xac, 0x8c, 0x1000},
                                     {0xad, 0x8d, 0x2000}, {0xb1, 0x91, 0x4000}, {0xae, 0x8e, 0x8000}};

// One history event: its length (0 when it cannot be read), applied to `in` when given.
size_t read_event(const uint8_t *e, size_t left, PictureInput *in, uint32_t *pressed, uint32_t *released) {
    if (left >= 5 && (e[0] == 0xd0 || e[0] == 0xc0)) return 5;  // touches: the picture shows none
    if (left < 2 || e[0] != 0x80) return 0;
    // The triggers carry a level instead of a press, so they set l2 or r2 and report nothing in
    // pressed or released.
    if (e[1] == 0x86 || e[1] == 0x87) {
        if (left < 3) return 0;
        if (in) (e[1] == 0x86 ? in->l2 : in->r2) = e[2];
        return 3;
    }
    // The bits are added to what the caller passed, so a button pressed and released within one
    // packet shows up in both. Without `in` nothing is written, which is why the measuring pass
    // may pass null for all three.
    auto set = [&](uint32_t bit, bool down) {
        if (!in) return;
        if (down) {
            in->buttons |= bit;
            *pressed |= bit;
        } else {
            in->buttons &= ~bit;
            *released |= bit;
        }
    };
    for (const ValueCode &c : kValueCodes) {
        if (c.code != e[1]) continue;
        // A known code whose value is cut off counts as unreadable.
        if (left < 3) return 0;
        set(c.bit, e[2] != 0);
        return 3;
    }
    for (const PressCode &c : kPressCodes) {
        if (e[1] == c.pressed || e[1] == c.released) {
            set(c.bit, e[1] == c.pressed);
            return 2;
        }
    }
    // The length of an unknown event is unknown too, so nothing after it in the packet can be
    // found.
    return 0;
}
}  // namespace

// Needed for each new set of keys: positions and event numbers from the old stream would make the
// new ones look stale. The pointer is borrowed, and with null open refuses every packet.
void UplinkDecoder::reset(VelnorGKCrypt *client_crypt) {
    crypt_ = client_crypt;
    velnor_key_state_init(&key_state_);
    any_history_ = false;
    keyed_seen_ = false;
    last_history_seq_ = 0;
}

// Checks the MAC, then decrypts. False with *mac_failed unset means a packet that is too short, of
// another type, without keys or not decryptable; only a MAC that does not match sets it. Use *out
// only when this returns true.
bool UplinkDecoder::open(const uint8_t *data, size_t size, Packet *out, bool *mac_failed) {
    *mac_failed = false;
    if (!crypt_ || size < 1) return false;
    const uint8_t type = data[0] & VELNOR_TAKION_PACKET_TYPE_MASK;
    // A copy, because the MAC field is cleared for the calculation and the input is const.
    std::vector<uint8_t> packet(data, data + size);
    uint8_t mac[4], old[4];
    if (type == VELNOR_TAKION_PACKET_TYPE_CONGESTION) {
        if (size < VELNOR_TAKION_CONGESTION_PACKET_SIZE) return false;
        // The packet holds 32 bits of the key position, and the key state extends them to 64. The
        // false leaves the state as it was; it is committed only after the MAC matched, so a
        // damaged packet cannot shift the positions expected next.
        const uint64_t key_pos =
            velnor_key_state_request_pos(&key_state_, velnor_load_be32(packet.data() + kCongestionKeyPosOffset), false);
        if (velnor_takion_packet_mac(crypt_, packet.data(), size, key_pos, mac, old) != VELNOR_ERR_SUCCESS ||
            memcmp(mac, old, 4) != 0) {
            // The client reports congestion from the handshake on, before it has the keys: such a
            // report can cross our BANG. Unkeyed reports count as failures only once keys were used.
            static constexpr uint8_t kNoMac[4] = {};
            *mac_failed = keyed_seen_ || key_pos != 0 || memcmp(old, kNoMac, 4) != 0;
            return false;
        }
        velnor_key_state_commit(&key_state_, key_pos);
        keyed_seen_ = true;
        // Congestion reports pass on only their kind; seq_num keeps its old value.
        out->kind = Kind::Congestion;
        out->payload.clear();
        return true;
    }
    if (type != VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE && type != VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY)
        return false;
    if (size < kFeedbackHeaderSize) return false;
    const uint64_t key_pos =
        velnor_key_state_request_pos(&key_state_, velnor_load_be32(packet.data() + kFeedbackKeyPosOffset), false);
    memcpy(old, packet.data() + kFeedbackGmacOffset, 4);
    // The MAC is computed with its own field set to zero, so the received one is saved first.
    memset(packet.data() + kFeedbackGmacOffset, 0, 4);
    if (velnor_gkcrypt_gmac(crypt_, key_pos, packet.data(), size, mac) != VELNOR_ERR_SUCCESS ||
        memcmp(mac, old, 4) != 0) {
        *mac_failed = true;
        return false;
    }
    velnor_key_state_commit(&key_state_, key_pos);
    keyed_seen_ = true;
    out->kind = type == VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE ? Kind::FeedbackState : Kind::FeedbackHistory;
    out->seq_num = velnor_load_be16(packet.data() + 1);
    out->payload.assign(packet.begin() + kFeedbackHeaderSize, packet.end());
    return velnor_gkcrypt_decrypt(crypt_, key_pos + kPayloadKeyOffset, out->payload.data(), out->payload.size()) ==
           VELNOR_ERR_SUCCESS;
}

// Returns whether there was something new. For a state packet that means a stick moved; for
// history it means an unseen event, even one that leaves the buttons as they were. Only history
// touches pressed and released.
bool UplinkDecoder::apply(const Packet &packet, PictureInput *input, uint32_t *pressed, uint32_t *released) {
    const uint8_t *payload = packet.payload.data();
    const size_t size = packet.payload.size();
    if (packet.kind == Kind::FeedbackState) {
        // Four 16-bit stick values at bytes 17 to 24, so at least 25 bytes are needed.
        if (size < kStateSticksOffset + 8) return false;
        const uint8_t *p = payload + kStateSticksOffset;
        const auto lx = int16_t(velnor_load_be16(p)), ly = int16_t(velnor_load_be16(p + 2)), rx = int16_t(velnor_load_be16(p + 4)),
                   ry = int16_t(velnor_load_be16(p + 6));
        if (lx == input->left_x && ly == input->left_y && rx == input->right_x && ry == input->right_y) return false;
        input->left_x = lx;
        input->left_y = ly;
        input->right_x = rx;
        input->right_y = ry;
        return true;
    }
    if (packet.kind != Kind::FeedbackHistory) return false;
    // Events come newest first; event j has sequence number seq - j. Only unseen ones count,
    // oldest first: a packet repeats earlier events and is itself sent several times.
    struct Span {
        size_t off, len;
    };
    Span events[32];
    size_t count = 0;
    // First pass: only measures, since the oldest event comes last and its place is known only
    // after the ones before it. It stops at 32 events or at the first unreadable one; those found
    // so far still count.
    for (size_t off = 0; off < size && count < sizeof(events) / sizeof(events[0]);) {
        const size_t len = read_event(payload + off, size - off, nullptr, nullptr, nullptr);
        if (!len) break;
        events[count++] = {off, len};
        off += len;
    }
    bool changed = false;
    for (size_t j = count; j-- > 0;) {
        // With seq_num 100 and three events, j runs 2, 1, 0 and gives 98, 99, 100. If 98 was the
        // last one seen, only 99 and 100 are applied. The cast keeps this right across the wrap: 1
        // - 2 becomes 65535.
        const auto seq = uint16_t(packet.seq_num - j);
        // After a reset there is nothing to compare with, so the first packet's events all count.
        if (any_history_ && !newer16(last_history_seq_, seq)) continue;
        read_event(payload + events[j].off, events[j].len, input, pressed, released);
        last_history_seq_ = seq;
        any_history_ = true;
        changed = true;
    }
    return changed;
}

}  // namespace kxsim
