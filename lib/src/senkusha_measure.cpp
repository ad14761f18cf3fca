// The network test's measurements: the round-trip time from 10 echo pings, and the inbound
// and outbound MTU by binary search between 576 and 1454 bytes.
#include <cstring>

#include "senkusha_internal.h"

#include "velnor/byteorder.h"

using namespace velnor_senkusha_detail;

namespace {
// A lost pong costs one full wait and the test goes on, so ten lost pings add up to 10 × 1000 ms
// of waiting.
constexpr uint64_t kPongTimeoutMs = 1000;
constexpr unsigned kPingCount = 10;
// With the 28 bytes of IPv4 and UDP headers this makes a 576-byte packet, the lower bound of the
// MTU search, so the round-trip pings do not depend on an MTU that has not been measured yet.
constexpr size_t kPingSize = 548;
constexpr uint16_t kPingUnitsInFrame = 2048;
constexpr uint8_t kPingCodec = 0xff;

// Counts all attempts at one size, the first included. A size fails only after three attempts
// without success.
constexpr unsigned kMtuRetries = 3;
constexpr size_t kIpUdpOverhead = 28;  // an MTU counts the IPv4 and UDP headers
constexpr size_t kMtuPingSize = VELNOR_SENKUSHA_MTU_MAX - kIpUdpOverhead;  // 1426
// Must not be smaller than the formatted header: mtu_out_test subtracts the header size from it in
// unsigned arithmetic.
constexpr size_t kMtuPingTagOffset = 22;  // 4 zero bytes at 18-21, the tag at 22-25
constexpr size_t kMtuPingFillOffset = 26;
// The terminating zero is not part of the pattern, so the fill loop takes sizeof minus one, which
// is 6 characters.
constexpr char kMtuPingFill[] = "VELNOR";

// mutex held. SENKUSHA echo on or off, and its acknowledgement.
VelnorErrorCode echo_command(VelnorSenkusha *senkusha, bool on) {
    VelnorLog *log = senkusha->log;
    // The awaited state is set before the command leaves, so that a quick acknowledgement already
    // finds it.
    expect(senkusha, VELNOR_SENKUSHA_STATE_DATA_ACK);
    tkproto_SenkushaPayload payload = {};
    payload.command = kCommandEcho;
    payload.has_echo_command = true;
    payload.echo_command.state = on;
    uint32_t seq = 0;
    VelnorErrorCode err =
        send_senkusha_command(senkusha, payload, "Senkusha echo command protobuf encoding failed", &seq);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha failed to send echo command");
        return err;
    }
    // The number exists only once the send has returned. It has to be stored before the wait,
    // because it says which acknowledgement ends that wait.
    senkusha->data_ack_seq_num_expected = seq;
    err = wait_finished(senkusha, kReplyTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_TIMEOUT) VELNOR_LOGE(log, "Senkusha data ack for echo command receive timeout");
        VELNOR_LOGE(log, "Senkusha failed to receive data ack for echo command");
    }
    return err;
}

// Writes the version-7 audio header of a ping with unit index `unit` into buf.
VelnorErrorCode format_ping_header(uint8_t *buf, size_t size, uint16_t unit, size_t *header_size) {
    // Fields not set here stay zero. The size written comes back through header_size, and callers
    // need it to place the tag relative to the data that follows.
    VelnorTakionAVPacket av = {};
    av.unit_index = unit;
    av.units_in_frame_total = kPingUnitsInFrame;
    av.codec = kPingCodec;
    return velnor_takion_v7_av_packet_format_header(buf, size, header_size, &av);
}

// mutex held. Prepares the state for the pong of a ping carrying `tag` at data offset `tag_offset`.
void expect_pong(VelnorSenkusha *senkusha, uint16_t unit, uint32_t tag, size_t tag_offset) {
    // Call this before sending, since the pong may arrive right after. The frame index is 0 for
    // all pings, so the unit index and above all the random tag tell one ping from another. The
    // tag offset counts from the end of the header, not from the start of the packet.
    expect(senkusha, VELNOR_SENKUSHA_STATE_PONG);
    senkusha->ping_frame_index = 0;
    senkusha->ping_unit_index = unit;
    senkusha->ping_tag = tag;
    senkusha->ping_tag_offset = tag_offset;
}

