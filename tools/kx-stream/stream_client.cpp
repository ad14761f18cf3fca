// The headless stream's console link, through the player's remote session.
#include "stream_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KxCore/PixelUtil.h"
#include "KxRemote/RemoteError.h"
#include "kxsim/encoder.h"

namespace kxstream {
namespace {
// There is no default label, so a compiler that warns about switches can point out a kind added
// later. canceled leaves the switch and takes the text at the end.
std::string internet_failure_text(const kx::InternetFailure &f) {
    using K = kx::InternetFailure::Kind;
    switch (f.kind) {
        case K::network: return "the internet connect failed: " + f.text;
        case K::blocked:
            return "no path through the routers (port increment " + std::to_string(f.increment) +
                   (f.randomPorts ? ", random ports)" : ")");
        case K::refused: return "the console would not join: " + f.text;
        case K::consoleSilent: return "the console did not join";
        case K::canceled: break;
    }
    return "canceled";
}

// The simulated console takes any account on the LAN.
constexpr char kAccountID[] = "AAAAAAAAAAA=";
// The count rests on the exact wording of the engine's log; if that changed, the result would be
// 0, not an error.
constexpr char kFecRepairedLine[] = "] FEC successful";
// Past this the log is not counted (the figure is unknown rather than short).
constexpr off_t kMaxLogBytes = off_t(1) << 30;
constexpr size_t kLogBlock = 64 * 1024;

// Lines of a regular file that hold `needle`, read in blocks without blocking; -1 for anything
// but a regular file of at most kMaxLogBytes.
int64_t count_lines_with(const std::string &path, const std::string &needle) {
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    // The path may have been replaced between stat and open, so the type is tested again on the
    // file that was really opened. O_NONBLOCK keeps the open from hanging if a FIFO slipped in.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxLogBytes) {
        close(fd);
        return -1;
    }
    int64_t count = 0;
    off_t total = 0;
    bool matched = false;  // the current line holds the needle
    std::string tail;      // the current line's last bytes, for a needle cut by a block's end
    std::vector<char> block(kLogBlock);
    for (;;) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        // The log may grow while it is read, so the bytes read are held to the limit as well as
        // the size seen at the start. A failed read stops the || before its -1 can be added to
        // total.
        if (n < 0 || (total += n) > kMaxLogBytes) {
            count = -1;
            break;
        }
        if (n == 0) {
            // A last line without a newline still counts. After a final newline matched is false
            // and adds nothing.
            count += matched;
            break;
        }
        for (const char *p = block.data(), *end = block.data() + n; p < end;) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            // Joins the end of the previous block to this one: "] FEC suc" and "cessful" become
            // one piece in which the needle is found.
            const std::string piece = tail + std::string(p, nl ? nl : end);
            matched = matched || piece.find(needle) != std::string::npos;
            // As many bytes as the needle has are enough for any cut. A whole match may stay in
            // the tail and be found again, but matched is a flag, so the line counts once.
            tail = piece.substr(piece.size() - std::min(piece.size(), needle.size()));
            if (!nl) break;
            count += matched;
            matched = false;
            tail.clear();
            p = nl + 1;
        }
    }
    close(fd);
    return count;
}
}  // namespace

StreamClient::StreamClient(const ClientOptions &options, FramePath &path, AudioOut &audio)
    : options_(options), path_(path), audio_(audio) {}

// close() returns at once when there is no session, so closing by hand before this does no harm.
StreamClient::~StreamClient() { close(); }

bool StreamClient::start(std::string *error, const std::optional<kx::InternetRoute> &internet,
                         kx::RemoteSession::ConnectProbe probe) {
    kx::RegisteredConsole console;
    console.address = options_.host;
    console.isPS5 = options_.ps5;
    console.registKey.assign(options_.regist_key, options_.regist_key + 16);
    console.morning.assign(options_.morning, options_.morning + 16);
    kx::StreamProfile profile;
    profile.width = options_.profile.width;
    profile.height = options_.profile.height;
    profile.fps = options_.profile.max_fps;
    profile.bitrateKbps = options_.profile.bitrate;
    profile.codec = options_.profile.codec == VELNOR_CODEC_HEVC ? kx::VideoCodec::hevc : kx::VideoCodec::h264;

    path_.discontinuity();
    // Set before the session exists, so the first frame's verdict is not missed.
    path_.pipeline()->onVerdict = [this](int64_t, const kx::FrameVerdict &) { verdict(); };
    try {
        session_ = std::make_unique<kx::RemoteSession>(console, kAccountID, profile, path_.pipeline(), audio_.player(),
                                                       internet);
        if (internet) session_->setConnectProbe(std::move(probe));
        // The handlers go in between construction and start(), so events from the very start reach
        // on_event.
        session_->onEvent = [this](const kx::SessionEvent &e) { on_event(e); };
        // Without a log file the engine's errors still show.
        if (options_.log_path.empty())
            session_->onLog = [](const std::string &line) { fprintf(stderr, "\r\033[K[engine] %s\n", line.c_str()); };
        session_->start();
    } catch (const kx::RemoteError &e) {
        *error = e.message;
        // With session_ empty, set_controller, close and round_trip_ms take their no-session path
        // after a failed start.
        session_.reset();
        return false;
    }
    return true;
}

