// Cancels against the waits of the internet route's steps, under ThreadSanitizer: the
// notification waits of session creation and the session-message waits of a punch while
// notifications arrive, the WebSocket-open wait while the push server stays silent, and a punch
// and the acknowledgement poster with posts under way while the service stays silent. Every
// canceled wait must return CANCELED; the spread of how long a return took is printed (its
// goal, 1 s at p99, is a figure, not an assertion).
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "silent_host.h"
#include "velnor/constants.h"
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

// An account service that takes connections and never answers: every post stays in its TLS
// handshake until a cancel aborts it (or its 10 s time-out ends it). Its backlog holds every
// post of a run, so none hangs in its connect instead.
struct SilentService {
    kxtest::SilentHost silent{"", 1024};
    std::string host, path;
    SilentService() {
        if (!silent.ok()) return;
        auto json = nlohmann::json::parse(velnor_constants_generate_json(5));
        host = silent.host();
        json["psn_api_host"] = host;
        path = std::filesystem::temp_directory_path() / ("kx-silent-psn-" + std::to_string(getpid()) + ".json");
        std::ofstream(path) << json.dump();
        velnor_constants_set_path(path);
    }
    ~SilentService() {
        velnor_constants_set_path("");
        if (!path.empty()) std::filesystem::remove(path);
    }
};

constexpr const char *kSessionId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";

// The console's OFFER, as the push channel queues it.
std::string offer_notification() {
    const std::string offer =
        R"({\"action\":\"OFFER\",\"reqId\":7,\"error\":0,\"connRequest\":{\"sid\":513,\"peerSid\":0,)"
        R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":1,\"candidate\":[{\"type\":\"STATIC\",)"
        R"(\"addr\":\"192.0.2.9\",\"mappedAddr\":\"192.0.2.9\",\"port\":9304,\"mappedPort\":9304}],)"
        R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{},\"localHashedId\":\"AQIDBAUGBwgJCgsMDQ4PEBESExQ=\"}})";
    return R"({"dataType":"psn:sessionManager:sys:rps:sessionMessage:created","body":{"data":)"
           R"({"sessionMessage":{"payload":"ver=1.0, type=text, body=)" +
           offer + R"("}}}})";
}

// A session ready for its control punch: the console's OFFER queued, our offer prepared.
VelnorHolepunchSession *ready_to_punch(VelnorLog *log, uint64_t wait_ms) {
    VelnorHolepunchSession *s = velnor_holepunch_session_init("t", log);
    s->notification_wait_ms = wait_ms;
    strcpy(s->session_id, kSessionId);
    s->state |= VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
    const std::string n = offer_notification();
    velnor_holepunch_notification_push(s, velnor_holepunch_json_parse(n.data(), n.size()), n.data(), n.size());
    s->offer = static_cast<VelnorHolepunchSessionMessage *>(calloc(1, sizeof(VelnorHolepunchSessionMessage)));
    s->offer->action = VELNOR_HOLEPUNCH_ACTION_OFFER;
    s->local_candidates = static_cast<VelnorHolepunchCandidate *>(calloc(2, sizeof(VelnorHolepunchCandidate)));
    return s;
}

