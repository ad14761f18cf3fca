// The console's network-test responder on UDP 9297: transport versions, BIG/BANG, echo of the
// client's pings, MTU responses of the asked size and the client-MTU exchange.
#include <cstring>
#include <memory>
#include <mutex>

#include "kxsim/console.h"
#include "kxsim/takion.h"
#include "velnor/takion_avpacket.h"
#include "velnor/tkproto.h"

namespace kxsim {
namespace {
// Answers a client's network test over a transport endpoint, whose callbacks deliver control
// messages and media packets. Control messages settle the version, switch the answering of pings
// on or off, or ask for a video packet of a given size. Media packets that are pings come back cut
// short while answering is on. The mutex guards the two switches and the video index, which the
// callbacks share. Configured limits drop large packets silently, as a narrow path would.
constexpr uint16_t kNetworkTestPort = 9297;
constexpr uint16_t kChannelControl = 1;
constexpr uint16_t kChannelSenkusha = 8;
constexpr uint32_t kTakionVersionOffered = 9;
constexpr uint8_t kPingCodec = 0xff;
constexpr size_t kPongData = 8;  // a pong echoes the ping's header and its first 8 data bytes
// 20 bytes of IPv4 header and 8 of UDP header. MTU sizes here count the whole IP datagram, while
// buffers hold only the UDP payload.
constexpr size_t kIpUdpOverhead = 28;
constexpr size_t kMessageBufSize = 512;
constexpr size_t kReasonMax = 255;

constexpr uint32_t kCommandEcho = 0;
constexpr uint32_t kCommandMtu = 1;
constexpr uint32_t kCommandClientMtu = 4;

// An empty result means failure, which includes a message that does not fit in the buffer; send()
// treats it that way.
std::vector<uint8_t> encode(const tkproto_TakionMessage &msg) {
    uint8_t buf[kMessageBufSize];
    pb_ostream_t stream = pb_ostream_from_buffer(buf, sizeof(buf));
    if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return {};
    return std::vector<uint8_t>(buf, buf + stream.bytes_written);
}

class NetworkTestService : public Service {
public:
    bool start(Console &console, std::string *error) override {
        console_ = &console;
        options_ = console.config().network;
        // A disabled test is a successful start without an endpoint, which stop() allows for.
        if (!options_.network_test) return true;
        TakionEndpointConfig config;
        config.address = console.config().address;
        config.port = kNetworkTestPort;
        config.impairment = options_.impairment;
        config.silent = options_.network_test_silent;
        config.name = "network test";
        TakionEndpoint::Handlers handlers;
        handlers.on_message = [this](const uint8_t *d, size_t n) { on_message(d, n); };
        handlers.on_media = [this](const uint8_t *d, size_t n) { on_media(d, n); };
        // A new connection starts with both switches off, so pings are not answered on the
        // strength of an earlier client's commands. The video index runs on.
        handlers.on_connected = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            echo_ = false;
            client_mtu_ = false;
        };
        endpoint_ = std::make_unique<TakionEndpoint>(config, console.log(), std::move(handlers));
        return endpoint_->start(error);
    }

    void stop() override {
        // The handlers use endpoint_, so it is stopped before the pointer is released.
        if (endpoint_) endpoint_->stop();
        endpoint_.reset();
    }

private:
    void note(const std::string &text) { console_->log().note("network test: " + text); }

    void send(uint16_t channel, const tkproto_TakionMessage &msg) {
        const std::vector<uint8_t> bytes = encode(msg);
        if (bytes.empty() || !endpoint_->send_message(channel, bytes)) note("could not send a message");
    }

