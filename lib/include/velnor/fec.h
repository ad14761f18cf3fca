// Cauchy Reed-Solomon (w = 8) repair of the lost units of one frame, in place.
#pragma once

#include "velnor/common.h"

// Units live in buf at i * stride, each unit_size bytes (stride >= unit_size). Slots 0..k-1 hold the source
// units, k..k+m-1 the FEC units. erasures lists the missing slots.
// Only source units are rebuilt; the FEC slots serve as scratch. Receive thread.
VelnorErrorCode velnor_fec_decode(uint8_t *buf, size_t unit_size, size_t stride, unsigned k, unsigned m,
                                  const unsigned *erasures, size_t erasure_count);
