// The simulated console's stream: the service, and the dispatch of the client's messages to
// the handshake, the media and the feedback parts (stream_impl.h).
#include "kxsim/stream.h"

#include <chrono>
#include <cstring>
#include <map>

#include "kxsim/console.h"
#include "stream_impl.h"

namespace kxsim {
using namespace stream_detail;

namespace {
// The endpoint's callbacks drive the stream: a new association clears the old media and keys, a
// BIG message runs the handshake, and a later CONTROLLER_CONNECTION or STREAMINFO_ACK starts the
// media. Counters, input and the first error are shared under one mutex, and the wait methods
// sleep on its condition variable. Shutting down has to go in order: media threads, endpoint,
// keys, and last the endpoint object.
constexpr size_t kMessageMax = 4096;
constexpr uint64_t kIdrMinIntervalMs = 100;
}  // namespace

namespace stream_detail {
// A message that does not fit in kMessageMax bytes fails to encode and gives an empty vector.
// Impl::send then drops it without telling its caller.
std::vector<uint8_t> encode(const tkproto_TakionMessage &msg) {
    std::vector<uint8_t> out(kMessageMax);
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return {};
    out.resize(stream.bytes_written);
    return out;
}
}  // namespace stream_detail

// config is the stream's own copy, while console and log are references, so the console must
// outlive the service.
StreamService::Impl::Impl(Console &c) : console(c), config(c.config()), log(c.log()) {
    velnor_log_init(&quiet_log, VELNOR_LOG_ERROR, nullptr, nullptr);
}

// Only the first reason is kept in counts.error; later ones reach just the log. It records and
// wakes the waiters but stops nothing, so the caller must return by itself. It takes mutex, so it
// must not be called with mutex held.
void StreamService::Impl::refuse(const std::string &why) {
    log.note("stream: " + why);
    std::lock_guard<std::mutex> lock(mutex);
    if (counts.error.empty()) counts.error = why;
    cond.notify_all();
}

// The endpoint and the uplink decoder hold pointers to the ciphers, so both are detached before
// the ciphers are finished. keys_ready covers the two ciphers together; the ECDH state has its own
// flag because a handshake can fail after making it and before the ciphers exist. Calling this
// twice does no harm.
void StreamService::Impl::release_keys() {
    if (endpoint) endpoint->set_crypt(nullptr);
    uplink.reset(nullptr);
    if (keys_ready) {
        velnor_gkcrypt_fini(&send_crypt);
        velnor_gkcrypt_fini(&recv_crypt);
        keys_ready = false;
    }
    if (ecdh_made) velnor_ecdh_fini(&ecdh);
    ecdh_made = false;
}

// The media has to stop before the keys go, since its threads send through the endpoint that uses
// them. The counts and arrivals are kept across associations.
void StreamService::Impl::on_connected() {
    stop_media();
    release_keys();
    std::lock_guard<std::mutex> lock(mutex);
    input = PictureInput{};
    uplink.reset(nullptr);
}

void StreamService::Impl::send(const tkproto_TakionMessage &msg) {
    const std::vector<uint8_t> bytes = encode(msg);
    if (!bytes.empty()) endpoint->send_message(kChannelControl, bytes);
}

void StreamService::Impl::handle_message(const uint8_t *data, size_t size) {
    // Messages dropped in an outage are not counted, so messages_of_type does not show them.
    if (in_outage()) return;
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(data, size);
    if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
        log.note("stream: a message that does not decode");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        message_types[msg.type]++;
        cond.notify_all();
    }
    switch (msg.type) {
        case tkproto_TakionMessageType_BIG:
            // The raw bytes are passed on because the decode above had no callbacks set, and
            // nanopb skips such fields. handle_big decodes again with buffers for them.
            handle_big(data, size);
            break;
        case tkproto_TakionMessageType_CONTROLLER_CONNECTION:
        case tkproto_TakionMessageType_STREAMINFO_ACK:
            start_media();
            break;
        case tkproto_TakionMessageType_HEARTBEAT: {
            std::lock_guard<std::mutex> lock(mutex);
            counts.heartbeats++;
            break;
        }
        case tkproto_TakionMessageType_IDR_REQUEST:
        case tkproto_TakionMessageType_CORRUPTFRAME: {
            std::lock_guard<std::mutex> lock(mutex);
            (msg.type == tkproto_TakionMessageType_IDR_REQUEST ? counts.idr_requests : counts.corrupt_reports)++;
            const uint64_t now = velnor_time_now_monotonic_ms();
            // Both message types share this limit, and each is counted even when it forces
            // nothing. With a frame forced at 5000 ms, a request at 5060 is only counted and one
            // at 5100 forces the next.
            if (now - last_idr_forced_ms >= kIdrMinIntervalMs) {
                force_idr = true;
                last_idr_forced_ms = now;
            }
            break;
        }
        case tkproto_TakionMessageType_DISCONNECT: {
            char reason[256] = {};
            // The decoder is offered one byte less than the zeroed buffer holds, so reason keeps
            // its closing NUL.
            VelnorPbDecodeBuf buf{sizeof(reason) - 1, 0, reinterpret_cast<uint8_t *>(reason)};
            tkproto_TakionMessage d = tkproto_TakionMessage_init_zero;
            d.disconnect_payload.reason = {{.decode = velnor_pb_decode_buf}, &buf};
            pb_istream_t s2 = pb_istream_from_buffer(data, size);
            pb_decode(&s2, tkproto_TakionMessage_fields, &d);
            log.note(std::string("stream: client disconnected: ") + reason);
            media_stop = true;  // the threads end; they are joined on the next association or stop
            std::lock_guard<std::mutex> lock(mutex);
            counts.client_disconnect_reason = reason;
            counts.streaming = false;
            break;
        }
        default:
            break;
    }
}