    void on_message(const uint8_t *data, size_t size) {
        tkproto_TakionMessage msg = {};
        char reason[kReasonMax + 1] = {};
        // The decoder is told one byte less than the buffer holds. As the buffer starts zeroed,
        // the reason stays terminated even at its full 255 bytes.
        VelnorPbDecodeBuf reason_buf = {kReasonMax, 0, reinterpret_cast<uint8_t *>(reason)};
        msg.disconnect_payload.reason.funcs.decode = velnor_pb_decode_buf;
        msg.disconnect_payload.reason.arg = &reason_buf;
        pb_istream_t stream = pb_istream_from_buffer(data, size);
        if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
            note("undecodable message");
            return;
        }
        switch (msg.type) {
            case tkproto_TakionMessageType_TAKION_PROTOCOL_REQUEST: {
                note("protocol request");
                tkproto_TakionMessage ack = {};
                ack.type = tkproto_TakionMessageType_TAKION_PROTOCOL_REQUEST_ACK;
                ack.has_takion_protocol_request_ack = true;
                ack.takion_protocol_request_ack.has_version = true;
                ack.takion_protocol_request_ack.version = kTakionVersionOffered;
                send(kChannelControl, ack);
                break;
            }
            case tkproto_TakionMessageType_BIG: {
                note("big");
                tkproto_TakionMessage bang = {};
                bang.type = tkproto_TakionMessageType_BANG;
                bang.has_bang_payload = true;
                bang.bang_payload.server_version = kTakionVersionOffered;
                bang.bang_payload.encrypted_key_accepted = true;
                bang.bang_payload.version_accepted = true;
                static const char kEmpty[] = "";
                // A callback field: the string is read only when send() encodes the message, so it
                // must still exist then.
                bang.bang_payload.session_key.funcs.encode = velnor_pb_encode_string;
                bang.bang_payload.session_key.arg = const_cast<char *>(kEmpty);
                send(kChannelControl, bang);
                break;
            }
            case tkproto_TakionMessageType_SENKUSHA:
                if (msg.has_senkusha_payload) on_senkusha(msg.senkusha_payload);
                break;
            case tkproto_TakionMessageType_DISCONNECT:
                note(std::string("disconnect: ") + reason);
                send_late_messages();
                break;
            default: note("message of type " + std::to_string(msg.type)); break;
        }
    }

