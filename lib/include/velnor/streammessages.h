// The control messages of the stream connection: BIG with its fragmentation, BANG and its
// key agreement, STREAMINFO with its video profiles, the console's disconnect reason, and the
// small messages the client sends. The functions keep no state: the session thread and the
// transport's receive thread call them on their own buffers.
#pragma once

#include "velnor/common.h"
#include "velnor/ecdh.h"
#include "velnor/launchrequest.h"
#include "velnor/log.h"
#include "velnor/rpcrypt.h"
#include "velnor/tkproto.h"
#include "velnor/videoreceiver.h"

constexpr size_t VELNOR_STREAM_MESSAGE_SIZE_MAX = 2048;   // an encoded BIG, and every other message
constexpr size_t VELNOR_STREAM_LAUNCHSPEC_B64_MAX = 2048;  // the encrypted launch spec in Base64
constexpr size_t VELNOR_STREAM_ECDH_KEY_MAX = 128;
constexpr size_t VELNOR_STREAM_ECDH_SIG_MAX = 32;
constexpr size_t VELNOR_STREAM_DISCONNECT_REASON_MAX = 255;  // characters, without the NUL
constexpr size_t VELNOR_STREAM_AUDIO_HEADER_SIZE = 14;
constexpr size_t VELNOR_STREAM_BIG_FRAGMENTS_MAX = 16;
// Bytes a DATA fragment spends on headers, and the margin kept below the MTU.
constexpr size_t VELNOR_STREAM_DATA_OVERHEAD = 26;
constexpr size_t VELNOR_STREAM_MTU_MARGIN = 50;

// The values BIG carries.
struct VelnorStreamBigParams {
    uint32_t client_version;  // the transport version: 9 or 12
    const char *session_id;
    const VelnorLaunchSpec *launch_spec;
    const VelnorRPCrypt *rpcrypt;  // encrypts the launch spec at counter 0
    VelnorECDH *ecdh;              // the client's key, signed with the launch spec's handshake key
};

// The encoded TakionMessage {BIG}; *len_out its length. Failures are logged with the step.
VelnorErrorCode velnor_stream_big_build(VelnorLog *log, const VelnorStreamBigParams *params, uint8_t *out,
                                        size_t size, size_t *len_out);

// One DATA fragment of a message: bytes [offset, offset + size), sent as a first fragment or
// a continuation, with its chunk flags (1 on the whole message or its last fragment).
struct VelnorStreamFragment {
    size_t offset;
    size_t size;
    bool continuation;
    uint8_t chunk_flags;
};

// How a message of n bytes is cut for the smaller of the two MTUs: whole when n + 26 fits in
// MTU - 50, else a first fragment of MTU - 76 bytes, continuations of MTU - 75 and the rest.
// n = 0 gives no fragment. VELNOR_ERR_INVALID_DATA for an MTU too small to carry a byte,
// VELNOR_ERR_BUFFER_TOO_SMALL when more than `max` fragments are needed.
VelnorErrorCode velnor_stream_big_fragments(uint32_t mtu_in, uint32_t mtu_out, size_t n, VelnorStreamFragment *out,
                                            size_t max, size_t *count_out);

// What the engine reads from BANG.
struct VelnorStreamBang {
    bool version_accepted;
    bool encrypted_key_accepted;
    uint8_t ecdh_key[VELNOR_STREAM_ECDH_KEY_MAX];
    size_t ecdh_key_size;
    uint8_t ecdh_sig[VELNOR_STREAM_ECDH_SIG_MAX];
    size_t ecdh_sig_size;
};

// A message received while BANG is awaited: its type, and *has_bang with the BANG's fields.
// False (logged with a hexdump) when it does not decode; a key or signature longer than its
// buffer fails the whole decode.
bool velnor_stream_decode_awaiting_bang(VelnorLog *log, const uint8_t *buf, size_t size, uint32_t *type_out,
                                        bool *has_bang_out, VelnorStreamBang *bang_out);
// Checks the BANG's fields and derives the 32-byte ECDH secret; every failure is logged.
VelnorErrorCode velnor_stream_bang_derive(VelnorLog *log, const VelnorStreamBang *bang, VelnorECDH *ecdh,
                                          const uint8_t handshake_key[16], uint8_t secret_out[32]);

// What STREAMINFO announces. Profiles own their headers until handed to the video receiver.
struct VelnorStreamInfo {
    VelnorLog *log;
    VelnorVideoProfile profiles[VELNOR_VIDEO_PROFILES_MAX];
    size_t profiles_count;
    uint8_t audio_header[VELNOR_STREAM_AUDIO_HEADER_SIZE];
    size_t audio_header_size;
};

// A message received while STREAMINFO is awaited: its type, and for STREAMINFO the profiles
// (the first 8; each header followed by 64 zero bytes) and the audio header. False (logged
// with a hexdump) when it does not decode; nothing stays allocated then.
bool velnor_stream_decode_streaminfo(VelnorLog *log, const uint8_t *buf, size_t size, uint32_t *type_out,
                                     VelnorStreamInfo *info);
// Frees the headers of profiles still held.
void velnor_stream_info_release(VelnorStreamInfo *info);

// Any other message: its type and plain payloads (callback fields are skipped). False
// (logged with a hexdump) when it does not decode.
bool velnor_stream_decode_message(VelnorLog *log, const uint8_t *buf, size_t size, tkproto_TakionMessage *msg);

// The console's DISCONNECT reason, at most 255 characters, with control characters removed.
// False (logged with a hexdump) when it does not decode.
bool velnor_stream_decode_disconnect(VelnorLog *log, const uint8_t *buf, size_t size,
                                     char reason_out[VELNOR_STREAM_DISCONNECT_REASON_MAX + 1]);
// Removes control characters (below 0x20, and 0x7f) in place.
void velnor_stream_clean_text(char *text);

// The client's messages, encoded into out (*len_out their length); VELNOR_ERR_UNKNOWN when
// the encoding fails.
// HEARTBEAT, STREAMINFO_ACK, IDR_REQUEST: only the type.
VelnorErrorCode velnor_stream_encode_bare(uint32_t type, uint8_t *out, size_t size, size_t *len_out);
VelnorErrorCode velnor_stream_encode_disconnect(const char *reason, uint8_t *out, size_t size, size_t *len_out);
VelnorErrorCode velnor_stream_encode_corrupt_frame(uint32_t start, uint32_t end, uint8_t *out, size_t size,
                                                   size_t *len_out);
// CONTROLLER_CONNECTION {connected, type 6 with DualSense, else 2}.
VelnorErrorCode velnor_stream_encode_controller_connection(bool dualsense, uint8_t *out, size_t size,
                                                           size_t *len_out);
// The client's own STREAMINFO with only its microphone audio header.
VelnorErrorCode velnor_stream_encode_client_streaminfo(uint8_t *out, size_t size, size_t *len_out);
