/*
 * Drives the input mixer through its public calls and compares what it hands to the state callback
 * and what it reports as status. Most tests use a clock moved by hand and no timer, so time passes
 * only when the test changes it, and scheduled input reaches the callback only at a tick. One test
 * runs the real timer instead. Scheduling a sequence needs an active stream, so nearly every test
 * switches the stream on first. The last tests cover the JSON forms of a step and of the status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "KxCore/Input.h"

using namespace kx;
using nlohmann::json;

namespace {
// The largest at_ms a step can hold. Adding a duration to it would overflow, so the length check
// has to refuse such a step without forming the plain sum.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Times are in milliseconds from the start of the sequence, start first and then duration. The
// names are passed on as written, so a test can use upper case or unknown ones.
SyntheticStep press(int64_t at, int64_t ms, std::vector<std::string> buttons) {
    SyntheticStep s;
    s.atMs = at;
    s.durationMs = ms;
    s.buttons = std::move(buttons);
    return s;
}
// x and y stay optional so that a test can tell an absent axis from one set to 0.
SyntheticStep stick(int64_t at, int64_t ms, std::string side, std::optional<double> x, std::optional<double> y) {
    SyntheticStep s;
    s.atMs = at;
    s.durationMs = ms;
    s.stick = std::move(side);
    s.x = x;
    s.y = y;
    return s;
}
// An absent value is not the same as 0: it means a full press.
SyntheticStep trigger(int64_t at, int64_t ms, std::string side, std::optional<double> value) {
    SyntheticStep s;
    s.atMs = at;
    s.durationMs = ms;
    s.trigger = std::move(side);
    s.value = value;
    return s;
}

// A mixer on a hand-moved clock with no timer: the test decides when it ticks.
struct Harness {
    // In seconds, while steps are in milliseconds, so adding 0.1 passes 100 ms. It comes before
    // the mixer so that it is set before the mixer can read it through the clock.
    double t = 1000.0;
    // The clock captures this, so a harness must stay where it was built. The false turns the
    // timer off.
    InputMixer mixer{InputMixer::Options{[this] { return t; }, false}};
    std::mutex lock;
    std::vector<ControllerState> sent;

    Harness() {
        mixer.setOnState([this](const ControllerState &s) {
            std::lock_guard<std::mutex> g(lock);
            sent.push_back(s);
        });
    }
    // Gives neutral when nothing has been sent, so a neutral result alone doesn't prove a
    // delivery. Tests that care about that use count.
    ControllerState last() {
        std::lock_guard<std::mutex> g(lock);
        return sent.empty() ? ControllerState{} : sent.back();
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
    // Runs and returns "" on success or the error text.
    std::string tryRun(const std::vector<SyntheticStep> &steps, int64_t owner = 1, int64_t *length = nullptr) {
        try {
            // Only InputError is turned into text; another exception would fail the test. The
            // length is written after a successful run, so a refused one leaves the caller's value
            // alone.
            int64_t n = mixer.run(steps, owner);
            if (length) *length = n;
            return "";
        } catch (const InputError &e) {
            return e.what();
        }
    }
};

// The names in bit order, exactly as the mixer lists them in its error text. A new or renamed
// button has to be changed here too.
const std::string kKnown =
    "cross, circle, square, triangle, dpad_left, dpad_right, dpad_up, dpad_down, l1, r1, l3, r3, options, create, "
    "touchpad, ps";
}  // namespace

// Where a step breaks several rules, the expected text shows which check comes first: ms, at_ms,
// button names, stick, trigger, then whether the step holds anything. The total length comes last,
// after every step has passed. It is the largest end and not the sum: 100 + 50 and 0 + 20 give
// 150.
TEST(InputMixer, ValidationTextsInPrecedence) {
    struct Case {
        std::vector<SyntheticStep> steps;
        std::string error;
        int64_t length;
        const char *why;
    } cases[] = {
        {{press(0, 100, {"CROSS"})}, "", 100, "names are matched in lower case"},
        {{press(0, 0, {"cross"})}, "each step needs ms between 1 and 10000", 0, "zero duration"},
        {{press(0, 10000, {"cross"})}, "", 10000, "longest step"},
        {{press(0, 10001, {"cross"})}, "each step needs ms between 1 and 10000", 0, "one ms too long"},
        {{press(-1, 0, {"jump"})}, "each step needs ms between 1 and 10000", 0, "ms is checked first"},
        {{press(-1, 10, {"jump"})}, "at_ms must not be negative", 0, "then at_ms"},
        {{press(0, 10, {"cross", "jump"})}, "unknown button jump; known: " + kKnown, 0, "unknown name as sent"},
        {{press(0, 10, {"Jump"})}, "unknown button Jump; known: " + kKnown, 0, "name before lower-casing"},
        {{[] { auto s = stick(0, 10, "up", 0, 0); s.trigger = "x"; return s; }()}, "stick must be left or right", 0,
         "stick before trigger"},
        {{trigger(0, 10, "l3", 1)}, "trigger must be l2 or r2", 0, "bad trigger"},
        {{press(0, 10, {})}, "a step needs buttons, a stick, or a trigger", 0, "empty button list"},
        {{[] { SyntheticStep s; s.durationMs = 5; return s; }()}, "a step needs buttons, a stick, or a trigger", 0,
         "nothing at all"},
        {{press(29950, 100, {"ps"})}, "a sequence may last at most 30000 ms", 0, "ends past 30 s"},
        {{press(29900, 100, {"ps"})}, "", 30000, "ends exactly at 30 s"},
        {{press(40000, 10, {"ps"}), press(0, 10, {"jump"})}, "unknown button jump; known: " + kKnown, 0,
         "every step is checked before the length"},
        {{press(kMax, 1, {"ps"})}, "a sequence may last at most 30000 ms", 0, "at_ms at the integer limit"},
        {{press(kMax - 5, 10000, {"ps"})}, "a sequence may last at most 30000 ms", 0, "a sum that would overflow"},
        {{press(100, 50, {"ps"}), press(0, 20, {"cross"})}, "", 150, "length is the largest end"},
        {{}, "", 0, "an empty list"},
    };
    for (const auto &c : cases) {
        // A new mixer for each case, so actions scheduled by an accepted row can't show up in the
        // next row's count.
        Harness h;
        // Without a stream the valid rows would be refused with "no active stream".
        h.mixer.setStreamActive(true);
        int64_t length = -1;
        EXPECT_EQ(h.tryRun(c.steps, 1, &length), c.error) << c.why;
        if (c.error.empty()) EXPECT_EQ(length, c.length) << c.why;
        // A bad step must refuse the whole list, including the good steps before it.
        if (!c.error.empty()) EXPECT_EQ(h.mixer.status().syntheticActions, 0) << c.why << ": nothing scheduled";
    }
}

// Conditions are stacked and then removed one at a time, so each refusal shows which one wins: bad
// steps, then a latched stop, then a missing stream, then a person in control.
TEST(InputMixer, RefusalOrder) {
    Harness h;
    const auto ok = std::vector<SyntheticStep>{press(0, 10, {"cross"})};
    EXPECT_EQ(h.tryRun({press(0, 0, {"cross"})}), "each step needs ms between 1 and 10000") << "validation first";
    EXPECT_EQ(h.tryRun(ok), "no active stream");

    h.mixer.setKeyboard({1, 0, 0, 0, 0, 0, 0});
    h.mixer.emergencyStop();
    // An empty list has no step to fail validation, and the stream is still off here, so this also
    // shows the stop being reported before the missing stream.
    EXPECT_EQ(h.tryRun({}), "emergency stop is latched; send resume first") << "even an empty list";
    h.mixer.resume();
    h.mixer.setKeyboard({1, 0, 0, 0, 0, 0, 0});  // starts the hold now that no stop is latched
    EXPECT_EQ(h.tryRun(ok), "no active stream") << "no stream before physical control";
    h.mixer.setStreamActive(true);
    EXPECT_EQ(h.tryRun(ok),
              "the person at the controller or keyboard has control; synthetic input resumes 1.5 s after they let go");
    try {
        // The text was checked above; this checks the kind, which lets a caller tell this refusal
        // from others without parsing words.
        h.mixer.run(ok, 1);
    } catch (const InputError &e) {
        EXPECT_EQ(e.kind(), InputError::Kind::physicalControl);
    }
}

// Values are clamped, scaled and cut toward zero: 0.5 of 32767 is 16383.5 and becomes 16383, and
// 0.5 of 255 becomes 127. Scaling by 32767 on both sides means synthetic input reaches -32767 but
// not -32768. In the last row dpad_up is bit 6 and r1 is bit 9, so 0x40 | 0x200 gives 0x240.
TEST(InputMixer, StepValuesReachTheState) {
    struct Case {
        SyntheticStep step;
        ControllerState expected;
        const char *why;
    } cases[] = {
        {stick(0, 100, "Left", 2, -3), {0, 0, 0, 32767, -32767, 0, 0}, "clamped deflection"},
        {stick(0, 100, "right", 0.5, std::nullopt), {0, 0, 0, 0, 0, 16383, 0}, "absent y is 0, truncation"},
        {stick(0, 100, "left", -1, 1), {0, 0, 0, -32767, 32767, 0, 0}, "-1 gives -32767"},
        {trigger(0, 100, "R2", std::nullopt), {0, 0, 255, 0, 0, 0, 0}, "absent value presses fully"},
        {trigger(0, 100, "l2", 0.5), {0, 127, 0, 0, 0, 0, 0}, "0.5 gives 127"},
        {trigger(0, 100, "l2", -2), {0, 0, 0, 0, 0, 0, 0}, "negative pressure is released"},
        {press(0, 100, {"dpad_up", "R1"}), {0x240, 0, 0, 0, 0, 0, 0}, "masks ORed"},
    };
    for (const auto &c : cases) {
        Harness h;
        h.mixer.setStreamActive(true);
        ASSERT_EQ(h.tryRun({c.step}), "") << c.why;
        // run only schedules; the state is worked out and delivered by the tick.
        h.mixer.tick();
        EXPECT_EQ(h.last(), c.expected) << c.why;
    }
}

// Walks the clock through two presses, one at 0 to 100 ms and one at 5000 to 5100 ms. An action
// counts in the status from run until its end, but its button shows only while it is active and
// after a tick.
TEST(InputMixer, TimelineOfASequence) {
    Harness h;
    h.mixer.setStreamActive(true);
    h.mixer.tick();
    EXPECT_EQ(h.count(), 1u) << "the first tick reports neutral";
    h.mixer.tick();
    EXPECT_EQ(h.count(), 1u) << "an unchanged state is not sent again";

    ASSERT_EQ(h.tryRun({press(0, 100, {"cross"}), press(5000, 100, {"ps"})}), "");
    EXPECT_EQ(h.count(), 1u) << "run does not tick";
    InputStatus st = h.mixer.status();
    EXPECT_EQ(st.syntheticActions, 2) << "a pending action counts";
    EXPECT_TRUE(st.syntheticActive);
    EXPECT_TRUE(st.buttons.empty());

    h.mixer.tick();
    EXPECT_EQ(h.last().buttons, PadButton(PadButton::cross).mask());
    EXPECT_EQ(h.mixer.status().buttons, std::vector<std::string>{"cross"});
    // Now exactly 100 ms after the start. The first press is over and the second still waits, so
    // one action remains.
    h.t += 0.1;  // the end is exclusive
    h.mixer.tick();
    EXPECT_EQ(h.last().buttons, 0u);
    EXPECT_EQ(h.mixer.status().syntheticActions, 1);
    // 0.1 + 4.9 reaches 5.0 s, the start of the second press. The start belongs to the action,
    // unlike the end.
    h.t += 4.9;
    h.mixer.tick();
    EXPECT_EQ(h.last().buttons, PadButton(PadButton::ps).mask());
    h.t += 0.1;
    h.mixer.tick();
    EXPECT_EQ(h.mixer.status().syntheticActions, 0);
    EXPECT_FALSE(h.mixer.status().syntheticActive);
}

// Synthetic sticks replace one another, whereas buttons from all active steps add up. At first the
// second sequence sets the left stick to (0, 1), so its x of 0 also overrides the earlier -1.
// After 500 ms it has ended, and the first sequence shows through with its later step, x at -1,
// and cross alone.
TEST(InputMixer, OverlappingSticksAndButtons) {
    Harness h;
    h.mixer.setStreamActive(true);
    ASSERT_EQ(h.tryRun({stick(0, 1000, "left", 1, 0), stick(0, 1000, "left", -1, 0), press(0, 1000, {"cross"})}, 1), "");
    ASSERT_EQ(h.tryRun({stick(0, 500, "left", 0, 1), press(0, 500, {"circle"})}, 2), "");
    h.mixer.tick();
    EXPECT_EQ(h.last(), (ControllerState{0x3, 0, 0, 0, 32767, 0, 0})) << "the later sequence sets both axes; buttons add";
    h.t += 0.5;
    h.mixer.tick();
    EXPECT_EQ(h.last(), (ControllerState{0x1, 0, 0, -32767, 0, 0, 0})) << "then the later step of the first sequence";
}

// A person's non-idle input cancels scheduled actions and starts a hold of 1.5 s, during which new
// sequences are refused. Each check moves the clock to one side of that limit.
TEST(InputMixer, HumanTakeoverWindow) {
    Harness h;
    h.mixer.setStreamActive(true);
    ASSERT_EQ(h.tryRun({press(0, 5000, {"cross"})}), "");
    h.mixer.tick();
    EXPECT_EQ(h.last().buttons, 1u);

    // A stick past the deadzone cancels the sequence at once; the tick sends the human alone.
    const ControllerState pushed{0, 0, 0, 6000, 0, 0, 0};
    // No tick is called here: the update itself must deliver, so the person doesn't wait for the
    // timer.
    h.mixer.setPhysical(pushed, true, "Pad");
    EXPECT_EQ(h.last(), pushed);
    InputStatus st = h.mixer.status();
    EXPECT_TRUE(st.physicalHasControl);
    EXPECT_EQ(st.syntheticActions, 0);
    EXPECT_EQ(st.physicalName, "Pad");

    // The hold counts from the push at 1000.0 and not from the return to idle at 1001.0. A run at
    // 1001.49 is refused and one at 1001.5 is accepted.
    h.t += 1.0;
    h.mixer.setPhysical({}, true, "Pad");  // back to idle: no renewal
    h.t += 0.49;
    EXPECT_NE(h.tryRun({press(0, 10, {"cross"})}), "") << "1.49 s after the last non-idle update";
    h.t += 0.01;
    EXPECT_EQ(h.tryRun({press(0, 10, {"cross"})}), "") << "the hold runs out 1.5 s after the last non-idle update";
    EXPECT_FALSE(h.mixer.status().physicalHasControl);

    // The keyboard takes over the same way; small deflections do not.
    h.mixer.setKeyboard({0, 11, 11, 4999, 0, 0, 0});
    // The one action is the press accepted just above. Its time hasn't run out because the clock
    // hasn't moved since.
    EXPECT_EQ(h.mixer.status().syntheticActions, 1) << "an idle keyboard state keeps synthetic input";
    // Any single axis past the deadzone is enough, in either direction.
    h.mixer.setKeyboard({0, 0, 0, 0, 0, 0, -8000});
    EXPECT_EQ(h.mixer.status().syntheticActions, 0);
    EXPECT_TRUE(h.mixer.status().keyboardActive);
}

// An idle stick doesn't cancel synthetic input, so both are mixed by the further deflection. 4000
// against -32767 gives -32767, not their sum.
TEST(InputMixer, HumanTiesKeepTheHumanAxis) {
    Harness h;
    h.mixer.setStreamActive(true);
    ASSERT_EQ(h.tryRun({stick(0, 1000, "left", -1, 0)}), "");
    h.mixer.setPhysical({0, 0, 0, 4000, 0, 0, 0}, true, "Pad");  // idle: no takeover
    h.mixer.tick();
    EXPECT_EQ(h.last().lx, -32767) << "the synthetic stick is further out";
    h.mixer.setPhysical({}, false, "");
    EXPECT_FALSE(h.mixer.status().physicalConnected);
}

// The stop drops scheduled actions and blocks the keyboard, but lets the controller through. The
// keyboard's state is still remembered, so that resume can bring it back.
TEST(InputMixer, EmergencyStop) {
    Harness h;
    h.mixer.setStreamActive(true);
    ASSERT_EQ(h.tryRun({press(0, 5000, {"square"})}), "");
    h.mixer.emergencyStop();
    EXPECT_EQ(h.last(), ControllerState{}) << "synthetic input dropped at once";
    EXPECT_EQ(h.mixer.status().syntheticActions, 0);

    const ControllerState keys{0x8, 0, 0, 0, 0, 0, 0};
    // Sent while the stop is latched. This is the state expected again after resume, with no
    // second call to setKeyboard.
    h.mixer.setKeyboard(keys);
    EXPECT_EQ(h.last(), ControllerState{}) << "held keys are not sent";
    EXPECT_FALSE(h.mixer.status().keyboardActive);
    EXPECT_FALSE(h.mixer.status().physicalHasControl) << "keyboard updates start no hold while stopped";
    const ControllerState pad{0x1, 0, 0, 0, 0, 0, 0};
    h.mixer.setPhysical(pad, true, "Pad");
    EXPECT_EQ(h.last(), pad) << "the controller still passes";
    // Lets go of the controller, so that the state after resume holds the keys alone.
    h.mixer.setPhysical({}, true, "Pad");

    h.mixer.resume();
    EXPECT_EQ(h.last(), ControllerState{}) << "resume does not tick";
    h.mixer.tick();
    // The tick picks up the keys from the stored keyboard state. If the stop had thrown them away,
    // a key still held would stay dead until the next keyboard update.
    EXPECT_EQ(h.last(), keys) << "held keys apply from the next tick";
    EXPECT_FALSE(h.mixer.status().emergencyStop);
}

// The third and fourth sequences of calls use owner numbers 3 and 4, so that one client's actions
// can be dropped without touching the other's.
TEST(InputMixer, OwnersReleaseAndStreamEnd) {
    Harness h;
    h.mixer.setStreamActive(true);
    ASSERT_EQ(h.tryRun({press(0, 1000, {"cross"})}, 3), "");
    ASSERT_EQ(h.tryRun({press(0, 1000, {"circle"})}, 4), "");
    h.mixer.tick();
    EXPECT_EQ(h.last().buttons, 0x3u);
    // Circle alone is delivered with no tick from the test, so a client that goes away doesn't
    // leave its button pressed until the next one.
    h.mixer.ownerDisconnected(3);
    EXPECT_EQ(h.last().buttons, 0x2u) << "client 4 keeps its actions";
    h.mixer.releaseAll();
    EXPECT_EQ(h.last().buttons, 0u);

    // Releasing everything latches nothing: a new sequence is accepted straight away. The stream's
    // end, by contrast, also refuses later runs.
    ASSERT_EQ(h.tryRun({press(0, 1000, {"cross"})}, 4), "");
    h.mixer.setStreamActive(false);
    EXPECT_EQ(h.mixer.status().syntheticActions, 0) << "the end of the stream drops everything";
    EXPECT_EQ(h.tryRun({press(0, 10, {"cross"})}), "no active stream");
}

// The callback changes the keyboard while the first tick is still delivering. That update wants to
// deliver too, so a plain lock held around the callback would block its own thread.
TEST(InputMixer, ReentrantTickFromTheCallbackDoesNotDeadlock) {
    double t = 0;
    // With the timer off, everything runs on the test's thread and seen needs no mutex.
    InputMixer m(InputMixer::Options{[&] { return t; }, false});
    std::vector<ControllerState> seen;
    bool once = true;
    m.setOnState([&](const ControllerState &s) {
        seen.push_back(s);
        // Feeds back once only; without the flag, each delivery could lead to another update.
        if (once) {
            once = false;
            m.setKeyboard({0x10, 0, 0, 0, 0, 0, 0});  // a receiver that feeds back
        }
    });
    m.tick();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].buttons, 0x10u) << "the nested change is delivered after the outer one";
    EXPECT_EQ(m.status().state, seen.back());
}

// Uses the real clock and timer, so the callback runs on another thread and seen is guarded by a
// mutex. The period follows the stream: one value while idle, another while streaming, and back
// again at the end.
TEST(InputMixer, TimerTicksOnItsOwn) {
    InputMixer m;
    std::mutex lock;
    std::vector<ControllerState> seen;
    m.setOnState([&](const ControllerState &s) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(s);
    });
    EXPECT_EQ(m.timerPeriodMs(), InputMixer::idlePeriodMs);
    m.setStreamActive(true);
    EXPECT_EQ(m.timerPeriodMs(), InputMixer::streamingPeriodMs);
    // run returns the length of the sequence in milliseconds, here the single step's 0 + 60.
    ASSERT_EQ(m.run({press(0, 60, {"triangle"})}, 1), 60);
    bool pressed = false, released = false;
    // Waits up to 300 times 10 ms, about 3 s, and leaves early once the release is seen. The long
    // limit keeps a slow machine from failing a 60 ms press.
    for (int i = 0; i < 300 && !released; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(lock);
        for (const auto &s : seen) {
            if (s.buttons == 0x8) pressed = true;
            if (pressed && s.buttons == 0) released = true;
        }
    }
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(released);
    m.setStreamActive(false);
    EXPECT_EQ(m.timerPeriodMs(), InputMixer::idlePeriodMs);
}

TEST(SyntheticStep, JsonDecodingTable) {
    struct Case {
        const char *text;
        bool decodes;
        const char *why;
    } cases[] = {
        {R"({"at_ms":0,"ms":100,"buttons":["cross"]})", true, "plain press"},
        {R"({"at_ms":0,"ms":100.0,"stick":"left","x":0.5,"y":-1})", true, "integral float for ms"},
        {R"({"at_ms":0,"ms":100,"trigger":"r2","value":null})", true, "null is absent"},
        {R"({"at_ms":0})", false, "ms missing"},
        {R"({"ms":10})", false, "at_ms missing"},
        {R"({"at_ms":0,"ms":1.5})", false, "fractional ms"},
        {R"({"at_ms":18446744073709551615,"ms":1})", false, "beyond 64-bit signed"},
        {R"({"at_ms":1e300,"ms":1})", false, "huge float"},
        {R"({"at_ms":0,"ms":10,"buttons":["cross",5]})", false, "a button that is not a string"},
        {R"({"at_ms":0,"ms":10,"buttons":"cross"})", false, "buttons not a list"},
        {R"({"at_ms":0,"ms":10,"x":"1"})", false, "x not a number"},
        {R"([1])", false, "not an object"},
        {R"({"at_ms":"0","ms":10})", false, "at_ms as text"},
    };
    for (const auto &c : cases) EXPECT_EQ(SyntheticStep::fromJSON(json::parse(c.text)).has_value(), c.decodes) << c.why;

    // The input keys are out of order on purpose, so the output order can't be copied from them.
    // 0.25 is exact in binary, so the text and the final round trip compare exactly.
    auto s = SyntheticStep::fromJSON(json::parse(R"({"ms":100,"at_ms":5,"trigger":"r2","stick":"left","x":0.25})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->toJSON().dump(), R"({"at_ms":5,"ms":100,"stick":"left","x":0.25,"trigger":"r2"})")
        << "absent fields are left out, keys in field order";
    EXPECT_EQ(SyntheticStep::fromJSON(json::parse(s->toJSON().dump())), s);
}

// Compares the whole text, so a renamed, moved or added key fails here. Fields left at their
// defaults are still written, unlike the absent fields of a step.
TEST(InputStatus, JsonKeysInFieldOrder) {
    InputStatus st;
    st.physicalName = "Pad";
    st.buttons = {"cross"};
    st.state.buttons = 1;
    EXPECT_EQ(toJSON(st).dump(),
              R"({"physicalConnected":false,"physicalName":"Pad","physicalHasControl":false,"keyboardActive":false,)"
              R"("syntheticActive":false,"syntheticActions":0,"emergencyStop":false,"streamActive":false,)"
              R"("buttons":["cross"],"state":{"buttons":1,"l2":0,"r2":0,"lx":0,"ly":0,"rx":0,"ry":0}})");
}
