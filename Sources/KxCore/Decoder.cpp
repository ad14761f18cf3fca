// libavcodec behind the video decoder: single-threaded low-delay decoding so that one
// access unit in gives at most one picture out, converted by libswscale into NV12 buffers
// from a pool. VA-API is used when a render node opens, otherwise software decoding.
#include "KxCore/Decoder.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <string>

#include "KxCore/PixelUtil.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kx {

namespace {
// One thread: frame threads would delay output by a picture per thread, and slice threads
// gain nothing on the single-slice streams the console sends.
constexpr int kDecoderThreads = 1;
constexpr size_t kStartCodeSize = 4;
// Far above any frame at the console's bit rates; larger units are refused before copying.
constexpr size_t kMaxUnitBytes = size_t(64) << 20;
constexpr uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};
// Every PPS id a unit can name: H.264 allows 0..255, HEVC 0..63.
constexpr size_t kMaxPpsIds = 256;
constexpr size_t kMaxHevcPpsIds = 64;
// VA-API render nodes tried in order; the first that opens is used.
constexpr int kFirstRenderNode = 128;
constexpr int kRenderNodeCount = 8;

constexpr int kH264Sps = 7, kH264Pps = 8, kH264Aud = 9, kH264Slice = 1, kH264Idr = 5;
constexpr int kHevcVps = 32, kHevcSps = 33, kHevcPps = 34, kHevcAud = 35, kHevcFirstNonSlice = 32;

