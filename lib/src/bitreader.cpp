// Raw and RBSP bit readers over Annex B bytes.
#include "bitreader.h"
#include "velnor/byteorder.h"

#include <cstring>

namespace {
constexpr unsigned kWordBytes = 4;
constexpr unsigned kStartCodeSearchBytes = 64;  // a start code may begin at offsets 0..64
constexpr uint32_t kStartCode = 0x00000001;
constexpr uint8_t kEmulationByte = 0x03;
constexpr unsigned kWindowBits = 64;
// The RBSP window is topped up while it holds fewer bits than this.
constexpr unsigned kRbspFillTarget = 56;

inline bool aligned(const uint8_t *p) { return (reinterpret_cast<uintptr_t>(p) & (kWordBytes - 1)) == 0; }

inline int32_t valid_bits(const vl_bitreader *r) { return 32 - r->free_bits; }

// Appends one byte below the valid bits.
inline void append_byte(vl_bitreader *r) {
    const int32_t shift = 24 + r->free_bits;
    if (shift >= 0 && shift < int32_t(kWindowBits)) r->window |= uint64_t(*r->data) << shift;
    r->data++;
    r->free_bits -= 8;
}
}  // namespace

void vl_bitreader_init(vl_bitreader *reader, const uint8_t *data, uint32_t size) {
    reader->window = 0;
    reader->free_bits = 32;
    reader->data = data;
    reader->end = data + size;
    reader->begin = data;
    while (reader->data < reader->end && !aligned(reader->data)) append_byte(reader);
    vl_bitreader_fillbits(reader);
}

void vl_bitreader_fillbits(vl_bitreader *reader) {
    while (reader->free_bits > 0) {
        const ptrdiff_t left = reader->end - reader->data;
        if (left <= 0) return;
        // A read past the end can leave free_bits above 32; a word then no longer fits below.
        if (left >= ptrdiff_t(kWordBytes) && reader->free_bits <= 32) {
            reader->window |= uint64_t(velnor_load_be32(reader->data)) << reader->free_bits;
            reader->data += kWordBytes;
            reader->free_bits -= 32;
            return;
        }
        append_byte(reader);
    }
}

uint32_t vl_bitreader_peekbits(const vl_bitreader *reader, unsigned n) {
    if (n == 0) return 0;
    return uint32_t(reader->window >> (kWindowBits - n));
}

void vl_bitreader_eatbits(vl_bitreader *reader, unsigned n) {
    reader->window = n >= kWindowBits ? 0 : reader->window << n;
    reader->free_bits += int32_t(n);
}

uint32_t vl_bitreader_read(vl_bitreader *reader, unsigned n) {
    const uint32_t v = vl_bitreader_peekbits(reader, n);
    vl_bitreader_eatbits(reader, n);
    return v;
}

uint32_t vl_bitreader_bits_left(const vl_bitreader *reader) {
    const int32_t valid = valid_bits(reader);
    return uint32_t(8 * (reader->end - reader->data)) + uint32_t(valid > 0 ? valid : 0);
}

const uint8_t *vl_bitreader_byte_position(const vl_bitreader *reader) {
    const int32_t valid = valid_bits(reader);
    return reader->data - (valid > 0 ? valid / 8 : 0);
}

bool skip_startcode(vl_bitreader *reader) {
    vl_bitreader_fillbits(reader);
    for (unsigned round = 0; round < kStartCodeSearchBytes; round++) {
        if (vl_bitreader_bits_left(reader) < 32 || vl_bitreader_peekbits(reader, 32) == kStartCode) break;
        vl_bitreader_eatbits(reader, 8);
        vl_bitreader_fillbits(reader);
    }
    if (vl_bitreader_bits_left(reader) >= 32 && vl_bitreader_peekbits(reader, 32) == kStartCode) {
        vl_bitreader_eatbits(reader, 32);
        vl_bitreader_fillbits(reader);
        return true;
    }
    return false;
}

namespace {
// The first place at or after p where 00 00 01 or 00 00 00 01 begins, or end.
const uint8_t *find_nal_end(const uint8_t *p, const uint8_t *end) {
    while (p < end) {
        const uint8_t *z = static_cast<const uint8_t *>(memchr(p, 0, size_t(end - p)));
        if (!z) return end;
        if (end - z >= 3 && z[1] == 0 && z[2] == 1) return z;
        if (end - z >= 4 && z[1] == 0 && z[2] == 0 && z[3] == 1) return z;
        p = z + 1;
    }
    return end;
}

inline void rbsp_take(vl_rbsp *rbsp, uint8_t byte, const uint8_t *src) {
    rbsp->window |= uint64_t(byte) << (kWindowBits - 8 - rbsp->valid_bits);
    rbsp->valid_bits += 8;
    rbsp->source[rbsp->loaded % VL_RBSP_SOURCE_RING] = src;
    rbsp->loaded++;
}

// Loads one escaped byte: an emulation-prevention byte (0x03 after two zero bytes of the
// NAL unit) is dropped and ends the run of zeros.
inline void rbsp_load_byte(vl_rbsp *rbsp) {
    const uint8_t b = *rbsp->data;
    if (rbsp->zeros >= 2 && b == kEmulationByte) {
        rbsp->zeros = 0;
        rbsp->removed += 8;
    } else {
        rbsp_take(rbsp, b, rbsp->data);
        rbsp->zeros = b == 0 ? (rbsp->zeros < 2 ? rbsp->zeros + 1 : 2) : 0;
    }
    rbsp->data++;
}

inline bool has_byte(uint32_t word, uint8_t value) {
    const uint32_t x = word ^ (0x01010101u * value);
    return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
}
}  // namespace

