// Turns the stream's video units into whole encoded frames for the session's video
// callback: profile switches, frame assembly with FEC, corrupt-frame reports, IDR requests
// after an FEC failure, and the retarget-or-drop rule for a lost reference frame.
// Everything runs on the transport's receive thread except stream_info (whichever thread
// handles STREAMINFO) and init/fini (the stream connection's thread, while no packet flows).
#pragma once

#include <atomic>

#include "velnor/bitstream.h"
#include "velnor/bitstreamslice.h"
#include "velnor/codec.h"
#include "velnor/common.h"
#include "velnor/frameprocessor.h"
#include "velnor/log.h"
#include "velnor/packetstats.h"
#include "velnor/session.h"
#include "velnor/thread.h"

constexpr size_t VELNOR_VIDEO_PROFILES_MAX = 8;
constexpr size_t VELNOR_VIDEO_REFERENCE_FRAMES = 16;

// One stream resolution from STREAMINFO; header is the codec header followed by 64 zero
// bytes, on the heap, owned by the receiver once handed over.
struct VelnorVideoProfile {
    uint32_t width;
    uint32_t height;
    size_t header_sz;
    uint8_t *header;
};

// Receive thread. A codec header arrives at every profile switch (its result is ignored);
// for frames, false means the frame was not taken. The buffer is valid only during the call.
typedef bool (*VelnorVideoCb)(uint8_t *buf, size_t buf_size, int32_t frames_lost, bool frame_recovered, void *user);

// What the stream connection lends the receiver: the session's log, options, video
// callback and event slot, and its two uplink messages. Every hook is called on the
// receive thread; now_ms may be absent (the monotonic clock is used).
struct VelnorVideoReceiverHost {
    VelnorLog *log;
    VelnorCodec codec;
    bool request_idr_on_fec_failure;
    VelnorVideoCb video_cb;
    void *video_cb_user;
    VelnorEventCb event_cb;
    void *event_cb_user;
    VelnorErrorCode (*send_corrupt_frame)(void *user, uint16_t start, uint16_t end);
    VelnorErrorCode (*send_idr_request)(void *user);
    void *connection;  // user of the two senders
    uint64_t (*now_ms)(void *user);
};

struct VelnorVideoReceiver {
    VelnorVideoReceiverHost host;
    VelnorLog *log;
    VelnorVideoProfile profiles[VELNOR_VIDEO_PROFILES_MAX];
    // Written once by stream_info and published with release; read with acquire.
    std::atomic<size_t> profiles_count;
    std::atomic<bool> profiles_claimed;
    int32_t profile_cur;                // -1 none
    int32_t frame_index_cur;            // -1 none: the frame being assembled
    int32_t frame_index_prev;           // -1: the last frame flushed or given up
    int32_t frame_index_prev_complete;  // the last frame delivered
    VelnorFrameProcessor frame_processor;
    VelnorPacketStats *packet_stats;  // shared, may be absent
    int32_t frames_lost;              // since the last delivered frame
    int32_t frame_index_lost_last;    // newest frame whose loss is accounted for (-1 none)
    int32_t frame_index_corrupt_reported;  // newest frame already reported corrupt (-1 none)
    uint32_t frames_dropped_since;    // drops counted after frame_index_lost_last
    int32_t reference_frames[VELNOR_VIDEO_REFERENCE_FRAMES];  // -1 = empty
    VelnorBitstream bitstream;
    VelnorMutex idr_mutex;
    bool waiting_for_idr;
    uint64_t last_idr_request_ms;
    VelnorMutex frames_lost_mutex;
};

VelnorErrorCode velnor_video_receiver_init(VelnorVideoReceiver *receiver, const VelnorVideoReceiverHost *host,
                                           VelnorPacketStats *packet_stats);
void velnor_video_receiver_fini(VelnorVideoReceiver *receiver);

// Takes ownership of up to 8 profiles (the rest are released); a second call is refused.
void velnor_video_receiver_stream_info(VelnorVideoReceiver *receiver, VelnorVideoProfile *profiles, size_t count);

// Receive thread: one decrypted video packet.
void velnor_video_receiver_av_packet(VelnorVideoReceiver *receiver, const VelnorTakionAVPacket *packet);

// One video unit of frame frame_index, sent for profile adaptive_stream_index.
void velnor_video_receiver_unit(VelnorVideoReceiver *receiver, uint16_t frame_index, uint8_t adaptive_stream_index,
                                const VelnorFrameUnit *unit);

// Completes the current frame: 0, or 1 when it could not be completed. Receive thread.
int velnor_video_receiver_flush_frame(VelnorVideoReceiver *receiver);
