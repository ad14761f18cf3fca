// Writes H.264/H.265 syntax for test fixtures: u(n), ue(v), trailing bits, emulation
// prevention and Annex B framing.
#pragma once

#include <cstdint>
#include <vector>

// Packs syntax elements into bytes, most significant bit first: ue() and se() reduce to u(), which
// passes single bits to bit(). A finished payload leaves through rbsp() and goes to annexb_nal(),
// which escapes it and puts the start code and header in front. trailing() has to come last, since
// it closes the payload on a byte boundary.
class BitWriter {
public:
    BitWriter &u(unsigned n, uint64_t value) {
        for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
        return *this;
    }
    BitWriter &ue(uint64_t value) {
        // Value 4 gives v = 5, binary 101, so len = 2 and the output is 00101.
        const uint64_t v = value + 1;
        unsigned len = 0;
        while ((v >> len) > 1) len++;
        u(len, 0);
        return u(len + 1, v);
    }
    // Positive values take the odd codes, the rest the even ones: 1 maps to 1, -1 to 2, 2 to 3.
    BitWriter &se(int64_t value) { return ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value)); }
    BitWriter &trailing() {
        // The stop bit is written even when already aligned, which then adds a whole byte, 0x80.
        bit(1);
        while (bits_ % 8) bit(0);
        return *this;
    }
    BitWriter &bytes(const std::vector<uint8_t> &b) {
        for (uint8_t x : b) u(8, x);
        return *this;
    }
    size_t bit_count() const { return bits_; }
    std::vector<uint8_t> rbsp() const { return data_; }

private:
    void bit(unsigned b) {
        if (bits_ % 8 == 0) data_.push_back(0);
        if (b) data_.back() |= uint8_t(0x80 >> (bits_ % 8));
        bits_++;
    }
    std::vector<uint8_t> data_;
    size_t bits_ = 0;
};

// Inserts 0x03 after two zero bytes whenever the next byte is 0..3.
inline std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t> &rbsp) {
    std::vector<uint8_t> out;
    unsigned zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The inserted byte breaks the run, so counting restarts at b: 00 00 00 00 becomes 00
            // 00 03 00 00.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Drops every 0x03 that follows two zero bytes.
inline std::vector<uint8_t> unescape(const std::vector<uint8_t> &escaped) {
    std::vector<uint8_t> out;
    unsigned zeros = 0;
    for (uint8_t b : escaped) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::vector<uint8_t> start_code() { return {0, 0, 0, 1}; }

// One NAL unit in Annex B: 00 00 00 01, the header bytes, the escaped payload.
inline std::vector<uint8_t> annexb_nal(const std::vector<uint8_t> &header, const std::vector<uint8_t> &rbsp) {
    std::vector<uint8_t> out = start_code();
    out.insert(out.end(), header.begin(), header.end());
    const std::vector<uint8_t> esc = escape_rbsp(rbsp);
    out.insert(out.end(), esc.begin(), esc.end());
    return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> h264_header(unsigned nal_type) { return {uint8_t(0x60 | nal_type)}; }
// The type sits above the lowest bit of the first byte: type 33 gives 42 01.
inline std::vector<uint8_t> h265_header(unsigned nal_type) { return {uint8_t(nal_type << 1), 0x01}; }
