// Sessions brought up and taken down by the model against the console simulator on this
// process's own loopback address: LAN to streaming and back, a standby console woken, the
// serial races, synthetic input and frame reads over the socket, quit while streaming. The
// model's searches without a host are pointed at the simulator's address: nothing leaves
// loopback.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "../engine_session/e2e_support.h"
#include "KxCore/ImageExport.h"
#include "KxCore/PixelUtil.h"
#include "CVelnorShim/shim.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/RegisteredConsole.h"
#include "KxRemote/RemoteError.h"
#include "kxsim/encoder.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "model_support.h"
#include "paired_credentials.h"

#include <QImage>

using kxtest::ModelRig;
using lumra::AppModel;
using Phase = lumra::AppModel::Phase;
using json = nlohmann::json;

namespace {

constexpr int kStreamMs = 30000;
const char kAccountID[] = "AQIDBAUGBwg=";

kxsim::Config consoleConfig(bool standby = false) {
    kxsim::Config c = kxtest::sim_config(kxtest::process_loopback(0), true);
    memcpy(c.regist_key.data(), "0a1b2c3d4e5f6789", 16);
    c.heartbeat_interval_ms = 0;
    c.stream.enabled = true;
    c.standby = standby;
    c.nickname = "Sim Living Room";
    return c;
}

// A rig whose "broadcast" searches the simulator's own address, with hooks on each search.
struct SimRig : ModelRig {
    std::mutex lock;
    std::vector<std::optional<std::string>> searches;
    std::function<void()> beforeSearch;  // runs on the attempt's thread
    std::atomic<int> wakes{0};

    explicit SimRig(const kxsim::Config &c) {
        creds->value = kxtest::pairedCredentials(c, c.address, kAccountID);
        const std::string address = c.address;
        services.discover = [this, address](const std::optional<std::string> &host, int64_t ms) {
            {
                std::lock_guard g(lock);
                searches.push_back(host);
            }
            if (beforeSearch) beforeSearch();
            return kx::ConsoleNetwork::discover(host ? *host : address, ms);
        };
        services.wake = [this](const kx::RegisteredConsole &console) {
            ++wakes;
            kx::ConsoleNetwork::wake(console);
        };
        services.afterWakeSeconds = 0.3;
        // A console not found on the LAN ends at the account service, which stays out of these tests.
        services.freshTokens = [](const kx::PSNTokens &t) { return t; };
        services.listConsoles = [](const std::string &) -> std::vector<kx::PSNConsole> {
            throw kx::RemoteError("asked PlayStation Network");
        };
        std::filesystem::create_directories(std::filesystem::path(services.settingsPath).parent_path());
        // A small stream keeps the test light.
        std::ofstream(services.settingsPath)
            << R"({"profile": {"width": 640, "height": 360, "fps": 30, "bitrateKbps": 2000, "codec": "h264"}})";
    }
    size_t searchCount() {
        std::lock_guard g(lock);
        return searches.size();
    }
};

bool streaming(AppModel &m) { return m.phase().is(Phase::Kind::streaming); }

bool sawState(const kxsim::Console &console, const std::function<bool(const kxsim::InputArrival &)> &pred) {
    for (const auto &a : console.stream()->input_arrivals())
        if (pred(a)) return true;
    return false;
}

bool sawButtons(const kxsim::Console &console, uint32_t mask) {
    for (const auto &a : console.stream()->input_arrivals())
        if ((a.buttons & mask) == mask) return true;
    return false;
}

TEST(PlayerSession, LanToStreamingAndBack) {
    kxsim::Config cfg = consoleConfig();
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    auto &m = rig.make();
    ASSERT_EQ(m.phase(), Phase::ready());
    std::vector<std::string> phases;
    QObject::connect(&m, &AppModel::phaseChanged, [&] { phases.push_back(std::string(m.phase().name()) + ":" + m.phase().text); });

    EXPECT_EQ(rig.ask({{"cmd", "connect"}}), (json{{"ok", true}}));
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    EXPECT_EQ(m.route(), AppModel::Route::local);
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases[0], "connecting:Looking for Sim Living Room on this network…");
    EXPECT_EQ(phases[1], "connecting:Connecting to Sim Living Room…");
    EXPECT_EQ(phases.back(), "streaming:");
    EXPECT_EQ(rig.searchCount(), 1u) << "found at its stored address: no broadcast";
    ASSERT_TRUE(kxtest::spinUntil([&] { return m.pipeline().latestSource() != nullptr; }, kStreamMs));

