// The game-controller adapter against SDL's virtual joysticks (this machine has no uinput):
// mapping, values, following and detaching, all through the adapter's own SDL thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxCore/Input.h"
#include "Lumra/Gamepad.h"

using namespace kx;
using lumra::Gamepad;

namespace {

// Upper limit for one wait. Both wait helpers return as soon as their condition holds, so only a
// failing check takes the full three seconds.
constexpr auto kWait = std::chrono::seconds(3);

// Records every mixed state and the thread that delivered it.
struct Recorder {
    // Guards states and threads: the adapter's thread appends to them while the test's thread
    // reads.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<ControllerState> states;
    std::vector<std::string> threads;

    // Runs on whichever thread delivers the state, so the name must be taken here and not by the
    // test. The two vectors grow together under one lock.
    void onState(const ControllerState &s) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> g(lock);
        states.push_back(s);
        threads.push_back(name);
        cv.notify_all();
    }
    // Compares only the newest state. One that arrived before the call still counts, so a fast
    // delivery is not missed, but one already replaced by a later state does not. With nothing
    // delivered yet, even a wait for the neutral state fails.
    bool waitFor(const ControllerState &want) {
        std::unique_lock<std::mutex> lk(lock);
        if (cv.wait_for(lk, kWait, [&] { return !states.empty() && states.back() == want; })) return true;
        // The lock is held here, so describe() must not take it: std::mutex is not recursive.
        ADD_FAILURE() << "last states: " << describe();
        return false;
    }
    std::string describe() const {
        std::string out;
        // Shows the last four states at most. The test on the size keeps the unsigned subtraction
        // from wrapping: 10 states start at index 6, 2 states at index 0.
        for (size_t i = states.size() > 4 ? states.size() - 4 : 0; i < states.size(); ++i)
            out += toJSON(states[i]).dump() + " ";
        return out;
    }
    // Returns a copy made under the lock. An empty record also gives the neutral state, so this
    // alone does not prove that anything was delivered.
    ControllerState last() {
        std::lock_guard<std::mutex> g(lock);
        return states.empty() ? ControllerState{} : states.back();
    }
};

// A virtual pad handled entirely on the adapter's thread.
struct VirtualPad {
    // The instance id stays with the device for its life, while a device index can shift when
    // another pad goes. detachPad therefore searches by id.
    SDL_JoystickID id = -1;
    SDL_Joystick *joystick = nullptr;
};

// Attaches a virtual game controller and gives it SDL's own automatic mapping, edited: `extra`
// is appended, `drop` (a "name:bN," entry) removed, and the name field replaced when `name` is set.
VirtualPad attachPad(Gamepad &pad, uint16_t vendor, uint16_t product, const char *deviceName, const std::string &extra,
                     const std::string &drop = "", const char *name = nullptr) {
    VirtualPad v;
    pad.call([&] {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        // With the full number of axes and buttons, the tests can use SDL's controller enumerators
        // as raw indices in setButton and setAxis.
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        d.vendor_id = vendor;
        d.product_id = product;
        d.name = deviceName;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        char *automatic = SDL_GameControllerMappingForDeviceIndex(index);
        ASSERT_NE(automatic, nullptr);
        // SDL allocated the text, so it is copied and then released with SDL_free.
        std::string mapping = automatic;
        SDL_free(automatic);
        if (!drop.empty()) {
            const auto at = mapping.find(drop);
            // Without this check, a mapping that lacks the entry would leave the pad with a
            // different layout from the one the test is about.
            ASSERT_NE(at, std::string::npos) << mapping;
            mapping.erase(at, drop.size());
        }
        if (name) {
            // A mapping reads "guid,name,bindings", so the name lies between the first two commas.
            // An empty name turns "guid,Generic,a:b0," into "guid,,a:b0,"; a null one keeps what
            // SDL chose.
            const auto a = mapping.find(','), b = mapping.find(',', a + 1);
            mapping.replace(a + 1, b - a - 1, name);
        }
        mapping += extra;
        // SDL answers 1 for a new mapping and 0 for an updated one; only a negative value is an
        // error.
        ASSERT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();
        v.id = SDL_JoystickGetDeviceInstanceID(index);
        v.joystick = SDL_JoystickOpen(index);
        ASSERT_NE(v.joystick, nullptr) << SDL_GetError();
        // Triggers rest at the bottom of their range.
        SDL_JoystickSetVirtualAxis(v.joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        SDL_JoystickSetVirtualAxis(v.joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    });
    return v;
}

// Closes the handle before the device goes, in one call on the adapter's thread. The pointer is
// null afterwards, so setButton and setAxis must not be used on this pad again.
void detachPad(Gamepad &pad, VirtualPad &v) {
    pad.call([&] {
        SDL_JoystickClose(v.joystick);
        v.joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == v.id) SDL_JoystickDetachVirtual(i);
    });
}

void setButton(Gamepad &pad, VirtualPad &v, int button, bool down) {
    pad.call([&] { SDL_JoystickSetVirtualButton(v.joystick, button, down ? 1 : 0); });
}

void setAxis(Gamepad &pad, VirtualPad &v, int axis, int16_t value) {
    pad.call([&] { SDL_JoystickSetVirtualAxis(v.joystick, axis, value); });
}

// Polls the status, comparing connection and name from the same snapshot. The steady clock keeps a
// change of the system time from stretching or cutting the wait. A timeout only returns false; the
// caller decides whether the test stops.
bool waitStatus(InputMixer &mixer, bool connected, const std::string &name) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
        const InputStatus s = mixer.status();
        if (s.physicalConnected == connected && s.physicalName == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class GamepadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before a test body creates its Gamepad, so the adapter's first report is recorded
        // too.
        mixer.setOnState([this](const ControllerState &s) { recorder.onState(s); });
    }
    // Declared before the mixer, whose callback uses it: members are destroyed in reverse order,
    // so the recorder outlives the mixer.
    Recorder recorder;
    InputMixer mixer{InputMixer::Options{{}, false}};
};

