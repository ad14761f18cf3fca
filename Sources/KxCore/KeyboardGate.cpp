/*
 * Decides for each key event whether it is swallowed and whether the held keys changed, and turns
 * a set of held keys into a controller state. handle() edits `held`, while check() and
 * releaseAll() empty it. KeyAction::state() works afresh from the set and bindings it is given, so
 * it must be called again after each change.
 */
#include "KxCore/KeyboardGate.h"

#include <cmath>

namespace kx {

namespace {
constexpr double kFullDeflection = 32767;

// A direction sum scaled to full deflection, each axis truncated toward zero.
void scaleStick(int64_t sx, int64_t sy, int16_t &ax, int16_t &ay) {
    const double x = double(sx), y = double(sy);
    const double sq = x * x + y * y;
    // Opposite keys can cancel to zero, and 0 / 0 would give a NaN, which has no defined
    // conversion to int16_t.
    if (sq == 0) {
        ax = ay = 0;
        return;
    }
    const double length = std::sqrt(sq);
    // Each ratio lies within -1 to 1, so the product fits int16_t; a sum of (2, 1) gives 29307 and
    // 14653.
    ax = int16_t(std::trunc(x / length * kFullDeflection));
    ay = int16_t(std::trunc(y / length * kFullDeflection));
}
}  // namespace

bool KeyAction::operator==(const KeyAction &o) const {
    if (kind != o.kind) return false;
    switch (kind) {
    case Kind::button: return pad.value == o.pad.value;
    case Kind::leftStick:
    case Kind::rightStick: return x == o.x && y == o.y;
    case Kind::l2:
    case Kind::r2: return true;
    }
    return true;
}

ControllerState KeyAction::state(const std::set<uint16_t> &held, const std::map<uint16_t, KeyAction> &bindings) {
    ControllerState s;
    int64_t lxs = 0, lys = 0, rxs = 0, rys = 0;
    for (uint16_t code : held) {
        auto it = bindings.find(code);
        if (it == bindings.end()) continue;
        const KeyAction &a = it->second;
        switch (a.kind) {
        case Kind::button: s.buttons |= a.pad.mask(); break;
        case Kind::leftStick:
            lxs += a.x;
            lys += a.y;
            break;
        case Kind::rightStick:
            rxs += a.x;
            rys += a.y;
            break;
        case Kind::l2: s.l2 = 255; break;
        case Kind::r2: s.r2 = 255; break;
        }
    }
    scaleStick(lxs, lys, s.lx, s.ly);
    scaleStick(rxs, rys, s.rx, s.ry);
    return s;
}

KeyboardGate::Result KeyboardGate::handle(uint16_t code, Event event, bool bound, bool shortcutModifier,
                                          const KeyboardFocus &focus) {
    const bool blocked = !focus.allowsInput() || shortcutModifier;
    if (blocked) {
        // The first blocked event empties `held` and reports the change; later ones find it empty
        // and report none.
        if (held.empty()) return {false, false};
        held.clear();
        return {false, true};
    }
    if (!bound) return {false, false};
    switch (event.kind) {
    case Event::Kind::down:
        // A repeat does not add its code, so a key released by a block stays released until
        // pressed anew, though its repeats are swallowed.
        if (event.flag) return {true, false};  // auto-repeat
        return {true, held.insert(code).second};
    case Event::Kind::modifier:
        if (event.flag) return {true, held.insert(code).second};
        return {true, held.erase(code) > 0};
    case Event::Kind::up: {
        // A key that went down while blocked was never ours: pass its release on.
        const bool was = held.erase(code) > 0;
        return {was, was};
    }
    }
    return {false, false};
}

bool KeyboardGate::releaseAll() {
    if (held.empty()) return false;
    held.clear();
    return true;
}

bool KeyboardGate::check(const KeyboardFocus &focus) {
    if (focus.allowsInput()) return false;
    const bool had = !held.empty();
    held.clear();
    return had;
}

}  // namespace kx
