// Helpers of the transport tests: a scripted console peer on a raw UDP socket, an engine
// transport whose events are recorded, and matching cipher pairs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "session_harness.h"
#include "velnor/byteorder.h"
#include "velnor/gkcrypt.h"
#include "velnor/takion.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;

// Takes the port in host byte order and the address as dotted text; the result holds both in
// network order, ready for bind or connect.
inline sockaddr_in ipv4(const char *addr, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A console played by the test: one UDP socket, packets read and written by hand.
class FakeConsole {
public:
    // Does not fail the test itself: a bind that did not work shows only in bound(). The reuse
    // option has to be set before bind to have an effect on it.
    FakeConsole(const char *addr, uint16_t port) : addr_(ipv4(addr, port)) {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        bound_ = bind(sock_, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_)) == 0;
    }
    ~FakeConsole() { close(sock_); }
    bool bound() const { return bound_; }
    const sockaddr_in &address() const { return addr_; }

    // The next datagram within timeout_ms (the sender becomes the peer); empty on time-out.
    Bytes recv(int timeout_ms) {
        pollfd p = {sock_, POLLIN, 0};
        // Zero is a time-out and a negative value an error; callers see an empty vector for both.
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        // Larger than the biggest UDP payload, so a datagram is never cut and the vector's size is
        // the size that was sent.
        Bytes buf(65536);
        // The call both reads and writes this length, so it is set afresh each time.
        socklen_t len = sizeof(peer_);
        const ssize_t n = recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&peer_), &len);
        if (n < 0) return {};
        have_peer_ = true;
        buf.resize(size_t(n));
        return buf;
    }
    // The next datagram whose type (and for control packets, chunk type) matches.
    Bytes recv_control(uint8_t chunk_type, int timeout_ms) {
        // A fixed deadline on the steady clock. Datagrams that do not match use up the time that
        // is left instead of starting the wait again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count());
            // The remaining time is cut to whole milliseconds, so less than one millisecond counts
            // as over.
            if (left <= 0) return {};
            Bytes b = recv(left);
            if (only_from_port_ != 0 && peer_.sin_port != htons(only_from_port_)) continue;
            // 17 bytes are the 13-byte packet header and the 4-byte chunk header. Checking the
            // size first keeps b[0] and b[13] in range and also passes over the empty result of
            // recv(). Anything that does not match is lost for good.
            if (b.size() >= 17 && (b[0] & 0x0f) == 0 && b[13] == chunk_type) return b;
        }
    }
    // Counts only datagrams from this local port of the client (0: any sender), so a stray
    // datagram from another process on the loopback never counts as the client's.
    void only_from(uint16_t port) { only_from_port_ = port; }
    void send(const Bytes &b) {
        // A failed assertion returns from send() only; the calling test is marked as failed but
        // goes on.
        ASSERT_TRUE(have_peer_) << "no client yet";
        sendto(sock_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&peer_), sizeof(peer_));
    }

    // Console side of the handshake with good answers. Returns false when the client's INIT
    // or COOKIE did not come.
    bool handshake(uint32_t console_tag, int timeout_ms = 5000) {
        Bytes init = recv_control(VELNOR_TAKION_CHUNK_TYPE_INIT, timeout_ms);
        // A time-out gives an empty vector, so this one comparison covers both a missing INIT and
        // one of the wrong size.
        if (init.size() != VELNOR_TAKION_INIT_PACKET_SIZE) return false;
        VelnorTakionInit in = {};
        velnor_takion_init_parse(init.data(), init.size(), false, &in);
        // Stored before init_ack() is called, since the console's packets are all built with this
        // tag in their header.
        client_tag = in.tag;
        client_initial_seq = in.initial_seq_num;
        // The parameter hides the member, hence the this. data() counts its sequence numbers from
        // the member.
        this->console_tag = console_tag;
        send(init_ack(console_tag));
        Bytes cookie = recv_control(VELNOR_TAKION_CHUNK_TYPE_COOKIE, timeout_ms);
        if (cookie.size() != VELNOR_TAKION_COOKIE_PACKET_SIZE) return false;
        send(cookie_ack());
        return true;
    }
    // Leaves the member console_tag alone. A test that answers the INIT by hand and then wants to
    // use data() has to set it first.
    Bytes init_ack(uint32_t tag, uint16_t outbound = 100, uint16_t inbound = 100) const {
        VelnorTakionInit ack = {};
        ack.tag = tag;
        ack.a_rwnd = VELNOR_TAKION_A_RWND;
        ack.outbound_streams = outbound;
        ack.inbound_streams = inbound;
        // The client takes this as the first DATA sequence number, which is why data(0) uses the
        // bare console tag.
        ack.initial_seq_num = tag;
        // Gives 0xc0 to 0xdf, a pattern that a test can recognise when the client returns it in
        // its COOKIE.
        for (int i = 0; i < 32; i++) ack.cookie[i] = uint8_t(0xc0 + i);
        Bytes b(VELNOR_TAKION_INIT_ACK_PACKET_SIZE);
        size_t n = 0;
        velnor_takion_init_format(b.data(), b.size(), client_tag, &ack, true, &n);
        return b;
    }
    Bytes cookie_ack() const {
        Bytes b(VELNOR_TAKION_COOKIE_ACK_PACKET_SIZE);
        velnor_takion_cookie_ack_format(b.data(), b.size(), client_tag);
        return b;
    }
    // A whole DATA chunk of data type 0 with sequence number console_tag + index.
    Bytes data(uint32_t index, const Bytes &payload, uint32_t key_pos = 0) const {
        VelnorTakionDataChunk c = {};
        // After handshake(0x51515151), index 1 gives 0x51515152. The sum wraps at 32 bits.
        c.seq_num = console_tag + index;
        c.channel = 1;
        c.data_type = VELNOR_TAKION_DATA_TYPE_PROTOBUF;
        // Only borrowed while the chunk is formatted; the returned packet has its own copy.
        c.data = payload.data();
        c.data_size = payload.size();
        Bytes b(VELNOR_TAKION_DATA_HEADER_SIZE + payload.size());
        size_t n = 0;
        velnor_takion_data_format(b.data(), b.size(), client_tag, key_pos, VELNOR_TAKION_CHUNK_FLAGS_FINAL, false, &c,
                                  &n);
        return b;
    }

    // Public because tests that play the handshake by hand must fill it in from the INIT
    // themselves.
    uint32_t client_tag = 0;
    uint32_t client_initial_seq = 0;
    uint32_t console_tag = 0;

