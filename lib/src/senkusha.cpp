// The network test's course on its own version-7 association: transport versions, BIG/BANG,
// the measurements (senkusha_measure.cpp), DISCONNECT, and the transport's callback.
#include "velnor/byteorder.h"
#include "velnor/senkusha.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "senkusha_internal.h"
#include "velnor/session.h"
#include "velnor/stoppipe.h"

using namespace velnor_senkusha_detail;

namespace {
constexpr uint64_t kConnectTimeoutMs = 30000;
constexpr uint64_t kWaitSliceMs = 100;  // how often a wait looks at the session's stop pipe
constexpr uint32_t kClientVersion = 9;
constexpr uint8_t kTakionVersion = 7;
constexpr uint16_t kChannelControl = 1;
constexpr uint8_t kFlagsWhole = 1;
// Upper limit for an encoded message. A larger one fails to encode in send_message() and is not
// sent.
constexpr size_t kMessageBufSize = 256;
constexpr uint64_t kMtuTimeoutMinMs = 5;
constexpr uint64_t kMtuTimeoutMaxMs = 500;

bool pred_finished(void *user) {
    auto *s = static_cast<VelnorSenkusha *>(user);
    // Wakes for either reason; wait_finished() then tells a reply from a lost transport.
    return s->state_finished || s->takion_ended;
}

}  // namespace

namespace velnor_senkusha_detail {

VelnorErrorCode wait_finished(VelnorSenkusha *senkusha, uint64_t timeout_ms) {
    // A fixed deadline keeps the total wait bounded however many slices it takes. A 250 ms timeout
    // waits about 100, 100 and 50 ms.
    const uint64_t deadline = velnor_time_now_monotonic_ms() + timeout_ms;
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        const uint64_t left = now >= deadline ? 0 : deadline - now;
        const VelnorErrorCode err = velnor_cond_timedwait_pred(&senkusha->cond, &senkusha->mutex,
                                                               std::min(left, kWaitSliceMs), pred_finished, senkusha);
        // The predicate also holds when the transport ended, so a success without state_finished
        // means disconnected. If both flags are set, the reply that arrived counts.
        if (err == VELNOR_ERR_SUCCESS && !senkusha->state_finished) return VELNOR_ERR_DISCONNECTED;
        // Passes on a finished step as well as a real wait error; only a slice that ran out goes
        // on to the checks below.
        if (err != VELNOR_ERR_TIMEOUT) return err;
        // Looked at after each slice that ran out, the last included, so a stop is noticed within
        // about 100 ms and takes precedence over a timeout.
        if (velnor_stop_pipe_select_single(&senkusha->session->stop_pipe, -1, false, 0) == VELNOR_ERR_CANCELED)
            return VELNOR_ERR_CANCELED;
        // A control channel that ended (the console died) ends the test too. Lock order: the
        // test's mutex, then the session's state mutex.
        velnor_mutex_lock(&senkusha->session->state_mutex);
        const bool ctrl_failed = senkusha->session->ctrl_failed;
        velnor_mutex_unlock(&senkusha->session->state_mutex);
        if (ctrl_failed) return VELNOR_ERR_CANCELED;
        // `left` was measured before the slice, so a value of at most 100 means that slice used up
        // the remaining time. A zero timeout still tests the predicate once.
        if (left <= kWaitSliceMs) return VELNOR_ERR_TIMEOUT;
    }
}

void expect(VelnorSenkusha *senkusha, VelnorSenkushaState state) {
    // Call with the mutex held and before waiting for the reply. Clearing state_finished drops the
    // previous step's result, which would otherwise end the next wait at once. takion_ended is
    // left alone, so a lost transport also ends later waits.
    senkusha->state_waiting_for = state;
    senkusha->state_finished = false;
}

