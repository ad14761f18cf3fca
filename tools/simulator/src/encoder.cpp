// The simulated console's video encoder and its test picture.
#include "kxsim/encoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kxsim {
namespace {
// Draws a test picture, encodes it with libx264 or libx265 through libavcodec, and gives back
// Annex B frames that hold slices alone. open() must succeed before encode(): it sets up the codec
// context and the one reused picture, and collects the parameter sets in header_. Each encode()
// call draws the next picture from the controller input, sends it and takes exactly one packet
// back. The top 16 rows carry 32 black or white blocks that read_picture_strip() turns back into a
// frame index and a strip word. controller_signature() condenses a controller state into 16 bits.
constexpr unsigned kGopSeconds = 10;        // IDR frames come on request, and every 10 s
constexpr unsigned kVbvFrames = 4;          // rate buffer: about four average frames
constexpr int kEncoderThreads = 4;
constexpr int kStripBlocks = 32;
constexpr int kStripHeight = 16;
constexpr uint8_t kStripOn = 235, kStripOff = 16;
constexpr int kBoxSize = 160;
constexpr int kMarkerSize = 48;

// Annex B NAL units of a buffer, as [offset of the payload, end).
std::vector<std::pair<size_t, size_t>> nal_units(const uint8_t *buf, size_t size) {
    // For the bytes 00 00 00 01 67 AA 00 00 00 01 68 the result is [4, 6) and [10, 11). Two start
    // codes in a row give an empty range, so callers skip pairs with start >= end before they read
    // the first byte.
    std::vector<std::pair<size_t, size_t>> out;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= size) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                if (end > start && buf[end - 1] == 0) end--;  // the 4-byte start code's leading zero
                out.emplace_back(start, end);
            }
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX && start < size) out.emplace_back(start, size);
    return out;
}

// Takes the first byte of a NAL unit. H.264 keeps the type in the low five bits, so 0x67 gives 7
// (SPS) and 0x68 gives 8 (PPS). HEVC keeps it in bits 1 to 6, so 0x40 gives 32 (VPS), followed by
// 33 (SPS) and 34 (PPS).
bool is_parameter_set(VideoCodec codec, uint8_t first) {
    if (codec == VideoCodec::H264) {
        const unsigned type = first & 0x1f;
        return type == 7 || type == 8;
    }
    const unsigned type = (first >> 1) & 0x3f;
    return type == 32 || type == 33 || type == 34;
}

bool is_slice(VideoCodec codec, uint8_t first) {
    if (codec == VideoCodec::H264) {
        const unsigned type = first & 0x1f;
        return type >= 1 && type <= 5;
    }
    // HEVC types below 32 are the coded slice types; parameter sets, SEI and delimiters lie at 32
    // and above.
    return ((first >> 1) & 0x3f) < 32;
}

void fill_rect(AVFrame *f, int x0, int y0, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    // The far edges are taken from the unclipped corner, before x0 and y0 are raised to 0. In the
    // other order a rectangle at x0 = -10 with w = 48 would keep its full width instead of
    // shrinking to 38.
    const int x1 = std::min(f->width, x0 + w), y1 = std::min(f->height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    if (x0 >= x1 || y0 >= y1) return;
    for (int yy = y0; yy < y1; yy++) memset(f->data[0] + yy * f->linesize[0] + x0, y, size_t(x1 - x0));
    // Chroma planes have half the width and height, so the range is halved and rounded up at the
    // end to cover an odd last row or column.
    for (int yy = y0 / 2; yy < (y1 + 1) / 2; yy++) {
        memset(f->data[1] + yy * f->linesize[1] + x0 / 2, u, size_t((x1 - x0 + 1) / 2));
        memset(f->data[2] + yy * f->linesize[2] + x0 / 2, v, size_t((x1 - x0 + 1) / 2));
    }
}

// Maps the stick range onto 0 to extent - 1: with an extent of 1232, -32768 gives 0, 0 gives 616
// and 32767 gives 1231. The 64-bit product cannot overflow for an int extent.
int stick_to(int16_t v, int extent) { return int((int64_t(v) + 32768) * extent / 65536); }
}  // namespace

