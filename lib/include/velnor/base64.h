// Standard Base64 (RFC 4648, "=" padding).
#pragma once

#include "velnor/common.h"

// Writes the text and a NUL; VELNOR_ERR_BUFFER_TOO_SMALL when either does not fit.
VelnorErrorCode velnor_base64_encode(const uint8_t *data, size_t data_len, char *out, size_t out_size);
// inout_size: capacity in, bytes written out. Line feeds are skipped, the first "=" ends the text.
VelnorErrorCode velnor_base64_decode(const char *text, size_t text_len, uint8_t *out, size_t *inout_size);

constexpr size_t velnor_base64_encoded_size(size_t data_len) { return (data_len + 2) / 3 * 4 + 1; }