    // Commands while streaming, over the socket.
    json status, press, pixels, capture, sequence;
    const std::string capturePath = rig.dir.path() + "/shot.png";
    kxtest::whileLooping([&] {
        kx::ControlClient client(rig.services.socketPath);
        status = client.send({{"cmd", "status"}});
        press = client.send({{"cmd", "press"}, {"buttons", {"cross", "r1"}}, {"ms", 400}});
        pixels = client.send({{"cmd", "pixels"}, {"out_w", 1000}, {"out_h", 0}, {"w", 100000}});
        capture = client.send({{"cmd", "capture"}, {"path", capturePath}});
        // The press plays out while this connection stays open.
        kxtest::wait_until([&] { return sawButtons(console, 1u << 0 | 1u << 9); }, 5000);
        sequence = client.send({{"cmd", "sequence"},
                                {"steps", {{{"at_ms", 0}, {"ms", 300}, {"stick", "right"}, {"x", -1.0}, {"y", 0.5}},
                                           {{"at_ms", 100}, {"ms", 300}, {"trigger", "r2"}, {"value", 0.5}}}}});
        kxtest::wait_until([&] { return sawState(console, [](const kxsim::InputArrival &a) { return a.r2 > 0; }); }, 5000);
    });
    EXPECT_EQ(sequence, (json{{"ok", true}, {"duration_ms", 400}}));
    EXPECT_TRUE(sawState(console, [](const kxsim::InputArrival &a) {
        return a.right_x == -32767 && a.right_y > 16000 && a.right_y < 16500 && a.r2 == 0;
    })) << "the right stick alone, first";
    EXPECT_TRUE(sawState(console, [](const kxsim::InputArrival &a) { return a.right_x == -32767 && a.r2 >= 127 && a.r2 <= 128; }))
        << "then the stick and the trigger together";
    EXPECT_EQ(status["phase"], "streaming");
    EXPECT_EQ(status["route"], "local");
    EXPECT_EQ(press, (json{{"ok", true}, {"duration_ms", 400}}));
    EXPECT_TRUE(sawButtons(console, 1u << 0 | 1u << 9)) << "the console never saw cross and r1";
    EXPECT_EQ(pixels["width"], 256);
    EXPECT_EQ(pixels["height"], 1);
    EXPECT_EQ(capture["ok"], true) << capture.dump();
    EXPECT_EQ(capture["width"], 640);
    EXPECT_EQ(capture["which"], "source");
    struct stat st {};
    EXPECT_EQ(stat(capturePath.c_str(), &st), 0);
    // Over a file that is no PNG, or through a symbolic link, nothing is written.
    const std::string notPng = rig.dir.path() + "/notes.txt", link = rig.dir.path() + "/link.png";
    std::ofstream(notPng) << "my notes";
    ASSERT_EQ(symlink(notPng.c_str(), link.c_str()), 0);
    for (const auto &target : {notPng, link}) {
        const json r = rig.ask({{"cmd", "capture"}, {"path", target}});
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "could not write " + target}}));
    }
    std::ifstream notes(notPng);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "my notes");
    const json again = rig.ask({{"cmd", "capture"}, {"path", capturePath}});
    EXPECT_EQ(again["ok"], true) << "a PNG file may be replaced";

    // Stop while a button is held: the console sees every button released, the phase is ready.
    bool released = false;
    kxtest::whileLooping([&] {
        kx::ControlClient holder(rig.services.socketPath), stopper(rig.services.socketPath);
        EXPECT_EQ(holder.send({{"cmd", "press"}, {"buttons", {"triangle"}}, {"ms", 8000}})["ok"], true);
        ASSERT_TRUE(kxtest::wait_until([&] { return sawButtons(console, 1u << 3); }, 5000));
        EXPECT_EQ(stopper.send({{"cmd", "disconnect"}}), (json{{"ok", true}}));
        released = kxtest::wait_until(
            [&] {
                const auto arrivals = console.stream()->input_arrivals();
                return !arrivals.empty() && arrivals.back().buttons == 0;
            },
            5000);
    });
    EXPECT_TRUE(released) << "the console did not see the neutral state";
    EXPECT_EQ(m.phase(), Phase::ready());
    EXPECT_FALSE(m.hasSession());
    EXPECT_EQ(m.route(), AppModel::Route::local) << "the route stays until the next session";
    rig.model.reset();
}