// Encodes msg and sends it as one whole DATA fragment. VELNOR_ERR_UNKNOWN when it does not encode.
VelnorErrorCode send_message(VelnorSenkusha *senkusha, const tkproto_TakionMessage *msg, uint16_t channel,
                             const char *encode_error, uint32_t *seq_num_out) {
    uint8_t buf[kMessageBufSize];
    pb_ostream_t stream = pb_ostream_from_buffer(buf, sizeof(buf));
    // nanopb runs the message's encode callbacks inside this call, so whatever their args point to
    // must live until it returns, but no longer.
    if (!pb_encode(&stream, tkproto_TakionMessage_fields, msg)) {
        VELNOR_LOGE(senkusha->log, "%s", encode_error);
        return VELNOR_ERR_UNKNOWN;
    }
    // Sends the bytes actually written, not the whole buffer. A caller that wants to wait for the
    // DATA_ACK passes seq_num_out to learn which number to expect; the others pass null.
    return velnor_takion_send_message_data(&senkusha->takion, kFlagsWhole, channel, buf, stream.bytes_written,
                                           seq_num_out);
}

VelnorErrorCode send_senkusha_command(VelnorSenkusha *senkusha, const tkproto_SenkushaPayload &payload,
                                      const char *encode_error, uint32_t *seq_num_out) {
    // Starting from a zeroed message keeps the other optional payloads absent; nanopb encodes a
    // submessage only when its has_ flag is set.
    tkproto_TakionMessage msg = {};
    msg.type = tkproto_TakionMessageType_SENKUSHA;
    msg.has_senkusha_payload = true;
    msg.senkusha_payload = payload;
    return send_message(senkusha, &msg, kChannelSenkusha, encode_error, seq_num_out);
}

}  // namespace velnor_senkusha_detail

namespace {

// mutex held. Steps 2 to 6 of the test, after the transport connected. *bang_out says
// whether BIG/BANG succeeded (a DISCONNECT is owed from then on).
VelnorErrorCode run_steps(VelnorSenkusha *senkusha, uint32_t *mtu_in_out, uint32_t *mtu_out_out,
                          uint64_t *rtt_us_out, bool *bang_out) {
    // The steps run in a fixed order and the first failure ends them. Each output is written when
    // its own measurement succeeds, so after a failure the earlier results may be set and the
    // later ones keep the caller's values.
    VelnorLog *log = senkusha->log;

    VELNOR_LOGI(log, "Setting takion versions");
    // The mutex is held from here until the wait releases it, so the receive thread cannot handle
    // a quick reply before the expected state is in place. The later steps depend on the same
    // order.
    expect(senkusha, VELNOR_SENKUSHA_STATE_PROTOCOL_REQUEST_ACK);
    {
        tkproto_TakionMessage msg = {};
        msg.type = tkproto_TakionMessageType_TAKION_PROTOCOL_REQUEST;
        msg.has_takion_protocol_request = true;
        // A list with one entry, version 9. It lives on the stack of this block, which is enough
        // because it is encoded before send_message() returns.
        VelnorPbList versions = {{kClientVersion}, 1};
        msg.takion_protocol_request.supported_takion_versions.funcs.encode = velnor_pb_encode_list;
        msg.takion_protocol_request.supported_takion_versions.arg = &versions;
        const VelnorErrorCode err =
            send_message(senkusha, &msg, kChannelControl, "Senkusha set version protobuf encoding failed", nullptr);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Senkusha failed to set takion version");
            return err;
        }
    }
    VelnorErrorCode err = wait_finished(senkusha, kReplyTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        // A timeout gets a line of its own before the general one, so the log tells silence from a
        // cancelled or ended transport.
        if (err == VELNOR_ERR_TIMEOUT) VELNOR_LOGE(log, "Senkusha set takion version receive timeout");
        VELNOR_LOGE(log, "Senkusha didn't receive protocol request ack");
        return err;
    }
    VELNOR_LOGI(log, "Senkusha successfully set takion version");