// A cancel that lands while a post is under way, on the punching thread (the acknowledgement of
// the console's OFFER, whose failure the punch passes over) or on a second thread that posts
// acknowledgements as the WebSocket's poster does, must still end the punch: the aborted post
// must not use the cancel up. A swallowed cancel shows as the punch's next wait timing out.
TEST(PsnCancelStress, CancelDuringAPostEndsThePunch) {
    SilentService service;
    ASSERT_FALSE(service.path.empty());
    VelnorLog quiet{0, nullptr, nullptr};
    if (getenv("KX_TEST_ECHO_LOG"))
        velnor_log_init(&quiet, VELNOR_LOG_ALL, [](uint32_t, const char *m, void *) { fprintf(stderr, "%s\n", m); },
                        nullptr);
    constexpr uint64_t kWaitMs = 2000;  // the punch's waits; 30 s in the product
    std::mt19937 rng(11);
    std::vector<double> latencies;
    for (int i = 0; i < 24; i++) {
        SCOPED_TRACE(i);
        VelnorHolepunchSession *s = ready_to_punch(&quiet, kWaitMs);
        std::atomic<bool> done{false};
        std::thread poster;
        if (i % 2)
            poster = std::thread([&] {
                while (!done) {
                    velnor_holepunch_send_result(s, 9);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        std::atomic<int64_t> canceled_at{0};
        const int delay_ms = int(rng() % 300);
        std::thread canceler([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            canceled_at = Clock::now().time_since_epoch().count();
            velnor_holepunch_main_thread_cancel(s, i % 4 < 2);
        });
        const VelnorErrorCode err = velnor_holepunch_session_punch_hole(s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL);
        const int64_t end = Clock::now().time_since_epoch().count();
        canceler.join();
        done = true;
        if (poster.joinable()) poster.join();
        velnor_holepunch_session_fini(s);
        ASSERT_EQ(err, VELNOR_ERR_CANCELED) << "with " << (i % 2 ? "a" : "no") << " second poster";
        latencies.push_back(double(end - canceled_at.load()) / 1e6);
    }
    report("punch canceled during a post", latencies);
}

// The WebSocket's acknowledgement poster with posts under way (the push channel and the service
// both silent) while the punch waits for the RESULT of its offer: whichever thread sees the
// cancel first, the wait returns CANCELED, and the poster's post ends with the cancel or the
// stop, never by running out its 10 s.
TEST(PsnCancelStress, CancelWhileTheAcknowledgementPosterPosts) {
    SilentService service;
    ASSERT_FALSE(service.path.empty());
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
        bool has(const char *part) {
            std::lock_guard lock(mutex);
            for (const auto &l : all)
                if (l.find(part) != std::string::npos) return true;
            return false;
        }
    };
    std::mt19937 rng(13);
    std::vector<double> latencies, ends;
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        Lines lines;
        VelnorLog log{};
        velnor_log_init(&log, VELNOR_LOG_ALL, [](uint32_t, const char *m, void *u) {
            auto *l = static_cast<Lines *>(u);
            std::lock_guard lock(l->mutex);
            l->all.push_back(m);
        }, &lines);
        VelnorHolepunchSession *s = velnor_holepunch_session_init("t", &log);
        s->notification_wait_ms = 2000;
        strcpy(s->session_id, kSessionId);
        s->ws_fqdn = strdup(service.host.c_str());
        ASSERT_EQ(velnor_holepunch_ws_start(s), VELNOR_ERR_SUCCESS);
        for (uint16_t id = 1; id <= 3; id++) velnor_holepunch_queue_ack(s, id);
        std::atomic<int64_t> canceled_at{0};
        const int delay_ms = 20 + int(rng() % 280);
        std::thread canceler([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            canceled_at = Clock::now().time_since_epoch().count();
            velnor_holepunch_main_thread_cancel(s, i % 2 == 0);
        });
        VelnorHolepunchSessionMessage *m = nullptr;
        const VelnorErrorCode err = velnor_holepunch_wait_for_session_message(s, &m, VELNOR_HOLEPUNCH_ACTION_RESULT);
        latencies.push_back(double(Clock::now().time_since_epoch().count() - canceled_at.load()) / 1e6);
        canceler.join();
        velnor_holepunch_session_message_free(m);
        const auto t0 = Clock::now();
        velnor_holepunch_session_fini(s);  // stops the WebSocket and joins the poster
        ends.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ASSERT_EQ(err, VELNOR_ERR_CANCELED);
        EXPECT_TRUE(lines.has("http_send_session_message: canceled"));
        ASSERT_FALSE(lines.has("Timeout was reached")) << "a post outlived the cancel and the stop";
    }
    report("RESULT wait beside the acknowledgement poster", latencies);
    report("the session's end with the poster's post under way (not a wait)", ends);
}

TEST(PsnCancelStress, WebSocketOpenWait) {
    // A push server that accepts and never says a word.
    kxtest::SilentHost pushServer;
    ASSERT_TRUE(pushServer.ok());
    const std::string fqdn = pushServer.host();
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
    report("WebSocket open wait", latencies);
    report("the WebSocket thread's end after the cancel (not a wait)", ends);
}

}  // namespace
