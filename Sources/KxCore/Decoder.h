// Video decoding: one Annex B access unit in, at most one NV12 picture out, synchronously
// on the caller's thread. Parameter sets are taken from the stream; a complete new set
// rebuilds the decoding session, a repeat of the current set changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "KxCore/PixelBuffer.h"

namespace kx {

enum class VideoCodec : uint8_t { h264, hevc };

// "h264" / "hevc": the codec's text and JSON form.
std::string_view toString(VideoCodec codec);
// Exactly "h264" or "hevc"; anything else gives no codec.
std::optional<VideoCodec> parseVideoCodec(std::string_view text);

// The facts that travel with one received frame.
struct FrameContext {
    int64_t index = 0;         // running frame number; lost frames advance it too
    double streamFPS = 0;      // nominal frame rate of the stream
    double arrival = 0;        // Clock::now() when the encoded frame was received
    int64_t encodedBytes = 0;  // size of the encoded access unit
};

// One NAL unit inside a buffer, without its start code: bytes [begin, end).
struct NalRange {
    size_t begin = 0;
    size_t end = 0;
    bool operator==(const NalRange &) const = default;
};

// Splits an Annex B buffer into NAL units. Zero bytes before a start code are trimmed from
// the unit they end; the last unit is not trimmed; bytes before the first start code are
// ignored. The out-parameter form reuses the vector's storage. Any thread.
void splitNALUnits(std::span<const uint8_t> bytes, std::vector<NalRange> &out);
std::vector<NalRange> splitNALUnits(std::span<const uint8_t> bytes);

class VideoDecoder {
public:
    // picture, frame facts, decode time in milliseconds (decode and NV12 conversion)
    using FrameCallback = std::function<void(const PixelBufferRef &, const FrameContext &, double)>;
    // a libavcodec status (negative AVERROR), or 0 when no picture came out without an error
    using ErrorCallback = std::function<void(int32_t)>;

    explicit VideoDecoder(VideoCodec codec);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder &) = delete;
    VideoDecoder &operator=(const VideoDecoder &) = delete;

    VideoCodec codec() const { return codec_; }

    // Set by the owner before the first decode; both run inside decode on its thread.
    FrameCallback onFrame;
    ErrorCallback onError;

    // Decodes one access unit (read only during the call). True when a picture was
    // delivered or the unit holds none; false when decoding failed. A picture the decoder
    // marks as damaged (concealed errors, missing references) is a failure: it is not
    // delivered, so the caller never takes it as a reference. Called on the engine's
    // transport thread; never concurrently with invalidate.
    bool decode(std::span<const uint8_t> unit, const FrameContext &context);
    bool decode(const uint8_t *bytes, size_t length, const FrameContext &context) {
        return decode(std::span<const uint8_t>(bytes, length), context);
    }

    // Ends the session and forgets its parameter sets; isHardwareAccelerated keeps its
    // value. Called on the thread that closes the session, after decoding has stopped.
    void invalidate();

    // Whether the current session decodes on the GPU (VA-API). Read on the decoding thread.
    bool isHardwareAccelerated() const { return hardware_; }

    // Whether a session exists, and the parameter sets (without start codes) it was built
    // from: VPS (hevc), SPS, then every PPS by ascending id. Decoding thread.
    bool hasSession() const { return session_ != nullptr; }
    const std::vector<std::vector<uint8_t>> &parameterSets() const { return parameterSets_; }

    // The Annex B bytes last handed to the decoding engine (delimiters removed, parameter
    // sets kept in-band). Valid until the next decode. Decoding thread.
    std::span<const uint8_t> forwardedBytes() const;

private:
    struct Session;  // libavcodec state of one session
    struct Scratch;  // per-unit working storage, reused from frame to frame

    bool configure();
    bool deliver(const FrameContext &context, double start);

    VideoCodec codec_;
    bool hardware_ = false;
    std::unique_ptr<Session> session_;
    std::unique_ptr<Scratch> scratch_;
    std::vector<std::vector<uint8_t>> parameterSets_;
};

}  // namespace kx