struct CodecFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct BufferFree {
    void operator()(AVBufferRef *b) const { av_buffer_unref(&b); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct SwsFree {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};

// Reads the first ue(v) after the NAL header, skipping emulation-prevention bytes.
std::optional<uint32_t> readFirstUE(std::span<const uint8_t> nal, size_t headerBytes) {
    size_t pos = headerBytes;
    int zeros = 0;
    uint32_t cur = 0;
    int bitsLeft = 0;
    auto nextBit = [&]() -> int {
        if (bitsLeft == 0) {
            if (pos >= nal.size()) return -1;
            uint8_t b = nal[pos++];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                if (pos >= nal.size()) return -1;
                b = nal[pos++];
            }
            zeros = b == 0 ? zeros + 1 : 0;
            cur = b;
            bitsLeft = 8;
        }
        bitsLeft--;
        return int((cur >> bitsLeft) & 1);
    };
    int leading = 0;
    for (;;) {
        const int bit = nextBit();
        if (bit < 0) return std::nullopt;
        if (bit == 1) break;
        if (++leading > 16) return std::nullopt;  // larger than any parameter-set id
    }
    uint32_t suffix = 0;
    for (int i = 0; i < leading; i++) {
        const int bit = nextBit();
        if (bit < 0) return std::nullopt;
        suffix = (suffix << 1) | uint32_t(bit);
    }
    return (uint32_t(1) << leading) - 1 + suffix;
}

bool sameBytes(std::span<const uint8_t> a, const std::vector<uint8_t> &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Picks VA-API when the session has a device and the stream allows it, else software.
AVPixelFormat pickFormat(AVCodecContext *ctx, const AVPixelFormat *formats) {
    bool *hardware = static_cast<bool *>(ctx->opaque);
    if (ctx->hw_device_ctx) {
        for (const AVPixelFormat *f = formats; *f != AV_PIX_FMT_NONE; f++) {
            if (*f == AV_PIX_FMT_VAAPI) {
                *hardware = true;
                return *f;
            }
        }
    }
    *hardware = false;
    for (const AVPixelFormat *f = formats; *f != AV_PIX_FMT_NONE; f++) {
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}
}  // namespace

std::string_view toString(VideoCodec codec) { return codec == VideoCodec::hevc ? "hevc" : "h264"; }

std::optional<VideoCodec> parseVideoCodec(std::string_view text) {
    if (text == "h264") return VideoCodec::h264;
    if (text == "hevc") return VideoCodec::hevc;
    return std::nullopt;
}

void splitNALUnits(std::span<const uint8_t> bytes, std::vector<NalRange> &out) {
    out.clear();
    const size_t n = bytes.size();
    if (n < 3) return;
    const uint8_t *p = bytes.data();
    bool open = false;
    size_t start = 0;
    size_t i = 0;
    while (i + 2 < n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (open) {
                size_t end = i;
                while (end > start && p[end - 1] == 0) end--;
                if (end > start) out.push_back({start, end});
            }
            open = true;
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (open && start < n) out.push_back({start, n});
}

std::vector<NalRange> splitNALUnits(std::span<const uint8_t> bytes) {
    std::vector<NalRange> out;
    splitNALUnits(bytes, out);
    return out;
}

struct VideoDecoder::Session {
    std::unique_ptr<AVCodecContext, CodecFree> context;
};

struct VideoDecoder::Scratch {
    std::vector<NalRange> nals;
    // The parameter sets of the unit being decoded, as views into it.
    std::span<const uint8_t> vps, sps;
    std::array<std::span<const uint8_t>, kMaxPpsIds> pps;
    std::bitset<kMaxPpsIds> ppsSeen;
    std::vector<std::span<const uint8_t>> ordered;  // VPS, SPS, PPS by id

    std::unique_ptr<AVBufferRef, BufferFree> packetBuffer;  // Annex B copy handed to libavcodec
    size_t packetLength = 0;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    std::unique_ptr<AVFrame, FrameFree> transfer{av_frame_alloc()};  // GPU picture copied to memory
    std::unique_ptr<SwsContext, SwsFree> sws;
    std::shared_ptr<PixelBufferPool> pool;

    std::unique_ptr<AVBufferRef, BufferFree> hwDevice;
    bool hwProbed = false;

    Scratch() { ordered.reserve(2 + kMaxPpsIds); }

    // A writable packet buffer of at least `size` bytes plus libavcodec's zeroed padding.
    uint8_t *packetStorage(size_t size) {
        const size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
        AVBufferRef *b = packetBuffer.get();
        if (!b || size_t(b->size) < need || !av_buffer_is_writable(b)) {
            const size_t cap = std::max(need, b ? size_t(b->size) * 2 : need);
            packetBuffer.reset(av_buffer_alloc(cap));
            if (!packetBuffer) return nullptr;
        }
        return packetBuffer->data;
    }

    void openHardwareDevice() {
        if (hwProbed) return;
        hwProbed = true;
        for (int i = 0; i < kRenderNodeCount; i++) {
            const std::string node = "/dev/dri/renderD" + std::to_string(kFirstRenderNode + i);
            if (access(node.c_str(), R_OK | W_OK) != 0) continue;
            AVBufferRef *device = nullptr;
            if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) == 0) {
                hwDevice.reset(device);
                return;
            }
        }
    }
};

VideoDecoder::VideoDecoder(VideoCodec codec) : codec_(codec), scratch_(std::make_unique<Scratch>()) {}

VideoDecoder::~VideoDecoder() { invalidate(); }

void VideoDecoder::invalidate() {
    session_.reset();
    parameterSets_.clear();
}

std::span<const uint8_t> VideoDecoder::forwardedBytes() const {
    const Scratch &s = *scratch_;
    if (!s.packetBuffer) return {};
    return {s.packetBuffer->data, s.packetLength};
}

bool VideoDecoder::configure() {
    invalidate();
    Scratch &s = *scratch_;
    const AVCodec *decoder = avcodec_find_decoder(codec_ == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    std::unique_ptr<AVCodecContext, CodecFree> ctx(decoder ? avcodec_alloc_context3(decoder) : nullptr);
    if (!ctx) {
        if (onError) onError(AVERROR_DECODER_NOT_FOUND);
        return false;
    }
    size_t extraSize = 0;
    for (auto ps : s.ordered) extraSize += kStartCodeSize + ps.size();
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(extraSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) {
        if (onError) onError(AVERROR(ENOMEM));
        return false;
    }
    uint8_t *w = ctx->extradata;
    for (auto ps : s.ordered) {
        memcpy(w, kStartCode, kStartCodeSize);
        memcpy(w + kStartCodeSize, ps.data(), ps.size());
        w += kStartCodeSize + ps.size();
    }
    ctx->extradata_size = int(extraSize);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = kDecoderThreads;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->opaque = &hardware_;
    ctx->get_format = pickFormat;
    // Parameter sets the decoder cannot parse refuse the session, as a format description
    // built from them would; slices later decode with the default tolerance.
    ctx->err_recognition |= AV_EF_EXPLODE;
    s.openHardwareDevice();
    if (s.hwDevice) ctx->hw_device_ctx = av_buffer_ref(s.hwDevice.get());
    else hardware_ = false;
    const int status = avcodec_open2(ctx.get(), decoder, nullptr);
    if (status < 0) {
        if (onError) onError(status);
        return false;
    }
    ctx->err_recognition &= ~AV_EF_EXPLODE;
    session_ = std::make_unique<Session>();
    session_->context = std::move(ctx);
    parameterSets_.reserve(s.ordered.size());
    for (auto ps : s.ordered) parameterSets_.emplace_back(ps.begin(), ps.end());
    return true;
}

bool VideoDecoder::decode(std::span<const uint8_t> unit, const FrameContext &context) {
    Scratch &s = *scratch_;
    s.packetLength = 0;
    if (unit.size() > kMaxUnitBytes) return false;
    splitNALUnits(unit, s.nals);
    s.vps = {};
    s.sps = {};
    s.ppsSeen.reset();

    // Units are re-framed with 4-byte start codes, so the copy can grow by one byte a unit.
    uint8_t *out = s.packetStorage(unit.size() + s.nals.size());
    if (!out) return false;
    size_t length = 0;
    bool hasPicture = false;
    bool hasParameterSets = false;
    const bool hevc = codec_ == VideoCodec::hevc;
    for (const NalRange &r : s.nals) {
        const std::span<const uint8_t> nal = unit.subspan(r.begin, r.end - r.begin);
        const int type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        const bool isVps = hevc && type == kHevcVps;
        const bool isSps = type == (hevc ? kHevcSps : kH264Sps);
        const bool isPps = type == (hevc ? kHevcPps : kH264Pps);
        if (type == (hevc ? kHevcAud : kH264Aud)) continue;
        if (isVps) s.vps = nal;
        if (isSps) s.sps = nal;
        if (isPps) {
            // Streams may carry several PPS ids; each is kept, a repeat of an id replaces it.
            const auto id = readFirstUE(nal, hevc ? 2 : 1);
            const size_t slot = id && *id < (hevc ? kMaxHevcPpsIds : kMaxPpsIds) ? *id : 0;
            s.pps[slot] = nal;
            s.ppsSeen.set(slot);
        }
        hasParameterSets |= isVps || isSps || isPps;
        hasPicture |= hevc ? type < kHevcFirstNonSlice : (type == kH264Slice || type == kH264Idr);
        // Parameter sets travel in-band too: libavcodec then knows every PPS id the stream
        // announces, even one that arrives on its own after the session was built.
        memcpy(out + length, kStartCode, kStartCodeSize);
        memcpy(out + length + kStartCodeSize, nal.data(), nal.size());
        length += kStartCodeSize + nal.size();
    }
    memset(out + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    s.packetLength = length;

    const bool complete = !s.sps.empty() && s.ppsSeen.any() && (!hevc || !s.vps.empty());
    if (complete) {
        s.ordered.clear();
        if (hevc) s.ordered.push_back(s.vps);
        s.ordered.push_back(s.sps);
        for (size_t id = 0; id < kMaxPpsIds; id++)
            if (s.ppsSeen.test(id)) s.ordered.push_back(s.pps[id]);
        bool same = s.ordered.size() == parameterSets_.size();
        for (size_t i = 0; same && i < s.ordered.size(); i++) same = sameBytes(s.ordered[i], parameterSets_[i]);
        if (!same && !configure()) return false;
    }

    if (!hasPicture) {
        // Nothing to show; a session still learns the parameter sets the unit carried.
        if (session_ && hasParameterSets) {
            AVPacket *pkt = s.packet.get();
            pkt->buf = av_buffer_ref(s.packetBuffer.get());
            pkt->data = out;
            pkt->size = int(length);
            avcodec_send_packet(session_->context.get(), pkt);
            av_packet_unref(pkt);
            while (avcodec_receive_frame(session_->context.get(), s.frame.get()) == 0) av_frame_unref(s.frame.get());
        }
        return true;
    }
    if (!session_) return false;

    const double start = Clock::now();
    AVPacket *pkt = s.packet.get();
    pkt->buf = av_buffer_ref(s.packetBuffer.get());
    if (!pkt->buf) return false;
    pkt->data = out;
    pkt->size = int(length);
    const int sent = avcodec_send_packet(session_->context.get(), pkt);
    av_packet_unref(pkt);
    if (sent < 0) {
        if (onError) onError(sent);
        return false;
    }
    return deliver(context, start);
}

bool VideoDecoder::deliver(const FrameContext &context, double start) {
    Scratch &s = *scratch_;
    AVCodecContext *ctx = session_->context.get();
    AVFrame *frame = s.frame.get();
    int status = avcodec_receive_frame(ctx, frame);
    const bool received = status == 0;
    if (status == AVERROR(EAGAIN)) status = 0;  // no picture, no error
    if (received && ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags))
        status = AVERROR_INVALIDDATA;  // concealed or missing a reference: not a usable picture
    if (received && (frame->width <= 0 || frame->height <= 0))
        status = AVERROR_INVALIDDATA;
    PixelBufferRef picture;
    if (received && status == 0) {
        AVFrame *src = frame;
        if (frame->format == AV_PIX_FMT_VAAPI) {
            status = av_hwframe_transfer_data(s.transfer.get(), frame, 0);
            src = s.transfer.get();
        }
        if (status == 0) {
            if (!s.pool || s.pool->width() != src->width || s.pool->height() != src->height)
                s.pool = PixelBufferPool::create(src->width, src->height);
            picture = s.pool ? s.pool->acquire() : nullptr;
            // Full-range streams decode to the yuvj formats, which libswscale brings into
            // video range on the way to NV12; the matrix stays BT.709.
            s.sws.reset(sws_getCachedContext(s.sws.release(), src->width, src->height, AVPixelFormat(src->format),
                                             src->width, src->height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                                             nullptr));
            SwsContext *sws = s.sws.get();
            if (!picture || !sws) {
                status = AVERROR(ENOMEM);
                picture.reset();
            } else {
                uint8_t *dst[4] = {picture->plane(0), picture->plane(1), nullptr, nullptr};
                const int dstStride[4] = {int(picture->bytesPerRow(0)), int(picture->bytesPerRow(1)), 0, 0};
                sws_scale(sws, src->data, src->linesize, 0, src->height, dst, dstStride);
                PixelUtil::tagBT709(*picture);
            }
            av_frame_unref(s.transfer.get());
        }
    }
    av_frame_unref(frame);
    // One unit gives one picture; anything more the decoder holds is not this unit's.
    while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);

    if (!picture) {
        if (onError) onError(status);
        return false;
    }
    const double ms = (Clock::now() - start) * 1000.0;
    if (onFrame) onFrame(picture, context, ms);
    return true;
}

}  // namespace kx