    VELNOR_LOGI(log, "Senkusha sending big");
    // Moves on from the acknowledgement: from here a BANG ends the wait, and a late protocol
    // acknowledgement is logged and ignored.
    expect(senkusha, VELNOR_SENKUSHA_STATE_BANG);
    {
        tkproto_TakionMessage msg = {};
        msg.type = tkproto_TakionMessageType_BIG;
        msg.has_big_payload = true;
        msg.big_payload.client_version = kClientVersion;
        // These fields are encoded through a function and an untyped, non-const arg, hence the
        // casts below.
        static const char kEmpty[] = "";
        msg.big_payload.session_key.funcs.encode = velnor_pb_encode_string;
        msg.big_payload.session_key.arg = const_cast<char *>(kEmpty);
        msg.big_payload.launch_spec.funcs.encode = velnor_pb_encode_string;
        msg.big_payload.launch_spec.arg = const_cast<char *>(kEmpty);
        msg.big_payload.encrypted_key.funcs.encode = velnor_pb_encode_string;
        msg.big_payload.encrypted_key.arg = const_cast<char *>(kEmpty);
        err = send_message(senkusha, &msg, kChannelControl, "Senkusha big protobuf encoding failed", nullptr);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Senkusha failed to send big");
            return err;
        }
    }
    // BIG is answered by BANG. Failing here leaves *bang_out false, so velnor_senkusha_run()
    // closes the transport without sending a DISCONNECT.
    err = wait_finished(senkusha, kReplyTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_TIMEOUT) VELNOR_LOGE(log, "Senkusha bang receive timeout");
        VELNOR_LOGE(log, "Senkusha didn't receive bang");
        return err;
    }
    VELNOR_LOGI(log, "Senkusha successfully received bang");
    *bang_out = true;

    uint64_t rtt_us = 0;
    err = rtt_test(senkusha, &rtt_us);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha Ping Test failed");
        return err;
    }
    *rtt_us_out = rtt_us;

    // The round trip has to be measured first, because both MTU tests take their timeout from it.
    const uint64_t timeout_ms = velnor_senkusha_mtu_timeout_ms(rtt_us);
    uint32_t mtu_in = 0;
    err = mtu_in_test(senkusha, timeout_ms, &mtu_in);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha MTU in test failed");
        return err;
    }
    *mtu_in_out = mtu_in;

    uint32_t mtu_out = 0;
    // The inbound result is an input of the outbound test, so these two cannot be swapped.
    err = mtu_out_test(senkusha, mtu_in, timeout_ms, &mtu_out);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha MTU out test failed");
        return err;
    }
    *mtu_out_out = mtu_out;
    return VELNOR_ERR_SUCCESS;
}

// Receive thread, mutex held.
void handle_message(VelnorSenkusha *senkusha, const tkproto_TakionMessage &msg) {
    VelnorLog *log = senkusha->log;
    // A message is judged by the step now being waited for. An unexpected one does not fail the
    // step: the wait goes on until the right message or the timeout.
    switch (senkusha->state_waiting_for) {
        case VELNOR_SENKUSHA_STATE_BANG:
            // Both the type and the presence flag must match, since a message can carry the type
            // without its payload.
            if (msg.type == tkproto_TakionMessageType_BANG && msg.has_bang_payload) {
                senkusha->state_finished = true;
                velnor_cond_signal(&senkusha->cond);
            } else {
                VELNOR_LOGE(log, "Senkusha expected bang payload but received something else");
            }
            break;
        case VELNOR_SENKUSHA_STATE_PROTOCOL_REQUEST_ACK:
            if (msg.type == tkproto_TakionMessageType_TAKION_PROTOCOL_REQUEST_ACK &&
                msg.has_takion_protocol_request_ack) {
                senkusha->state_finished = true;
                velnor_cond_signal(&senkusha->cond);
            } else {
                VELNOR_LOGE(log, "Senkusha expected protocol request ack but received something else");
            }
            break;
        case VELNOR_SENKUSHA_STATE_CLIENT_MTU_COMMAND: {
            const bool senkusha_msg = msg.type == tkproto_TakionMessageType_SENKUSHA && msg.has_senkusha_payload;
            // The id ties the reply to the current request, so a late answer to an earlier one
            // with another id does not finish this step.
            if (senkusha_msg && msg.senkusha_payload.command == kCommandClientMtu &&
                msg.senkusha_payload.has_client_mtu_command &&
                msg.senkusha_payload.client_mtu_command.id == senkusha->mtu_id) {
                VELNOR_LOGI(log, "Senkusha received expected Client MTU Command");
                senkusha->state_finished = true;
                velnor_cond_signal(&senkusha->cond);
            } else if (!(senkusha_msg && msg.senkusha_payload.command == kCommandMtu)) {
                VELNOR_LOGE(log, "Senkusha expected Client MTU Command with matching id but received something else");
            }
            break;
        }
        // The remaining states finish through other transport events or wait for nothing, so
        // protobuf messages are dropped there.
        default: break;
    }
}

