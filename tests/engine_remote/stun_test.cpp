// STUN: answer parsing and the allocation verdicts as tables, the server list, the built-in
// table's shuffle, and bindings against coturn on this process's loopback address.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "remote_support.h"
#include "session_harness.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"
#include "velnor/stun.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The id each StunParse row expects in its answer. The IPv6 mask in that test repeats these twelve
// bytes after the cookie, so a change here has to be made there too.
const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds a 20-byte STUN header followed by the attributes; with the defaults it is well formed.
// Each optional argument spoils one header field. length_delta changes only the length the header
// claims, not the bytes sent: with kXorV4 (12 bytes) and a delta of 4 the header says 16.
Bytes answer(uint16_t type, const Bytes &attrs, uint32_t cookie = VELNOR_STUN_MAGIC_COOKIE, const uint8_t *tx = kTx,
             int length_delta = 0) {
    // STUN fields go out in network byte order, so the shifts put the high byte first whatever the
    // host's own order.
    Bytes b = {uint8_t(type >> 8), uint8_t(type), uint8_t((attrs.size() + length_delta) >> 8),
               uint8_t(attrs.size() + length_delta), uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8),
               uint8_t(cookie)};
    b.insert(b.end(), tx, tx + 12);
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// 198.51.100.7:40000 as XOR-MAPPED-ADDRESS, written out by hand.
const Bytes kXorV4 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(0x9C40 >> 8 ^ 0x21), uint8_t((0x9C40 & 0xff) ^ 0x12),
                      198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42};
// The plain form, with no XOR applied: 0x1F90 is port 8080 and the address is 203.0.113.9.
const Bytes kMappedV4 = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x1F, 0x90, 203, 0, 113, 9};
// The value is 3 bytes long, but attributes are padded to a multiple of 4. A parser that steps by
// 3 lands on the padding byte and misses the attribute that follows.
const Bytes kSoftware = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};

