// The stream connection: the last stage of a session. On the session thread it opens the
// transport to the console's stream port, sends BIG with the encrypted launch spec and the
// client's key, derives the stream keys from BANG, takes STREAMINFO, starts controller
// feedback and congestion reports, and then sends a heartbeat every second until it is
// stopped or the console (or the transport) ends the stream. On the transport's receive
// thread it handles control messages, the console's rumble, pad-info and trigger-effect
// data, and decrypts media packets for the audio, haptics and video receivers.
#pragma once

#include "velnor/common.h"
#include "velnor/congestion.h"
#include "velnor/feedbacksender.h"
#include "velnor/gkcrypt.h"
#include "velnor/log.h"
#include "velnor/packetstats.h"
#include "velnor/streamevents.h"
#include "velnor/takion.h"
#include "velnor/thread.h"

struct VelnorSession;
struct VelnorAudioReceiver;
struct VelnorVideoReceiver;

constexpr uint64_t VELNOR_STREAM_CONNECTION_STEP_TIMEOUT_MS = 5000;
constexpr uint64_t VELNOR_STREAM_CONNECTION_HEARTBEAT_MS = 1000;
// A console that sent no valid datagram (media, data or acknowledgement) for this long while
// streaming is taken for dead: it streams video and audio continuously, so 2 s of silence is
// no pause of the game. The stream ends with an error and this reason.
constexpr uint64_t VELNOR_STREAM_CONNECTION_SILENCE_MS = 2000;
constexpr uint64_t VELNOR_STREAM_CONNECTION_SILENCE_CHECK_MS = 100;
constexpr const char *VELNOR_STREAM_CONNECTION_SILENCE_REASON = "The console stopped answering (nothing received for 2 s)";
constexpr size_t VELNOR_STREAM_CONNECTION_KEY_STREAM_CHUNKS = 64;

enum VelnorStreamConnectionState : int {
    VELNOR_STREAM_CONNECTION_STATE_RUNNING = 0,
    VELNOR_STREAM_CONNECTION_STATE_TAKION_CONNECT = 1,
    VELNOR_STREAM_CONNECTION_STATE_EXPECT_BANG = 2,
    VELNOR_STREAM_CONNECTION_STATE_EXPECT_STREAMINFO = 3,
};

struct VelnorStreamConnection {
    VelnorSession *session;
    VelnorLog *log;
    VelnorTakion takion;
    uint8_t *ecdh_secret;  // 32 bytes once BANG was handled
    VelnorGKCrypt *gkcrypt_local;
    VelnorGKCrypt *gkcrypt_remote;
    uint8_t *streaminfo_early_buf;  // a STREAMINFO that came before BANG
    size_t streaminfo_early_buf_size;
    VelnorPacketStats packet_stats;
    VelnorAudioReceiver *audio_receiver;  // present while running
    VelnorVideoReceiver *video_receiver;
    VelnorAudioReceiver *haptics_receiver;
    double packet_loss_max;
    VelnorPadInfoState pad_info;  // receive thread only

    // The feedback lock: guards the session's controller state and the sender's life.
    VelnorMutex feedback_sender_mutex;
    VelnorFeedbackSender *feedback_sender;  // heap, present while active
    bool feedback_sender_active;

    VelnorCongestionControl congestion_control;
    bool congestion_control_started;  // session thread only

    VelnorCond state_cond;
    VelnorMutex state_mutex;
    int state;
    bool state_finished;
    bool should_stop;
    bool remote_disconnected;
    bool transport_disconnected;     // the transport's receive thread ended
    char *remote_disconnect_reason;  // cleaned of control characters
    bool console_silent;             // the run ended because the console went silent
    double measured_bitrate;         // Mbit/s
    uint64_t heartbeats_sent;
};

// Session init: fields, mutexes, condition and packet statistics (errors undo earlier steps).
VelnorErrorCode velnor_stream_connection_init(VelnorStreamConnection *connection, VelnorSession *session,
                                              double packet_loss_max);
// Session fini, after the run ended: frees the reason, the ciphers, the secret and the rest.
void velnor_stream_connection_fini(VelnorStreamConnection *connection);
// Session thread: the whole stream; sock is a punched data socket (closed by the call, whatever
// its end) or -1. 0 after a normal end,
// VELNOR_ERR_CANCELED when stopped, VELNOR_ERR_DISCONNECTED when the console disconnected,
// VELNOR_ERR_NETWORK when the transport went away while streaming, another error otherwise.
VelnorErrorCode velnor_stream_connection_run(VelnorStreamConnection *connection, int sock);
// Any thread.
VelnorErrorCode velnor_stream_connection_stop(VelnorStreamConnection *connection);

// Any thread (the session's controller-state setter): under the feedback lock, hands the
// state to the sender while one runs.
VelnorErrorCode velnor_stream_connection_set_controller_state(VelnorStreamConnection *connection,
                                                              const VelnorControllerState *state);

// Tests: the transport callback, as the receive thread calls it.
void velnor_stream_connection_takion_cb(VelnorTakionEvent *event, void *user);