// Receive thread, mutex held.
void handle_av(VelnorSenkusha *senkusha, const VelnorTakionAVPacket *av) {
    VelnorLog *log = senkusha->log;
    if (senkusha->state_waiting_for == VELNOR_SENKUSHA_STATE_PONG) {
        // The tag's position comes from shared state rather than a constant, so the length check
        // has to include it.
        const size_t tag_offset = senkusha->ping_tag_offset;
        // The indexes must match the ping that was sent, and the size check must come before the
        // tag is read, because that reads four bytes at tag_offset. With an offset of 6, at least
        // 10 data bytes are needed; with 2, the general minimum of 8 decides.
        if (!av->is_video && av->frame_index == senkusha->ping_frame_index &&
            av->unit_index == senkusha->ping_unit_index && av->data_size >= kPongMinData &&
            av->data_size >= tag_offset + 4) {
            if (velnor_load_be32(av->data + tag_offset) == senkusha->ping_tag) {
                // The time is taken here on the receive thread, so the delay until the waiting
                // thread wakes up is not counted in the round trip.
                senkusha->pong_time_us = velnor_time_now_monotonic_us();
                senkusha->state_finished = true;
                velnor_cond_signal(&senkusha->cond);
            } else {
                VELNOR_LOGW(log, "Senkusha received Pong with invalid tag");
            }
        } else {
            VELNOR_LOGW(log, "Senkusha received invalid Pong %u/%u, size: %#llx", av->frame_index, av->unit_index,
                        (unsigned long long)av->data_size);
        }
    } else if (senkusha->state_waiting_for == VELNOR_SENKUSHA_STATE_MTU_IN) {
        // The probe is recognised by being video and by carrying the current mtu_id as its frame
        // index, which keeps packets of a probe with another id from finishing this one.
        if (av->is_video && av->frame_index == senkusha->mtu_id) {
            senkusha->state_finished = true;
            velnor_cond_signal(&senkusha->cond);
        } else {
            VELNOR_LOGW(log, "Senkusha received invalid MTU response %u, size: %#llx, is video: %d", av->frame_index,
                        (unsigned long long)av->data_size, av->is_video ? 1 : 0);
        }
    }
}
}  // namespace

uint64_t velnor_senkusha_mtu_timeout_ms(uint64_t rtt_us) {
    // Five round trips, converted to whole milliseconds and kept within 5..500. A round trip of
    // 20000 us gives 100 ms, 500 us gives 2 and is raised to 5, and 200000 us gives 1000 and is
    // cut to 500.
    return std::clamp<uint64_t>(rtt_us * 5 / 1000, kMtuTimeoutMinMs, kMtuTimeoutMaxMs);
}