void vl_rbsp_fillbits(vl_rbsp *rbsp) {
    while (rbsp->valid_bits < kRbspFillTarget && rbsp->data < rbsp->end) {
        // Whole aligned words without a 0x03 byte cannot hold an emulation-prevention byte.
        if (rbsp->valid_bits <= kWindowBits - 32 && rbsp->end - rbsp->data >= ptrdiff_t(kWordBytes) &&
            aligned(rbsp->data)) {
            const uint32_t word = velnor_load_be32(rbsp->data);
            if (!has_byte(word, kEmulationByte)) {
                rbsp->window |= uint64_t(word) << (kWindowBits - 32 - rbsp->valid_bits);
                rbsp->valid_bits += 32;
                for (unsigned i = 0; i < kWordBytes; i++)
                    rbsp->source[(rbsp->loaded + i) % VL_RBSP_SOURCE_RING] = rbsp->data + i;
                rbsp->loaded += kWordBytes;
                const uint32_t trailing = rbsp->data[3] != 0 ? 0 : (rbsp->data[2] != 0 ? 1 : 2);
                rbsp->zeros = trailing;
                rbsp->data += kWordBytes;
                continue;
            }
        }
        rbsp_load_byte(rbsp);
    }
}

void vl_rbsp_init(vl_rbsp *rbsp, vl_bitreader *reader) {
    const uint8_t *pos = vl_bitreader_byte_position(reader);
    const uint8_t *nal_end = find_nal_end(pos, reader->end);

    rbsp->window = 0;
    rbsp->valid_bits = 0;
    rbsp->data = pos;
    rbsp->end = nal_end;
    rbsp->removed = 0;
    rbsp->loaded = 0;
    rbsp->delivered = 0;
    // Zero bytes of the NAL header just before the payload count towards a pattern.
    rbsp->zeros = 0;
    for (const uint8_t *p = pos; p > reader->begin && rbsp->zeros < 2 && p[-1] == 0; p--) rbsp->zeros++;
    for (unsigned i = 0; i < VL_RBSP_SOURCE_RING; i++) rbsp->source[i] = nullptr;
    vl_rbsp_fillbits(rbsp);

    // The raw reader goes on from the next start code.
    const uint8_t *buffer_begin = reader->begin;
    vl_bitreader_init(reader, nal_end, uint32_t(reader->end - nal_end));
    reader->begin = buffer_begin;
}

uint32_t vl_rbsp_read(vl_rbsp *rbsp, unsigned n) {
    if (n == 0) return 0;
    vl_rbsp_fillbits(rbsp);
    const uint32_t v = uint32_t(rbsp->window >> (kWindowBits - n));
    rbsp->window = n >= kWindowBits ? 0 : rbsp->window << n;
    rbsp->valid_bits = rbsp->valid_bits > n ? rbsp->valid_bits - n : 0;
    rbsp->delivered += n;
    return v;
}

uint32_t vl_rbsp_read_ue(vl_rbsp *rbsp) {
    unsigned lz = 0;
    for (;;) {
        vl_rbsp_fillbits(rbsp);
        if (rbsp->valid_bits == 0) return 0;  // a run of zeros up to the end of the NAL unit
        if (rbsp->window != 0) break;
        const unsigned take = rbsp->valid_bits > 32 ? 32 : rbsp->valid_bits;
        lz += take;
        vl_rbsp_read(rbsp, take);
    }
    const unsigned run = unsigned(__builtin_clzll(rbsp->window));
    lz += run;
    vl_rbsp_read(rbsp, run + 1);
    // Codes with more than 31 leading zeros occur only in malformed data.
    if (lz > 31) return UINT32_MAX;
    return uint32_t((uint64_t(1) << lz) - 1 + vl_rbsp_read(rbsp, lz));
}

bool vl_rbsp_position(const vl_rbsp *rbsp, const uint8_t **byte_out, unsigned *bit_out) {
    const uint64_t index = rbsp->delivered / 8;
    if (index >= rbsp->loaded || rbsp->loaded - index > VL_RBSP_SOURCE_RING) return false;
    *byte_out = rbsp->source[index % VL_RBSP_SOURCE_RING];
    *bit_out = unsigned(rbsp->delivered % 8);
    return true;
}
