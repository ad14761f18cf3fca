// Encoded test streams made with the ffmpeg CLI, and small Annex B editing helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KxCore/Decoder.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system's temp folder, removed by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

// Runs `ffmpeg -hide_banner -loglevel error -y <args>`; true on exit status 0.
bool ffmpeg(const std::string &args);

Bytes readFile(const std::string &path);

// The file `name` (its extension picks the container) encoded by `ffmpeg <args> <file>`
// once per build tree and reused by later test processes; empty when ffmpeg fails.
std::string cachedEncode(const std::string &name, const std::string &args);

// One Annex B stream, cut into access units at its delimiters (each unit keeps its delimiter).
std::vector<Bytes> accessUnits(const Bytes &stream, kx::VideoCodec codec);

// The NAL units of an access unit, without start codes.
std::vector<Bytes> nalUnits(const Bytes &unit);
int nalType(const Bytes &nal, kx::VideoCodec codec);
// Joins NAL units with 4-byte start codes.
Bytes annexB(const std::vector<Bytes> &nals);
// The unit without NAL units of the given types.
Bytes withoutTypes(const Bytes &unit, kx::VideoCodec codec, std::vector<int> types);

// Replaces the ue(v) field number `field` (0 = first after the header) of a NAL unit,
// shifting the bits after it. Only valid where nothing after the field is byte-aligned
// (parameter sets, CAVLC slices).
Bytes rewriteUE(const Bytes &nal, int headerBytes, int field, uint32_t value);

// Writes 320x240-style vertical colour bars as raw rgb24: width / 8 columns each of
// white, yellow, cyan, green, magenta, red, blue, black (75 % levels).
void writeBarsRGB(const std::string &path, int width, int height, int frames);
extern const uint8_t kBarColours[8][3];

}  // namespace kxtest
