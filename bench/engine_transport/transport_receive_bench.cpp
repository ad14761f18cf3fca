// Receive-path cost of the stream transport on loopback: the simulated console sends a 1080p60
// stream's worth of authenticated media packets (version 12, 1400-byte units, 100 audio
// packets a second) at 15 and at 50 Mbit/s; the engine's receive thread checks each MAC,
// parses, reorders and hands it to a callback that only counts. Measured: the receive thread's
// CPU time per second of stream (goal: 2% of one core or less at 15 Mbit/s).
// Prints one JSON line.
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kxsim/takion.h"
#include "velnor/byteorder.h"
#include "velnor/constants.h"
#include "velnor/takion.h"

namespace {
constexpr int kFps = 60;
constexpr double kSeconds = 5.0;
constexpr size_t kUnitPayload = 1400;
// Audio comes on top of the nominal rate: 100 packets of 160 bytes add 128 kbit/s of payload at
// either speed.
constexpr int kAudioPerSecond = 100;
constexpr size_t kAudioPayload = 160;
constexpr size_t kVideoHeader = 21;
constexpr size_t kAudioHeader = 19;

// Shared by the sending thread and the engine's receive thread. The pointers are set before the
// connect and not changed afterwards; the flag and the counters are atomic because one thread
// writes them while the other reads.
struct Receiver {
    VelnorGKCrypt *local = nullptr;
    VelnorGKCrypt *remote = nullptr;
    VelnorTakion *takion = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> video{0}, audio{0}, bytes{0};
};

void on_event(VelnorTakionEvent *e, void *user) {
    auto *r = static_cast<Receiver *>(user);
    if (e->type == VELNOR_TAKION_EVENT_TYPE_CONNECTED) {
        // Keys from the start, as after BANG: every packet is authenticated.
        r->takion->gkcrypt_local = r->local;
        r->takion->gkcrypt_remote = r->remote;
        // Set last: the sender waits for this flag, so no media packet can leave before both keys
        // are in place.
        r->connected = true;
    } else if (e->type == VELNOR_TAKION_EVENT_TYPE_AV) {
        (e->av->is_video ? r->video : r->audio)++;
        r->bytes += e->av->data_size;
    }
}

// Reads the CPU clock of that one thread, so the sender's work in the same process is not counted.
// The thread must still exist when this is called. 1 s and 250,000,000 ns give 1250 ms; a thread
// without a readable clock gives NAN, which cannot be taken for zero cost.
double thread_cpu_ms(pthread_t thread) {
    clockid_t cid;
    if (pthread_getcpuclockid(thread, &cid) != 0) return NAN;
    timespec ts;
    clock_gettime(cid, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Result {
    int mbps;
    uint64_t sent, received;
    double cpu_ms_per_s;
};

// Runs one complete connection at one rate. The result is written only on success; on false it
// stays untouched and the caller must not read it.
bool run(int mbps, const std::string &address, Result *out) {
    uint8_t key[16] = {7, 1, 2}, secret[32] = {9, 9, 9};
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ERROR, nullptr, nullptr);
    VelnorGKCrypt engine_local{}, engine_remote{}, console_crypt{};
    // The console's cipher and engine_remote share the index, key and secret, so the MACs the
    // console makes are the ones the engine expects. With a different index on either side the
    // check would not match.
    if (velnor_gkcrypt_init(&engine_local, &log, 0, VELNOR_GKCRYPT_INDEX_LOCAL, key, secret) ||
        velnor_gkcrypt_init(&engine_remote, &log, VELNOR_GKCRYPT_STREAM_CHUNKS, VELNOR_GKCRYPT_INDEX_REMOTE, key,
                            secret) ||
        velnor_gkcrypt_init(&console_crypt, &log, 0, VELNOR_GKCRYPT_INDEX_REMOTE, key, secret)) {
        fprintf(stderr, "cipher set-up failed\n");
        return false;
    }

    kxsim::RecordLog sim_log("[bench console]");
    kxsim::TakionEndpointConfig cfg;
    cfg.address = address;
    cfg.port = VELNOR_TAKION_STREAM_PORT;
    cfg.name = "stream";
    kxsim::TakionEndpoint console(cfg, sim_log, {});
    std::string error;
    if (!console.start(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    console.set_crypt(&console_crypt);

    Receiver receiver;
    VelnorTakion takion{};
    receiver.local = &engine_local;
    receiver.remote = &engine_remote;
    receiver.takion = &takion;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(VELNOR_TAKION_STREAM_PORT);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    VelnorTakionConnectParams p = {};
    p.log = &log;
    p.sa = reinterpret_cast<sockaddr *>(&addr);
    p.sa_len = sizeof(addr);
    p.ip_dontfrag = true;
    p.cb = on_event;
    p.cb_user = &receiver;
    p.use_crypt = true;
    p.protocol_version = 12;
    p.close_socket = true;
    if (velnor_takion_connect(&takion, &p, -1) != VELNOR_ERR_SUCCESS) return false;
    // Waits up to 500 times 10 ms, about 5 s, for both ends to report the connection.
    for (int i = 0; i < 500 && !(receiver.connected && console.connected()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!receiver.connected) {
        fprintf(stderr, "no connection\n");
        velnor_takion_close(&takion);
        return false;
    }

    // At 15 Mbit/s a frame is 31250 bytes, which rounds up to 23 units: 22 full ones and a last
    // one of 450 bytes. At 50 Mbit/s it is 104166 bytes in 75 units. Headers are not part of the
    // rate.
    const size_t frame_bytes = size_t(double(mbps) * 1e6 / 8.0 / kFps);
    const int units = int((frame_bytes + kUnitPayload - 1) / kUnitPayload);
    std::vector<uint8_t> packet(kVideoHeader + kUnitPayload);
    // One key position runs through video and audio together and advances by payload bytes only,
    // so each packet gets a stretch of its own.
    uint64_t key_pos = 0;
    uint16_t packet_index = 0, audio_index = 0;
    uint64_t sent = 0;
    const int frames = int(kSeconds * kFps);
    const auto start = std::chrono::steady_clock::now();
    // Taken after the connection stands, so the handshake is left out of the figure.
    const double cpu_start = thread_cpu_ms(takion.thread.thread);
    for (int f = 0; f < frames; f++) {
        // The deadline is counted from the start and not from the previous frame, so a late frame
        // does not delay all that follow. Frame 60 is due at exactly 1 s. The units of a frame go
        // out back to back.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(f * 1e6 / kFps)));
        for (int u = 0; u < units; u++) {
            const size_t payload = u + 1 < units ? kUnitPayload : frame_bytes - size_t(u) * kUnitPayload;
            uint8_t *b = packet.data();
            b[0] = 2;
            velnor_store_be16(b + 1, packet_index++);
            velnor_store_be16(b + 3, uint16_t(f));
            // The unit's number sits from bit 21 up and the last unit's number from bit 10. Unit 1
            // of 23 gives 2097152 + 22528 = 2119680. Each number has 11 bits, so a frame may have
            // at most 2048 units.
            velnor_store_be32(b + 5, uint32_t(u) << 21 | uint32_t(units - 1) << 10);
            b[9] = 0;
            // The header has room for the low 32 bits only, while send_media gets the full
            // position; both must come from the same value.
            velnor_store_be32(b + 14, uint32_t(key_pos));
            velnor_store_be16(b + 18, 0);
            b[20] = 0;
            console.send_media(b, kVideoHeader + payload, key_pos);
            key_pos += payload;
            sent++;
        }
        // Audio at its own rate, interleaved with the frames.
        const int audio_due = (f + 1) * kAudioPerSecond / kFps;
        // The due count is worked out from the total, so rounding does not add up: 1, 3, 5 and 6
        // packets after the first four frames, 500 after all 300. The index has 16 bits, so a run
        // must stay below 65536 audio packets.
        while (audio_index < audio_due) {
            uint8_t a[kAudioHeader + 1 + kAudioPayload] = {};
            a[0] = 3;
            velnor_store_be16(a + 1, audio_index);
            velnor_store_be16(a + 3, audio_index);
            velnor_store_be32(a + 5, 0);
            velnor_store_be32(a + 14, uint32_t(key_pos));
            console.send_media(a, sizeof(a), key_pos);
            key_pos += kAudioPayload;
            audio_index++;
            sent++;
        }
    }
    // Gives the receive thread time to work off the last packets, so that their cost and count are
    // included.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu_end = thread_cpu_ms(takion.thread.thread);
    // Both ends are shut down before the ciphers are released, because each holds pointers to them
    // until then.
    velnor_takion_close(&takion);
    console.stop();
    velnor_gkcrypt_fini(&engine_local);
    velnor_gkcrypt_fini(&engine_remote);
    velnor_gkcrypt_fini(&console_crypt);

    out->mbps = mbps;
    out->sent = sent;
    out->received = receiver.video + receiver.audio;
    // Divided by the length of the stream, without the 200 ms of waiting.
    out->cpu_ms_per_s = (cpu_end - cpu_start) / kSeconds;
    return true;
}
}  // namespace

int main() {
    const std::string path = "/tmp/kx-bench-transport-constants-" + std::to_string(getpid()) + ".json";
    velnor_constants_write_generated(path, 3);
    velnor_constants_set_path(path);
    std::vector<Result> results;
    int i = 0;
    for (int mbps : {15, 50}) {
        Result r;
        if (!run(mbps, "127.0.8." + std::to_string(90 + i++), &r)) {
            unlink(path.c_str());
            return 1;
        }
        results.push_back(r);
    }
    unlink(path.c_str());
    std::string json = "{\"bench\":\"transport_receive\",\"stream\":\"1080p60\",\"seconds\":" +
                       std::to_string(int(kSeconds)) + ",\"goal_core_percent_at_15\":2,\"results\":[";
    for (size_t k = 0; k < results.size(); k++) {
        const Result &r = results[k];
        char item[256];
        // One core offers 1000 ms of CPU time per second, so dividing by 10 gives percent: 20 ms
        // per second is the 2% goal.
        snprintf(item, sizeof(item),
                 "%s{\"mbps\":%d,\"packets_sent\":%llu,\"packets_received\":%llu,\"cpu_ms_per_s\":%.2f,"
                 "\"core_percent\":%.3f}",
                 k ? "," : "", r.mbps, (unsigned long long)r.sent, (unsigned long long)r.received, r.cpu_ms_per_s,
                 r.cpu_ms_per_s / 10.0);
        json += item;
    }
    json += "]}";
    printf("%s\n", json.c_str());
    return 0;
}
