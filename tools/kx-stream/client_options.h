// What the headless player's session is asked for: the console, its keys and the video profile.
#pragma once

#include <cstdint>
#include <string>

#include "velnor/session.h"

namespace kxstream {

struct ClientOptions {
    std::string host = "127.0.0.2";
    bool ps5 = true;
    VelnorConnectVideoProfile profile{1920, 1080, 60, 15000, VELNOR_CODEC_H264};
    uint8_t regist_key[16] = {};
    uint8_t morning[16] = {};
    std::string log_path;  // the engine's log (KX_SESSION_LOG), or nothing: FEC recoveries are counted there
};

}  // namespace kxstream
