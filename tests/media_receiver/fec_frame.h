// Builds the units of one video frame the way the console sends them: source units with a
// 2-byte big-endian padding length, padded to one size, and Cauchy FEC units made by
// jerasure_matrix_encode over the padded units.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include "velnor/frameprocessor.h"

struct FecFrame {
    std::vector<std::vector<uint8_t>> units;  // what each packet carries, source then FEC
    std::vector<uint8_t> payload;             // the frame the receiver must hand out
    unsigned k = 0;
    unsigned fec = 0;

    VelnorFrameUnit unit(unsigned i) const {
        return VelnorFrameUnit{uint16_t(i), uint16_t(k + fec), uint16_t(fec), true, units[i].data(), units[i].size()};
    }
};

// payload_sizes: bytes each source unit carries after its prefix; unit_size: padded size.
inline FecFrame make_fec_frame(const std::vector<size_t> &payload_sizes, size_t unit_size, unsigned fec,
                               uint32_t seed) {
    std::mt19937 rng(seed);
    FecFrame f;
    f.k = unsigned(payload_sizes.size());
    f.fec = fec;
    std::vector<std::vector<uint8_t>> padded(f.k, std::vector<uint8_t>(unit_size, 0));
    for (unsigned i = 0; i < f.k; i++) {
        const size_t data_size = 2 + payload_sizes[i];
        const size_t padding = unit_size - data_size;
        std::vector<uint8_t> u(data_size);
        u[0] = uint8_t(padding >> 8);
        u[1] = uint8_t(padding);
        for (size_t b = 2; b < data_size; b++) u[b] = uint8_t(rng());
        std::copy(u.begin(), u.end(), padded[i].begin());
        f.payload.insert(f.payload.end(), u.begin() + 2, u.end());
        f.units.push_back(std::move(u));
    }
    if (fec && f.k + fec > 256) {
        // GF(2^8) has no code this wide; the FEC units carry zeros.
        for (unsigned i = 0; i < fec; i++) f.units.push_back(std::vector<uint8_t>(unit_size, 0));
    } else if (fec) {
        int *matrix = cauchy_original_coding_matrix(int(f.k), int(fec), 8);
        std::vector<std::vector<uint8_t>> coding(fec, std::vector<uint8_t>(unit_size, 0));
        std::vector<char *> dp, cp;
        for (auto &p : padded) dp.push_back(reinterpret_cast<char *>(p.data()));
        for (auto &c : coding) cp.push_back(reinterpret_cast<char *>(c.data()));
        jerasure_matrix_encode(int(f.k), int(fec), 8, matrix, dp.data(), cp.data(), int(unit_size));
        free(matrix);
        for (auto &c : coding) f.units.push_back(std::move(c));
    }
    return f;
}

// Splits an encoded frame into source units carrying payload_per_unit bytes each (the last
// one shorter) and adds fec Cauchy units.
inline FecFrame packetize_frame(const std::vector<uint8_t> &frame, size_t payload_per_unit, unsigned fec) {
    std::vector<size_t> sizes;
    for (size_t off = 0; off < frame.size(); off += payload_per_unit)
        sizes.push_back(std::min(payload_per_unit, frame.size() - off));
    if (sizes.empty()) sizes.push_back(0);
    FecFrame f = make_fec_frame(sizes, payload_per_unit + 2, fec, 1);
    // Put the real bytes in place of the random ones, then rebuild the FEC units.
    size_t off = 0;
    std::vector<std::vector<uint8_t>> padded;
    for (unsigned i = 0; i < f.k; i++) {
        std::copy(frame.begin() + long(off), frame.begin() + long(off + sizes[i]), f.units[i].begin() + 2);
        off += sizes[i];
        std::vector<uint8_t> p(payload_per_unit + 2, 0);
        std::copy(f.units[i].begin(), f.units[i].end(), p.begin());
        padded.push_back(p);
    }
    f.payload = frame;
    if (fec && f.k + fec <= 256) {
        int *matrix = cauchy_original_coding_matrix(int(f.k), int(fec), 8);
        std::vector<char *> dp, cp;
        for (auto &p : padded) dp.push_back(reinterpret_cast<char *>(p.data()));
        for (unsigned i = 0; i < fec; i++) {
            f.units[f.k + i].assign(payload_per_unit + 2, 0);
            cp.push_back(reinterpret_cast<char *>(f.units[f.k + i].data()));
        }
        jerasure_matrix_encode(int(f.k), int(fec), 8, matrix, dp.data(), cp.data(), int(payload_per_unit + 2));
        free(matrix);
    }
    return f;
}
