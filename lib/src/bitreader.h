// Bit readers for H.264/H.265 Annex B data, shared by the codec-header and slice parses.
// vl_bitreader reads the escaped bytes; vl_rbsp reads one NAL unit with the
// emulation-prevention bytes dropped. Both work in place: no allocation, no copy, and
// nothing outside [data, data + size) is read. Bits past the end read as zero.
// Locals of one parse on the receive thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct vl_bitreader {
    uint64_t window;     // next bits, most significant first; zero below the valid bits
    int32_t free_bits;   // 32 - valid bits; a refill is due while above 0
    const uint8_t *data;  // next byte to load
    const uint8_t *end;   // one past the last byte that may be loaded
    const uint8_t *begin;  // first byte of the buffer (never read before it)
};

void vl_bitreader_init(vl_bitreader *reader, const uint8_t *data, uint32_t size);
void vl_bitreader_fillbits(vl_bitreader *reader);
uint32_t vl_bitreader_peekbits(const vl_bitreader *reader, unsigned n);  // n <= 32
void vl_bitreader_eatbits(vl_bitreader *reader, unsigned n);             // n <= 32
uint32_t vl_bitreader_read(vl_bitreader *reader, unsigned n);           // no refill of its own
uint32_t vl_bitreader_bits_left(const vl_bitreader *reader);
// The place of the next unread byte (the reader must be byte-aligned).
const uint8_t *vl_bitreader_byte_position(const vl_bitreader *reader);
// Moves past the next 00 00 00 01 that begins within 64 bytes of the position.
bool skip_startcode(vl_bitreader *reader);

// Source addresses of the last loaded RBSP bytes, for the position of a bit in the buffer.
constexpr unsigned VL_RBSP_SOURCE_RING = 16;

struct vl_rbsp {
    uint64_t window;       // next RBSP bits, most significant first
    uint32_t valid_bits;   // valid bits at the top of window
    const uint8_t *data;   // next escaped byte to load
    const uint8_t *end;    // end of the NAL unit
    uint32_t zeros;        // zero bytes just before data, as they stand in the NAL unit (0..2)
    uint32_t removed;      // bits of emulation-prevention bytes cut so far
    uint64_t loaded;       // RBSP bytes loaded into the window so far
    uint64_t delivered;    // RBSP bits consumed so far
    const uint8_t *source[VL_RBSP_SOURCE_RING];  // escaped address of RBSP byte i, at i % ring
};

// Opens the RBSP reader on the NAL unit whose payload starts at the raw reader's
// (byte-aligned) position, and moves the raw reader on to the next start code.
void vl_rbsp_init(vl_rbsp *rbsp, vl_bitreader *reader);
void vl_rbsp_fillbits(vl_rbsp *rbsp);
uint32_t vl_rbsp_read(vl_rbsp *rbsp, unsigned n);  // u(n), n <= 32
uint32_t vl_rbsp_read_ue(vl_rbsp *rbsp);           // ue(v)
// The escaped byte that holds the next unread bit and the bit's index in it (0 = MSB).
// Returns false when that bit lies past the end of the NAL unit.
bool vl_rbsp_position(const vl_rbsp *rbsp, const uint8_t **byte_out, unsigned *bit_out);