void velnor_senkusha_takion_cb(VelnorTakionEvent *event, void *user) {
    // Runs on the transport's receive thread. Shared state is touched under the test's mutex, and
    // a step is ended by setting state_finished before signalling, because the waiter rechecks
    // that flag when it wakes.
    auto *senkusha = static_cast<VelnorSenkusha *>(user);
    switch (event->type) {
        case VELNOR_TAKION_EVENT_TYPE_CONNECTED:
            velnor_mutex_lock(&senkusha->mutex);
            // Ignored outside the connect step, so the event cannot finish a later wait.
            if (senkusha->state_waiting_for == VELNOR_SENKUSHA_STATE_TAKION_CONNECT) {
                senkusha->state_finished = true;
                velnor_cond_signal(&senkusha->cond);
            }
            velnor_mutex_unlock(&senkusha->mutex);
            break;
        case VELNOR_TAKION_EVENT_TYPE_DISCONNECT:
            velnor_mutex_lock(&senkusha->mutex);
            // Set whatever the current step is, so a wait in progress ends at once instead of
            // running to its timeout.
            senkusha->takion_ended = true;
            velnor_cond_signal(&senkusha->cond);
            velnor_mutex_unlock(&senkusha->mutex);
            break;
        case VELNOR_TAKION_EVENT_TYPE_DATA: {
            if (event->data.data_type != VELNOR_TAKION_DATA_TYPE_PROTOBUF) break;
            // Zeroing leaves the decode callbacks null, and nanopb skips such fields. Decoding
            // uses locals and the event's buffer, so it runs before the mutex is taken.
            tkproto_TakionMessage msg = {};
            pb_istream_t stream = pb_istream_from_buffer(event->data.buf, event->data.buf_size);
            if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
                // An undecodable message is dropped and the current wait goes on.
                VELNOR_LOGE(senkusha->log, "Senkusha failed to decode data protobuf");
                break;
            }
            velnor_mutex_lock(&senkusha->mutex);
            handle_message(senkusha, msg);
            velnor_mutex_unlock(&senkusha->mutex);
            break;
        }
        case VELNOR_TAKION_EVENT_TYPE_DATA_ACK:
            velnor_mutex_lock(&senkusha->mutex);
            // Acknowledgements of other messages arrive here too; the sequence number picks out
            // the one the current step sent.
            if (senkusha->state_waiting_for == VELNOR_SENKUSHA_STATE_DATA_ACK &&
                event->data_ack.seq_num == senkusha->data_ack_seq_num_expected) {
                senkusha->state_finished = true;
                velnor_cond_signal(&senkusha->cond);
            }
            velnor_mutex_unlock(&senkusha->mutex);
            break;
        case VELNOR_TAKION_EVENT_TYPE_AV:
            velnor_mutex_lock(&senkusha->mutex);
            handle_av(senkusha, event->av);
            velnor_mutex_unlock(&senkusha->mutex);
            break;
        default: break;
    }
}

VelnorErrorCode velnor_senkusha_init(VelnorSenkusha *senkusha, VelnorSession *session) {
    // Also clears takion_ended, which expect() does not reset.
    memset(senkusha, 0, sizeof(*senkusha));
    senkusha->session = session;
    senkusha->log = session->log;
    VelnorErrorCode err = velnor_mutex_init(&senkusha->mutex, false);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_cond_init(&senkusha->cond);
    if (err != VELNOR_ERR_SUCCESS) {
        // Undoes the first step when the second fails, so the caller must not call
        // velnor_senkusha_fini() after a failed init.
        velnor_mutex_fini(&senkusha->mutex);
        return err;
    }
    senkusha->state_waiting_for = VELNOR_SENKUSHA_STATE_IDLE;
    senkusha->state_finished = false;
    velnor_key_state_init(&senkusha->takion.key_state);
    return VELNOR_ERR_SUCCESS;
}