// One step of the binary search: `ok` says whether `size` got through. True when done.
bool search_step(uint32_t *min, uint32_t *max, uint32_t *size, bool ok) {
    // Success raises the lower bound and failure lowers the upper one. From 576 and 1454, a
    // failure at 1454 gives 576 + 878 / 2 = 1015 as the next size; success there gives 1015 + 439
    // / 2 = 1234. Success at 1454 closes the gap at once and ends the search.
    if (ok)
        *min = *size;
    else
        *max = *size;
    // A gap of 1 leaves no size in between to try. Stopping here also guarantees that the midpoint
    // below lies strictly between the bounds, so each step narrows the range.
    if (*max - *min <= 1) return true;
    *size = *min + (*max - *min) / 2;
    return false;
}

// Opens the outbound test with state true and closes it with state false. A caller that waits for
// the data acknowledgement passes seq_num_out; one that waits for another reply passes null.
VelnorErrorCode client_mtu_command(VelnorSenkusha *senkusha, uint32_t id, uint32_t mtu, bool state,
                                   uint32_t mtu_down, uint32_t *seq_num_out) {
    tkproto_SenkushaPayload payload = {};
    payload.command = kCommandClientMtu;
    payload.has_client_mtu_command = true;
    payload.client_mtu_command.id = id;
    payload.client_mtu_command.mtu_req = mtu;
    payload.client_mtu_command.state = state;
    payload.client_mtu_command.has_mtu_down = true;
    payload.client_mtu_command.mtu_down = mtu_down;
    const VelnorErrorCode err = send_senkusha_command(
        senkusha, payload, "Senkusha client mtu command protobuf encoding failed", seq_num_out);
    if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(senkusha->log, "Senkusha failed to send client MTU command");
    return err;
}

}  // namespace

// Needs the mutex held, as echo_command does. Echo is switched on, the pings go out strictly one
// after the other, and echo is switched off again before the result is judged. The output is
// written only on success, as the mean over the pongs that arrived.
VelnorErrorCode velnor_senkusha_detail::rtt_test(VelnorSenkusha *senkusha, uint64_t *rtt_us_out) {
    VelnorLog *log = senkusha->log;
    VELNOR_LOGI(log, "Senkusha Ping Test with count %u starting", kPingCount);
    VelnorErrorCode err = echo_command(senkusha, true);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha Ping Test failed because sending echo command (true) failed");
        return err;
    }
    VELNOR_LOGI(log, "Senkusha enabled echo");

    uint8_t buf[kPingSize];
    uint64_t rtt_sum = 0;
    unsigned pongs = 0;
    for (unsigned i = 0; i < kPingCount; i++) {
        VELNOR_LOGI(log, "Senkusha sending Ping %u of test index %u", i, 0u);
        // Clears the previous round's header and tag, so that everything behind the new tag is
        // zero.
        memset(buf, 0, sizeof(buf));
        size_t header_size = 0;
        err = format_ping_header(buf, sizeof(buf), uint16_t(i), &header_size);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Senkusha failed to format AV Header");
            return err;
        }
        uint32_t tag = 0;
        // A fresh tag for each ping lets a late pong of an earlier one be told from the pong now
        // awaited.
        if (velnor_random_32_checked(&tag) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Senkusha failed to draw a ping tag from the random generator");
            return VELNOR_ERR_UNKNOWN;
        }
        velnor_store_be32(buf + header_size, tag);  // directly after the header: data offset 0
        expect_pong(senkusha, uint16_t(i), tag, 0);
        // Taken after all preparation and directly before the send, so that formatting and drawing
        // the tag do not count towards the round trip.
        const uint64_t sent_us = velnor_time_now_monotonic_us();
        err = velnor_takion_send_raw(&senkusha->takion, buf, sizeof(buf));
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Senkusha failed to send ping");
            return err;
        }
        err = wait_finished(senkusha, kPongTimeoutMs);
        if (err == VELNOR_ERR_SUCCESS) {
            // Uses the recorded arrival time instead of reading the clock here, which keeps this
            // thread's wake-up delay out of the result. Both times must come from the same
            // monotonic clock.
            const uint64_t rtt = senkusha->pong_time_us - sent_us;
            rtt_sum += rtt;
            pongs++;
            VELNOR_LOGI(log, "Senkusha received Pong, RTT = %.3f ms", double(rtt) / 1000.0);
        } else if (err == VELNOR_ERR_TIMEOUT) {
            // A lost pong enters neither the sum nor the count, so it does not distort the
            // average. Any other error ends the test.
            VELNOR_LOGE(log, "Senkusha pong receive timeout");
            VELNOR_LOGE(log, "Senkusha failed to receive pong");
        } else {
            return err;
        }
    }

    err = echo_command(senkusha, false);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha Ping Test failed because sending echo command (false) failed");
        return err;
    }
    VELNOR_LOGI(log, "Senkusha disabled echo");
    // Also guards the division below. With 8 pongs and a sum of 40004 µs, the integer division
    // yields 5000 µs.
    if (pongs == 0) {
        VELNOR_LOGE(log, "Senkusha Ping test did not receive a single Pong");
        return VELNOR_ERR_UNKNOWN;
    }
    *rtt_us_out = rtt_sum / pongs;
    VELNOR_LOGI(log, "Senkusha determined average RTT = %.3f ms", double(*rtt_us_out) / 1000.0);
    return VELNOR_ERR_SUCCESS;
}

