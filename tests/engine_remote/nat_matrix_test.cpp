// The offer and the probing through real NATs in the lab, one lab with its NATs switched per
// row (the harness and the rows are in nat_matrix.h). Needs root (skipped otherwise).
//
// The console probes first, as in a session (it has the client's OFFER before the client has
// the answer to it); rows marked client-first have the other order, which a loaded machine
// gives a session now and then.
//
// Every gateway but a bare one is a home router: it drops what the internet sends to its own
// address unasked, so early probes of either side leave no trace in the other side's gateway.
// A bare router keeps a conntrack entry for such a probe, addressed to itself. Its masquerade
// then moves its own site's flow to that peer onto another outside port, and every later flow
// of that socket with it (it maps by source), where the other side's router, which has only
// entries for the ports it was offered, lets nothing in. Behind a bare console router the
// client's early requests so end a punch through a stepping client NAT; with both routers bare
// nothing punches in either order.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nat_matrix.h"

namespace {

using kxtest::MatrixRow;
using kxtest::NetLab;
using kxtest::PunchOutcome;
using kxtest::run_command;

class NatMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
        if (run_command({"sh", "-c", "command -v turnserver && command -v nft && command -v miniupnpd && command -v upnpc"},
                        10000, true)
                .status != 0)
            GTEST_SKIP() << "coturn, nftables, miniupnpd and miniupnpc are needed (make deps)";
    }
};

// The UDP mapping of `port` on the gateway, as upnpc lists it ("" when there is none).
std::string upnp_mapping(const NetLab &lab, unsigned port) {
    const auto list = run_command(
        {"ip", "netns", "exec", lab.get("KX_NS_CLIENT"), "upnpc", "-u", lab.get("KX_UPNP_ROOTDESC_URL"), "-l"}, 30000, true);
    std::istringstream in(list.out);
    std::string line;
    while (std::getline(in, line))
        if (line.find("UDP") != std::string::npos && line.find(" " + std::to_string(port) + "->") != std::string::npos)
            return line;
    return "";
}

TEST_F(NatMatrix, OfferAndPunch) {
    NetLab lab({"--owner", std::to_string(getpid())});
    ASSERT_TRUE(lab.ok()) << "the lab did not come up";
    const std::string constants = kxtest::matrix_constants(lab);
    const auto wan = kxtest::split_list(lab.get("KX_CLIENT_GW_WAN_ALL"));
    ASSERT_EQ(wan.size(), 4u);
    {
        // The list's certificate is verified: with the machine's own trust, which lacks the lab's
        // root, the download fails and the built-in table serves the offer.
        SCOPED_TRACE("the STUN list without the lab's root");
        kxtest::PunchOptions opt;
        opt.site_overlay = false;
        opt.offer_only = true;
        const PunchOutcome r = kxtest::punch_once(lab, kxtest::matrix_constants(lab, true), opt);
        ASSERT_TRUE(r.ran) << r.failure;
        EXPECT_EQ(r.offer, VELNOR_ERR_SUCCESS) << r.client_log;
        EXPECT_TRUE(r.log_has("Getting stun servers from https://" + lab.get("KX_STUN_LIST_ADDR") +
                              "/stun.txt failed with CURL error SSL peer certificate"))
            << r.client_log;
    }
    const auto &rows = kxtest::matrix_rows();
    for (size_t i = 0; i < rows.size(); i++) {
        const MatrixRow &row = rows[i];
        SCOPED_TRACE(std::string(row.client_nat) + " / " + row.console_nat + (row.client_first ? ", client first" : ""));
        const uint16_t console_port = kxtest::row_console_port(i);
        ASSERT_TRUE(kxtest::switch_nats(lab, row, console_port));
        kxtest::PunchOptions opt;
        opt.upnp = row.upnp;
        opt.client_first = row.client_first;
        opt.console_port = console_port;
        std::string mapping_while_punched;
        unsigned upnp_port = 0;
        PunchOutcome r;
        opt.before_fini = [&](const PunchOutcome &so_far) {
            upnp_port = so_far.upnp_port;
            if (row.upnp) mapping_while_punched = upnp_mapping(lab, upnp_port);
        };
        r = kxtest::punch_once(lab, constants, opt);
        ASSERT_TRUE(r.ran) << r.failure << "\n" << r.client_log;
        ASSERT_EQ(r.offer, VELNOR_ERR_SUCCESS) << r.client_log;
        // The list came over HTTPS with the lab's root as the only trust, and its servers answered.
        EXPECT_FALSE(r.log_has("Getting stun servers returned error")) << r.client_log;
        if (!row.upnp) EXPECT_TRUE(r.log_has("Got response from STUN server stun1.kx-lab.test:3478")) << r.client_log;
        if (row.candidates) EXPECT_EQ(r.candidates.size(), row.candidates);
        ASSERT_GE(r.candidates.size(), 2u);
        const auto &stat = r.candidates[r.candidates.size() - 2];
        EXPECT_EQ(stat.type, unsigned(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC));
        EXPECT_EQ(r.candidates.back().type, unsigned(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL));
        EXPECT_EQ(r.candidates.back().addr, lab.get("KX_CLIENT_ADDR"));
        EXPECT_NE(lab.get("KX_CLIENT_GW_WAN_ALL").find(stat.addr), std::string::npos) << stat.addr;
        EXPECT_EQ(r.punched, row.expected) << r.client_log;
        if (row.client_log) EXPECT_TRUE(r.log_has(row.client_log)) << row.client_log << "\n" << r.client_log;
        const std::string client_nat = row.client_nat;
        if (client_nat == "bydest") EXPECT_EQ(stat.addr, wan[3]) << "the last answer's address";
        if (row.upnp) {
            EXPECT_EQ(r.upnp_state, VELNOR_HOLEPUNCH_UPNP_FOUND);
            // While the session lives the mapping is there, with a lease that runs out; fini deletes it.
            ASSERT_FALSE(mapping_while_punched.empty()) << "no mapping of port " << upnp_port;
            const std::string lease = mapping_while_punched.substr(mapping_while_punched.find_last_of(' ') + 1);
            EXPECT_GT(atol(lease.c_str()), 0) << mapping_while_punched;
            EXPECT_EQ(upnp_mapping(lab, upnp_port), "");
        }
        if (r.punched == VELNOR_ERR_SUCCESS) {
            EXPECT_EQ(r.chosen_addr, lab.get("KX_CONSOLE_GW_WAN"));
            EXPECT_EQ(r.chosen_port, console_port);
            EXPECT_FALSE(r.console_saw.empty()) << "the console's probing did not punch";
        }
        if (client_nat.rfind("kxnat", 0) == 0) {
            const int step = std::stoi(client_nat.substr(6));
            for (size_t i = 1; i < 8 && i < r.candidates.size(); i++)
                EXPECT_EQ(int(r.candidates[i].port), (int(r.candidates[i - 1].port) + step - 1024 + 64512) % 64512 + 1024);
            // Punched on a guess: the console's answer reached one of the stepped ports.
            std::set<std::string> guesses;
            for (const auto &c : r.candidates)
                if (c.type == VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN) guesses.insert(c.addr + ":" + std::to_string(c.port));
            if (r.punched == VELNOR_ERR_SUCCESS) EXPECT_EQ(guesses.count(r.console_saw), 1u) << r.console_saw;
        }
        // Through a bare router nothing got through: no answer reached the console either.
        if (row.console_nat == std::string("bare")) EXPECT_TRUE(r.console_saw.empty()) << r.console_saw;
    }
}

}  // namespace