private:
    int sock_ = -1;
    bool bound_ = false;
    sockaddr_in addr_;
    sockaddr_in peer_ = {};
    bool have_peer_ = false;
    uint16_t only_from_port_ = 0;
};

// A version-9/12 media header written from the layout (GMAC 0); returns its size.
inline size_t media_header_v9(uint8_t *buf, bool video, uint16_t packet_index, uint16_t frame_index, uint16_t unit,
                              uint16_t total, uint32_t key_pos) {
    buf[0] = video ? 2 : 3;
    velnor_store_be16(buf + 1, packet_index);
    velnor_store_be16(buf + 3, frame_index);
    // The total is stored less one, so it must be at least 1. Unit 2 of 5 gives 0x00401000 for
    // video and 0x02040000 for audio.
    const uint32_t word = video ? (uint32_t(unit) << 21 | uint32_t(total - 1) << 10)
                                : (uint32_t(unit) << 24 | uint32_t(total - 1) << 16);
    velnor_store_be32(buf + 5, word);
    buf[9] = 0;
    velnor_store_be32(buf + 10, 0);
    // Written into the packet only. A caller that signs the packet passes the same position to
    // sign().
    velnor_store_be32(buf + 14, key_pos);
    velnor_store_be16(buf + 18, 0);
    if (video) buf[20] = 0;
    // Video has one byte more than audio. The buffer must hold at least the size returned, as
    // nothing here checks it.
    return video ? 21 : 19;
}

// Holds its own copy of the bytes, so it can be read long after the callback has returned. Fields
// that do not belong to the event's type keep their defaults.
struct SeenTakionEvent {
    VelnorTakionEventType type;
    Bytes data;             // DATA: the message; AV: the packet's data
    uint32_t seq_num = 0;   // DATA_ACK
    uint16_t packet_index = 0;
    uint16_t frame_index = 0;
    bool is_video = false;
};

// An engine transport whose events are kept. on_event runs inside the callback, on the
// transport's receive thread.
class TakionRun {
public:
    LogCapture logs;
    VelnorTakion takion{};
    // Set this before connect. It is called without the lock held, so it may use events() or of(),
    // but the current event is not in the list yet.
    std::function<void(VelnorTakionEvent *)> on_event;

