// The control messages of the stream transport (package tkproto, encoded with nanopb) and the
// callbacks through which their texts, byte fields and repeated fields are written and read.
// The callbacks keep no state: any thread may use them, each with its own message.
#pragma once

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include "tkproto.pb.h"
#include "velnor/common.h"

// velnor_pb_encode_buf's argument: bytes to write.
struct VelnorPbBuf {
    size_t size;
    const uint8_t *buf;
};

// velnor_pb_encode_list's argument: up to 4 values; a count below 1 writes nothing.
constexpr size_t VELNOR_PB_LIST_MAX = 4;
struct VelnorPbList {
    uint32_t values[VELNOR_PB_LIST_MAX];
    int32_t count;
};

// velnor_pb_decode_buf's argument: the caller's buffer of max_size bytes; size is set to
// the field's length, or 0 when the field did not fit (which fails the whole decode).
struct VelnorPbDecodeBuf {
    size_t max_size;
    size_t size;
    uint8_t *buf;
};

// velnor_pb_decode_buf_alloc's argument: filled with a malloc'd copy of the field that the
// caller releases with free(); start with {0, nullptr}.
struct VelnorPbDecodeBufAlloc {
    size_t size;
    uint8_t *buf;
};

// Encode callbacks (pb_callback_t.funcs.encode). Argument: a zero-terminated text.
bool velnor_pb_encode_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);
// Argument: a VelnorPbBuf.
bool velnor_pb_encode_buf(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);
// No argument: the field with 4 zero bytes.
bool velnor_pb_encode_zero_encrypted_key(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);
// Argument: a VelnorPbList; each value its own tag and varint (not packed).
bool velnor_pb_encode_list(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg);

// Decode callbacks (pb_callback_t.funcs.decode). Argument: a VelnorPbDecodeBuf.
bool velnor_pb_decode_buf(pb_istream_t *stream, const pb_field_iter_t *field, void **arg);
// Argument: a VelnorPbDecodeBufAlloc. A field that occurs twice replaces the first copy.
bool velnor_pb_decode_buf_alloc(pb_istream_t *stream, const pb_field_iter_t *field, void **arg);
