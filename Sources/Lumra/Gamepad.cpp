/*
 * Runs one thread that owns the SDL controller calls and turns what SDL reports into a
 * console-style state for the input mixer. The thread starts SDL, attaches to the first controller
 * listed, then loops: queued tasks, pending events, a timed sleep. Plugging and unplugging lead to
 * a rescan with a full read of the pad, while button and axis events patch the state kept from
 * that read, and both end in a report to the mixer. Other threads reach the loop through a task
 * queue and flags under one lock, and the lag callback has a lock of its own.
 */
#include "Lumra/Gamepad.h"

#include <SDL2/SDL.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>

#include "KxCore/Input.h"

namespace lumra {

using kx::ControllerState;
using kx::PadButton;

namespace {

// The top of SDL's signed 16-bit axis range, which triggerValue maps to 255.
constexpr int kTriggerMax = 32767;

// Events nobody here reads. The joystick-level ones must stay on: SDL derives the controller
// events from them.
constexpr Uint32 kIgnoredEvents[] = {
    SDL_JOYBATTERYUPDATED,        SDL_CONTROLLERTOUCHPADDOWN, SDL_CONTROLLERTOUCHPADMOTION,
    SDL_CONTROLLERTOUCHPADUP,     SDL_CONTROLLERSENSORUPDATE,
};

// Pairs an SDL button with the console button it stands for.
struct ButtonRow {
    SDL_GameControllerButton sdl;
    PadButton pad;
};
// Both the event path, through padButton, and the full read go through this table, so a new row
// takes effect in both. An SDL button without a row is ignored.
constexpr ButtonRow kButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, PadButton::cross},
    {SDL_CONTROLLER_BUTTON_B, PadButton::circle},
    {SDL_CONTROLLER_BUTTON_X, PadButton::square},
    {SDL_CONTROLLER_BUTTON_Y, PadButton::triangle},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PadButton::dpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PadButton::dpadRight},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, PadButton::dpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PadButton::dpadDown},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PadButton::l1},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PadButton::r1},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, PadButton::l3},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PadButton::r3},
    {SDL_CONTROLLER_BUTTON_START, PadButton::options},
    {SDL_CONTROLLER_BUTTON_BACK, PadButton::create},
    {SDL_CONTROLLER_BUTTON_GUIDE, PadButton::ps},
    {SDL_CONTROLLER_BUTTON_TOUCHPAD, PadButton::touchpad},
};

// Leaves the other buttons' bits as they are, so applying the same press or release twice does no
// harm.
void setButton(ControllerState &s, PadButton b, bool down) {
    if (down)
        s.buttons |= b.mask();
    else
        s.buttons &= ~b.mask();
}

// Writes one axis of the controller into the state; false for axes the console has no use for.
bool setAxis(ControllerState &s, SDL_GameControllerAxis axis, int16_t v) {
    switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX: s.lx = Gamepad::stickValue(v); return true;
    case SDL_CONTROLLER_AXIS_LEFTY: s.ly = Gamepad::stickValue(v); return true;
    case SDL_CONTROLLER_AXIS_RIGHTX: s.rx = Gamepad::stickValue(v); return true;
    case SDL_CONTROLLER_AXIS_RIGHTY: s.ry = Gamepad::stickValue(v); return true;
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT: s.l2 = Gamepad::triggerValue(v); return true;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: s.r2 = Gamepad::triggerValue(v); return true;
    default: return false;
    }
}

}  // namespace

// The product is formed in 32 bits because it does not fit in 16. An axis of 16384 gives 4177920 /
// 32767, truncated to 127, and 32767 gives exactly 255.
uint8_t Gamepad::triggerValue(int16_t axis) {
    if (axis <= 0) return 0;
    return uint8_t(int32_t(axis) * 255 / kTriggerMax);
}

int16_t Gamepad::stickValue(int16_t axis) { return axis == INT16_MIN ? int16_t(-32767) : axis; }

// The answer is taken once per attach and kept in currentTouchpad_, so that events and full reads
// filter the touchpad button alike.
bool Gamepad::touchpadCounts(SDL_GameControllerType type) {
    return type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
}