void draw_test_picture(AVFrame *f, uint64_t frame_index, const PictureInput &input) {
    // A still picture shows index 0 in the strip as well, while the encoder's own counter and
    // timestamps go on.
    if (input.still) frame_index = 0;
    const int w = f->width, h = f->height;
    const int shift = int(frame_index * 4);
    for (int y = kStripHeight; y < h; y++) {
        uint8_t *row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < w; x++) row[x] = uint8_t(32 + ((x + y / 2 + shift) & 0x7f));
    }
    // A held button tints the whole background; each button its own hue.
    uint8_t u = 128, v = 128;
    if (input.buttons) {
        // The lowest held button decides the tint, and the zero check above matters because
        // __builtin_ctz is undefined for 0. Bit 3 gives u = 64 + 111 = 175 and v = 192 - 31 = 161.
        const unsigned bit = unsigned(__builtin_ctz(input.buttons));
        u = uint8_t(64 + (bit * 37) % 128);
        v = uint8_t(192 - (bit * 53) % 128);
    }
    for (int y = 0; y < (h + 1) / 2; y++) {
        memset(f->data[1] + y * f->linesize[1], u, size_t((w + 1) / 2));
        memset(f->data[2] + y * f->linesize[2], v, size_t((w + 1) / 2));
    }

    // The bouncing box grows with L2.
    const int box = kBoxSize + input.l2 / 2;
    const int span_x = std::max(1, w - box), span_y = std::max(1, h - kStripHeight - box);
    // The position runs over twice the span and is mirrored in its second half. With w = 1280 and
    // box = 160 the span is 1120, so frame 200 gives 1400, which is drawn at 2240 - 1400 = 840.
    const int bx = int(frame_index * 7 % uint64_t(2 * span_x));
    const int by = int(frame_index * 5 % uint64_t(2 * span_y));
    fill_rect(f, bx < span_x ? bx : 2 * span_x - bx, kStripHeight + (by < span_y ? by : 2 * span_y - by), box, box, 200,
              90, 200);
    // The markers follow the sticks.
    fill_rect(f, stick_to(input.left_x, w - kMarkerSize), kStripHeight + stick_to(input.left_y, h - kStripHeight - kMarkerSize),
              kMarkerSize, kMarkerSize, 235, 128, 128);
    fill_rect(f, stick_to(input.right_x, w - kMarkerSize), kStripHeight + stick_to(input.right_y, h - kStripHeight - kMarkerSize),
              kMarkerSize, kMarkerSize, 16, 128, 128);

    // The strip: frame index then the strip word, most significant bit first.
    const uint32_t bits = uint32_t(frame_index & 0xffff) << 16 | input.strip_word;
    // At width 1280 a block is 40 pixels wide. Index 3 with strip word 0x8000 makes bits
    // 0x00038000, which lights blocks 14, 15 and 16. Drawing the strip also resets its chroma to
    // neutral after the background tint.
    const int block = std::max(1, w / kStripBlocks);
    for (int i = 0; i < kStripBlocks; i++) {
        const bool on = bits >> (kStripBlocks - 1 - i) & 1;
        fill_rect(f, i * block, 0, block, kStripHeight, on ? kStripOn : kStripOff, 128, 128);
    }
}

bool read_picture_strip(const uint8_t *luma, int stride, int width, int height, uint16_t *frame_index,
                        uint16_t *strip_word) {
    // Must use the same block width as draw_test_picture(). Each block is sampled at its centre,
    // row 8 and column 20 for a 40-pixel block, away from edges that compression blurs; the
    // threshold of 125 lies midway between the two levels.
    const int block = width / kStripBlocks;
    if (block < 1 || height < kStripHeight) return false;
    uint32_t bits = 0;
    const int y = kStripHeight / 2;
    for (int i = 0; i < kStripBlocks; i++) {
        const uint8_t value = luma[y * stride + i * block + block / 2];
        bits = bits << 1 | (value > (kStripOn + kStripOff) / 2 ? 1u : 0u);
    }
    *frame_index = uint16_t(bits >> 16);
    *strip_word = uint16_t(bits);
    return true;
}

uint16_t controller_signature(uint32_t buttons, uint8_t l2, uint8_t r2, int16_t left_x, int16_t left_y,
                              int16_t right_x, int16_t right_y) {
    // FNV-1a over the fields, little-endian, folded to 16 bits.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 16777619u;
        }
    };
    // The order and byte widths of the fields are part of the result, so any code that compares
    // signatures has to hash them in the same way.
    mix(buttons, 4);
    mix(l2, 1);
    mix(r2, 1);
    mix(uint16_t(left_x), 2);
    mix(uint16_t(left_y), 2);
    mix(uint16_t(right_x), 2);
    mix(uint16_t(right_y), 2);
    // Both halves of the hash are combined so that the upper 16 bits still influence the result.
    return uint16_t(h ^ (h >> 16));
}

