// What the console is asked to send. The model keeps it in the settings as JSON.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "KxCore/Decoder.h"

namespace kx {

struct StreamProfile {
    int64_t width = 1920;
    int64_t height = 1080;
    int64_t fps = 60;
    int64_t bitrateKbps = 15000;
    VideoCodec codec = VideoCodec::h264;

    bool operator==(const StreamProfile &) const = default;

    // Keys "width", "height", "fps", "bitrateKbps", "codec" ("h264" or "hevc").
    nlohmann::ordered_json toJSON() const;
    // All five keys are required with their types. Throws StreamProfile::DecodeError naming the key.
    static StreamProfile fromJSON(const nlohmann::json &j);
    static StreamProfile fromJSON(const nlohmann::ordered_json &j);

    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
};

}  // namespace kx
