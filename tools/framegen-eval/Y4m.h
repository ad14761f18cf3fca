// Reading and writing 8-bit 4:2:0 YUV4MPEG2 sequences as NV12 pictures.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "KxCore/PixelBuffer.h"

namespace kx {

class Y4mReader {
public:
    // Opens and reads the stream header; throws std::runtime_error with the reason.
    explicit Y4mReader(const std::string &path);
    ~Y4mReader();
    Y4mReader(const Y4mReader &) = delete;
    Y4mReader &operator=(const Y4mReader &) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The header's parameters after the size ("F60:1 Ip A1:1 C420jpeg ..."), for a writer.
    const std::string &parameters() const { return parameters_; }

    // Reads the next frame into `out` (of the stream's size). False at the end of the
    // stream; throws std::runtime_error for a damaged frame.
    bool read(PixelBuffer &out);

private:
    std::FILE *file_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::string parameters_;
    std::vector<uint8_t> chroma_;
};

class Y4mWriter {
public:
    // Throws std::runtime_error when the file cannot be created.
    Y4mWriter(const std::string &path, int width, int height, const std::string &parameters);
    ~Y4mWriter();
    Y4mWriter(const Y4mWriter &) = delete;
    Y4mWriter &operator=(const Y4mWriter &) = delete;

    // Throws std::runtime_error on a write failure.
    void write(const PixelBuffer &picture);
    // Flushes and closes; throws std::runtime_error on failure.
    void close();

private:
    std::FILE *file_ = nullptr;
    int width_;
    int height_;
    std::vector<uint8_t> chroma_;
};

}  // namespace kx