// Needs the mutex held. Each round asks the other side for a packet of a given size and waits for
// it to arrive. If nothing gets through, the search tries ten sizes, 1454, 1015, 795 and so on
// down to 577, which takes 30 waits of timeout_ms, and then reports the lower bound of 576.
VelnorErrorCode velnor_senkusha_detail::mtu_in_test(VelnorSenkusha *senkusha, uint64_t timeout_ms,
                                                    uint32_t *mtu_out) {
    VelnorLog *log = senkusha->log;
    VELNOR_LOGI(log, "Senkusha starting MTU in test with min %u, max %u, retries %u, timeout %llu ms",
                VELNOR_SENKUSHA_MTU_MIN, VELNOR_SENKUSHA_MTU_MAX, kMtuRetries, (unsigned long long)timeout_ms);
    // Starting at the upper bound lets a path that carries full-sized packets finish after a
    // single successful request.
    uint32_t min = VELNOR_SENKUSHA_MTU_MIN, max = VELNOR_SENKUSHA_MTU_MAX, size = VELNOR_SENKUSHA_MTU_MAX;
    uint32_t id = 0;
    for (;;) {
        bool ok = false;
        for (unsigned attempt = 0; attempt < kMtuRetries && !ok; attempt++) {
            // The id grows with each attempt and across sizes, so an answer to an earlier request
            // that already timed out does not carry the current id.
            id++;
            senkusha->mtu_id = id;
            expect(senkusha, VELNOR_SENKUSHA_STATE_MTU_IN);
            tkproto_SenkushaPayload payload = {};
            payload.command = kCommandMtu;
            payload.has_mtu_command = true;
            payload.mtu_command.id = id;
            payload.mtu_command.mtu_req = size;
            VelnorErrorCode err =
                send_senkusha_command(senkusha, payload, "Senkusha mtu command protobuf encoding failed", nullptr);
            if (err != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "Senkusha failed to send MTU command");
                return err;
            }
            VELNOR_LOGI(log, "Senkusha MTU request %u (min %u, max %u), id %u, attempt %u", size, min, max, id,
                        attempt);
            err = wait_finished(senkusha, timeout_ms);
            if (err == VELNOR_ERR_SUCCESS) {
                ok = true;
            } else if (err == VELNOR_ERR_TIMEOUT) {
                VELNOR_LOGI(log, "Senkusha MTU %u timeout", size);
            } else {
                return err;
            }
        }
        if (ok) VELNOR_LOGI(log, "Senkusha MTU %u success", size);
        if (search_step(&min, &max, &size, ok)) break;
    }
    *mtu_out = min;
    VELNOR_LOGI(log, "Senkusha determined inbound MTU %u", min);
    return VELNOR_ERR_SUCCESS;
}

