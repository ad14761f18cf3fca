// The game-controller adapter: how long a controller change takes to reach the mixer's onState
// (goal: p99 <= 2 ms) and what the adapter's thread costs while nothing happens (goal: <= 1% of
// a core). A virtual DualSense stands in for the device; a thread of this program plays its
// hardware, changing the stick at random moments (SDL locks its joysticks for that call), so
// the figure includes the wait for the adapter's next poll, as a real device's would. The idle
// figure is printed beside the cost of the same thousand wake-ups a second without SDL, which
// is the floor on the machine at hand. Prints one JSON line.
#include <SDL2/SDL.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "KxCore/Input.h"
#include "Lumra/Gamepad.h"

using namespace kx;
using lumra::Gamepad;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 2000;
constexpr auto kIdleWindow = std::chrono::seconds(5);
constexpr double kGoalP99Ms = 2.0;
constexpr double kGoalCpuPct = 1.0;

// CPU time of one thread of this process, in nanoseconds.
double threadCpuNs(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    f >> ns;
    return ns;
}

double idleCpuPct(pid_t tid) {
    const double before = threadCpuNs(tid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return 100.0 * (threadCpuNs(tid) - before) / wallNs;
}

// The same 1 ms waits the adapter makes while it follows a controller, without SDL: what this
// machine charges a thread for waking up a thousand times a second.
double timerFloorCpuPct() {
    double pct = 0;
    std::thread t([&] {
        std::mutex m;
        std::condition_variable cv;
        const pid_t tid = pid_t(syscall(SYS_gettid));
        const double before = threadCpuNs(tid);
        const auto t0 = Clock::now();
        std::unique_lock<std::mutex> lk(m);
        while (Clock::now() - t0 < kIdleWindow) cv.wait_for(lk, std::chrono::microseconds(Gamepad::followingPollUs));
        const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        pct = 100.0 * (threadCpuNs(tid) - before) / wallNs;
    });
    t.join();
    return pct;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

}  // namespace

int main() {
    InputMixer mixer;
    std::mutex lock;
    std::condition_variable cv;
    int16_t lastLx = 0;
    Clock::time_point lastAt;
    mixer.setOnState([&](const ControllerState &s) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(lock);
        lastLx = s.lx;
        lastAt = now;
        cv.notify_all();
    });

    Gamepad pad(mixer);
    pid_t tid = 0;
    pad.call([&] { tid = pid_t(syscall(SYS_gettid)); });
    const double cpuNone = idleCpuPct(tid);

    SDL_Joystick *joystick = nullptr;
    pad.call([&] {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.vendor_id = 0x054C;
        d.product_id = 0x0CE6;
        d.name = "Bench PS5";
        joystick = SDL_JoystickOpen(SDL_JoystickAttachVirtualEx(&d));
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    });
    if (!joystick) {
        std::fprintf(stderr, "no virtual joystick: %s\n", SDL_GetError());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpuFollowing = idleCpuPct(tid);

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pauseUs(0, 3000);
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < kSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(rng)));
        const int16_t value = int16_t((i % 2 ? 1 : -1) * (1000 + i));
        const auto t0 = Clock::now();
        SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, value);
        std::unique_lock<std::mutex> lk(lock);
        if (!cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return lastLx == value; })) {
            ++lost;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(lastAt - t0).count());
    }
    const double wakeFloor = timerFloorCpuPct();
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("{\"bench\":\"gamepad\",\"samples\":%zu,\"lost\":%d,\"change_to_onstate_p50_ms\":%.3f,"
                "\"change_to_onstate_p99_ms\":%.3f,\"change_to_onstate_max_ms\":%.3f,\"goal_p99_ms\":%.1f,"
                "\"idle_cpu_pct_following\":%.3f,\"idle_cpu_pct_no_controller\":%.3f,\"goal_cpu_pct\":%.1f,"
                "\"wakeup_floor_cpu_pct\":%.3f,\"cores\":%u,\"loadavg\":%.1f}\n",
                ms.size(), lost, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), kGoalP99Ms,
                cpuFollowing, cpuNone, kGoalCpuPct, wakeFloor, std::thread::hardware_concurrency(), load[0]);
    return 0;
}
