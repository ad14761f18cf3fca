// Threads that share one transport, under ThreadSanitizer: DATA fragments sent from several
// threads while the console acknowledges them, feedback and congestion packets taking key
// positions under the send lock, and the receive thread ending its association in the middle
// of all this (the send buffer goes away under the lock every push holds).
#include <atomic>
#include <thread>

#include "transport_support.h"
#include "velnor/byteorder.h"
#include "velnor/congestion.h"

using namespace kxtest;

namespace {

// Plays three rounds, each with its own console and transport. Every round must see both accepted
// and refused sends, which shows that the association ended while the senders were still at work.
TEST(TakionStress, SendersAcksAndTheEndOfTheAssociationInterleave) {
    CryptPair local(VELNOR_GKCRYPT_INDEX_LOCAL), remote(VELNOR_GKCRYPT_INDEX_REMOTE);
    ASSERT_TRUE(local.ok && remote.ok);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        const std::string addr = "127.0.8." + std::to_string(110 + round);
        FakeConsole console(addr.c_str(), VELNOR_TAKION_STREAM_PORT);
        ASSERT_TRUE(console.bound());
        TakionRun run;
        run.on_event = [&](VelnorTakionEvent *e) {
            // on_event runs before the event is recorded. When wait_for() below reports CONNECTED,
            // the key is therefore already set and the senders can start.
            if (e->type == VELNOR_TAKION_EVENT_TYPE_CONNECTED) run.takion.gkcrypt_local = &local.engine;
        };
        VelnorTakionConnectParams p = run.params(console.address(), 12);
        ASSERT_EQ(run.connect(p), VELNOR_ERR_SUCCESS);
        ASSERT_TRUE(console.handshake(0x71000000u + uint32_t(round)));
        ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, 5000));

        // The console acknowledges every DATA it sees, cumulatively.
        std::atomic<bool> console_done{false};
        // While this thread runs it is the only one using the console. FakeConsole has no lock,
        // and recv() rewrites the peer that send() reads.
        std::thread acker([&] {
            // The 20 ms receive limit bounds how long the thread takes to notice console_done.
            while (!console_done) {
                Bytes d = console.recv(20);
                // The size test comes first because a time-out gives an empty vector. The other
                // two tests keep only control packets whose chunk type is DATA.
                if (d.size() < VELNOR_TAKION_DATA_HEADER_SIZE || (d[0] & 0x0f) != 0 || d[13] != 0) continue;
                // The sequence number sits at byte 17, behind the 13-byte packet header and the
                // 4-byte chunk header.
                VelnorTakionDataAck ack = {velnor_load_be32(d.data() + 17), VELNOR_TAKION_A_RWND, 0, 0};
                Bytes a(VELNOR_TAKION_DATA_ACK_PACKET_SIZE);
                velnor_takion_data_ack_format(a.data(), a.size(), console.client_tag, 0, &ack);
                console.send(a);
            }
        });

        VelnorPacketStats stats;
        ASSERT_EQ(velnor_packet_stats_init(&stats), VELNOR_ERR_SUCCESS);
        VelnorCongestionControl control{};
        // Congestion packets now leave from the control's side too, and compete with the senders
        // below for the same transport.
        ASSERT_EQ(velnor_congestion_control_start(&control, &run.takion, &stats, 0.05), VELNOR_ERR_SUCCESS);

        std::atomic<uint64_t> sent{0}, refused{0};
        std::atomic<bool> go{true};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; t++) {
            senders.emplace_back([&, t] {
                const uint8_t msg[] = {uint8_t(t), 1, 2, 3, 4, 5};
                while (go) {
                    const VelnorErrorCode err =
                        velnor_takion_send_message_data(&run.takion, 1, 1, msg, sizeof(msg), nullptr);
                    // Overflow is accepted and simply tried again, since the senders can outrun
                    // the acknowledgements. Any other error than these fails the test.
                    if (err == VELNOR_ERR_SUCCESS) sent++;
                    else if (err == VELNOR_ERR_DISCONNECTED) refused++;
                    else if (err != VELNOR_ERR_OVERFLOW) ADD_FAILURE() << velnor_error_string(err);
                    // One sender also sends feedback, so that both kinds of packet compete for key
                    // positions. The sequence number is the low 16 bits of sent and wraps at
                    // 65536.
                    if (t == 0) {
                        const uint8_t events[] = {0x80, 1, 2};
                        velnor_takion_send_feedback_history(&run.takion, uint16_t(sent.load()), 1, events,
                                                            sizeof(events));
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // The receive thread ends its association while the senders keep going.
        velnor_stop_pipe_stop(&run.takion.stop_pipe);
        ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_DISCONNECT, 1, 5000));
        // Leaves the senders time to run into the ended association; without it refused could stay
        // 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        go = false;
        // Everything that uses the transport is stopped before run.close(): first the senders,
        // then congestion control. The statistics go last, because the control was started with a
        // pointer to them.
        for (auto &t : senders) t.join();
        velnor_congestion_control_stop(&control);
        console_done = true;
        acker.join();
        run.close();
        velnor_packet_stats_fini(&stats);

        EXPECT_GT(sent.load(), 0u);
        EXPECT_GT(refused.load(), 0u) << "sends after the end are refused, not pushed into a freed buffer";
        // An acknowledgement event needs a message that was accepted for sending, so there can
        // never be more of them than successful sends.
        EXPECT_LE(run.of(VELNOR_TAKION_EVENT_TYPE_DATA_ACK).size(), sent.load());
    }
}

}  // namespace