// The touchpad is refused before the lookup because the table has a row for it whatever the
// controller type.
std::optional<PadButton> Gamepad::padButton(SDL_GameControllerButton button, bool touchpad) {
    if (button == SDL_CONTROLLER_BUTTON_TOUCHPAD && !touchpad) return std::nullopt;
    for (const ButtonRow &row : kButtons)
        if (row.sdl == button) return row.pad;
    return std::nullopt;
}

Gamepad::Gamepad(kx::InputMixer &mixer) : mixer_(mixer) {
    thread_ = std::thread([this] { run(); });
    // The first report is made before the constructor returns, like a synchronous attach.
    std::unique_lock<std::mutex> lk(taskLock_);
    // The predicate covers both orders: if the thread has already set started_, the wait ends at
    // once.
    taskCv_.wait(lk, [this] { return started_; });
}

Gamepad::~Gamepad() {
    {
        // Setting quit_ under the lock keeps the thread from testing its wait condition just
        // before the change and then sleeping through the notification.
        std::lock_guard<std::mutex> g(taskLock_);
        quit_ = true;
    }
    taskCv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Gamepad::setOnLag(OnLag callback) {
    // The callback is wrapped before the lock is taken, and an empty one becomes a null pointer,
    // which report() reads as no listener. A report that has already taken its copy may still call
    // the previous callback after this returns.
    auto next = callback ? std::make_shared<const OnLag>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> g(lagLock_);
    onLag_ = std::move(next);
}

bool Gamepad::available() const {
    std::lock_guard<std::mutex> g(taskLock_);
    return available_;
}

// The task refers to this function's locals, which is sound because the caller stays here until
// the task has marked itself done. Calling it from the adapter's own thread would wait forever, as
// that thread could not reach the queue. Once quit_ is set, it returns without running `fn`.
void Gamepad::call(const std::function<void()> &fn) {
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    {
        std::lock_guard<std::mutex> g(taskLock_);
        if (quit_) return;
        tasks_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> d(doneLock);
            done = true;
            // Notifying while doneLock is held keeps the caller from waking, returning and
            // destroying doneCv while it is still in use here.
            doneCv.notify_all();
        });
    }
    taskCv_.notify_all();
    std::unique_lock<std::mutex> lk(doneLock);
    doneCv.wait(lk, [&] { return done; });
}

// Takes the whole queue in one swap and runs it with the lock released, so other threads can queue
// more meanwhile. quit_ is read in the same locked step, and the batch taken with it still runs
// before false is returned.
bool Gamepad::runTasks() {
    std::deque<std::function<void()>> batch;
    bool quit;
    {
        std::lock_guard<std::mutex> g(taskLock_);
        batch.swap(tasks_);
        quit = quit_;
    }
    for (auto &task : batch) task();
    return !quit;
}

void Gamepad::run() {
    pthread_setname_np(pthread_self(), threadName);
    // Controllers keep reporting while another application has the focus, and SDL leaves the
    // process's signals to the application.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const bool ok = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (ok) {
        for (Uint32 type : kIgnoredEvents) SDL_EventState(type, SDL_IGNORE);
        // Attaching comes before started_ is set below, so the waiting constructor sees the first
        // report made and available() already final.
        attach();
    } else {
        std::fprintf(stderr, "Gamepad: game controllers unavailable: %s\n", SDL_GetError());
        mixer_.setPhysical(ControllerState::neutral(), false, "");
    }
    {
        std::lock_guard<std::mutex> g(taskLock_);
        available_ = ok;
        started_ = true;
    }
    taskCv_.notify_all();

    SDL_Event event;
    while (runTasks()) {
        // Without SDL the loop still serves tasks, so call() does not hang when controllers are
        // unavailable.
        if (ok)
            while (SDL_PollEvent(&event)) handle(event);
        // Chosen after the events are handled, so a controller attached in this pass gets the
        // short period at once.
        const int periodUs = current_ ? followingPollUs : idlePollUs;
        std::unique_lock<std::mutex> lk(taskLock_);
        // A queued task or quit_ ends the sleep early, but an SDL event does not; it waits for the
        // next poll.
        taskCv_.wait_for(lk, std::chrono::microseconds(periodUs), [this] { return quit_ || !tasks_.empty(); });
    }
    // Late callers of call() find quit_ set; tasks queued before it still run.
    runTasks();
    if (ok) {
        // The controller has to be closed while its subsystem is still running.
        closeCurrent();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    // SDL frees a thread's own data (its error text among it) only for threads it made.
    SDL_TLSCleanup();
}

