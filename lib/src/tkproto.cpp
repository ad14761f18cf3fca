// nanopb callbacks for the tkproto messages.
#include "velnor/tkproto.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint8_t kZeroEncryptedKey[4] = {0, 0, 0, 0};
}  // namespace

bool velnor_pb_encode_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
    const char *text = static_cast<const char *>(*arg);
    // A null text still writes the field, as its tag and a length of 0, so it arrives present and
    // empty, not absent.
    if (!text) text = "";
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, reinterpret_cast<const pb_byte_t *>(text), strlen(text));
}

bool velnor_pb_encode_buf(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
    const auto *buf = static_cast<const VelnorPbBuf *>(*arg);
    // Null data is accepted only with size 0, which encodes an empty field; null data with a size
    // fails before a tag is written.
    if (!buf || (buf->size && !buf->buf)) return false;
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, buf->buf, buf->size);
}

bool velnor_pb_encode_zero_encrypted_key(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, kZeroEncryptedKey, sizeof(kZeroEncryptedKey));
}

bool velnor_pb_encode_list(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
    const auto *list = static_cast<const VelnorPbList *>(*arg);
    if (!list) return false;
    // A count past the array writes what the array holds rather than reading beyond it.
    const int32_t count = list->count < int32_t(VELNOR_PB_LIST_MAX) ? list->count : int32_t(VELNOR_PB_LIST_MAX);
    // Each value gets its own tag, the unpacked form of a repeated field: three values give three
    // tag and varint pairs. A count of 0 or less writes nothing and succeeds.
    for (int32_t i = 0; i < count; i++)
        if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, list->values[i])) return false;
    return true;
}

bool velnor_pb_decode_buf(pb_istream_t *stream, const pb_field_iter_t *field, void **arg) {
    auto *out = static_cast<VelnorPbDecodeBuf *>(*arg);
    if (!out) return false;
    // nanopb hands the callback a substream that ends with this field, so bytes_left is the
    // field's length.
    const size_t len = stream->bytes_left;
    // Oversized data is refused, not truncated.
    if (len > out->max_size) {
        out->size = 0;
        return false;
    }
    if (!pb_read(stream, out->buf, len)) {
        out->size = 0;
        return false;
    }
    out->size = len;
    return true;
}

bool velnor_pb_decode_buf_alloc(pb_istream_t *stream, const pb_field_iter_t *field, void **arg) {
    auto *out = static_cast<VelnorPbDecodeBufAlloc *>(*arg);
    if (!out) return false;
    // A repeated occurrence replaces the earlier copy instead of leaking it.
    free(out->buf);
    // Because of the free above, buf must start out null or from malloc. Clearing it here keeps
    // the failure returns below from leaving a freed pointer behind.
    out->buf = nullptr;
    out->size = 0;
    const size_t len = stream->bytes_left;
    if (len == 0) return true;
    auto *buf = static_cast<uint8_t *>(malloc(len));
    if (!buf) return false;
    if (!pb_read(stream, buf, len)) {
        free(buf);
        return false;
    }
    // From here on the caller owns the memory and releases it with free.
    out->buf = buf;
    out->size = len;
    return true;
}