// Everything but the buttons is neutral. As waitFor compares whole states, a stray stick or
// trigger value fails a button check too.
ControllerState buttons(uint32_t mask) {
    ControllerState s;
    s.buttons = mask;
    return s;
}

}  // namespace

TEST(GamepadValues, TriggersAndSticks) {
    // Triggers scale 0..32767 to 0..255 and drop the fraction: 129 * 255 / 32767 is just over 1
    // and gives 1, 128 stays just under and gives 0. Negative input gives 0. Sticks pass through
    // except -32768, which becomes -32767 so that both directions reach equally far.
    struct Case {
        int16_t in;
        uint8_t trigger;
        int16_t stick;
    } cases[] = {
        {0, 0, 0},           {-1, 0, -1},          {16384, 127, 16384}, {16383, 127, 16383},
        {32767, 255, 32767}, {32766, 254, 32766},  {129, 1, 129},       {128, 0, 128},
        {-32768, 0, -32767}, {-32767, 0, -32767},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Gamepad::triggerValue(c.in), c.trigger) << c.in;
        EXPECT_EQ(Gamepad::stickValue(c.in), c.stick) << c.in;
    }
}

TEST_F(GamepadTest, NoControllerReportsNeutralDisconnected) {
    Gamepad pad(mixer);
    ASSERT_TRUE(pad.available());
    const InputStatus s = mixer.status();
    EXPECT_FALSE(s.physicalConnected);
    EXPECT_EQ(s.physicalName, "");
    EXPECT_EQ(s.state, ControllerState{});
}