StreamService::StreamService(Console &console) : impl_(std::make_unique<Impl>(console)) {}

StreamService::~StreamService() { stop(); }

bool StreamService::start(Console &, std::string *error) {
    Impl &s = *impl_;
    {
        // This undoes an earlier stop, and comes before the endpoint starts because a message may
        // arrive as soon as it does.
        std::lock_guard<std::mutex> media_lock(s.media_mutex);
        s.media_closed = false;
    }
    TakionEndpointConfig config;
    config.address = s.config.address;
    config.port = kStreamPort;
    config.impairment = s.config.network.impairment;
    config.name = "stream";
    TakionEndpoint::Handlers handlers;
    handlers.on_connected = [&s] { s.on_connected(); };
    handlers.on_message = [&s](const uint8_t *d, size_t n) { s.handle_message(d, n); };
    handlers.on_packet = [&s](const uint8_t *d, size_t n) { s.handle_packet(d, n); };
    // The handlers send through s.endpoint, so it is assigned before start is called. On failure
    // it is cleared again, which makes a later stop return at once.
    s.endpoint = std::make_unique<TakionEndpoint>(config, s.log, std::move(handlers));
    if (!s.endpoint->start(error)) {
        s.endpoint.reset();
        return false;
    }
    return true;
}

void StreamService::stop() {
    Impl &s = *impl_;
    // The destructor calls stop too, so a second call must find nothing to do.
    if (!s.endpoint) return;
    // The media first, for good (a message still arriving starts nothing), then the endpoint
    // whose socket the media threads send on.
    s.close_media();
    s.endpoint->stop();
    // By now no handler is using the ciphers, but the endpoint object must still exist, as
    // release_keys calls it.
    s.release_keys();
    s.endpoint.reset();
}

StreamCounts StreamService::counts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counts;
}

std::vector<InputArrival> StreamService::input_arrivals() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->arrivals;
}

// An error ends the wait early, and the result is then false unless the stream is running.
bool StreamService::wait_streaming(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [this] { return impl_->counts.streaming || !impl_->counts.error.empty(); }) &&
           impl_->counts.streaming;
}

// Unlike wait_streaming, an error does not end this wait: a failed stream uses up the whole
// timeout.
bool StreamService::wait_frames(uint64_t frames, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return impl_->counts.frames_sent >= frames; });
}

// The message goes out before the media stops. The media is stopped but not closed, so a later
// client message may start it again.
bool StreamService::disconnect(const std::string &reason) {
    if (!impl_->endpoint) return false;
    const bool sent = impl_->send_disconnect(reason);
    impl_->stop_media();
    return sent;
}

void StreamService::outage(int ms) { impl_->outage(ms); }

// The console owns the service; the returned pointer is only borrowed, and is null when the stream
// is disabled.
StreamService *register_stream_service(Console &console) {
    if (!console.config().stream.enabled) return nullptr;
    auto service = std::make_unique<StreamService>(console);
    StreamService *raw = service.get();
    console.add_service(std::move(service));
    return raw;
}

size_t StreamService::messages_of_type(uint32_t type) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->message_types.find(type);
    return it == impl_->message_types.end() ? 0 : it->second;
}

}  // namespace kxsim