void velnor_senkusha_fini(VelnorSenkusha *senkusha) {
    // Call this after velnor_senkusha_run() has returned: by then the receive thread, which uses
    // both objects, has been joined.
    velnor_cond_fini(&senkusha->cond);
    velnor_mutex_fini(&senkusha->mutex);
}

VelnorErrorCode velnor_senkusha_run(VelnorSenkusha *senkusha, uint32_t *mtu_in_out, uint32_t *mtu_out_out,
                                    uint64_t *rtt_us_out, int sock) {
    VelnorSession *session = senkusha->session;
    VelnorLog *log = senkusha->log;

    struct sockaddr_storage addr;
    // Works on a copy, so setting the test's port does not change the address stored in the
    // session.
    memcpy(&addr, &session->host_addr, sizeof(addr));
    // The port field belongs to a different structure for each address family and is stored in
    // network byte order.
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(VELNOR_TAKION_SENKUSHA_PORT);
    else
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(VELNOR_TAKION_SENKUSHA_PORT);

    VelnorTakionConnectParams params = {};
    params.log = log;
    params.sa = reinterpret_cast<const struct sockaddr *>(&addr);
    params.sa_len = session->host_addr_len;
    params.ip_dontfrag = true;
    params.cb = velnor_senkusha_takion_cb;
    params.cb_user = senkusha;
    params.disabled_media = 0;
    params.use_crypt = false;
    params.enable_dualsense = session->enable_dualsense;
    params.protocol_version = kTakionVersion;
    // A negative sock means the caller supplied none, and the transport then closes the socket it
    // uses. A socket passed in stays the caller's to close.
    params.close_socket = sock < 0;

    // Held across the connect call, so a CONNECTED event raised early waits in the callback until
    // wait_finished() releases the mutex.
    velnor_mutex_lock(&senkusha->mutex);
    expect(senkusha, VELNOR_SENKUSHA_STATE_TAKION_CONNECT);
    VelnorErrorCode err = velnor_takion_connect(&senkusha->takion, &params, sock);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Senkusha connect failed");
        // The transport did not start, so this path returns without the close that the other paths
        // go through.
        velnor_mutex_unlock(&senkusha->mutex);
        return err;
    }

    bool bang = false;
    // A failure from here on does not return early: the transport is running and has to be closed
    // below.
    err = wait_finished(senkusha, kConnectTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_TIMEOUT) VELNOR_LOGE(log, "Senkusha connect timeout");
        if (err == VELNOR_ERR_DISCONNECTED) VELNOR_LOGE(log, "Senkusha transport ended before it connected");
        VELNOR_LOGE(log, "Senkusha Takion connect failed");
    } else {
        err = run_steps(senkusha, mtu_in_out, mtu_out_out, rtt_us_out, &bang);
    }

    if (bang) {
        VELNOR_LOGI(log, "Senkusha is disconnecting");
        tkproto_TakionMessage msg = {};
        msg.type = tkproto_TakionMessageType_DISCONNECT;
        msg.has_disconnect_payload = true;
        static const char kReason[] = "Client Disconnecting";
        msg.disconnect_payload.reason.funcs.encode = velnor_pb_encode_string;
        msg.disconnect_payload.reason.arg = const_cast<char *>(kReason);
        // The result is ignored on purpose: err keeps the outcome of the test, which a failed
        // goodbye must not replace.
        send_message(senkusha, &msg, kChannelControl, "Senkusha disconnect protobuf encoding failed", nullptr);
    }
    // No handler finishes a step in this state, so packets that arrive while the transport closes
    // are ignored.
    expect(senkusha, VELNOR_SENKUSHA_STATE_IDLE);
    // Closing joins the receive thread, whose callback takes this mutex: release it first.
    velnor_mutex_unlock(&senkusha->mutex);
    velnor_takion_close(&senkusha->takion);
    VELNOR_LOGI(log, "Senkusha closed takion");
    return err;
}
