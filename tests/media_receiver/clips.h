// Tiny clips made with the ffmpeg command line during test set-up, split into parameter
// sets and one Annex B frame per picture, and decoded with libavcodec.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct Clip {
    std::vector<uint8_t> header;               // parameter sets
    std::vector<std::vector<uint8_t>> frames;  // one coded picture each (its slice NAL units)
    std::string trace;                          // ffmpeg's trace_headers output
};

inline std::string run_capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool h265_vcl(unsigned type) { return type < 32; }
inline bool h264_vcl(unsigned type) { return type == 1 || type == 5; }

// Encodes `frames` pictures of a moving test pattern with the given encoder arguments.
inline Clip make_clip(const std::string &path, const std::string &encoder_args, bool hevc, int frames = 10) {
    Clip clip;
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=96x64:rate=30 -frames:v " +
                            std::to_string(frames) + " -pix_fmt yuv420p -threads 1 " + encoder_args + " -f " +
                            (hevc ? "hevc " : "h264 ") + path + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return clip;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    clip.trace = run_capture("ffmpeg -hide_banner -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1");

    // Split at start codes (three or four bytes) into NAL units.
    std::vector<std::pair<size_t, size_t>> nals;  // payload start, end
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            size_t end = i;
            while (end > 0 && data[end - 1] == 0 && (start == SIZE_MAX || end - 1 >= start)) end--;
            if (start != SIZE_MAX) nals.push_back({start, end});
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    if (start != SIZE_MAX) nals.push_back({start, data.size()});
    for (auto [s, e] : nals) {
        const unsigned type = hevc ? (data[s] >> 1) & 0x3f : data[s] & 0x1f;
        std::vector<uint8_t> nal = {0, 0, 0, 1};
        nal.insert(nal.end(), data.begin() + long(s), data.begin() + long(e));
        const bool param = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        if (param && clip.frames.empty()) {
            clip.header.insert(clip.header.end(), nal.begin(), nal.end());
        } else if (hevc ? h265_vcl(type) : h264_vcl(type)) {
            // A new picture starts at first_slice_segment_in_pic_flag / first_mb_in_slice == 0.
            const bool first = hevc ? (data[s + 2] & 0x80) != 0 : (data[s + 1] & 0x80) != 0;
            if (first || clip.frames.empty()) clip.frames.emplace_back();
            clip.frames.back().insert(clip.frames.back().end(), nal.begin(), nal.end());
        }
    }
    return clip;
}

// The values of one syntax element in ffmpeg's trace, in stream order.
inline std::vector<long> trace_values(const std::string &trace, const std::string &element) {
    std::vector<long> values;
    const std::regex line("\\] \\d+\\s+" + element + "\\s+[01]+ = (-?\\d+)");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line); it != std::sregex_iterator(); ++it)
        values.push_back(std::stol((*it)[1]));
    return values;
}

// Decodes header + frames in order; returns each picture's type by frame index (or
// AV_PICTURE_TYPE_NONE) and whether every call succeeded with errors made fatal.
struct Decoded {
    std::vector<AVPictureType> types;
    std::vector<std::vector<uint8_t>> luma;
    bool ok = true;
};

inline Decoded decode_clip(const Clip &clip, bool hevc, const std::vector<std::vector<uint8_t>> *frames = nullptr) {
    const auto &fr = frames ? *frames : clip.frames;
    Decoded out;
    out.types.assign(fr.size(), AV_PICTURE_TYPE_NONE);
    out.luma.resize(fr.size());
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        out.ok = false;
        return out;
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int64_t idx = frame->pts;
            if (idx >= 0 && idx < int64_t(fr.size())) {
                out.types[size_t(idx)] = frame->pict_type;
                auto &l = out.luma[size_t(idx)];
                for (int y = 0; y < frame->height; y++)
                    l.insert(l.end(), frame->data[0] + y * frame->linesize[0],
                             frame->data[0] + y * frame->linesize[0] + frame->width);
            }
            if (frame->decode_error_flags) out.ok = false;
        }
    };
    for (size_t i = 0; i < fr.size(); i++) {
        std::vector<uint8_t> data = i == 0 ? clip.header : std::vector<uint8_t>();
        data.insert(data.end(), fr[i].begin(), fr[i].end());
        av_new_packet(pkt, int(data.size()));
        memcpy(pkt->data, data.data(), data.size());
        pkt->pts = int64_t(i);
        if (avcodec_send_packet(ctx, pkt) < 0) out.ok = false;
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}
