// The launch specification text.
#include "velnor/launchrequest.h"

#include <cstdio>

#include "velnor/base64.h"

namespace {
constexpr size_t kKeyBase64Size = 25;  // 24 characters and the NUL

// The conversions have to match the snprintf arguments in order: six unsigned numbers (width,
// height, frame rate, bitrate, MTU, RTT), then the adaptive, codec, range and key strings.
constexpr const char kTemplate[] =
    "{\"sessionId\":\"sessionId4321\",\"streamResolutions\":[{\"resolution\":{\"width\":%u,\"height\":%u},"
    "\"maxFps\":%u,\"score\":10}],\"network\":{\"bwKbpsSent\":%u,\"bwLoss\":0.001000,\"mtu\":%u,\"rtt\":%u,"
    "\"ports\":[53,2053]},\"slotId\":1,\"appSpecification\":{\"minFps\":30,\"minBandwidth\":0,\"extTitleId\":"
    "\"ps3\",\"version\":1,\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,\"afkTimeoutDisconnect\":100},"
    "\"konan\":{\"ps3AccessToken\":\"accessToken\",\"ps3RefreshToken\":\"refreshToken\"},"
    "\"requestGameSpecification\":{\"model\":\"bravia_tv\",\"platform\":\"android\",\"audioChannels\":\"5.1\","
    "\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":[\"xinput\",\"ds3\",\"ds4\"],"
    "\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\",\"audioEncoderProfile\":\"audio1\"%s},"
    "\"userProfile\":{\"onlineId\":\"psnId\",\"npId\":\"npId\",\"region\":\"US\",\"languagesUsed\":[\"en\",\"jp\"]},"
    "%s%s\"handshakeKey\":\"%s\"}";

// This piece starts with a comma because it follows the last member of its object, while the codec
// and range pieces end with one because they precede handshakeKey. Any of them can therefore be
// empty and the JSON stays well formed.
constexpr const char kAdaptiveStreamMode[] = ",\"adaptiveStreamMode\": \"resize\"";
constexpr const char kCodecHevc[] = "\"videoCodec\":\"hevc\",";
constexpr const char kCodecAvc[] = "\"videoCodec\":\"avc\",";
constexpr const char kRangeHdr[] = "\"dynamicRange\":\"HDR\",";
constexpr const char kRangeSdr[] = "\"dynamicRange\":\"SDR\",";
}  // namespace

// Returns the text length without the NUL, or -1 if the key cannot be encoded or the text does not
// fit.
int velnor_launchspec_format(char *buf, size_t size, const VelnorLaunchSpec *params) {
    char key[kKeyBase64Size];
    if (velnor_base64_encode(params->handshake_key, sizeof(params->handshake_key), key, sizeof(key)) !=
        VELNOR_ERR_SUCCESS)
        return -1;
    const bool ps5 = velnor_target_is_ps5(params->target);
    // HDR counts as HEVC for the codec and is told apart again for the dynamic range. Targets
    // other than PS5 get none of the three optional pieces.
    const bool hevc = params->codec == VELNOR_CODEC_HEVC || params->codec == VELNOR_CODEC_HEVC_HDR;
    const char *adaptive = ps5 ? kAdaptiveStreamMode : "";
    const char *codec = ps5 ? (hevc ? kCodecHevc : kCodecAvc) : "";
    const char *range = ps5 ? (params->codec == VELNOR_CODEC_HEVC_HDR ? kRangeHdr : kRangeSdr) : "";
    const int written = snprintf(buf, size, kTemplate, params->width, params->height, params->max_fps,
                                 params->bitrate, params->mtu, params->rtt, adaptive, codec, range, key);
    // snprintf returns the length the full text needs. A result equal to size already means that
    // the last character was cut to make room for the NUL.
    if (written < 0 || size_t(written) >= size) return -1;
    return written;
}