VideoEncoder::VideoEncoder(const VideoProfile &profile) : profile_(profile) {}

// Also releases what open() had allocated before it failed.
VideoEncoder::~VideoEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool VideoEncoder::open(std::string *error) {
    av_log_set_level(AV_LOG_ERROR);  // the encoders' banners are not news
    const bool hevc = profile_.codec == VideoCodec::HEVC;
    const AVCodec *codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) {
        *error = std::string("encoder ") + (hevc ? "libx265" : "libx264") + " is not available";
        return false;
    }
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) {
        *error = "out of memory";
        return false;
    }
    const unsigned fps = profile_.fps ? profile_.fps : 60;
    ctx_->width = int(profile_.width);
    ctx_->height = int(profile_.height);
    ctx_->time_base = AVRational{1, int(fps)};
    ctx_->framerate = AVRational{int(fps), 1};
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->bit_rate = int64_t(profile_.bitrate_kbps) * 1000;
    ctx_->rc_max_rate = ctx_->bit_rate;
    // The buffer is in bits: 10000 kbit/s at 60 fps gives 166666 per frame, times 4 is 666664.
    ctx_->rc_buffer_size = int(ctx_->bit_rate / fps * kVbvFrames);
    ctx_->gop_size = int(fps * kGopSeconds);
    // B-frames would make the encoder wait for later pictures, and encode() expects a packet for
    // each picture it sends.
    ctx_->max_b_frames = 0;
    ctx_->thread_count = kEncoderThreads;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    // The parameter sets go to extradata, and lead every key frame as we send it.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    if (hevc) av_opt_set(ctx_->priv_data, "x265-params", "log-level=error:repeat-headers=0:frame-threads=1:rc-lookahead=0:bframes=0", 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        *error = "cannot open the video encoder";
        return false;
    }
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (av_frame_get_buffer(frame_, 32) < 0) {
        *error = "cannot allocate the picture";
        return false;
    }
    header_.clear();
    // The encoder fills extradata while it opens. Other units in it, such as SEI, are left out,
    // and each kept unit gets a four-byte start code whatever it had before.
    for (auto [start, end] : nal_units(ctx_->extradata, size_t(ctx_->extradata_size))) {
        if (start >= end || !is_parameter_set(profile_.codec, ctx_->extradata[start])) continue;
        header_.insert(header_.end(), {0, 0, 0, 1});
        header_.insert(header_.end(), ctx_->extradata + start, ctx_->extradata + end);
    }
    if (header_.empty()) {
        *error = "the encoder gave no parameter sets";
        return false;
    }
    return true;
}

bool VideoEncoder::encode(const PictureInput &input, bool force_idr, std::vector<uint8_t> *out, bool *is_idr,
                          std::string *error) {
    // The encoder may still hold a reference to the last picture's buffer. This call copies the
    // buffer in that case, so drawing cannot change a picture that is still in use.
    if (av_frame_make_writable(frame_) < 0) {
        *error = "picture not writable";
        return false;
    }
    draw_test_picture(frame_, frame_index_, input);
    frame_->pts = int64_t(frame_index_);
    frame_->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Advances before the send, so a refused picture still uses up its index and timestamps keep
    // rising.
    frame_index_++;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
        *error = "the encoder refused a picture";
        return false;
    }
    const int r = avcodec_receive_packet(ctx_, packet_);
    if (r < 0) {
        *error = "the encoder gave no frame (it must not delay)";
        return false;
    }
    *is_idr = packet_->flags & AV_PKT_FLAG_KEY;
    // The stream carries slices only: the parameter sets travel once in STREAMINFO, and the
    // client reads the first NAL unit of a frame as its slice.
    out->clear();
    for (auto [start, end] : nal_units(packet_->data, size_t(packet_->size))) {
        if (start >= end || !is_slice(profile_.codec, packet_->data[start])) continue;
        out->insert(out->end(), {0, 0, 0, 1});
        out->insert(out->end(), packet_->data + start, packet_->data + end);
    }
    // Comes after the copy loop, because the NAL ranges point into the packet's own buffer.
    av_packet_unref(packet_);
    return true;
}

}  // namespace kxsim