TEST(StunParse, Answers) {
    // The length 0x14 is 20: four bytes for family and port, sixteen for the address, which the
    // loop below appends. The port is 0x0050 (80), XORed with the top half of the cookie.
    Bytes xor_v6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x21 ^ 0x00, 0x12 ^ 0x50};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    // For IPv6 the mask is the cookie followed by the transaction id, so this row also proves that
    // the parser uses the id and not just the cookie.
    const uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 16; i++) xor_v6.push_back(v6[i] ^ mask[i]);
    const uint8_t other_tx[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // address and port are compared only when ok is true. log is a fragment that the captured log
    // must contain; nullptr asks nothing of the log.
    struct Case {
        const char *name;
        Bytes data;
        bool ok;
        std::string address;
        uint16_t port;
        const char *log;
    };
    // A refused row names the log text it expects where it can, so a refusal by the wrong check
    // fails too. Some of the numbers: 19 bytes is one short of the header, 0x2112A443 differs from
    // the cookie in its last bit, and the attribute past the end claims 16 bytes where 4 follow.
    const Case cases[] = {
        {"XOR-MAPPED-ADDRESS IPv4", answer(0x0101, kXorV4), true, "198.51.100.7", 40000, nullptr},
        {"an unknown attribute first is skipped", answer(0x0101, [&] { Bytes a = kSoftware; a.insert(a.end(), kXorV4.begin(), kXorV4.end()); return a; }()),
         true, "198.51.100.7", 40000, nullptr},
        {"MAPPED-ADDRESS IPv4", answer(0x0101, kMappedV4), true, "203.0.113.9", 8080, nullptr},
        {"XOR-MAPPED-ADDRESS IPv6", answer(0x0101, xor_v6), true, "2001:db8::1", 0x0050, nullptr},
        {"another transaction id", answer(0x0101, kXorV4, VELNOR_STUN_MAGIC_COOKIE, other_tx), false, "", 0,
         "invalid transaction ID"},
        {"not a success answer", answer(0x0111, kXorV4), false, "", 0, "invalid message type"},
        {"bad cookie", answer(0x0101, kXorV4, 0x2112A443), false, "", 0, "invalid magic cookie"},
        {"header length disagrees", answer(0x0101, kXorV4, VELNOR_STUN_MAGIC_COOKIE, kTx, 4), false, "", 0,
         "invalid length"},
        {"too small", Bytes(19, 0), false, "", 0, "too small"},
        {"attribute past the end", answer(0x0101, {0x00, 0x20, 0x00, 0x10, 0, 1, 0, 0}), false, "", 0, "invalid data"},
        {"IPv4 with 12 bytes", answer(0x0101, {0x00, 0x01, 0x00, 0x0C, 0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), false, "",
         0, "Expected atribute length: 8"},
        {"family 3", answer(0x0101, {0x00, 0x01, 0x00, 0x08, 0, 3, 0, 0, 1, 2, 3, 4}), false, "", 0,
         "invalid address family"},
        {"length below 8", answer(0x0101, {0x00, 0x01, 0x00, 0x04, 0, 1, 0, 0}), false, "", 0, "invalid length 4"},
        {"no mapped address", answer(0x0101, kSoftware), false, "", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that a message from an earlier row can't satisfy this
        // one.
        kxtest::LogCapture logs;
        char address[VELNOR_STUN_ADDRESS_SIZE] = {};
        uint16_t port = 0;
        // kTx is passed as the expected id for every row, whatever id the answer carries; that is
        // what makes the row with other_tx fail.
        EXPECT_EQ(velnor_stun_parse_response(logs.log(), c.data.data(), c.data.size(), kTx, address, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(address), c.address);
            EXPECT_EQ(port, c.port);
        }
        if (c.log) EXPECT_TRUE(logs.contains(c.log));
    }
}

// Feeds one to four observed answers to the evaluator and checks the address, port, step and
// randomness it derives. In the row names a0 to a3 and p0 to p3 are the addresses and ports of the
// answers, in the order received.
TEST(StunAllocation, EveryRow) {
    // In each row the expected address is that of the last answer, even when the step was worked
    // out from earlier answers with another address.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, uint16_t>> answers;
        const char *address;
        uint16_t port;
        int32_t increment;
        bool random;
    };
    // Four distinct addresses; the rows turn on which of them are equal, not on their values.
    const char *A = "198.51.100.1", *B = "198.51.100.2", *C = "198.51.100.3", *D = "198.51.100.4";
    // With two or three answers the port moves past the last one if a step was found: 40000 and
    // 40004 give step 4 and 40004 + 2 * 4 = 40012, while 100, 102, 104 give 104 + 2 = 106. With
    // four answers the last port is returned unchanged. A gap between equal addresses is divided
    // by the answers it spans: 10 and 19, three apart, give 3. When no steps agree, the first that
    // isn't zero is taken and random is set: 10, 10, 13, 20 gives 3.
    const Case cases[] = {
        {"one answer", {{A, 5000}}, A, 5000, 0, false},
        {"two, same address", {{A, 40000}, {A, 40004}}, A, 40012, 4, false},
        {"two, different addresses", {{A, 40000}, {B, 40004}}, B, 40004, 0, false},
        {"three equal, steady", {{A, 100}, {A, 102}, {A, 104}}, A, 106, 2, false},
        {"three equal, uneven", {{A, 50000}, {A, 50001}, {A, 50003}}, A, 50004, 1, true},
        {"three equal, first two ports the same", {{A, 50000}, {A, 50000}, {A, 50003}}, A, 50006, 3, true},
        {"three, a0 = a1", {{A, 100}, {A, 103}, {B, 200}}, B, 203, 3, false},
        {"three, a0 = a2", {{A, 100}, {B, 900}, {A, 104}}, A, 106, 2, false},
        {"three, a1 = a2", {{B, 900}, {A, 100}, {A, 105}}, A, 110, 5, false},
        {"three different", {{A, 1}, {B, 2}, {C, 3}}, C, 3, 0, false},
        {"four equal, steady", {{A, 10}, {A, 13}, {A, 16}, {A, 19}}, A, 19, 3, false},
        {"four equal, two of three agree", {{A, 10}, {A, 13}, {A, 20}, {A, 23}}, A, 23, 3, false},
        {"four equal, last two agree", {{A, 10}, {A, 12}, {A, 17}, {A, 22}}, A, 22, 5, false},
        {"four equal, all differ", {{A, 10}, {A, 11}, {A, 13}, {A, 20}}, A, 20, 1, true},
        {"four equal, all differ, p1 = p0", {{A, 10}, {A, 10}, {A, 13}, {A, 20}}, A, 20, 3, true},
        {"a0 = a1 = a2, steady", {{A, 10}, {A, 12}, {A, 14}, {B, 99}}, B, 99, 2, false},
        {"a0 = a1 = a2, uneven", {{A, 10}, {A, 12}, {A, 15}, {B, 99}}, B, 99, 2, true},
        {"a0 = a1 = a3, steady", {{A, 10}, {A, 12}, {B, 99}, {A, 16}}, A, 16, 2, false},
        {"a0 = a1 = a3, p1 = p0", {{A, 10}, {A, 10}, {B, 99}, {A, 16}}, A, 16, 3, true},
        {"a0 = a1 only", {{A, 10}, {A, 14}, {B, 99}, {C, 5}}, C, 5, 4, false},
        {"a0 = a2 = a3, steady", {{A, 10}, {B, 99}, {A, 14}, {A, 16}}, A, 16, 2, false},
        {"a0 = a2 = a3, p3 = p2", {{A, 10}, {B, 99}, {A, 14}, {A, 14}}, A, 14, 2, true},
        {"a0 = a2 only", {{A, 10}, {B, 99}, {A, 16}, {C, 5}}, C, 5, 3, false},
        {"a0 = a3 only: three steps apart", {{A, 10}, {B, 99}, {C, 5}, {A, 19}}, A, 19, 3, false},
        {"a1 = a3 only: two steps apart", {{B, 99}, {A, 10}, {C, 5}, {A, 16}}, A, 16, 3, false},
        {"a1 = a2 = a3, steady", {{B, 99}, {A, 10}, {A, 12}, {A, 14}}, A, 14, 2, false},
        {"a1 = a2 = a3, p3 = p2", {{B, 99}, {A, 10}, {A, 13}, {A, 13}}, A, 13, 3, true},
        {"a1 = a2 only: one step", {{B, 99}, {A, 10}, {A, 14}, {C, 5}}, C, 5, 4, false},
        {"a2 = a3 only: one step", {{B, 99}, {C, 5}, {A, 10}, {A, 16}}, A, 16, 6, false},
        {"four different", {{A, 1}, {B, 2}, {C, 3}, {D, 4}}, D, 4, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VelnorStunAnswer> answers;
        for (const auto &[addr, port] : c.answers) {
            VelnorStunAnswer a = {};
            // Bounded by the array's size and terminated, so the evaluator gets a proper C string.
            snprintf(a.address, sizeof(a.address), "%s", addr);
            a.port = port;
            answers.push_back(a);
        }
        char address[VELNOR_STUN_ADDRESS_SIZE] = {};
        uint16_t port = 0;
        // No row expects -7, and random starts as the opposite of what the row wants, so an
        // evaluator that leaves an output unwritten fails.
        int32_t inc = -7;
        bool random = !c.random;
        velnor_stun_allocation_evaluate(nullptr, answers.data(), answers.size(), address, &port, &inc, &random);
        EXPECT_STREQ(address, c.address);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(inc, c.increment);
        EXPECT_EQ(random, c.random);
    }
}

// Checks the error code and the entries separately, because a parse that fails midway still hands
// over what it read before the bad line.
TEST(StunList, Parse) {
    struct Case {
        const char *name;
        std::string text;
        VelnorErrorCode err;
        std::vector<std::string> entries;
    };
    // 261 bytes before the newline, over the limit of 258. The row then expects ok:5, so the
    // parser has to skip to the next line and not give up.
    const std::string long_line = std::string(259, 'a') + ":1\n";
    std::string twelve;
    // Two entries more than are kept: h10 and h11 are dropped, and the parse still reports
    // success.
    for (int i = 0; i < 12; i++) twelve += "h" + std::to_string(i) + ":" + std::to_string(1000 + i) + "\n";
    // 65536 is one more than a 16-bit port can hold; cut down to uint16_t it would become 0, so
    // the range has to be checked before narrowing. Several texts have no final newline, where the
    // last line still counts.
    const Case cases[] = {
        {"lines with CR LF and without", "stun.a:3478\r\nstun.b:19302\nstun.c:19305", VELNOR_ERR_SUCCESS,
         {"stun.a:3478", "stun.b:19302", "stun.c:19305"}},
        {"a line over 258 bytes is skipped", long_line + "ok:5", VELNOR_ERR_SUCCESS, {"ok:5"}},
        {"at most 10 entries", twelve, VELNOR_ERR_SUCCESS,
         {"h0:1000", "h1:1001", "h2:1002", "h3:1003", "h4:1004", "h5:1005", "h6:1006", "h7:1007", "h8:1008", "h9:1009"}},
        {"no colon ends the parse, keeping what was read", "a:1\nnocolon\nb:2\n", VELNOR_ERR_INVALID_DATA, {"a:1"}},
        {"a port that is no number", "a:1\nb:x\n", VELNOR_ERR_INVALID_DATA, {"a:1"}},
        {"a port out of range", "a:65536\n", VELNOR_ERR_INVALID_DATA, {}},
        {"empty", "", VELNOR_ERR_SUCCESS, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VelnorStunServer servers[VELNOR_STUN_SERVERS_MAX];
        size_t count = 0;
        EXPECT_EQ(velnor_stun_list_parse(nullptr, c.text.data(), c.text.size(), servers, VELNOR_STUN_SERVERS_MAX, &count),
                  c.err);
        // Joined back to host:port, so that one comparison covers the count, the order and both
        // fields.
        std::vector<std::string> got;
        for (size_t i = 0; i < count; i++) got.push_back(std::string(servers[i].host) + ":" + std::to_string(servers[i].port));
        EXPECT_EQ(got, c.entries);
        // Runs for failed rows as well: the entries read before the error were handed to the
        // caller and are released by count.
        velnor_stun_servers_free(servers, count);
    }
}

// A constants file whose built-in STUN hosts are `address` and whose list address fails fast.
std::string constants_with_stun(const std::string &address) {
    std::string json = velnor_constants_generate_json(7);
    for (int i = 1; i <= 11; i++) {
        const std::string key = "\"stun_builtin_host_" + std::to_string(i) + "\": \"127.0.0.1\"";
        const size_t at = json.find(key);
        if (at != std::string::npos)
            json.replace(at, key.size(), "\"stun_builtin_host_" + std::to_string(i) + "\": \"" + address + "\"");
    }
    const std::string url = "\"stun_list_url\": \"127.0.0.1\"";
    const size_t at = json.find(url);
    if (at != std::string::npos) json.replace(at, url.size(), "\"stun_list_url\": \"https://" + address + ":9/list\"");
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    const std::string path = "/tmp/kx-stun-constants-" + std::to_string(getpid()) + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed on.
    std::ofstream(path) << json;
    velnor_constants_set_path(path);
    return path;
}

// The order after the first entry is shuffled, so the test checks only what holds for any shuffle:
// the first port, the number of entries on each other port, and that a second call gives the same
// order.
TEST(StunBuiltin, FirstStaysFirstAndTheOrderPersists) {
    const std::string path = constants_with_stun("127.0.0.1");
    VelnorStunServer a[VELNOR_STUN_BUILTIN_COUNT], b[VELNOR_STUN_BUILTIN_COUNT];
    ASSERT_TRUE(velnor_stun_builtin_servers(nullptr, a));
    ASSERT_TRUE(velnor_stun_builtin_servers(nullptr, b));
    EXPECT_EQ(a[0].port, 3478);
    int p19302 = 0, p19305 = 0;
    for (size_t i = 0; i < VELNOR_STUN_BUILTIN_COUNT; i++) {
        // The hosts all have the same address here, so the port is what tells entries apart. This
        // also carries the check on a[0] over to b[0].
        EXPECT_EQ(a[i].port, b[i].port);
        // The comparison adds 0 or 1. Five of each port and the one fixed entry make eleven.
        p19302 += a[i].port == 19302;
        p19305 += a[i].port == 19305;
    }
    EXPECT_EQ(p19302, 5);
    EXPECT_EQ(p19305, 5);
    // Each call filled its own array, so each array is released by itself.
    velnor_stun_servers_free(a, VELNOR_STUN_BUILTIN_COUNT);
    velnor_stun_servers_free(b, VELNOR_STUN_BUILTIN_COUNT);
    unlink(path.c_str());
}

// Nothing translates addresses between the socket and the servers, so the external address and
// port must be the socket's own. Two server ports on one address let the allocation test compare
// mappings towards different destinations.
TEST(StunCoturn, BindingAndAllocationTestOnLoopback) {
    const std::string address = kxtest::process_loopback(1);
    kxtest::Coturn turn(address, 3478), turn2(address, 19302);
    ASSERT_TRUE(turn.wait_ready() && turn2.wait_ready()) << "coturn did not answer on " << address;
    int sock = kxtest::udp_bound(address);
    const uint16_t local = kxtest::local_port(sock);
    kxtest::LogCapture logs;
    std::string host = address;
    // The entry borrows the buffer of host, so host must outlive it and the entry must not go to
    // velnor_stun_servers_free.
    VelnorStunServer server = {host.data(), 3478};
    char ext[VELNOR_STUN_ADDRESS_SIZE] = {};
    uint16_t port = 0;
    // The deadline is a point on the monotonic clock, not a duration, so the single binding and
    // the allocation test below share these 5 seconds. There is no stop pipe here.
    const VelnorStunBudget budget = {nullptr, velnor_time_now_monotonic_ms() + 5000};
    ASSERT_TRUE(velnor_stun_get_external_address_from_server(logs.log(), &server, ext, &port, &sock, &budget));
    EXPECT_EQ(std::string(ext), address);
    EXPECT_EQ(port, local);

    // Four answers from two servers: no NAT, so increment 0.
    VelnorStunServer servers[4] = {{host.data(), 3478}, {host.data(), 19302}, {host.data(), 3478}, {host.data(), 19302}};
    // Both start at values the checks below refuse, so outputs left unwritten would show.
    int32_t inc = -1;
    bool random = true;
    ASSERT_TRUE(velnor_stun_port_allocation_test(logs.log(), ext, &port, &inc, &random, servers, 4, &sock, &budget));
    EXPECT_EQ(inc, 0);
    EXPECT_FALSE(random);
    EXPECT_EQ(port, local);
    // Four answers have three steps between them, and here all three are 0.
    EXPECT_TRUE(logs.contains("Got 3 idential allocation increment calculations"));
    close(sock);
}

// A stop ends a STUN wait at once, and an unanswered server costs no more than the budget.
TEST(StunCoturn, WaitsEndAtStopAndBudget) {
    const std::string address = kxtest::process_loopback(1);
    int sock = kxtest::udp_bound(address);
    // Being bound, it queues the requests and draws no ICMP refusal, so the client meets plain
    // silence.
    const int silent = kxtest::udp_bound(address);  // takes requests, never answers
    std::string host = address;
    VelnorStunServer server = {host.data(), kxtest::local_port(silent)};
    VelnorStopPipe pipe;
    ASSERT_EQ(velnor_stop_pipe_init(&pipe), VELNOR_ERR_SUCCESS);
    char ext[VELNOR_STUN_ADDRESS_SIZE];
    uint16_t port;
    // The pipe isn't stopped yet, so this first wait tests the 300 ms deadline alone.
    const VelnorStunBudget budget = {&pipe, velnor_time_now_monotonic_ms() + 300};
    uint64_t t0 = velnor_time_now_monotonic_ms();
    EXPECT_FALSE(velnor_stun_get_external_address_from_server(nullptr, &server, ext, &port, &sock, &budget));
    EXPECT_LT(velnor_time_now_monotonic_ms() - t0, 4000u);  // well short of the 5 s wait
    // Stopped before the second call, so that wait begins with the stop already given.
    velnor_stop_pipe_stop(&pipe);
    // Its deadline lies beyond the 4 s bound checked below, so a return in time must come from the
    // stop and not from the budget.
    const VelnorStunBudget stopped = {&pipe, velnor_time_now_monotonic_ms() + 5000};
    t0 = velnor_time_now_monotonic_ms();
    EXPECT_FALSE(velnor_stun_get_external_address_from_server(nullptr, &server, ext, &port, &sock, &stopped));
    EXPECT_LT(velnor_time_now_monotonic_ms() - t0, 4000u);  // well short of the 5 s wait
    // Both budgets point at the pipe, so it is torn down only after the last wait has returned.
    velnor_stop_pipe_fini(&pipe);
    close(sock);
    close(silent);
}

}  // namespace
