// Cancels against the waits of the internet route's steps, under ThreadSanitizer: the
// notification waits of session creation and the session-message waits of a punch while
// notifications arrive, and the WebSocket-open wait while the push server stays silent. Every
// canceled wait must return CANCELED; the spread of how long a return took is printed (its
// goal, 1 s at p99, is a figure, not an assertion).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "velnor/holepunch.h"

namespace {

using Clock = std::chrono::steady_clock;

void push(VelnorHolepunchSession *s, const std::string &text) {
    velnor_holepunch_notification_push(s, velnor_holepunch_json_parse(text.data(), text.size()), text.data(),
                                       text.size());
}

void report(const char *what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    printf("%s: %zu cancels, p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal: p99 <= 1000 ms)\n", what, ms.size(),
           ms[ms.size() / 2], p99, ms.back());
}

// Each wait of the steps in turn: the session-created and member-created notification waits
// of session creation, and the OFFER, RESULT and ACCEPT waits of a punch, while notifications
// that match none of them keep arriving.
TEST(PsnCancelStress, WaitsReturnOnCancel) {
    VelnorLog quiet{0, nullptr, nullptr};
    const std::string other = R"({"dataType":"psn:sessionManager:sys:rps:members:deleted"})";
    const std::string ping = R"({"dataType":"psn:sessionManager:sys:rps:sessionMessage:created","body":{"data":)"
                             R"({"sessionMessage":{"payload":"body={\"action\":\"PING\",\"reqId\":1,\"error\":0,)"
                             R"(\"connRequest\":{}}"}}}})";
    const struct Wait {
        const char *name;
        bool notification;  // else a session message
        uint32_t mask;
    } waits[] = {
        {"session-created wait", true, VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_CREATED},
        {"member-created wait", true, VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED},
        {"OFFER wait", false, VELNOR_HOLEPUNCH_ACTION_OFFER},
        {"RESULT wait", false, VELNOR_HOLEPUNCH_ACTION_RESULT},
        {"ACCEPT wait", false, VELNOR_HOLEPUNCH_ACTION_ACCEPT},
    };
    std::vector<double> all;
    for (const Wait &w : waits) {
        SCOPED_TRACE(w.name);
        std::vector<double> latencies;
        std::mt19937 rng(7);
        for (int i = 0; i < 24; i++) {
            VelnorHolepunchSession *s = velnor_holepunch_session_init("t", &quiet);
            std::atomic<bool> done{false};
            std::atomic<int64_t> canceled_at{0};
            std::thread feeder([&] {
                while (!done) {
                    push(s, w.notification ? other : ping);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
            const int delay_us = int(rng() % 20000);
            std::thread canceler([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                canceled_at = Clock::now().time_since_epoch().count();
                velnor_holepunch_main_thread_cancel(s, i % 3 == 0);
            });
            VelnorErrorCode err;
            if (w.notification) {
                VelnorHolepunchNotification *n = nullptr;
                err = velnor_holepunch_wait_for_notification(s, &n, w.mask, 30000);
            } else {
                VelnorHolepunchSessionMessage *m = nullptr;
                err = velnor_holepunch_wait_for_session_message(s, &m, w.mask);
            }
            const int64_t end = Clock::now().time_since_epoch().count();
            canceler.join();
            done = true;
            feeder.join();
            EXPECT_EQ(err, VELNOR_ERR_CANCELED) << i;
            latencies.push_back(double(end - canceled_at.load()) / 1e6);
            velnor_holepunch_session_fini(s);
        }
        report(w.name, latencies);
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    report("notification and session-message waits together", all);
}

TEST(PsnCancelStress, WebSocketOpenWait) {
    // A push server that accepts and never says a word.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(listener, 16);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string fqdn = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    VelnorLog quiet{0, nullptr, nullptr};
    std::vector<double> latencies, ends;
    // From before the wait begins to well inside it; every third cancel leaves the WebSocket
    // running, the others stop it, so that its failure races the cancel.
    for (int i = 0; i < 18; i++) {
        VelnorHolepunchSession *s = velnor_holepunch_session_init("t", &quiet);
        s->ws_fqdn_override = strdup(fqdn.c_str());
        std::atomic<int64_t> canceled_at{0};
        std::thread canceler([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i < 6 ? i : 12 * i));
            canceled_at = Clock::now().time_since_epoch().count();
            velnor_holepunch_main_thread_cancel(s, i % 3 != 0);
        });
        EXPECT_EQ(velnor_holepunch_session_create(s), VELNOR_ERR_CANCELED) << i;
        latencies.push_back(double(Clock::now().time_since_epoch().count() - canceled_at.load()) / 1e6);
        canceler.join();
        const auto t0 = Clock::now();
        velnor_holepunch_session_fini(s);  // joins the WebSocket thread, stopped in its TLS connect
        ends.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    close(listener);
    report("WebSocket open wait", latencies);
    report("the WebSocket thread's end after the cancel (not a wait)", ends);
}

}  // namespace