// Every button of a virtual DualSense (054C:0CE6), pressed and released on its own.
TEST_F(GamepadTest, DualSenseButtonTable) {
    Gamepad pad(mixer);
    // The added entry ties the touchpad to raw button 20, the value of
    // SDL_CONTROLLER_BUTTON_TOUCHPAD, so the table can press it like the others.
    VirtualPad v = attachPad(pad, 0x054C, 0x0CE6, "Virtual PS5", "touchpad:b20,");
    ASSERT_TRUE(waitStatus(mixer, true, "Virtual PS5"));
    struct Case {
        SDL_GameControllerButton button;
        uint32_t mask;  // 0: the console has no such button
    } cases[] = {
        {SDL_CONTROLLER_BUTTON_A, PadButton(PadButton::cross).mask()},
        {SDL_CONTROLLER_BUTTON_B, PadButton(PadButton::circle).mask()},
        {SDL_CONTROLLER_BUTTON_X, PadButton(PadButton::square).mask()},
        {SDL_CONTROLLER_BUTTON_Y, PadButton(PadButton::triangle).mask()},
        {SDL_CONTROLLER_BUTTON_BACK, PadButton(PadButton::create).mask()},
        {SDL_CONTROLLER_BUTTON_GUIDE, PadButton(PadButton::ps).mask()},
        {SDL_CONTROLLER_BUTTON_START, PadButton(PadButton::options).mask()},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, PadButton(PadButton::l3).mask()},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PadButton(PadButton::r3).mask()},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PadButton(PadButton::l1).mask()},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PadButton(PadButton::r1).mask()},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, PadButton(PadButton::dpadUp).mask()},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PadButton(PadButton::dpadDown).mask()},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PadButton(PadButton::dpadLeft).mask()},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PadButton(PadButton::dpadRight).mask()},
        {SDL_CONTROLLER_BUTTON_MISC1, 0},
        {SDL_CONTROLLER_BUTTON_PADDLE1, 0},
        {SDL_CONTROLLER_BUTTON_TOUCHPAD, PadButton(PadButton::touchpad).mask()},
    };
    const uint32_t marker = PadButton(PadButton::triangle).mask();
    for (const Case &c : cases) {
        setButton(pad, v, c.button, true);
        // A button the console lacks changes nothing: the marker press after it must be alone.
        if (c.mask == 0) {
            // Waiting for nothing to happen proves little, so triangle is pressed second. If MISC1
            // set a bit as well, the state would hold two buttons and never equal the marker
            // alone.
            const int markerButton = SDL_CONTROLLER_BUTTON_Y;
            setButton(pad, v, markerButton, true);
            EXPECT_TRUE(recorder.waitFor(buttons(marker))) << "SDL button " << c.button;
            setButton(pad, v, c.button, false);
            setButton(pad, v, markerButton, false);
        } else {
            EXPECT_TRUE(recorder.waitFor(buttons(c.mask))) << "SDL button " << c.button;
            setButton(pad, v, c.button, false);
        }
        // Each row has to end neutral, or the held button would join the next row's mask.
        EXPECT_TRUE(recorder.waitFor(ControllerState{})) << "SDL button " << c.button;
    }
    {
        std::lock_guard<std::mutex> g(recorder.lock);
        for (const std::string &t : recorder.threads) EXPECT_EQ(t, Gamepad::threadName);
    }
    detachPad(pad, v);
}

// Sticks keep SDL's positive-down y; triggers run from the bottom of the axis.
TEST_F(GamepadTest, DualSenseSticksAndTriggers) {
    Gamepad pad(mixer);
    std::mutex lagLock;
    std::vector<double> lags;
    // Set before the pad is attached, so the lag of its first input is collected as well.
    pad.setOnLag([&](double ms) {
        std::lock_guard<std::mutex> g(lagLock);
        lags.push_back(ms);
    });
    VirtualPad v = attachPad(pad, 0x054C, 0x0CE6, "Virtual PS5", "touchpad:b20,");
    ASSERT_TRUE(waitStatus(mixer, true, "Virtual PS5"));
    struct Case {
        int axis;
        int16_t value;
        // Fields run buttons, left trigger, right trigger, left x, left y, right x, right y. Rows
        // build on each other: an axis keeps its value until a later row moves it, so their order
        // matters.
        ControllerState expected;  // the whole state after this step
        const char *why;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, {0, 0, 0, -32767, 0, 0, 0}, "fully left folds onto -32767"},
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, {0, 0, 0, -32767, -32767, 0, 0}, "pushed up stays negative"},
        {SDL_CONTROLLER_AXIS_RIGHTX, 32767, {0, 0, 0, -32767, -32767, 32767, 0}, "right stick right"},
        {SDL_CONTROLLER_AXIS_RIGHTY, 12345, {0, 0, 0, -32767, -32767, 32767, 12345}, "down is positive"},
        // The virtual trigger axis spans the full range; SDL maps its middle to half travel.
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1, {0, 127, 0, -32767, -32767, 32767, 12345}, "half trigger is 127"},
        {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, {0, 127, 255, -32767, -32767, 32767, 12345}, "full trigger"},
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768, {0, 0, 255, -32767, -32767, 32767, 12345}, "released"},
        {SDL_CONTROLLER_AXIS_LEFTX, 0, {0, 0, 255, 0, -32767, 32767, 12345}, "centred"},
    };
    for (const Case &c : cases) {
        setAxis(pad, v, c.axis, c.value);
        EXPECT_TRUE(recorder.waitFor(c.expected)) << c.why;
    }
    detachPad(pad, v);
    EXPECT_TRUE(waitStatus(mixer, false, ""));
    std::lock_guard<std::mutex> g(lagLock);
    // Without a single measurement the loop below would pass without checking anything.
    EXPECT_FALSE(lags.empty());
    for (double ms : lags) EXPECT_TRUE(ms >= 0 && ms < Gamepad::maxLagMs) << ms;
}

