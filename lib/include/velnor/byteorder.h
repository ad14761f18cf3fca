// Big-endian loads and stores of 16, 32 and 64 bits: the byte order of every console wire
// format. Any thread; pure functions.
#pragma once

#include <cstdint>

inline constexpr uint16_t velnor_load_be16(const uint8_t *p) {
    return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}

inline constexpr uint32_t velnor_load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline constexpr uint64_t velnor_load_be64(const uint8_t *p) {
    return uint64_t(velnor_load_be32(p)) << 32 | velnor_load_be32(p + 4);
}

inline constexpr void velnor_store_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline constexpr void velnor_store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline constexpr void velnor_store_be64(uint8_t *p, uint64_t v) {
    velnor_store_be32(p, uint32_t(v >> 32));
    velnor_store_be32(p + 4, uint32_t(v));
}
