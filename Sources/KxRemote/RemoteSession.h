// One remote-play connection with one paired console. The engine's callbacks enter the
// player here: every encoded frame is decoded at once on the engine's transport thread and
// handed to the frame pipeline, audio goes to the audio player, engine events become
// SessionEvents and engine errors and warnings become log lines.
//
// Threads: construction, start() and close() on the owner's thread (close() on a background
// thread: it blocks until the engine's threads ended); setController() on the input thread;
// roundTripMs() and isHardwareDecoding() on the main thread; onEvent and onLog are called on
// engine threads. The object must not be released from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KxCore/AudioPlayer.h"
#include "KxCore/ControllerState.h"
#include "KxCore/Decoder.h"
#include "KxCore/Pipeline.h"
#include "KxRemote/RegisteredConsole.h"
#include "KxRemote/SessionEvent.h"
#include "KxRemote/StreamProfile.h"

struct kx_session;

namespace kx {

// The internet connect's outcome as the player reports it: `code` and `step` from the bridge's
// connect (code 0: the connect succeeded but starting the session failed, and `text` is that
// failure's), the NAT's port allocation, and the engine's text of the failing code.
InternetFailure internetFailureFor(int32_t code, int32_t step, bool randomPorts, int64_t increment,
                                   const std::string &text);

class RemoteSession {
public:
    // Creates the engine session; nothing runs yet. Throws RemoteError: pairing data that is
    // incomplete (account id not Base64 of 8 bytes, a key not 16 bytes), a profile value that
    // the session cannot carry, or an engine failure (an address that does not resolve).
    // `pipeline` and `audio` are shared with the model; a null one is not fed.
    RemoteSession(const RegisteredConsole &console, const std::string &accountID, const StreamProfile &profile,
                  std::shared_ptr<FramePipeline> pipeline, std::shared_ptr<AudioPlayer> audio,
                  std::optional<InternetRoute> internet = std::nullopt);
    // Closes first.
    ~RemoteSession();
    RemoteSession(const RemoteSession &) = delete;
    RemoteSession &operator=(const RemoteSession &) = delete;

    // Set before start(), never changed while the session runs. Called on engine threads.
    std::function<void(const SessionEvent &)> onEvent;
    std::function<void(const std::string &)> onLog;  // engine errors and warnings

    // Owner's thread, once. LAN: throws RemoteError when the engine cannot start the session.
    // Internet: runs the connect steps on a thread of their own and returns at once; they end
    // with a progress event (then the engine's own events) or an internetFailed event.
    void start();
    // Owner's background thread. Releases every button (the console's last controller state is
    // the neutral one, sent before the engine stops), ends the session and waits for the engine's
    // threads; no callback runs after it returns, and none feeds the pipeline or the audio player
    // once it began. A second call does nothing.
    void close();

    // Input thread: the controller state for the console. Nothing once close() began.
    void setController(const ControllerState &state);
    // Any thread but an event callback's: the console's login PIN. Nothing after close().
    void setLoginPin(const std::string &pin);
    // Main thread: the engine's measured round trip in milliseconds; 0 before the network
    // test and after close().
    double roundTripMs() const;

    // Tool hook for kx-stream and the lab, not for the player: each internet connect step's
    // code and time, the connect's outcome (also when close() canceled it, with the NAT's port
    // allocation) and a shorter wait for each account-service notification (0: the engine's).
    // Both run on the connect thread, which close() waits for.
    struct ConnectProbe {
        std::function<void(int32_t step, int32_t code, double ms)> onStep;
        std::function<void(int32_t step, int32_t code, int32_t natIncrement, bool natRandom)> onDone;
        uint64_t notificationWaitMs = 0;
    };
    // Owner's thread, before start(). False on the LAN route or after close().
    bool setConnectProbe(ConnectProbe probe);

    // Main thread: whether the last picture came from the hardware decoder.
    bool isHardwareDecoding() const { return hardwareDecoding_.load(std::memory_order_relaxed); }
    bool isInternet() const { return isInternet_; }
    const StreamProfile &profile() const { return profile_; }

private:
    struct Bridge;  // the bridge's callback slots
    friend struct Bridge;
    friend struct RemoteSessionTestAccess;  // tests inject engine callbacks through the handle

    bool frame(const uint8_t *buf, size_t size, int32_t framesLost);  // transport thread
    bool closing() const { return closing_.load(std::memory_order_acquire); }

    const StreamProfile profile_;
    const bool isInternet_;
    std::shared_ptr<FramePipeline> pipeline_;
    std::shared_ptr<AudioPlayer> audio_;
    std::unique_ptr<VideoDecoder> decoder_;

    // Guards handle_ only; held for one short bridge call at a time, never across a join.
    mutable std::mutex handleLock_;
    kx_session *handle_ = nullptr;
    std::mutex closeLock_;  // a second close() waits for the first one to finish

    int64_t frameIndex_ = 0;  // transport thread only
    std::atomic<bool> hardwareDecoding_{false};
    std::atomic<bool> closing_{false};
    // Shared by the internet connect thread and close(): `connecting` is true while the thread
    // runs (close() waits for it before the handle goes). Held by the thread too, so its last
    // unlock and signal never touch a released session. The thread reports nothing once
    // `closing_` is set, which close() does before it waits.
    struct ConnectState {
        std::mutex lock;
        std::condition_variable done;
        bool connecting = false;
    };
    std::shared_ptr<ConnectState> connect_ = std::make_shared<ConnectState>();
    ConnectProbe probe_;  // set before start(), read by the connect thread
    // Internet route: the connect steps, then the start; `state` keeps the thread's signal alive.
    void connectThread(kx_session *handle, const std::shared_ptr<ConnectState> &state);
};

}  // namespace kx