void StreamClient::on_event(const kx::SessionEvent &e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (e.kind == kx::SessionEvent::Kind::connected) {
        connected_at_ = kx::Clock::now();
        connected_ = true;
    } else if (e.kind == kx::SessionEvent::Kind::quit) {
        quit_text_ = e.reason();
        quit_error_ = e.isError();
        // If close() has already noted the end, that earlier time stays, so the shutdown does not
        // lengthen the last stall.
        if (ended_at_ == 0) ended_at_ = kx::Clock::now();
        quit_ = true;
    } else if (e.kind == kx::SessionEvent::Kind::internetFailed) {
        // The connect's own figures come through the probe; this is its end as the player sees it.
        quit_text_ = internet_failure_text(e.failure);
        quit_error_ = true;
        quit_ = true;
    }
}

void StreamClient::close() {
    if (!session_) return;
    {
        // The end is noted before the shutdown, whose duration should not count as a stall. The
        // lock is dropped before session_->close(), because on_event takes the same mutex and a
        // quit event during the close could otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_at_ == 0) ended_at_ = kx::Clock::now();
    }
    session_->close();
    session_.reset();
    path_.pipeline()->onVerdict = nullptr;  // no picture comes any more
    audio_.stop();
    path_.discontinuity();
}

void StreamClient::set_controller(const VelnorControllerState &state) {
    // Input before start() or after close() is dropped without an error.
    if (!session_) return;
    kx::ControllerState pad;
    pad.buttons = state.buttons;
    pad.l2 = state.l2_state;
    pad.r2 = state.r2_state;
    pad.lx = state.left_x;
    pad.ly = state.left_y;
    pad.rx = state.right_x;
    pad.ry = state.right_y;
    session_->setController(pad);
}

void StreamClient::verdict() {
    const double now = kx::Clock::now();
    // The picture read here is paired with the time of the previous verdict, so the first call,
    // which has no such time, reads none.
    if (frames_decoded_++ > 0) {
        if (const kx::PixelBufferRef picture = path_.pipeline()->latestSource()) {
            uint16_t index = 0, word = 0;
            if (kxsim::read_picture_strip(picture->plane(0), int(picture->bytesPerRow(0)), picture->width(),
                                          picture->height(), &index, &word)) {
                // Taken only for the append; the strip is read from the pixels outside the lock,
                // so the getters do not wait for it.
                std::lock_guard<std::mutex> lock(mutex_);
                sightings_.push_back({previous_at_, word, index});
            }
        }
    }
    previous_at_ = now;
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero means no frame yet, so the first frame closes no gap. Frames at 10.00, 10.02 and 10.50
    // s leave max_stall_ at 0.48.
    if (last_decoded_at_ > 0 && now - last_decoded_at_ > max_stall_) max_stall_ = now - last_decoded_at_;
    if (first_decoded_at_ == 0) first_decoded_at_ = now;
    last_decoded_at_ = now;
}

int64_t StreamClient::frames_lost() const { return path_.pipeline()->stats().snapshot().networkFramesLost; }
int64_t StreamClient::decode_errors() const { return path_.pipeline()->stats().snapshot().decodeErrors; }
int64_t StreamClient::fec_failures() const { return path_.pipeline()->stats().snapshot().fecFailures; }
int64_t StreamClient::audio_frames() const { return audio_.player()->snapshot().framesReceived; }
double StreamClient::round_trip_ms() const {
    return session_ ? session_->roundTripMs() : 0.0;
}

double StreamClient::first_decoded_at() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_decoded_at_;
}

int64_t StreamClient::fec_recovered() const {
    // -1 means unknown, as distinct from 0 repairs. Each call reads the log from its beginning.
    if (options_.log_path.empty()) return -1;
    return count_lines_with(options_.log_path, kFecRepairedLine);
}

std::string StreamClient::quit_text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_text_;
}

double StreamClient::max_stall_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The open gap counts too: a picture frozen since the last frame is a stall until the
    // stream ended (or now), not only the gaps that a later frame closed.
    double stall = max_stall_;
    // Before the first frame the gap runs from the connection; without a connection either, only
    // max_stall_ counts. With the last frame at 12.0 s, the end at 12.5 s and max_stall_ at 0.2,
    // the result is 500 ms.
    const double since = last_decoded_at_ > 0 ? last_decoded_at_ : connected_at_;
    if (since > 0) stall = std::max(stall, (ended_at_ > 0 ? ended_at_ : kx::Clock::now()) - since);
    return stall * 1000.0;
}

std::vector<StripSighting> StreamClient::sightings() const {
    // The copy is made under the lock, so the caller can walk the list while verdict() goes on
    // adding to its own.
    std::lock_guard<std::mutex> lock(mutex_);
    return sightings_;
}

}  // namespace kxstream
