// kx-stream's engine session on the internet route: the console link's part until the bridge
// takes it (the bridge makes only LAN sessions yet). The connected holepunch session goes to
// the engine session, which owns it; video is decoded into the frame pipeline and audio goes
// to the audio player as the remote session does it; events become SessionEvents.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "KxCore/AudioPlayer.h"
#include "KxCore/Decoder.h"
#include "KxCore/Pipeline.h"
#include "KxRemote/SessionEvent.h"
#include "velnor/controller.h"
#include "velnor/holepunch.h"
#include "velnor/opusdecoder.h"
#include "velnor/session.h"

namespace kxstream {

struct InternetSessionParams {
    bool ps5 = true;
    VelnorConnectVideoProfile profile{};
    uint8_t regist_key[16] = {};
    uint8_t morning[16] = {};
    uint8_t account_id[8] = {};
};

class InternetSession {
public:
    InternetSession(std::shared_ptr<kx::FramePipeline> pipeline, std::shared_ptr<kx::AudioPlayer> audio);
    ~InternetSession();
    InternetSession(const InternetSession &) = delete;
    InternetSession &operator=(const InternetSession &) = delete;

    std::function<void(const kx::SessionEvent &)> onEvent;  // engine threads
    std::function<void(const std::string &)> onLog;         // errors and warnings, engine threads

    // Takes the holepunch session in every case (it is ended here when the start fails).
    bool start(const InternetSessionParams &params, VelnorHolepunchSession *holepunch, VelnorLog *log,
               std::string *error);
    void close();
    void setController(const VelnorControllerState &state);
    double roundTripMs() const;

private:
    static void event(VelnorEvent *event, void *user);
    static bool video(uint8_t *buf, size_t size, int32_t framesLost, bool recovered, void *user);
    static void audioSettings(uint32_t channels, uint32_t rate, void *user);
    static void audioFrame(int16_t *pcm, size_t frames, void *user);

    std::shared_ptr<kx::FramePipeline> pipeline_;
    std::shared_ptr<kx::AudioPlayer> audio_;
    std::unique_ptr<kx::VideoDecoder> decoder_;
    VelnorSession session_{};
    VelnorOpusDecoder opus_{};
    bool initialised_ = false, started_ = false;
    int64_t frameIndex_ = 0;  // transport thread
    double fps_ = 60;
    std::atomic<bool> closing_{false};
};

}  // namespace kxstream