TEST(PlayerSession, StandbyConsoleIsWoken) {
    kxsim::Config cfg = consoleConfig(true);
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    auto &m = rig.make();
    std::vector<std::string> texts;
    QObject::connect(&m, &AppModel::phaseChanged, [&] { texts.push_back(m.phase().text); });
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    EXPECT_EQ(rig.wakes.load(), 1);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Waking Sim Living Room…"), texts.end());
    m.disconnect();
    rig.model.reset();
}

// Stop while the console sleeps: the waking step finds the attempt stopped and sends nothing.
TEST(PlayerSession, StopWhileTheConsoleSleepsSendsNoWakeUp) {
    kxsim::Config cfg = consoleConfig(true);
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    std::atomic<bool> release{false}, inSearch{false};
    rig.beforeSearch = [&] {
        inSearch = true;
        kxtest::wait_until([&] { return release.load(); }, 10000);
    };
    auto &m = rig.make();
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return inSearch.load(); }));
    m.disconnect();
    release = true;
    kxtest::spinUntil([&] { return false; }, 1500);  // the attempt runs to its end
    EXPECT_EQ(rig.wakes.load(), 0);
    EXPECT_EQ(m.phase(), Phase::ready());
    EXPECT_EQ(kx::ConsoleNetwork::discover(cfg.address, 500).at(0).state, "standby");
    rig.model.reset();
}

// disconnect and connect during the first search, and connect twice: one attempt streams,
// the stale one's results are dropped, and the console gets one session request.
TEST(PlayerSession, StaleAttemptsAreDropped) {
    kxsim::Config cfg = consoleConfig();
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    rig.beforeSearch = [&] {
        if (held++ == 0) kxtest::wait_until([&] { return release.load(); }, 10000);  // the first search only
    };
    auto &m = rig.make();
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return held.load() == 1; }));
    m.disconnect();
    m.connect();
    m.connect();  // refused while connecting
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    release = true;  // the first attempt now finds the console too
    std::vector<std::string> later;
    QObject::connect(&m, &AppModel::phaseChanged, [&] { later.push_back(m.phase().name()); });
    kxtest::spinUntil([&] { return false; }, 1500);
    EXPECT_TRUE(later.empty()) << "a stale attempt changed the phase to " << later.front();
    EXPECT_TRUE(streaming(m));
    EXPECT_EQ(console.session_request_count(), 1);
    EXPECT_EQ(rig.searchCount(), 2u) << "two attempts, each found the console at once";
    m.disconnect();
    rig.model.reset();
}

// Holds the pipeline's ingest, so that the newest source frame stays put while a request
// reads it: a request can take longer than a frame's interval on a busy machine. The ingest
// thread parks in the pipeline's verdict hook, before the frame it carries becomes the newest.
class IngestGate {
public:
    // Before the first frame.
    void install(kx::FramePipeline &pipeline) {
        pipeline.onVerdict = [this](int64_t, const kx::FrameVerdict &) {
            std::unique_lock g(lock_);
            if (!closed_) return;
            parked_ = true;
            wake_.notify_all();
            // Bounded: a test that fails between close() and open() lets the stream go on.
            wake_.wait_for(g, std::chrono::seconds(30), [this] { return !closed_; });
            parked_ = false;
        };
    }
    // True once the ingest thread is parked: no frame becomes the newest until open().
    bool close() {
        std::unique_lock g(lock_);
        closed_ = true;
        return wake_.wait_for(g, std::chrono::seconds(30), [this] { return parked_; });
    }
    void open() {
        std::lock_guard g(lock_);
        closed_ = false;
        wake_.notify_all();
    }
    ~IngestGate() { open(); }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool closed_ = false, parked_ = false;
};