void Gamepad::closeCurrent() {
    if (current_) SDL_GameControllerClose(current_);
    current_ = nullptr;
    currentId_ = -1;
}

// Safe to repeat, which matters because one plug can raise both a joystick and a controller event.
// If the first listed controller is the one already open, it stays open and its state is read
// afresh; otherwise the old one is closed and replaced. With none listed, or if opening fails, the
// mixer gets a neutral state so that no button stays held.
void Gamepad::attach() {
    int index = -1;
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        if (SDL_IsGameController(i)) {
            index = i;
            break;
        }
    }
    SDL_GameController *next = nullptr;
    if (index >= 0) {
        // A device index shifts as controllers come and go, while the instance id stays with one
        // connection, so the id is what gets compared.
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
        if (current_ && id == currentId_ && SDL_GameControllerGetAttached(current_)) {
            next = current_;
        } else {
            next = SDL_GameControllerOpen(index);
            if (!next) std::fprintf(stderr, "Gamepad: cannot open controller %d: %s\n", index, SDL_GetError());
        }
    }
    if (next != current_) {
        closeCurrent();
        current_ = next;
        if (current_) currentId_ = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(current_));
    }
    if (!current_) {
        currentName_.clear();
        state_ = ControllerState::neutral();
        mixer_.setPhysical(state_, false, "");
        return;
    }
    const char *name = SDL_GameControllerName(current_);
    currentName_ = name && *name ? name : fallbackName;
    currentTouchpad_ = touchpadCounts(SDL_GameControllerGetType(current_));
    // A full read picks up buttons already held at this moment, for which no press event may
    // follow.
    state_ = read();
    report(nullptr);
}

// Starts from a fresh state and asks SDL for each mapped button and axis, so nothing from an
// earlier controller carries over.
ControllerState Gamepad::read() const {
    ControllerState s;
    for (const ButtonRow &row : kButtons) {
        if (!padButton(row.sdl, currentTouchpad_)) continue;
        setButton(s, row.pad, SDL_GameControllerGetButton(current_, row.sdl) != 0);
    }
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        const auto axis = SDL_GameControllerAxis(a);
        setAxis(s, axis, SDL_GameControllerGetAxis(current_, axis));
    }
    return s;
}

// A null `cause` means the state came from a scan, so there is no event time to measure a lag
// from.
void Gamepad::report(const SDL_Event *cause) {
    mixer_.setPhysical(state_, true, currentName_);
    if (!cause) return;
    std::shared_ptr<const OnLag> onLag;
    {
        std::lock_guard<std::mutex> g(lagLock_);
        // Copying the pointer lets the callback run outside the lock and keeps it alive if
        // setOnLag replaces it meanwhile.
        onLag = onLag_;
    }
    if (!onLag) return;
    // SDL stamps events in whole milliseconds since its start; unsigned wrap keeps the difference.
    const double lag = double(Uint32(SDL_GetTicks() - cause->common.timestamp));
    // With a stamp of 4294967290 and a clock of 5, the wrapped difference is 11 ms. A stamp ahead
    // of the clock wraps to a huge value and is dropped by the upper bound.
    if (lag >= 0 && lag < maxLagMs) (*onLag)(lag);
}

void Gamepad::handle(const SDL_Event &event) {
    switch (event.type) {
    // The events' `which` is a device index on adding but an instance id on removal, so it is not
    // used and the list is scanned again.
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMAPPED:
        attach();
        return;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        // Events still queued from a controller that is no longer followed carry another instance
        // id and are dropped here.
        if (!current_ || event.cbutton.which != currentId_) return;
        const auto pad = padButton(SDL_GameControllerButton(event.cbutton.button), currentTouchpad_);
        if (!pad) return;
        // Each event is applied in order, so a press and release within one poll both arrive.
        setButton(state_, *pad, event.cbutton.state == SDL_PRESSED);
        report(&event);
        return;
    }
    case SDL_CONTROLLERAXISMOTION:
        if (!current_ || event.caxis.which != currentId_) return;
        if (setAxis(state_, SDL_GameControllerAxis(event.caxis.axis), event.caxis.value)) report(&event);
        return;
    default: return;
    }
}

}  // namespace lumra
