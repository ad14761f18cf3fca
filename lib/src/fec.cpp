// Erasure decoding over jerasure's Cauchy matrix (w = 8).
//
// jerasure_matrix_decode inverts a k x k matrix for every frame, which for a frame of
// ~100 units costs far more than the region work. Only the e lost source units are needed
// (the FEC units are not rebuilt), so we solve the e x e system of e surviving FEC rows:
// syndrome S_r = c_r + sum over received i of M[r][i] d_i, then d_lost = inv(M[r][lost]) S.
// The code, the field and the region routines are jerasure's and gf-complete's.
#include "velnor/fec.h"

#include <cstdlib>

#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <jerasure/galois.h>

namespace {
constexpr int kWordSize = 8;
// GF(2^8) tells at most 256 devices apart; jerasure's matrix builder refuses wider codes.
constexpr unsigned kMaxDevices = 1u << kWordSize;

struct MatrixHolder {
    int *matrix = nullptr;
    ~MatrixHolder() { free(matrix); }
};

// dest ^= coef * src over n bytes.
inline void mul_add(uint8_t *src, int coef, size_t n, uint8_t *dest) {
    if (coef == 0) return;
    if (coef == 1)
        galois_region_xor(reinterpret_cast<char *>(src), reinterpret_cast<char *>(dest), int(n));
    else
        galois_w08_region_multiply(reinterpret_cast<char *>(src), coef, int(n), reinterpret_cast<char *>(dest), 1);
}
}  // namespace

VelnorErrorCode velnor_fec_decode(uint8_t *buf, size_t unit_size, size_t stride, unsigned k, unsigned m,
                                  const unsigned *erasures, size_t erasure_count) {
    if (stride < unit_size || k == 0 || m == 0) return VELNOR_ERR_INVALID_DATA;
    if (k + m > kMaxDevices) return VELNOR_ERR_MEMORY;  // no matrix exists for it
    if (erasure_count > m) return VELNOR_ERR_FEC_FAILED;

    bool erased[kMaxDevices] = {};
    unsigned lost[kMaxDevices];
    unsigned e = 0;
    for (size_t i = 0; i < erasure_count; i++) {
        const unsigned slot = erasures[i];
        if (slot >= k + m) return VELNOR_ERR_INVALID_DATA;
        if (erased[slot]) continue;
        erased[slot] = true;
        if (slot < k) lost[e++] = slot;
    }
    if (e == 0) return VELNOR_ERR_SUCCESS;
    unsigned rows[kMaxDevices];
    unsigned r = 0;
    for (unsigned j = 0; j < m && r < e; j++)
        if (!erased[k + j]) rows[r++] = j;
    if (r < e) return VELNOR_ERR_FEC_FAILED;

    MatrixHolder holder;
    holder.matrix = cauchy_original_coding_matrix(int(k), int(m), kWordSize);
    if (!holder.matrix) return VELNOR_ERR_MEMORY;
    const int *matrix = holder.matrix;

    // e <= m and k + m <= 256, so e * e fits the stack comfortably.
    int sub[kMaxDevices * kMaxDevices / 4];
    int inv[kMaxDevices * kMaxDevices / 4];
    if (size_t(e) * e > sizeof(sub) / sizeof(sub[0])) return VELNOR_ERR_MEMORY;
    for (unsigned a = 0; a < e; a++)
        for (unsigned b = 0; b < e; b++) sub[a * e + b] = matrix[rows[a] * k + lost[b]];
    if (jerasure_invert_matrix(sub, inv, int(e), kWordSize) != 0) return VELNOR_ERR_FEC_FAILED;

    auto slot_ptr = [&](unsigned i) { return buf + size_t(i) * stride; };
    // Syndromes, built in place in the chosen FEC slots (they are not needed afterwards).
    for (unsigned a = 0; a < e; a++) {
        uint8_t *syndrome = slot_ptr(k + rows[a]);
        const int *row = matrix + rows[a] * k;
        for (unsigned i = 0; i < k; i++)
            if (!erased[i]) mul_add(slot_ptr(i), row[i], unit_size, syndrome);
    }
    for (unsigned b = 0; b < e; b++) {
        uint8_t *out = slot_ptr(lost[b]);
        for (size_t n = 0; n < unit_size; n++) out[n] = 0;
        for (unsigned a = 0; a < e; a++) mul_add(slot_ptr(k + rows[a]), inv[b * e + a], unit_size, out);
    }
    return VELNOR_ERR_SUCCESS;
}