// "pixels" and "capture" read exactly the frame they name: the reply's samples and the saved
// files against ImageExport of that same frame, the newest when the request came, while the
// stream keeps sending.
TEST(PlayerSession, PixelsAndCapturesAreExactlyTheFrame) {
    kxsim::Config cfg = consoleConfig();
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    IngestGate gate;  // outlives the model, whose pipeline calls it
    SimRig rig(cfg);
    auto &m = rig.make();
    gate.install(m.pipeline());
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    ASSERT_TRUE(kxtest::spinUntil([&] { return m.pipeline().latestSource() != nullptr; }, kStreamMs));

    // The PNG's pixels, RGBA rows from the top, as the capture wrote them.
    auto pngPixels = [](const std::string &path) {
        QImage image(QString::fromStdString(path));
        image = image.convertToFormat(QImage::Format_RGBA8888);
        std::vector<uint8_t> out;
        for (int y = 0; y < image.height(); ++y)
            out.insert(out.end(), image.constScanLine(y), image.constScanLine(y) + size_t(image.width()) * 4);
        return out;
    };
    // Runs `ask` with the ingest held; the newest source frame, which stayed the same across it.
    auto onOneFrame = [&](const std::function<json()> &ask, json *reply) -> kx::PixelBufferRef {
        // The stream goes on between requests, so each reads another frame.
        const kx::PixelBufferRef earlier = m.pipeline().latestSource();
        if (!kxtest::spinUntil([&] { return m.pipeline().latestSource() != earlier; }, kStreamMs)) return nullptr;
        if (!gate.close()) return nullptr;
        const kx::PixelBufferRef frame = m.pipeline().latestSource();
        *reply = ask();
        const bool same = m.pipeline().latestSource() == frame;
        gate.open();
        EXPECT_TRUE(same) << "a frame came in through the held ingest";
        return frame;
    };

    struct Grid {
        int x, y, w, h, outW, outH;
    };
    const Grid grids[] = {{0, 0, 640, 360, 64, 36}, {100, 50, 320, 180, 32, 18}, {600, 300, 40, 60, 7, 5}};
    for (const Grid &g : grids) {
        SCOPED_TRACE(g.x);
        json reply;
        const auto frame = onOneFrame(
            [&] {
                return rig.ask({{"cmd", "pixels"},
                                {"x", g.x},
                                {"y", g.y},
                                {"w", g.w},
                                {"h", g.h},
                                {"out_w", g.outW},
                                {"out_h", g.outH}});
            },
            &reply);
        ASSERT_TRUE(frame) << "no new frame, or the ingest never came to the gate";
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const auto samples = kx::base64DecodeStrict(reply["rgb"].get<std::string>());
        const auto expected = kx::ImageExport::rgbGrid(*frame, kx::Rect{double(g.x), double(g.y), double(g.w), double(g.h)},
                                                       g.outW, g.outH);
        ASSERT_TRUE(samples && expected);
        EXPECT_EQ(*samples, *expected);
    }

    {
        const std::string path = rig.dir.path() + "/source.png";
        json reply;
        const auto frame = onOneFrame([&] { return rig.ask({{"cmd", "capture"}, {"path", path}}); }, &reply);
        ASSERT_TRUE(frame) << "no new frame, or the ingest never came to the gate";
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const auto image = kx::ImageExport::cgImage(*frame);
        ASSERT_TRUE(image);
        EXPECT_EQ(pngPixels(path), image->pixels) << "the source capture is not the frame";
    }

    // The presented frame: a display stand-in takes one frame out; no other presentation follows.
    ASSERT_TRUE(kxtest::spinUntil([&] { return m.pipeline().dequeue(kx::Clock::now(), 1.0 / 60).has_value(); }, kStreamMs))
        << m.phase().name() << ": " << m.phase().text;
    const kx::PixelBufferRef presented = m.pipeline().latestPresented();
    ASSERT_TRUE(presented);
    const std::string path = rig.dir.path() + "/presented.png";
    const json reply = rig.ask({{"cmd", "capture"}, {"path", path}, {"which", "presented"}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["width"], presented->width());
    const auto image = kx::ImageExport::cgImage(*presented);
    ASSERT_TRUE(image);
    EXPECT_EQ(pngPixels(path), image->pixels) << "the presented capture is not the presented frame";
    m.disconnect();
    rig.model.reset();
}

// "latency" on the simulator's still picture, against the console's own record of when the
// stick arrived and when the first frame showing it left. The player counts from arming (just
// before the stick goes out) to the arrival of the changed frame; the console from the stick's
// arrival to that frame leaving: the two differ by the trips on loopback, within a frame.
TEST(PlayerSession, LatencyOnAStillPicture) {
    kxsim::Config cfg = consoleConfig();
    cfg.stream.still_picture = true;
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    auto &m = rig.make();
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    const double frameMs = 1000.0 / 30;
    // Beyond the two trips on loopback, the player's own threads' wake-ups make the difference:
    // within a frame on an idle machine, far more on a busy one (170 ms beside stress-ng), which
    // is latency the player really had. Of three measurements one must agree within a frame; a
    // player that took the wrong frame or the wrong start never would.
    std::string measured;
    bool agreed = false;
    for (int attempt = 0; attempt < 3 && !agreed; attempt++) {
        // Pictures of this stream have arrived and stopped changing.
        ASSERT_TRUE(kxtest::spinUntil([&] { return m.pipeline().probe().stillFor() > 0.8; }, kStreamMs));
        const size_t before = console.stream()->input_arrivals().size();
        json reply;
        const auto asked = std::chrono::steady_clock::now();
        kxtest::whileLooping([&] {
            kx::ControlClient client(rig.services.socketPath);
            reply = client.send({{"cmd", "latency"}, {"ms", 300}});
        });
        const double requestMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const double decodedMs = reply["input_to_decoded_ms"].get<double>();
        EXPECT_GT(reply["still_before_ms"].get<double>(), 500);
        EXPECT_LT(reply["still_before_ms"].get<double>(), 60000) << "counted from a picture of this stream";
        std::optional<kxsim::InputArrival> moved;
        const auto arrivals = console.stream()->input_arrivals();
        for (size_t i = before; i < arrivals.size() && !moved; i++)
            if (arrivals[i].left_x > 20000 && arrivals[i].shown_us) moved = arrivals[i];
        ASSERT_TRUE(moved) << "the console never showed the stick";
        const double consoleMs = double(moved->shown_us - moved->at_us) / 1000;
        // The frame leaves after the console's last packet is sent: its arrival may read a little earlier.
        EXPECT_GE(decodedMs, consoleMs - 1) << "console " << consoleMs << " ms";
        // Armed after the request came, the frame seen before the answer.
        EXPECT_LE(decodedMs, requestMs) << "counted from before the request, or past its answer";
        measured += " player " + std::to_string(decodedMs) + " ms, console " + std::to_string(consoleMs) + " ms;";
        agreed = decodedMs - consoleMs <= frameMs + 5;
    }
    EXPECT_TRUE(agreed) << "no measurement within a frame of the console's:" << measured;
    m.disconnect();
    rig.model.reset();
}

TEST(PlayerSession, QuitWhileStreamingReportsQuitAndRemovesTheSocket) {
    kxsim::Config cfg = consoleConfig();
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    setenv("LUMRA_TELEMETRY_URL", "https://127.0.0.1:9/report", 1);  // a closed loopback port
    SimRig rig(cfg);
    std::atomic<double> wall{1000};
    rig.services.telemetry.wallClock = [&] { return wall.load(); };
    auto &m = rig.make();
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    // The windowless player shows nothing: a display stand-in takes frames out and counts them.
    std::atomic<bool> stop{false};
    std::thread display([&] {
        while (!stop) {
            const double now = kx::Clock::now();
            if (auto f = m.pipeline().dequeue(now, 1.0 / 60)) m.pipeline().stats().presented(now, f->generated, f->arrival);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    kxtest::spinUntil([&] { return m.pipeline().stats().snapshot().presentedFPS > 0; }, 5000);
    for (int i = 0; i < lumra::Telemetry::kTicksPerWindow; ++i) m.refresh();
    wall = wall + 61;
    m.shutdown();
    stop = true;
    display.join();
    ASSERT_FALSE(m.telemetry().lastReport().isEmpty());
    const auto report = json::parse(m.telemetry().lastReport().toStdString());
    EXPECT_EQ(report["ended"], "quit");
    EXPECT_EQ(report["route"], "local");
    struct stat st {};
    EXPECT_NE(stat(rig.services.socketPath.c_str(), &st), 0) << "the socket file is gone";
    EXPECT_FALSE(m.hasSession());
    rig.model.reset();
    unsetenv("LUMRA_TELEMETRY_URL");
}

// A console found by the broadcast at another address than the stored one (its lease changed):
// with its MAC stored, or with no MAC stored, it is woken and streamed at the new address, and
// the new address is saved before the session starts. A console of the same name with another
// MAC is not the paired one: the attempt goes on to the account service.
TEST(PlayerSession, ConsoleAtANewAddress) {
    struct Case {
        const char *why;
        bool standby;
        const char *storedMac;  // nullptr: the console's own
        bool recognised;
    };
    const Case cases[] = {
        {"its MAC stored, ready", false, nullptr, true},
        {"its MAC stored, in rest mode", true, nullptr, true},
        {"no MAC stored", false, "", true},
        {"another console's MAC", false, "00:11:22:33:44:55", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = consoleConfig(c.standby);
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        SimRig rig(cfg);
        const std::string oldAddress = kxtest::process_loopback(1);  // nothing answers there
        rig.creds->value.console->address = oldAddress;
        if (c.storedMac) rig.creds->value.console->mac = c.storedMac;
        std::vector<std::pair<std::string, std::string>> saves;  // the address saved, the phase's text then
        rig.services.storeCredentials = [&](const kx::StoredCredentials &v) {
            rig.creds->value = v;
            saves.emplace_back(v.console ? v.console->address : "", rig.model ? rig.model->phase().text : "");
        };
        auto &m = rig.make();
        m.connect();
        ASSERT_TRUE(kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, kStreamMs));
        {
            std::lock_guard g(rig.lock);
            ASSERT_GE(rig.searches.size(), 2u);
            EXPECT_EQ(rig.searches[0], oldAddress) << "first at the stored address";
            EXPECT_EQ(rig.searches[1], std::nullopt) << "then by broadcast";
            for (size_t i = 2; i < rig.searches.size(); ++i) EXPECT_EQ(rig.searches[i], cfg.address) << "wake polls";
        }
        if (!c.recognised) {
            EXPECT_EQ(m.phase(), Phase::failed("asked PlayStation Network"));
            EXPECT_TRUE(saves.empty());
            EXPECT_EQ(m.credentials().console->address, oldAddress);
            EXPECT_EQ(rig.wakes.load(), 0);
            EXPECT_EQ(console.session_request_count(), 0);
            continue;
        }
        ASSERT_TRUE(streaming(m)) << m.phase().text;
        ASSERT_EQ(saves.size(), 1u);
        EXPECT_EQ(saves[0].first, cfg.address);
        EXPECT_EQ(saves[0].second, c.standby ? "Waking Sim Living Room…" : "Looking for Sim Living Room on this network…")
            << "saved before the session started";
        EXPECT_EQ(m.credentials().console->address, cfg.address);
        EXPECT_EQ(m.credentials().console->mac, c.storedMac ? c.storedMac : kx::RegisteredConsole::macText(cfg.mac.data()));
        EXPECT_EQ(rig.wakes.load(), c.standby ? 1 : 0);
        EXPECT_EQ(console.session_request_count(), 1);
        m.disconnect();
        rig.model.reset();
    }
}

// A console in rest mode that does not take the wake-up (here: a credential of another pairing)
// is polled the set number of times and the attempt ends with the did-not-wake text; nothing
// is stored and no session is asked for.
TEST(PlayerSession, ConsoleThatDoesNotWakeUp) {
    kxsim::Config cfg = consoleConfig(true);
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    auto &key = rig.creds->value.console->registKey;
    key[0] = key[0] == '9' ? '8' : '9';  // still hex text, another credential
    rig.services.wakePolls = 3;
    auto &m = rig.make();
    std::vector<std::string> phases;
    QObject::connect(&m, &AppModel::phaseChanged, [&] { phases.push_back(std::string(m.phase().name()) + ":" + m.phase().text); });
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, kStreamMs));
    EXPECT_EQ(phases, (std::vector<std::string>{"connecting:Looking for Sim Living Room on this network…",
                                                "connecting:Waking Sim Living Room…",
                                                "failed:Sim Living Room did not wake up."}));
    EXPECT_EQ(rig.wakes.load(), 1);
    EXPECT_EQ(rig.searchCount(), 1u + 3u) << "found asleep at its address, then three polls";
    EXPECT_FALSE(m.hasSession());
    EXPECT_EQ(console.session_request_count(), 0);
    EXPECT_EQ(rig.creds->saves, 0);
    EXPECT_EQ(kx::ConsoleNetwork::discover(cfg.address, 500).at(0).state, "standby");
    rig.model.reset();
}

// Keeps one thread from starting threads, as a system at its task limit does: that thread's
// real user becomes one without privileges and the process's RLIMIT_NPROC is 0, so the kernel
// refuses its clone() with EAGAIN; every other thread stays root, which the limit does not
// bind. Credentials are per thread in the kernel (the raw system calls, not glibc's wrappers,
// which change every thread), so hold() and lift() run on the thread held. Needs root (or
// CAP_SETUID); ok() is false otherwise. Needs no cgroup, so it works alike on every host.
class NoNewThreads {
public:
    NoNewThreads() { ok_ = geteuid() == 0 && getrlimit(RLIMIT_NPROC, &saved_) == 0; }
    ~NoNewThreads() { lift(); }
    bool ok() const { return ok_; }
    // The calling thread starts no thread until lift().
    bool hold() {
        if (!ok_ || held_) return false;
        const rlimit none{0, saved_.rlim_max};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) return false;
        // Real user nobody; effective and saved stay root, so files stay reachable and lift() may
        // return. Root's effective CAP_SYS_ADMIN and CAP_SYS_RESOURCE would pass the limit: they
        // leave the effective set of this thread only.
        if (syscall(SYS_setresuid, kNobody, uid_t(-1), uid_t(-1)) != 0 || !setEffectiveLimitCaps(false)) {
            syscall(SYS_setresuid, 0, uid_t(-1), uid_t(-1));
            setrlimit(RLIMIT_NPROC, &saved_);
            return false;
        }
        held_ = gettid();
        return true;
    }
    // On the thread that hold() held.
    void lift() {
        if (!held_) return;
        EXPECT_EQ(gettid(), held_) << "lift() on another thread than hold()";
        setEffectiveLimitCaps(true);
        syscall(SYS_setresuid, 0, uid_t(-1), uid_t(-1));
        setrlimit(RLIMIT_NPROC, &saved_);
        held_ = 0;
    }

private:
    static constexpr uid_t kNobody = 65534;
    static bool setEffectiveLimitCaps(bool on) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) return false;
        for (const int cap : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE}) {
            const uint32_t bit = 1u << (cap % 32);
            if (on)
                data[cap / 32].effective |= data[cap / 32].permitted & bit;
            else
                data[cap / 32].effective &= ~bit;
        }
        return syscall(SYS_capset, &header, data) == 0;
    }
    rlimit saved_{};
    bool ok_ = false;
    pid_t held_ = 0;
};

