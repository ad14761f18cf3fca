// The simulated console's reading of the client's congestion reports around the key switch.
#include <gtest/gtest.h>

#include "../engine_crypto/crypto_test_util.h"
#include "kxsim/uplink.h"
#include "velnor/gkcrypt.h"
#include "velnor/takion_packets.h"

namespace {

// Wraps the array so that a packet can be returned by value and `sizeof` still gives its full
// size.
struct Report {
    uint8_t bytes[VELNOR_TAKION_CONGESTION_PACKET_SIZE];
};

// Formatted with key position 0 and given no MAC, as a client without keys would send it.
Report unkeyed_report() {
    Report r{};
    VelnorTakionCongestionPacket packet{};
    packet.received = 7;
    EXPECT_EQ(velnor_takion_congestion_format(r.bytes, sizeof(r.bytes), &packet, 0), VELNOR_ERR_SUCCESS);
    return r;
}

// The order matters: the MAC covers the formatted bytes, so it is computed after formatting and
// copied in last, at the offset found from the type byte. The packet carries just the low 32 bits
// of `key_pos`, while the MAC takes all 64.
Report keyed_report(VelnorGKCrypt *crypt, uint64_t key_pos) {
    Report r{};
    VelnorTakionCongestionPacket packet{};
    packet.received = 9;
    EXPECT_EQ(velnor_takion_congestion_format(r.bytes, sizeof(r.bytes), &packet, uint32_t(key_pos)), VELNOR_ERR_SUCCESS);
    uint8_t mac[4], old[4];
    EXPECT_EQ(velnor_takion_packet_mac(crypt, r.bytes, sizeof(r.bytes), key_pos, mac, old), VELNOR_ERR_SUCCESS);
    size_t gmac_off = 0, key_pos_off = 0;
    EXPECT_TRUE(velnor_takion_packet_mac_fields(r.bytes[0], &gmac_off, &key_pos_off));
    memcpy(r.bytes + gmac_off, mac, sizeof(mac));
    return r;
}

}  // namespace

// An unkeyed report that crossed the BANG is ignored, not a MAC failure; once the client has
// used its keys, an unkeyed or forged report is one.
TEST(Uplink, UnkeyedReportsFailOnlyAfterTheKeysWereUsed) {
    GeneratedConstants constants;
    VelnorLog quiet;
    velnor_log_init(&quiet, 0, nullptr, nullptr);
    Bytes handshake(16, 0x11), secret(32, 0x22);
    VelnorGKCrypt crypt{};
    ASSERT_EQ(velnor_gkcrypt_init(&crypt, &quiet, 0, 2, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);

    kxsim::UplinkDecoder uplink;
    uplink.reset(&crypt);
    kxsim::UplinkDecoder::Packet packet;
    // Starts true, so the first check for false proves that open() wrote it.
    bool mac_failed = true;

    Report early = unkeyed_report();
    EXPECT_FALSE(uplink.open(early.bytes, sizeof(early.bytes), &packet, &mac_failed));
    EXPECT_FALSE(mac_failed);

    Report keyed = keyed_report(&crypt, 32);
    EXPECT_TRUE(uplink.open(keyed.bytes, sizeof(keyed.bytes), &packet, &mac_failed));
    EXPECT_EQ(packet.kind, kxsim::UplinkDecoder::Kind::Congestion);

    // Byte for byte the same as `early`; what changed is the decoder, which has since accepted a
    // keyed packet.
    Report late = unkeyed_report();
    EXPECT_FALSE(uplink.open(late.bytes, sizeof(late.bytes), &packet, &mac_failed));
    EXPECT_TRUE(mac_failed);

    Report forged = keyed_report(&crypt, 64);
    // Flipped after the MAC was written, so the two no longer match.
    forged.bytes[3] ^= 1;
    EXPECT_FALSE(uplink.open(forged.bytes, sizeof(forged.bytes), &packet, &mac_failed));
    EXPECT_TRUE(mac_failed);

    // A new association starts unkeyed again.
    uplink.reset(&crypt);
    // `mac_failed` is still true from the forged report, so this also shows that it gets cleared.
    EXPECT_FALSE(uplink.open(early.bytes, sizeof(early.bytes), &packet, &mac_failed));
    EXPECT_FALSE(mac_failed);
    // Released last, because the decoder was given a pointer to it in reset().
    velnor_gkcrypt_fini(&crypt);
}
