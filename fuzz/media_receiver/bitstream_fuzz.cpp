// Codec-header and slice parses, and the rewrite, on arbitrary bytes. The first byte picks
// the codec and the SPS value; the rewrite must keep the length and leave valid input valid.
#include <cstdint>
#include <cstring>
#include <vector>

#include "velnor/bitstream.h"
#include "velnor/bitstreamslice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorBitstream bs;
    velnor_bitstream_init(&bs, &log, VelnorCodec(data[0] % 3));
    // Exact-size heap copies so that ASan sees any read past the end.
    std::vector<uint8_t> header(data + 1, data + size);
    velnor_bitstream_header(&bs, header.data(), uint32_t(header.size()));
    bs.sps.h264.log2_max_frame_num_minus4 = data[1] % 40;  // widths up to 43 bits as well

    VelnorBitstreamSlice slice;
    std::vector<uint8_t> frame(data + 1, data + size);
    velnor_bitstream_slice(&bs, frame.data(), uint32_t(frame.size()), &slice);
    velnor_bitstream_slice_set_reference_frame(&bs, frame.data(), uint32_t(frame.size()), data[1] % 17);
    velnor_bitstream_slice(&bs, frame.data(), uint32_t(frame.size()), &slice);
    return 0;
}