// A session that cannot be created (pairing keys of the wrong length, a stored profile the
// engine cannot take) or started (its thread cannot be made): the phase names the reason, the
// box is empty, the console was asked for nothing, and the next connect starts a new attempt.
TEST(PlayerSession, SessionThatCannotBeCreatedOrStarted) {
    struct Case {
        const char *why;
        std::function<void(SimRig &)> spoil;
        bool noThreads;
        std::string text;
    };
    const Case cases[] = {
        {"keys of the wrong length", [](SimRig &r) { r.creds->value.console->morning.resize(15); }, false,
         "Pairing data is incomplete. Pair with the console again."},
        {"a profile out of range",
         [](SimRig &r) {
             std::ofstream(r.services.settingsPath) << R"({"profile": {"width": 3000000000, "height": 360, "fps": 30,)"
                                                       R"( "bitrateKbps": 2000, "codec": "h264"}})";
         },
         false, "The stream profile's width (3000000000) is out of range."},
        {"no thread for the session", [](SimRig &) {}, true,
         std::string("Could not start the session: ") + kx_error_string(VELNOR_ERR_THREAD)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = consoleConfig();
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        SimRig rig(cfg);
        c.spoil(rig);
        NoNewThreads noThreads;
        if (c.noThreads && !noThreads.ok()) GTEST_SKIP() << "not root: no way to keep a thread from starting threads";
        // The session is made and started on the GUI thread once the search found the console:
        // from the first search on, that thread can start no thread. The search waits until the
        // GUI thread, which runs the loop below, has held itself.
        std::atomic<bool> searching{false}, held{false};
        if (c.noThreads)
            rig.beforeSearch = [&] {
                if (searching.exchange(true)) return;
                EXPECT_TRUE(kxtest::wait_until([&] { return held.load(); }, 30000));
            };
        auto &m = rig.make();
        m.connect();
        ASSERT_TRUE(kxtest::spinUntil(
            [&] {
                if (searching && !held) {
                    EXPECT_TRUE(noThreads.hold());
                    held = true;
                }
                return !m.phase().is(Phase::Kind::connecting);
            },
            kStreamMs));
        noThreads.lift();
        if (c.noThreads) EXPECT_TRUE(held.load());
        EXPECT_EQ(m.phase(), Phase::failed(c.text));
        EXPECT_FALSE(m.hasSession());
        EXPECT_EQ(console.session_request_count(), 0);
        m.connect();
        EXPECT_EQ(m.phase(), Phase::connecting("Looking for Sim Living Room on this network…"));
        if (c.noThreads) {
            ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
            m.disconnect();
        } else {
            kxtest::spinUntil([&] { return !m.phase().is(Phase::Kind::connecting); }, kStreamMs);
            EXPECT_EQ(m.phase(), Phase::failed(c.text));
        }
        rig.model.reset();
    }
}

// No thread can be started for the search (the system allows no more): the connect ends at
// once with a sentence instead of taking the player down, and works once threads can be made.
TEST(PlayerSession, NoThreadForTheSearch) {
    kxsim::Config cfg = consoleConfig();
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    NoNewThreads noThreads;
    if (!noThreads.ok()) GTEST_SKIP() << "not root: no way to keep a thread from starting threads";
    SimRig rig(cfg);
    auto &m = rig.make();
    ASSERT_TRUE(noThreads.hold());
    m.connect();
    noThreads.lift();
    EXPECT_EQ(m.phase(), Phase::failed("The player could not start a task for the connection: the system allows no "
                                       "more threads. Close some programs and try again."));
    EXPECT_EQ(rig.searchCount(), 0u);
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    m.disconnect();
    rig.model.reset();
}

// Two clients hold buttons through the control channel and one closes its connection in
// mid-press: the console sees that client's button released and the other's still held, and
// that client's step yet to come is dropped too; once the other closes, every button is released.
TEST(PlayerSession, ClosedControlConnectionReleasesOnlyItsOwnPress) {
    kxsim::Config cfg = consoleConfig();
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SimRig rig(cfg);
    auto &m = rig.make();
    m.connect();
    ASSERT_TRUE(kxtest::spinUntil([&] { return streaming(m); }, kStreamMs)) << m.phase().text;
    constexpr uint32_t kCross = 1u << 0, kTriangle = 1u << 3;
    const auto latest = [&]() -> std::optional<uint32_t> {
        const auto arrivals = console.stream()->input_arrivals();
        if (arrivals.empty()) return std::nullopt;
        return arrivals.back().buttons;
    };
    json first, second;
    bool both = false, onlyCross = false, none = false;
    int64_t actionsLeft = -1;
    kxtest::whileLooping([&] {
        auto holder = std::make_unique<kx::ControlClient>(rig.services.socketPath);
        auto other = std::make_unique<kx::ControlClient>(rig.services.socketPath);
        first = holder->send({{"cmd", "sequence"},
                              {"steps", {{{"at_ms", 0}, {"ms", 10000}, {"buttons", {"triangle"}}},
                                         {{"at_ms", 5000}, {"ms", 500}, {"buttons", {"square"}}}}}});
        second = other->send({{"cmd", "press"}, {"buttons", {"cross"}}, {"ms", 10000}});
        both = kxtest::wait_until([&] { return latest() == (kCross | kTriangle); }, 5000);
        holder.reset();  // closed in mid-press
        onlyCross = kxtest::wait_until([&] { return latest() == kCross; }, 5000);
        actionsLeft = m.mixer().status().syntheticActions;
        other.reset();
        none = kxtest::wait_until([&] { return latest() == 0u; }, 5000);
    });
    EXPECT_EQ(first, (json{{"ok", true}, {"duration_ms", 10000}}));
    EXPECT_EQ(second, (json{{"ok", true}, {"duration_ms", 10000}}));
    EXPECT_TRUE(both) << "the console never saw both buttons held";
    EXPECT_TRUE(onlyCross) << "the closed client's triangle was not released alone";
    EXPECT_EQ(actionsLeft, 1) << "the other client's press alone is left";
    EXPECT_TRUE(none) << "the second client's cross was not released";
    EXPECT_TRUE(streaming(m));
    m.disconnect();
    rig.model.reset();
}

}  // namespace
