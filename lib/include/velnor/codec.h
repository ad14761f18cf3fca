// The stream's video codec, as the session's video profile names it.
#pragma once

#include <cstdint>

enum VelnorCodec : uint32_t {
    VELNOR_CODEC_H264 = 0,
    VELNOR_CODEC_HEVC = 1,
    VELNOR_CODEC_HEVC_HDR = 2,  // H.265 with high dynamic range
};
