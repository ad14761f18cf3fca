// Stream-cipher figures: key-stream generation against `openssl speed -evp aes-128-ecb` on
// the same machine in the same run, and the receive path of one 1400-byte media packet
// (parse, MAC check, decrypt) with every heap allocation in the process counted.
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velnor/constants.h"
#include "velnor/gkcrypt.h"
#include "velnor/takion_avpacket.h"
#include "velnor/takion_packets.h"

// ---- Allocation counting: every malloc family call in the process while counting is on ----
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
inline void count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b) {
    count();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
void *memalign(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    count();
    void *p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {
constexpr size_t kChunk = VELNOR_GKCRYPT_CHUNK_SIZE;
constexpr double kKeyStreamSeconds = 2.0;
constexpr int kOpensslSeconds = 2;
constexpr size_t kPacketSize = 1400;
constexpr uint64_t kPacketStride = 1408;  // key stream used per packet (size rounded to 16)
constexpr int kPacketWarmup = 20000;
constexpr int kPackets = 200000;
constexpr double kPacketGoalNs = 2000.0;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes per second of `openssl speed -evp aes-128-ecb` on 4096-byte blocks, or 0.
double openssl_speed() {
    const std::string cmd =
        "openssl speed -evp aes-128-ecb -bytes " + std::to_string(kChunk) + " -seconds " +
        std::to_string(kOpensslSeconds) + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double kbytes = 0;
    while (fgets(line, sizeof(line), p)) {
        if (strncasecmp(line, "aes-128-ecb", 11) == 0) {
            const char *num = line + 11;
            while (*num == ' ' || *num == '\t') num++;
            kbytes = strtod(num, nullptr);  // "9012096.57k": thousands of bytes per second
        }
    }
    pclose(p);
    return kbytes * 1000.0;
}

double key_stream_speed(VelnorGKCrypt *g) {
    alignas(64) static uint8_t buf[kChunk];
    uint64_t pos = 0, bytes = 0;
    const double start = now_s();
    double elapsed = 0;
    do {
        for (int i = 0; i < 256; i++) {
            if (velnor_gkcrypt_gen_key_stream(g, pos, buf, kChunk) != VELNOR_ERR_SUCCESS) return 0;
            pos += kChunk;
            bytes += kChunk;
        }
        elapsed = now_s() - start;
    } while (elapsed < kKeyStreamSeconds);
    return double(bytes) / elapsed;
}

// A version-12 video packet of 1400 bytes at key position `key_pos`.
void make_packet(uint8_t *buf, uint64_t key_pos, uint16_t index) {
    memset(buf, 0x5a, kPacketSize);
    buf[0] = VELNOR_TAKION_PACKET_TYPE_VIDEO;
    buf[1] = uint8_t(index >> 8);
    buf[2] = uint8_t(index);
    for (int i = 0; i < 4; i++) buf[VELNOR_TAKION_AV_KEY_POS_OFFSET + i] = uint8_t(key_pos >> (24 - 8 * i));
}

struct PacketResult {
    double ns_per_packet;         // mean over all packets
    double median_ns_per_packet;  // median over batches of 64 packets
    uint64_t allocations;
    int failures;
};

// What the receive thread does for each media packet: parse (extending the key position),
// MAC step, constant-time comparison, decryption of the payload in place.
PacketResult packet_path(VelnorGKCrypt *g, VelnorGKCrypt *sender) {
    static uint8_t packets[64][kPacketSize];
    VelnorKeyState state;
    velnor_key_state_init(&state);
    uint64_t key_pos = 0;
    int failures = 0;
    auto run = [&](int count) {
        for (int i = 0; i < count; i++) {
            uint8_t *buf = packets[i & 63];
            VelnorTakionAVPacket packet;
            if (velnor_takion_v12_av_packet_parse(&packet, &state, buf, kPacketSize) != VELNOR_ERR_SUCCESS) failures++;
            uint8_t mac[4], mac_old[4];
            if (velnor_takion_packet_mac(g, buf, kPacketSize, packet.key_pos, mac, mac_old) != VELNOR_ERR_SUCCESS)
                failures++;
            if (CRYPTO_memcmp(mac, mac_old, 4) != 0) failures++;
            if (velnor_gkcrypt_decrypt(g, packet.key_pos + 16, packet.data, packet.data_size) != VELNOR_ERR_SUCCESS)
                failures++;
        }
    };
    // Packets with valid tags for the positions they will be checked at, made with the
    // console's copy of the keys so that the measured instance moves on as on the wire.
    auto prepare = [&](int first) {
        for (int i = 0; i < 64; i++) {
            const uint64_t pos = key_pos + uint64_t(i) * kPacketStride;
            make_packet(packets[i], pos, uint16_t(first + i));
            uint8_t mac[4];
            velnor_takion_packet_mac(sender, packets[i], kPacketSize, pos, mac, nullptr);
            memcpy(packets[i] + VELNOR_TAKION_AV_GMAC_OFFSET, mac, 4);
        }
    };
    // Runs in batches of 64 prepared packets; only the receive path is timed.
    std::vector<double> batches;
    auto timed = [&](int total, bool counted) {
        double spent = 0;
        uint64_t allocations = 0;
        batches.clear();
        for (int done = 0; done < total; done += 64) {
            prepare(done);
            g_allocations = 0;
            g_counting = counted;
            const double t0 = now_s();
            run(64);
            const double dt = now_s() - t0;
            g_counting = false;
            spent += dt;
            batches.push_back(dt / 64);
            allocations += g_allocations.load();
            key_pos += 64 * kPacketStride;
        }
        return std::make_pair(spent, allocations);
    };
    timed(kPacketWarmup, false);
    failures = 0;
    const auto [spent, allocations] = timed(kPackets, true);
    std::sort(batches.begin(), batches.end());
    return {spent * 1e9 / kPackets, batches[batches.size() / 2] * 1e9, allocations, failures};
}
}  // namespace

int main() {
    const std::string path = "/tmp/velnor-bench-constants-" + std::to_string(getpid()) + ".json";
    if (velnor_constants_write_generated(path, 42) != VELNOR_ERR_SUCCESS) return 1;
    velnor_constants_set_path(path);
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ERROR, nullptr, nullptr);
    const uint8_t handshake[16] = {1, 2, 3}, secret[32] = {4, 5, 6};
    VelnorGKCrypt direct, ring;
    if (velnor_gkcrypt_init(&direct, &log, 0, 3, handshake, secret) != VELNOR_ERR_SUCCESS ||
        velnor_gkcrypt_init(&ring, &log, VELNOR_GKCRYPT_STREAM_CHUNKS, 3, handshake, secret) != VELNOR_ERR_SUCCESS)
        return 1;
    unlink(path.c_str());

    const double ours = key_stream_speed(&direct);
    const double theirs = openssl_speed();
    const double ratio = theirs > 0 ? ours / theirs : 0;
    printf("key stream (4096-byte chunks)   : %8.1f MB/s\n", ours / 1e6);
    printf("openssl speed -evp aes-128-ecb  : %8.1f MB/s\n", theirs / 1e6);
    printf("ratio                           : %8.2f  (goal >= 0.50: %s)\n", ratio, ratio >= 0.5 ? "met" : "MISSED");

    const PacketResult r = packet_path(&ring, &direct);
    printf("1400-byte media packet, parse + MAC + decrypt: %7.0f ns mean, %7.0f ns median  (goal <= %.0f ns: %s)\n",
           r.ns_per_packet, r.median_ns_per_packet, kPacketGoalNs,
           r.ns_per_packet <= kPacketGoalNs ? "met" : "MISSED");
    printf("heap allocations in %d packets : %llu  (goal 0: %s)\n", kPackets, (unsigned long long)r.allocations,
           r.allocations == 0 ? "met" : "MISSED");
    if (r.failures) printf("failures: %d\n", r.failures);
    printf("{\"bench\":\"engine_crypto\",\"keystream_mb_s\":%.1f,\"openssl_ecb_mb_s\":%.1f,\"keystream_ratio\":%.3f,"
           "\"media_packet_ns\":%.1f,\"media_packet_median_ns\":%.1f,\"media_packet_allocations\":%llu,\"failures\":%d}\n",
           ours / 1e6, theirs / 1e6, ratio, r.ns_per_packet, r.median_ns_per_packet, (unsigned long long)r.allocations,
           r.failures);

    velnor_gkcrypt_fini(&ring);
    velnor_gkcrypt_fini(&direct);
    return r.failures ? 1 : 0;
}