    void on_senkusha(const tkproto_SenkushaPayload &p) {
        // A command counts only if its number and its own payload are both present. Command 1
        // without an MTU payload falls through to the last branch and is merely logged.
        if (p.command == kCommandEcho && p.has_echo_command) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                echo_ = p.echo_command.state;
            }
            note(p.echo_command.state ? "echo on" : "echo off");
        } else if (p.command == kCommandMtu && p.has_mtu_command) {
            send_mtu_response(p.mtu_command.id, p.mtu_command.mtu_req);
        } else if (p.command == kCommandClientMtu && p.has_client_mtu_command) {
            const auto &c = p.client_mtu_command;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // This switch also turns on the answering of pings, just as echo does; on_media
                // accepts either.
                client_mtu_ = c.state;
            }
            note("client mtu id=" + std::to_string(c.id) + " mtu=" + std::to_string(c.mtu_req) +
                 " state=" + std::to_string(c.state ? 1 : 0));
            // Only switching on is confirmed, with the client's id and size repeated; switching
            // off gets no reply.
            if (c.state) {
                tkproto_TakionMessage reply = {};
                reply.type = tkproto_TakionMessageType_SENKUSHA;
                reply.has_senkusha_payload = true;
                reply.senkusha_payload.command = kCommandClientMtu;
                reply.senkusha_payload.has_client_mtu_command = true;
                reply.senkusha_payload.client_mtu_command.id = c.id;
                reply.senkusha_payload.client_mtu_command.mtu_req = c.mtu_req;
                reply.senkusha_payload.client_mtu_command.state = true;
                send(kChannelSenkusha, reply);
            }
        } else {
            note("senkusha command " + std::to_string(p.command));
        }
    }

    // Messages that reach the client while it closes its transport.
    void send_late_messages() {
        for (int i = 0; i < options_.late_messages; i++) {
            tkproto_TakionMessage msg = {};
            msg.type = tkproto_TakionMessageType_SENKUSHA;
            msg.has_senkusha_payload = true;
            msg.senkusha_payload.command = kCommandClientMtu;
            msg.senkusha_payload.has_client_mtu_command = true;
            // Ids count up from 100, so three late messages carry 100, 101 and 102 and can be told
            // apart. The state stays false.
            msg.senkusha_payload.client_mtu_command.id = uint32_t(100 + i);
            send(kChannelSenkusha, msg);
        }
        if (options_.late_messages) note("sent " + std::to_string(options_.late_messages) + " late messages");
    }

    // A video packet whose datagram is exactly the asked MTU, frame index = the request id.
    void send_mtu_response(uint32_t id, uint32_t mtu) {
        // The lower bound keeps the subtraction below from wrapping and leaves room for the video
        // header; the upper one is the largest IPv4 datagram.
        if (mtu < kIpUdpOverhead + VELNOR_TAKION_V7_VIDEO_HEADER_SIZE || mtu > 65535) {
            note("mtu request id=" + std::to_string(id) + " size=" + std::to_string(mtu) + " refused");
            return;
        }
        // A limit of 0 means none. With 1400, a request for 1400 is answered and one for 1401 gets
        // silence, which the client has to take as loss.
        if (options_.mtu_in_limit && mtu > options_.mtu_in_limit) {
            note("mtu request id=" + std::to_string(id) + " size=" + std::to_string(mtu) + " lost on the path");
            return;
        }
        // A request for 1454 gives a payload of 1426 bytes, which the headers bring back to 1454.
        std::vector<uint8_t> packet(mtu - kIpUdpOverhead, 0);
        // Held from reading the index until it is advanced, so two requests cannot send the same
        // packet index.
        std::lock_guard<std::mutex> lock(mutex_);
        VelnorTakionAVPacket av = {};
        av.is_video = true;
        av.packet_index = video_index_;
        // Only the low 16 bits of the id survive: 65537 comes back as 1.
        av.frame_index = uint16_t(id);
        av.units_in_frame_total = 1;
        size_t header_size = 0;
        if (velnor_takion_v7_av_packet_format_header(packet.data(), packet.size(), &header_size, &av) !=
            VELNOR_ERR_SUCCESS)
            return;
        int err = 0;
        const bool sent = endpoint_->send_datagram(packet.data(), packet.size(), &err);
        // A failed send leaves the index alone, so the packets that do go out are numbered without
        // gaps; after 65535 it wraps to 0.
        if (sent) video_index_++;
        note("mtu request id=" + std::to_string(id) + " size=" + std::to_string(mtu) +
             (sent ? " answered" : std::string(" not sent: ") + strerror(err)));
    }

    void on_media(const uint8_t *packet, size_t size) {
        VelnorTakionAVPacket av = {};
        // The parser works on a copy, so the original bytes can be echoed exactly as they came.
        std::vector<uint8_t> copy(packet, packet + size);
        if (velnor_takion_v7_av_packet_parse(&av, nullptr, copy.data(), copy.size()) != VELNOR_ERR_SUCCESS ||
            av.is_video || av.codec != kPingCodec)
            return;
        bool answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answer = echo_ || client_mtu_;
        }
        if (!answer) return;
        // The limit is compared with the whole datagram: at 1400 a packet of 1372 bytes passes and
        // one of 1373 is dropped.
        if (options_.mtu_out_limit && size + kIpUdpOverhead > options_.mtu_out_limit) {
            note("ping of " + std::to_string(size + kIpUdpOverhead) + " lost on the path");
            return;
        }
        const size_t header = size - av.data_size;
        // A packet of 1000 bytes with 980 of data has a header of 20, so the pong is its first 28
        // bytes. Data shorter than 8 bytes is returned whole.
        const size_t pong_size = header + std::min(av.data_size, kPongData);
        endpoint_->send_datagram(packet, pong_size);
        note("ping unit=" + std::to_string(av.unit_index) + " size=" + std::to_string(size + kIpUdpOverhead));
    }

    Console *console_ = nullptr;
    NetworkOptions options_;
    std::unique_ptr<TakionEndpoint> endpoint_;
    std::mutex mutex_;
    bool echo_ = false;
    bool client_mtu_ = false;
    uint16_t video_index_ = 0;
};
}  // namespace

void register_network_test_service(Console &console) { console.add_service(std::make_unique<NetworkTestService>()); }

}  // namespace kxsim
