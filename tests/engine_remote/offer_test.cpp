// The OFFER: port guesses as tables, and offers made against coturn on this process's loopback
// address (no NAT: the port is kept) with the candidate lists each allocation gives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "remote_support.h"
#include "session_harness.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"

namespace {

// Each guess adds the step to the guess before it, folded value included: from 65530 by 2 the
// ports go 65532, 65534, then 65536 folds to 1025, and 1027 follows from there. The rows also pin
// a negative step near the bottom: by -4 the 1022 after 1026 turns into 65533, by -1 the ports run
// on below 1024 to 1018, and from 3 by -2 the guess 1 is kept and the next becomes 65534.
TEST(OfferGuesses, StepAndFold) {
    struct Case {
        uint16_t x;
        int32_t increment;
        std::vector<uint16_t> guesses;
    };
    const Case cases[] = {
        {65530, 2, {65532, 65534, 1025, 1027, 1029, 1031, 1033, 1035}},
        {1030, -4, {1026, 65533, 65529, 65525, 65521, 65517, 65513, 65509}},
        {1026, -1, {1025, 1024, 1023, 1022, 1021, 1020, 1019, 1018}},
        {40000, 4, {40004, 40008, 40012, 40016, 40020, 40024, 40028, 40032}},
        {3, -2, {1, 65534, 65532, 65530, 65528, 65526, 65524, 65522}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " step " + std::to_string(c.increment));
        // The function gets a bare pointer and no length, so the buffer must hold
        // VELNOR_HOLEPUNCH_STEP_GUESSES ports. The rows list eight, and the vectors compare equal
        // only if the constant is eight too.
        std::vector<uint16_t> got(VELNOR_HOLEPUNCH_STEP_GUESSES);
        velnor_holepunch_step_guesses(c.x, c.increment, got.data());
        EXPECT_EQ(got, c.guesses);
    }
}

// The guesses fan out from x: odd k gives x + (k + 1) / 2, even k gives x - k / 2, so for 1030 k 3
// is 1032 and k 12 is 1024. A result below 1024 moves up by 64511 (k 14: 1023 becomes 65534),
// while 65536, from 65530 with k 11, drops to 49152.
TEST(OfferGuesses, RandomAroundTheStunPort) {
    struct Case {
        uint16_t x;
        int32_t k;
        uint16_t port;
    };
    const Case cases[] = {
        {1030, 0, 1030},  {1030, 1, 1031},  {1030, 2, 1029},   {1030, 3, 1032},   {1030, 12, 1024},
        {1030, 13, 1037}, {1030, 14, 65534}, {1030, 15, 1038}, {1030, 73, 1067}, {1030, 74, 65504},
        {65530, 11, 49152}, {65530, 12, 65524},
    };
    for (const Case &c : cases) EXPECT_EQ(velnor_holepunch_random_guess(c.x, c.k), c.port) << c.x << " k " << c.k;
}

// Points the built-in STUN hosts at address and makes the result the constants file in use. A key
// the JSON lacks is skipped without an error. The caller deletes the file at the returned path.
std::string constants_with_stun(const std::string &address) {
    std::string json = velnor_constants_generate_json(7);
    for (int i = 1; i <= 11; i++) {
        // The quote after the number keeps host 1 from matching hosts 10 and 11.
        const std::string key = "\"stun_builtin_host_" + std::to_string(i) + "\": \"127.0.0.1\"";
        const size_t at = json.find(key);
        if (at != std::string::npos)
            json.replace(at, key.size(), "\"stun_builtin_host_" + std::to_string(i) + "\": \"" + address + "\"");
    }
    // The tests here start no list server on port 9, so the offers have to get by with the
    // built-in hosts set above.
    const std::string url = "\"stun_list_url\": \"127.0.0.1\"";
    const size_t at = json.find(url);
    if (at != std::string::npos) json.replace(at, url.size(), "\"stun_list_url\": \"https://" + address + ":9/list\"");
    const std::string path = "/tmp/kx-offer-constants-" + std::to_string(getpid()) + ".json";
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // handed on.
    std::ofstream(path) << json;
    velnor_constants_set_path(path);
    return path;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so it is good only for
// comparing one call with another. It is 0 if the directory cannot be opened.
size_t open_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// One session makes three offers in a row, so the rows depend on their order: the first measures
// the allocation, the later ones overwrite the result with a preset. The checks after the loop
// count on exactly three offers.
TEST(OfferCoturn, ListsByAllocation) {
    const std::string address = kxtest::process_loopback(1);
    const std::string path = constants_with_stun(address);
    kxtest::Coturn a(address, 3478), b(address, 19302), c(address, 19305);
    ASSERT_TRUE(a.wait_ready() && b.wait_ready() && c.wait_ready());
    kxtest::LogCapture logs;
    VelnorHolepunchSession *s = velnor_holepunch_session_init("token", logs.log());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->stun_allocation_increment, -1);

    struct Case {
        const char *name;
        int32_t preset_increment;  // -1: measure
        bool preset_random;
        size_t candidates;
        size_t stun_candidates;
    };
    const Case cases[] = {
        {"measured: the port is kept", -1, false, 2, 0},
        {"a NAT that steps by 3", 3, false, 10, 8},
        {"a NAT that allocates at random", 1, true, 77, 75},
    };
    uint16_t first_port = 0;
    size_t fds_after_first = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        // A preset other than -1 stands in for the measurement. The loopback keeps ports, so
        // stepping and random NATs can be had only this way.
        if (cs.preset_increment != -1) {
            s->stun_allocation_increment = cs.preset_increment;
            s->stun_random_allocation = cs.preset_random;
        }
        ASSERT_EQ(velnor_holepunch_session_create_offer(s), VELNOR_ERR_SUCCESS);
        ASSERT_NE(s->offer, nullptr);
        const VelnorHolepunchConnRequest *req = s->offer->conn_request;
        // The static and the local candidate close each list, after the guesses: 0 + 2, 8 + 2 and
        // 75 + 2.
        ASSERT_EQ(req->candidate_count, cs.candidates);
        const uint16_t p = kxtest::local_port(s->offer_sock_ipv4);
        // The socket is bound to the any-address: STUN reports the loopback source the kernel chose.
        const std::string external = req->candidates[req->candidate_count - 2].addr;
        EXPECT_EQ(external.rfind("127.", 0), 0u) << external;
        if (!first_port) first_port = p;
        size_t stun = 0;
        for (size_t i = 0; i < req->candidate_count; i++) {
            const VelnorHolepunchCandidate &cand = req->candidates[i];
            if (cand.type == VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN) {
                stun++;
                EXPECT_EQ(cand.addr, external);
            }
            EXPECT_STREQ(cand.mapped_addr, "0.0.0.0");
        }
        EXPECT_EQ(stun, cs.stun_candidates);
        const VelnorHolepunchCandidate &st = req->candidates[req->candidate_count - 2];
        const VelnorHolepunchCandidate &lo = req->candidates[req->candidate_count - 1];
        EXPECT_EQ(st.type, VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC);
        EXPECT_EQ(st.port, p);
        EXPECT_EQ(lo.type, VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
        EXPECT_EQ(lo.port, p);
        EXPECT_STREQ(s->regist_local_addr, lo.addr);
        EXPECT_EQ(s->local_candidates[0].type, VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL);
        // Slot 1 holds the offer's first candidate, whatever its type: the static one when the
        // port is kept, the first guess (p + 3) when the NAT steps by 3.
        EXPECT_EQ(s->local_candidates[1].port, req->candidates[0].port);
        if (cs.stun_candidates == 8) EXPECT_EQ(req->candidates[0].port, uint16_t(p + 3));
        EXPECT_EQ(req->sid, s->sid_local);
        EXPECT_EQ(req->nat_type, 2);
        EXPECT_EQ(s->offer_sock_ipv6, -1);  // the console takes no IPv6
        // A replaced offer's socket is closed, not left open.
        if (!fds_after_first) fds_after_first = open_fds();
        EXPECT_EQ(open_fds(), fds_after_first);
    }
    // Ids start at 1 and each offer takes one, so the third has 3 and the next request gets 4.
    EXPECT_EQ(s->offer->req_id, 3);
    EXPECT_EQ(s->next_request_id, 4u);
    // Later offers have sockets of their own, but this port stays that of the first.
    EXPECT_EQ(s->upnp_ctrl_port, first_port);
    EXPECT_TRUE(logs.contains("Overwriting previously unsent offer message"));
    EXPECT_TRUE(logs.contains("Overwriting previously unused message"));
    int32_t inc = 0;
    bool random = false;
    EXPECT_TRUE(velnor_holepunch_session_get_stun_allocation(s, &inc, &random));
    // These are the last row's presets: making an offer did not measure over them.
    EXPECT_EQ(inc, 1);
    EXPECT_TRUE(random);
    EXPECT_FALSE(velnor_holepunch_session_get_stun_allocation(nullptr, &inc, &random));
    velnor_holepunch_session_fini(s);
    unlink(path.c_str());
}

TEST(HolepunchSession, InitAndSockets) {
    kxtest::LogCapture logs;
    VelnorHolepunchSession *s = velnor_holepunch_session_init("abc", logs.log());
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->auth_header, "Authorization: Bearer abc");
    EXPECT_EQ(s->next_request_id, 1u);
    EXPECT_EQ(s->upnp_state, VELNOR_HOLEPUNCH_UPNP_UNKNOWN);
    EXPECT_EQ(s->random_guess_count, 75);
    EXPECT_EQ(s->random_socket_count, 10);
    EXPECT_EQ(strlen(s->push_context_id), 36u);
    // Positions 14 and 19 hold the version and variant digits of a random (version 4) UUID in its
    // 36-character form.
    EXPECT_EQ(s->push_context_id[14], '4');
    EXPECT_NE(std::string("89ab").find(s->push_context_id[19]), std::string::npos);
    velnor_holepunch_session_force_port_guessing(s, true);
    EXPECT_TRUE(s->force_port_guessing);
    EXPECT_EQ(velnor_get_holepunch_sock(s, VELNOR_HOLEPUNCH_PORT_TYPE_DATA), &s->data_sock);
    // A value outside the enum gives a null pointer and a log line, so callers must check before
    // they dereference.
    EXPECT_EQ(velnor_get_holepunch_sock(s, VelnorHolepunchPortType(2)), nullptr);
    EXPECT_TRUE(logs.contains("chose an invalid holepunch port type!"));
    // The chosen socket is also still an offer socket: fini closes it once.
    const int fd = kxtest::udp_bound("127.0.0.1");
    s->offer_sock_ipv4 = fd;
    s->ctrl_sock = fd;
    velnor_holepunch_session_fini(s);
    // F_GETFD fails on a descriptor that is not open. The check has to follow fini directly, since
    // a newly opened file could get the same number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
