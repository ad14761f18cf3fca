/*
 * Makes test streams by running the ffmpeg command line, then cuts and edits them as Annex B
 * bytes. cachedEncode returns a path whose bytes readFile can load, and accessUnits cuts them
 * through nalUnits. Edits work on NAL units without start codes: withoutTypes drops some,
 * rewriteUE changes one header field, and annexB joins the rest. Joining writes four-byte start
 * codes whatever the input used, so an unedited unit may not come back byte for byte. The only
 * state shared between calls is the encode cache on disk.
 */
#include "fixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kxtest {

const uint8_t kBarColours[8][3] = {
    {191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
    {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0},
};

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kxdec-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the string's own buffer. On failure `path`
    // stays empty, which tells the destructor to remove nothing.
    if (mkdtemp(tmpl.data())) path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

bool ffmpeg(const std::string &args) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args;
    return std::system(cmd.c_str()) == 0;
}

std::string cachedEncode(const std::string &name, const std::string &args) {
    const std::filesystem::path dir = std::filesystem::path(KX_BINARY_DIR) / "fixtures" / "core_decoder";
    const std::filesystem::path file = dir / name;
    std::error_code ec;
    // The name alone is the cache key. Changed `args` take effect only under a new name or after
    // the cached file is deleted.
    if (std::filesystem::is_regular_file(file, ec)) return file.string();
    std::filesystem::create_directories(dir, ec);
    // Encoded under a private name and renamed, so parallel test processes never read half a file.
    const std::filesystem::path temp = dir / ("tmp-" + std::to_string(getpid()) + "-" + name);
    // The temporary name ends in `name`, so ffmpeg still sees the extension that picks the
    // container.
    if (!ffmpeg(args + " " + temp.string())) {
        std::filesystem::remove(temp, ec);
        return {};
    }
    std::filesystem::rename(temp, file, ec);
    return ec ? std::string() : file.string();
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

int nalType(const Bytes &nal, kx::VideoCodec codec) {
    if (nal.empty()) return -1;
    // HEVC keeps the type in six bits above the lowest one: 0x46 >> 1 is 35. H.264 keeps it in the
    // low five bits: 0x67 & 0x1F is 7.
    return codec == kx::VideoCodec::hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

std::vector<Bytes> nalUnits(const Bytes &unit) {
    std::vector<Bytes> out;
    for (const auto &r : kx::splitNALUnits(unit)) out.emplace_back(unit.begin() + r.begin, unit.begin() + r.end);
    return out;
}

Bytes annexB(const std::vector<Bytes> &nals) {
    Bytes out;
    for (const auto &n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

std::vector<Bytes> accessUnits(const Bytes &stream, kx::VideoCodec codec) {
    // The access unit delimiter's type in each codec.
    const int aud = codec == kx::VideoCodec::hevc ? 35 : 9;
    std::vector<Bytes> units;
    for (const auto &nal : nalUnits(stream)) {
        // NAL units ahead of the first delimiter open a unit of their own, so a stream without
        // delimiters comes back as one unit.
        if (nalType(nal, codec) == aud || units.empty()) units.emplace_back();
        units.back().insert(units.back().end(), {0, 0, 0, 1});
        units.back().insert(units.back().end(), nal.begin(), nal.end());
    }
    return units;
}

Bytes withoutTypes(const Bytes &unit, kx::VideoCodec codec, std::vector<int> types) {
    std::vector<Bytes> kept;
    for (auto &n : nalUnits(unit))
        if (std::find(types.begin(), types.end(), nalType(n, codec)) == types.end()) kept.push_back(n);
    return annexB(kept);
}

namespace {
std::vector<int> rbspBits(const Bytes &nal, int headerBytes) {
    std::vector<int> bits;
    int zeros = 0;
    for (size_t i = headerBytes; i < nal.size(); i++) {
        // An emulation prevention byte is not payload: 00 00 03 01 is read as 00 00 01.
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        for (int b = 7; b >= 0; b--) bits.push_back((nal[i] >> b) & 1);
    }
    return bits;
}

// A ue(v) code is n zeros, a one, then n more bits: 00101 has two zeros, so the next field starts
// 5 bits on. at() throws when the bits run out.
size_t skipUE(const std::vector<int> &bits, size_t pos) {
    int leading = 0;
    while (bits.at(pos) == 0) leading++, pos++;
    return pos + 1 + leading;
}
}  // namespace

Bytes rewriteUE(const Bytes &nal, int headerBytes, int field, uint32_t value) {
    std::vector<int> bits = rbspBits(nal, headerBytes);
    while (!bits.empty() && bits.back() == 0) bits.pop_back();  // alignment zeros
    bits.pop_back();                                             // stop bit
    size_t pos = 0;
    for (int f = 0; f < field; f++) pos = skipUE(bits, pos);
    const size_t end = skipUE(bits, pos);
    std::vector<int> code;
    // ue(v) codes value + 1: for value 4, v is 5 (101), len is 2, and the code is 00101.
    const uint32_t v = value + 1;
    int len = 0;
    while ((v >> len) > 1) len++;
    for (int i = 0; i < len; i++) code.push_back(0);
    for (int i = len; i >= 0; i--) code.push_back((v >> i) & 1);
    bits.erase(bits.begin() + pos, bits.begin() + end);
    bits.insert(bits.begin() + pos, code.begin(), code.end());
    // The new code may differ in length, so the stop bit and the padding are made afresh.
    bits.push_back(1);
    while (bits.size() % 8) bits.push_back(0);
    Bytes rbsp;
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (int k = 0; k < 8; k++) b = uint8_t(b << 1 | bits[i + k]);
        rbsp.push_back(b);
    }
    Bytes out(nal.begin(), nal.begin() + headerBytes);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zeros, a byte of 0 to 3 needs a 3 before it, or the payload could look like a
        // start code. This is the reverse of the skip in rbspBits.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

void writeBarsRGB(const std::string &path, int width, int height, int frames) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (int x = 0; x < width; x++) {
        // At width 320, columns 0 to 39 give bar 0 and column 319 gives 2552 / 320 = 7.
        const uint8_t *c = kBarColours[std::min(7, x * 8 / width)];
        std::copy(c, c + 3, row.begin() + x * 3);
    }
    for (int f = 0; f < frames; f++)
        for (int y = 0; y < height; y++) out.write(reinterpret_cast<const char *>(row.data()), std::streamsize(row.size()));
}

}  // namespace kxtest
