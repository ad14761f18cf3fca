// The simulated console's video: a moving test picture that reacts to the controller, encoded
// in real time with libx264 (H.264) or libx265 (HEVC) through libavcodec at the profile the
// client asked for. One encoder per stream, used from the stream's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kxsim {

enum class VideoCodec { H264, HEVC };

struct VideoProfile {
    unsigned width = 1920;
    unsigned height = 1080;
    unsigned fps = 60;
    unsigned bitrate_kbps = 15000;
    VideoCodec codec = VideoCodec::H264;
};

// What the client's controller last said: the picture shows it.
struct PictureInput {
    int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    uint32_t buttons = 0;
    uint8_t l2 = 0, r2 = 0;
    uint16_t strip_word = 0;  // drawn into the picture: the signature of the controller state held
    bool still = false;       // nothing moves but what the controller moves
};

// Draws the test picture into a YUV 4:2:0 frame: a scrolling gradient, a bouncing box, two
// markers placed by the sticks, a background tint while a button is held, and a strip of 32
// blocks at the top carrying the frame index (16 bits) and the strip word (16 bits). A still
// picture has no scrolling, no bouncing and the frame index 0: only the controller changes it.
void draw_test_picture(AVFrame *frame, uint64_t frame_index, const PictureInput &input);
// Reads the strip back from a decoded luma plane (for tests and latency measurements).
bool read_picture_strip(const uint8_t *luma, int stride, int width, int height, uint16_t *frame_index,
                        uint16_t *strip_word);
// The 16-bit signature of a controller state that the console draws as its strip word.
uint16_t controller_signature(uint32_t buttons, uint8_t l2, uint8_t r2, int16_t left_x, int16_t left_y,
                              int16_t right_x, int16_t right_y);

class VideoEncoder {
public:
    explicit VideoEncoder(const VideoProfile &profile);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder &) = delete;
    VideoEncoder &operator=(const VideoEncoder &) = delete;

    bool open(std::string *error);
    // The stream's parameter sets in Annex B form (SPS and PPS; VPS first for HEVC).
    const std::vector<uint8_t> &codec_header() const { return header_; }
    // Encodes the next picture; force_idr makes it an IDR frame. `out` receives the frame's
    // slices in Annex B form (no parameter sets or other NAL units).
    bool encode(const PictureInput &input, bool force_idr, std::vector<uint8_t> *out, bool *is_idr,
                std::string *error);
    uint64_t frames_encoded() const { return frame_index_; }
    const VideoProfile &profile() const { return profile_; }

private:
    VideoProfile profile_;
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    std::vector<uint8_t> header_;
    uint64_t frame_index_ = 0;
};

}  // namespace kxsim