    VelnorTakionConnectParams params(const sockaddr_in &console, uint8_t version = 9) {
        // The returned struct points at this member and at the object itself, so the object must
        // stay in place while the transport runs. Another call to params() changes the address an
        // earlier result refers to.
        addr_ = console;
        VelnorTakionConnectParams p = {};
        p.log = logs.log();
        p.sa = reinterpret_cast<const sockaddr *>(&addr_);
        p.sa_len = sizeof(addr_);
        p.ip_dontfrag = true;
        p.cb = &TakionRun::cb;
        p.cb_user = this;
        p.protocol_version = version;
        p.close_socket = true;
        return p;
    }
    VelnorErrorCode connect(const VelnorTakionConnectParams &p) {
        const VelnorErrorCode err = velnor_takion_connect(&takion, &p, -1);
        // Remembered so that close() touches only a transport that really started. It also makes a
        // second close(), from the destructor, do nothing.
        open_ = err == VELNOR_ERR_SUCCESS;
        return err;
    }
    void close() {
        if (open_) velnor_takion_close(&takion);
        open_ = false;
    }
    // Runs before any member is destroyed, so the log, the lock and the event list still exist
    // while the transport shuts down.
    ~TakionRun() { close(); }

    std::vector<SeenTakionEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<SeenTakionEvent> of(VelnorTakionEventType type) const {
        std::vector<SeenTakionEvent> out;
        // Filters a snapshot, so the lock is not held while the matching events are copied.
        for (auto &e : events())
            if (e.type == type) out.push_back(e);
        return out;
    }
    bool wait_for(VelnorTakionEventType type, size_t n, int timeout_ms) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts all events of the type since the start, not only new ones: after waiting for 4, a
        // wait for 5 needs just one more. The condition is checked before sleeping, so an event
        // that has already come is not missed.
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            size_t c = 0;
            for (auto &e : events_) c += e.type == type;
            return c >= n;
        });
    }

private:
    static void cb(VelnorTakionEvent *event, void *user) {
        auto *self = static_cast<TakionRun *>(user);
        SeenTakionEvent seen;
        seen.type = event->type;
        if (event->type == VELNOR_TAKION_EVENT_TYPE_DATA)
            seen.data.assign(event->data.buf, event->data.buf + event->data.buf_size);
        if (event->type == VELNOR_TAKION_EVENT_TYPE_DATA_ACK) seen.seq_num = event->data_ack.seq_num;
        if (event->type == VELNOR_TAKION_EVENT_TYPE_AV) {
            seen.data.assign(event->av->data, event->av->data + event->av->data_size);
            seen.packet_index = event->av->packet_index;
            seen.frame_index = event->av->frame_index;
            seen.is_video = event->av->is_video;
        }
        // Called before the lock is taken, since the mutex is not recursive and the hook may want
        // to read the list. Whatever the hook sets up is in place before a waiting test can see
        // the event.
        if (self->on_event) self->on_event(event);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(std::move(seen));
        self->cond_.notify_all();
    }

    sockaddr_in addr_ = {};
    bool open_ = false;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<SeenTakionEvent> events_;
};

// Two cipher instances with the same keys: one for the engine, one for the console.
struct CryptPair {
    VelnorGKCrypt engine{};
    VelnorGKCrypt console{};
    bool ok = false;
    // Both halves get the same index, key and secret, so a MAC written by one is accepted by the
    // other. The bytes are fixed patterns, which makes every run alike; ok is true only if both
    // halves were set up.
    explicit CryptPair(uint8_t index) {
        generated_constants();
        uint8_t key[16], secret[32];
        for (int i = 0; i < 16; i++) key[i] = uint8_t(i * 3 + 1);
        for (int i = 0; i < 32; i++) secret[i] = uint8_t(0x40 + i);
        ok = velnor_gkcrypt_init(&engine, nullptr, 0, index, key, secret) == VELNOR_ERR_SUCCESS &&
             velnor_gkcrypt_init(&console, nullptr, 0, index, key, secret) == VELNOR_ERR_SUCCESS;
    }
    ~CryptPair() {
        velnor_gkcrypt_fini(&engine);
        velnor_gkcrypt_fini(&console);
    }
};

// Writes the packet's MAC with `crypt` at key position key_pos.
inline void sign(VelnorGKCrypt *crypt, Bytes &packet, uint64_t key_pos) {
    uint8_t mac[4];
    // The MAC goes to a separate buffer first. It covers the packet as it stands now, so a change
    // made afterwards, such as the flipped bits in the media test, breaks it.
    ASSERT_EQ(velnor_takion_packet_mac(crypt, packet.data(), packet.size(), key_pos, mac, nullptr), VELNOR_ERR_SUCCESS);
    size_t gmac = 0, kp = 0;
    // The place of the MAC depends on the packet type in the low four bits of the first byte, so
    // one helper signs both control and media packets.
    velnor_takion_packet_mac_fields(packet[0] & 0x0f, &gmac, &kp);
    memcpy(packet.data() + gmac, mac, 4);
}

}  // namespace kxtest
