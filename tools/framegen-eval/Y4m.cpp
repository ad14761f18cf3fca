/*
 * Converts between YUV4MPEG2 files, which store U and V as separate planes, and NV12 pictures,
 * which interleave them. The reader's constructor takes the size from the header and keeps the
 * other parameters as text, which a writer can put into its own header. Each frame's chroma passes
 * through chroma_, which holds the whole U plane followed by the V plane. Damaged input and failed
 * writes raise exceptions.
 */
#include "Y4m.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kx {

namespace {
// Bounds FRAME lines too, so a file without line breaks is not read whole into memory. A line of
// 1024 characters passes; one more throws.
constexpr size_t kMaxHeaderBytes = 1024;
constexpr const char *kMagic = "YUV4MPEG2";

// One line up to '\n' (not included); false at the end of the file before any byte.
bool readLine(std::FILE *f, std::string &line) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n')
            return true;
        if (line.size() >= kMaxHeaderBytes)
            throw std::runtime_error("header line too long");
        line.push_back(char(c));
    }
    // Bytes without a closing '\n' mean a cut-off file, which must not pass for a regular end.
    if (!line.empty())
        throw std::runtime_error("truncated header line");
    return false;
}

bool isSupportedColorspace(const std::string &tag) {
    // 8-bit 4:2:0 with any chroma siting.
    return tag == "C420" || tag == "C420jpeg" || tag == "C420mpeg2" || tag == "C420paldv";
}
}  // namespace

Y4mReader::Y4mReader(const std::string &path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string header;
    if (!readLine(file_, header))
        throw std::runtime_error("empty file");
    std::istringstream in(header);
    std::string token;
    in >> token;
    if (token != kMagic)
        throw std::runtime_error("not a YUV4MPEG2 file");
    std::ostringstream rest;
    while (in >> token) {
        const char key = token[0];
        const std::string value = token.substr(1);
        // The size is left out of parameters_, since the writer prints its own W and H.
        if (key == 'W' || key == 'H') {
            int v = 0;
            try {
                v = std::stoi(value);
            } catch (const std::exception &) {
                throw std::runtime_error("bad picture size in header");
            }
            (key == 'W' ? width_ : height_) = v;
            continue;
        }
        // Whole tags are compared, so C420p10 is refused although it starts with C420. A header
        // without a C token passes.
        if (key == 'C' && !isSupportedColorspace(token))
            throw std::runtime_error("unsupported colour space " + token + " (8-bit 4:2:0 only)");
        if (key == 'I' && value != "p" && value != "?")
            throw std::runtime_error("interlaced input is not supported");
        // tellp() is 0 until something is written, so spaces go only between tokens.
        rest << (rest.tellp() > 0 ? " " : "") << token;
    }
    // A missing W or H leaves the initial 0 and fails here.
    if (width_ < 2 || height_ < 2 || width_ > PixelBuffer::kMaxDimension || height_ > PixelBuffer::kMaxDimension)
        throw std::runtime_error("picture size missing or out of range");
    parameters_ = rest.str();
    // Chroma sides round up: a 5x3 picture has 3x2 samples per plane, so 3 * 2 * 2 = 12 bytes.
    chroma_.resize(size_t((width_ + 1) / 2) * size_t((height_ + 1) / 2) * 2);
}

Y4mReader::~Y4mReader() {
    if (file_)
        std::fclose(file_);
}

bool Y4mReader::read(PixelBuffer &out) {
    std::string line;
    if (!readLine(file_, line))
        return false;
    // Only the first five characters count; frame parameters after them are ignored.
    if (line.compare(0, 5, "FRAME") != 0)
        throw std::runtime_error("missing FRAME marker");
    if (out.width() != width_ || out.height() != height_)
        throw std::runtime_error("frame buffer of the wrong size");
    // Goes row by row because rows in the buffer may lie further apart than width_ bytes.
    for (int y = 0; y < height_; ++y)
        if (std::fread(out.plane(0) + size_t(y) * out.bytesPerRow(0), 1, size_t(width_), file_) != size_t(width_))
            throw std::runtime_error("truncated frame");
    const size_t cw = size_t(out.planeWidth(1)), ch = size_t(out.planeHeight(1));
    if (std::fread(chroma_.data(), 1, cw * ch * 2, file_) != cw * ch * 2)
        throw std::runtime_error("truncated frame");
    const uint8_t *u = chroma_.data(), *v = chroma_.data() + cw * ch;
    for (size_t y = 0; y < ch; ++y) {
        uint8_t *row = out.plane(1) + y * out.bytesPerRow(1);
        // U samples u0 u1 and V samples v0 v1 become the row u0 v0 u1 v1.
        for (size_t x = 0; x < cw; ++x) {
            row[2 * x] = u[y * cw + x];
            row[2 * x + 1] = v[y * cw + x];
        }
    }
    return true;
}

Y4mWriter::Y4mWriter(const std::string &path, int width, int height, const std::string &parameters)
    : width_(width), height_(height) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    std::fprintf(file_, "%s W%d H%d%s%s\n", kMagic, width, height, parameters.empty() ? "" : " ", parameters.c_str());
    chroma_.resize(size_t((width + 1) / 2) * size_t((height + 1) / 2) * 2);
}

// Drops the result of fclose(), so a caller that must know whether the data was written calls
// close() first.
Y4mWriter::~Y4mWriter() {
    if (file_)
        std::fclose(file_);
}

// Also throws after close(), when file_ is null. The chroma is split into planes before any
// output, undoing the interleaving in read().
void Y4mWriter::write(const PixelBuffer &picture) {
    if (!file_ || picture.width() != width_ || picture.height() != height_)
        throw std::runtime_error("cannot write frame");
    const size_t cw = size_t(picture.planeWidth(1)), ch = size_t(picture.planeHeight(1));
    uint8_t *u = chroma_.data(), *v = chroma_.data() + cw * ch;
    for (size_t y = 0; y < ch; ++y) {
        const uint8_t *row = picture.plane(1) + y * picture.bytesPerRow(1);
        for (size_t x = 0; x < cw; ++x) {
            u[y * cw + x] = row[2 * x];
            v[y * cw + x] = row[2 * x + 1];
        }
    }
    // The first failure clears ok, which skips the remaining writes.
    bool ok = std::fputs("FRAME\n", file_) >= 0;
    for (int y = 0; ok && y < height_; ++y)
        ok = std::fwrite(picture.plane(0) + size_t(y) * picture.bytesPerRow(0), 1, size_t(width_), file_) ==
             size_t(width_);
    ok = ok && std::fwrite(chroma_.data(), 1, chroma_.size(), file_) == chroma_.size();
    if (!ok)
        throw std::runtime_error("write failed");
}

void Y4mWriter::close() {
    if (!file_)
        return;
    // Buffered data may reach the file only now, so a full disk can first show here. file_ is
    // cleared before the throw so that the destructor does not close it again.
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok)
        throw std::runtime_error("write failed");
}

}  // namespace kx