// A pad of no console type: its touchpad does not count, it has no home button, and without a
// name of its own it is called "Controller".
TEST_F(GamepadTest, GenericPadNeverSetsTouchpadOrPs) {
    Gamepad pad(mixer);
    // The last three arguments bind the touchpad, remove the home button's entry and empty the
    // name, which makes the adapter use its fallback.
    VirtualPad v = attachPad(pad, 0x1234, 0x5678, "Generic", "touchpad:b20,", "guide:b5,", "");
    ASSERT_TRUE(waitStatus(mixer, true, Gamepad::fallbackName));
    setButton(pad, v, SDL_CONTROLLER_BUTTON_TOUCHPAD, true);
    setButton(pad, v, SDL_CONTROLLER_BUTTON_GUIDE, true);
    // Cross is pressed last, so the state that carries it would also show touchpad or home if
    // either counted.
    setButton(pad, v, SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_TRUE(recorder.waitFor(buttons(PadButton(PadButton::cross).mask())));
    // Held touchpad and home stay invisible while other buttons change.
    setButton(pad, v, SDL_CONTROLLER_BUTTON_A, false);
    EXPECT_TRUE(recorder.waitFor(ControllerState{}));
    detachPad(pad, v);
    EXPECT_TRUE(waitStatus(mixer, false, ""));
}

// The first controller in SDL's order is followed; the next takes over when it goes.
TEST_F(GamepadTest, TwoPadsThenDetach) {
    Gamepad pad(mixer);
    VirtualPad first = attachPad(pad, 0x054C, 0x0CE6, "First PS5", "touchpad:b20,");
    ASSERT_TRUE(waitStatus(mixer, true, "First PS5"));
    VirtualPad second = attachPad(pad, 0x1234, 0x5678, "Second Pad", "");
    setButton(pad, first, SDL_CONTROLLER_BUTTON_A, true);
    // Circle goes down between the two presses on the first pad. The state with cross and square
    // is therefore sent after it and would contain circle if the second pad were followed.
    setButton(pad, second, SDL_CONTROLLER_BUTTON_B, true);
    setButton(pad, first, SDL_CONTROLLER_BUTTON_X, true);
    const uint32_t crossSquare = PadButton(PadButton::cross).mask() | PadButton(PadButton::square).mask();
    EXPECT_TRUE(recorder.waitFor(buttons(crossSquare)));
    EXPECT_EQ(mixer.status().physicalName, "First PS5");

    // The second pad holds circle already: its report on takeover carries it at once.
    detachPad(pad, first);
    ASSERT_TRUE(waitStatus(mixer, true, "Second Pad"));
    EXPECT_TRUE(recorder.waitFor(buttons(PadButton(PadButton::circle).mask())));
    setButton(pad, second, SDL_CONTROLLER_BUTTON_B, false);
    EXPECT_TRUE(recorder.waitFor(ControllerState{}));

    // Triangle is still held when the pad goes, so the neutral state checked below has to come
    // from the loss, not from a release.
    setButton(pad, second, SDL_CONTROLLER_BUTTON_Y, true);
    EXPECT_TRUE(recorder.waitFor(buttons(PadButton(PadButton::triangle).mask())));
    detachPad(pad, second);
    ASSERT_TRUE(waitStatus(mixer, false, ""));
    EXPECT_EQ(mixer.status().state, ControllerState{});
    // The callback must have delivered the neutral state too, not just the status, or a consumer
    // would keep triangle pressed.
    EXPECT_EQ(recorder.last(), ControllerState{});
    std::lock_guard<std::mutex> g(recorder.lock);
    for (const std::string &t : recorder.threads) EXPECT_EQ(t, Gamepad::threadName);
}
