// The launch specification: the JSON text that BIG carries (encrypted) to tell the console
// which stream to start. No state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/codec.h"
#include "velnor/common.h"

constexpr size_t VELNOR_LAUNCHSPEC_SIZE_MAX = 1024;  // the text and its NUL
constexpr size_t VELNOR_LAUNCHSPEC_HANDSHAKE_KEY_SIZE = 16;

struct VelnorLaunchSpec {
    VelnorTarget target;
    uint32_t mtu;  // the session's inbound MTU
    uint32_t rtt;  // the session's round trip in ms
    uint8_t handshake_key[VELNOR_LAUNCHSPEC_HANDSHAKE_KEY_SIZE];
    uint32_t width;
    uint32_t height;
    uint32_t max_fps;
    VelnorCodec codec;
    uint32_t bitrate;  // kbit/s
};

// The text into buf; its length, or -1 when it does not fit or the key cannot be encoded.
int velnor_launchspec_format(char *buf, size_t size, const VelnorLaunchSpec *params);