// Needs the mutex held. Announces the test and waits for the server's own client MTU command, then
// searches with echoed pings of varying length, and finally reports the result and waits for its
// acknowledgement. The output is written only after that acknowledgement.
VelnorErrorCode velnor_senkusha_detail::mtu_out_test(VelnorSenkusha *senkusha, uint32_t mtu_in, uint64_t timeout_ms,
                                                     uint32_t *mtu_out) {
    VelnorLog *log = senkusha->log;
    // The upper limit keeps the first ping within buf: 1454 - 28 = 1426 bytes, its exact size. The
    // lower limit keeps the first size within the search bounds, whose unsigned difference would
    // otherwise wrap.
    if (mtu_in < VELNOR_SENKUSHA_MTU_MIN || mtu_in > VELNOR_SENKUSHA_MTU_MAX) {
        VELNOR_LOGE(log, "Senkusha MTU out test got an inbound MTU of %u, outside %u..%u", mtu_in,
                    VELNOR_SENKUSHA_MTU_MIN, VELNOR_SENKUSHA_MTU_MAX);
        return VELNOR_ERR_INVALID_DATA;
    }
    VELNOR_LOGI(log, "Senkusha starting MTU out test with min %u, max %u, retries %u, timeout %llu ms",
                VELNOR_SENKUSHA_MTU_MIN, VELNOR_SENKUSHA_MTU_MAX, kMtuRetries, (unsigned long long)timeout_ms);

    // The awaited reply is a command from the server and not a data acknowledgement, hence no
    // sequence number is requested from the send below.
    expect(senkusha, VELNOR_SENKUSHA_STATE_CLIENT_MTU_COMMAND);
    senkusha->mtu_id = 1;
    VelnorErrorCode err = client_mtu_command(senkusha, 1, mtu_in, true, mtu_in, nullptr);
    if (err != VELNOR_ERR_SUCCESS) return err;
    VELNOR_LOGI(log, "Senkusha sent initial client MTU command");
    err = wait_finished(senkusha, kReplyTimeoutMs);
    if (err == VELNOR_ERR_TIMEOUT) {
        VELNOR_LOGE(log, "Senkusha Client MTU Command from server receive timeout");
        return err;
    }
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha failed to receive Client MTU command");
        return err;
    }

    uint8_t buf[kMtuPingSize] = {};
    // The buffer is filled once at full length and each ping sends only its beginning. Byte 26 is
    // the V, byte 31 the R, and byte 32 starts the pattern again. Header and tag are rewritten for
    // each attempt.
    for (size_t i = kMtuPingFillOffset; i < sizeof(buf); i++)
        buf[i] = uint8_t(kMtuPingFill[(i - kMtuPingFillOffset) % (sizeof(kMtuPingFill) - 1)]);

    // The inbound result is the first guess. If 1000 gets through, the search continues upwards at
    // 1000 + 454 / 2 = 1227; if it does not, downwards at 576 + 424 / 2 = 788.
    uint32_t min = VELNOR_SENKUSHA_MTU_MIN, max = VELNOR_SENKUSHA_MTU_MAX, size = mtu_in;
    for (;;) {
        bool ok = false;
        for (unsigned attempt = 0; attempt < kMtuRetries && !ok; attempt++) {
            size_t header_size = 0;
            err = format_ping_header(buf, sizeof(buf), uint16_t(attempt), &header_size);
            if (err != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "Senkusha failed to format AV Header");
                return err;
            }
            uint32_t tag = 0;
            if (velnor_random_32_checked(&tag) != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "Senkusha failed to draw a ping tag from the random generator");
                return VELNOR_ERR_UNKNOWN;
            }
            velnor_store_be32(buf + kMtuPingTagOffset, tag);
            // The unit index restarts at 0 for each size, so only the tag separates attempts at
            // different sizes. With an 18-byte header the tag lies at data offset 22 - 18 = 4.
            expect_pong(senkusha, uint16_t(attempt), tag, kMtuPingTagOffset - header_size);
            VELNOR_LOGI(log, "Senkusha MTU %u out ping attempt %u", size, attempt);
            if (velnor_takion_send_raw(&senkusha->takion, buf, size - kIpUdpOverhead) != VELNOR_ERR_SUCCESS) {
                // Too large to leave this host (or another send failure): counts as a lost pong.
                VELNOR_LOGE(log, "Senkusha failed to send ping");
                // Goes on without waiting for a pong that cannot come. Three failed sends make the
                // size fail and the search tries a smaller one, whereas a failed send in rtt_test
                // ends that test.
                continue;
            }
            err = wait_finished(senkusha, timeout_ms);
            if (err == VELNOR_ERR_SUCCESS) {
                ok = true;
            } else if (err == VELNOR_ERR_TIMEOUT) {
                VELNOR_LOGI(log, "Senkusha MTU pong %u timeout", size);
            } else {
                return err;
            }
        }
        if (ok) VELNOR_LOGI(log, "Senkusha MTU ping %u success", size);
        if (search_step(&min, &max, &size, ok)) break;
    }
    VELNOR_LOGI(log, "Senkusha determined outbound MTU %u", min);

    VELNOR_LOGI(log, "Senkusha sending final Client MTU Command");
    // This time the wait is for the acknowledgement of the command itself, so its sequence number
    // is needed.
    expect(senkusha, VELNOR_SENKUSHA_STATE_DATA_ACK);
    uint32_t seq = 0;
    // The size that worked: the search's max is the smallest one that failed.
    err = client_mtu_command(senkusha, 2, min, false, mtu_in, &seq);
    if (err != VELNOR_ERR_SUCCESS) return err;
    senkusha->data_ack_seq_num_expected = seq;
    err = wait_finished(senkusha, kReplyTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha failed to receive data ack for final client MTU command: %s",
                    velnor_error_string(err));
        return err;
    }
    *mtu_out = min;
    return VELNOR_ERR_SUCCESS;
}
