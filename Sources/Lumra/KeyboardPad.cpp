#include "Lumra/KeyboardPad.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <nlohmann/json.hpp>

#include "KxCore/Input.h"
#include "Lumra/X11Input.h"

namespace lumra {

using kx::KeyAction;
using kx::KeyboardGate;
using kx::PadButton;

namespace {

// X keycodes are evdev codes shifted by 8.
constexpr quint32 kEvdevOffset = 8;

// Modifier keys other than Left Shift pass untouched and unlogged.
bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Mode_switch: return true;
    default: return false;
    }
}

QWindow *topLevel(QWindow *w) {
    while (w && w->parent()) w = w->parent();
    return w;
}

bool isSheet(const QWindow *w) { return w && w->isVisible() && w->modality() == Qt::WindowModal; }

// A visible window-modal window over `top`.
bool hasSheet(QWindow *top) {
    if (!top) return false;
    for (QWindow *w : QGuiApplication::allWindows()) {
        if (!isSheet(w)) continue;
        for (QWindow *p = w->transientParent(); p; p = p->transientParent())
            if (topLevel(p) == top) return true;
    }
    return false;
}

// The window's focus object takes text: an input-method widget (line edits, text editors,
// editable combo boxes) or anything inside a web view.
bool takesText(QWindow *window) {
    QObject *object = window ? window->focusObject() : nullptr;
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget) return false;
    if (widget->testAttribute(Qt::WA_InputMethodEnabled)) return true;
    for (QObject *o = widget; o; o = o->parent())
        if (o->inherits("QWebEngineView")) return true;
    return false;
}

}  // namespace

nlohmann::ordered_json KeyLogRecord::toJSON() const {
    return nlohmann::ordered_json{{"key", key},
                                  {"type", type},
                                  {"used", used},
                                  {"streaming", streaming},
                                  {"app_active", appActive},
                                  {"app_frontmost", appFrontmost},
                                  {"window_is_key", windowIsKey},
                                  {"source_pid", sourcePid}};
}

const std::vector<KeyBinding> &KeyboardPad::bindings() {
    static const std::vector<KeyBinding> table = {
        {17, QStringLiteral("W"), KeyAction::leftStick(0, -1), QStringLiteral("Left stick up")},
        {30, QStringLiteral("A"), KeyAction::leftStick(-1, 0), QStringLiteral("Left stick left")},
        {31, QStringLiteral("S"), KeyAction::leftStick(0, 1), QStringLiteral("Left stick down")},
        {32, QStringLiteral("D"), KeyAction::leftStick(1, 0), QStringLiteral("Left stick right")},
        {103, QStringLiteral("\u2191"), KeyAction::rightStick(0, -1), QStringLiteral("Right stick up")},
        {105, QStringLiteral("\u2190"), KeyAction::rightStick(-1, 0), QStringLiteral("Right stick left")},
        {108, QStringLiteral("\u2193"), KeyAction::rightStick(0, 1), QStringLiteral("Right stick down")},
        {106, QStringLiteral("\u2192"), KeyAction::rightStick(1, 0), QStringLiteral("Right stick right")},
        {37, QStringLiteral("K"), KeyAction::button(PadButton::cross), QStringLiteral("Cross")},
        {28, QStringLiteral("Return"), KeyAction::button(PadButton::cross), QStringLiteral("Cross")},
        {38, QStringLiteral("L"), KeyAction::button(PadButton::circle), QStringLiteral("Circle")},
        {14, QStringLiteral("Backspace"), KeyAction::button(PadButton::circle), QStringLiteral("Circle")},
        {36, QStringLiteral("J"), KeyAction::button(PadButton::square), QStringLiteral("Square")},
        {23, QStringLiteral("I"), KeyAction::button(PadButton::triangle), QStringLiteral("Triangle")},
        {16, QStringLiteral("Q"), KeyAction::button(PadButton::l1), QStringLiteral("L1")},
        {18, QStringLiteral("E"), KeyAction::button(PadButton::r1), QStringLiteral("R1")},
        {42, QStringLiteral("Left Shift"), KeyAction::l2(), QStringLiteral("L2")},
        {57, QStringLiteral("Space"), KeyAction::r2(), QStringLiteral("R2")},
        {46, QStringLiteral("C"), KeyAction::button(PadButton::l3), QStringLiteral("L3 (press left stick)")},
        {47, QStringLiteral("V"), KeyAction::button(PadButton::r3), QStringLiteral("R3 (press right stick)")},
        {20, QStringLiteral("T"), KeyAction::button(PadButton::dpadUp), QStringLiteral("D-pad up")},
        {33, QStringLiteral("F"), KeyAction::button(PadButton::dpadLeft), QStringLiteral("D-pad left")},
        {34, QStringLiteral("G"), KeyAction::button(PadButton::dpadDown), QStringLiteral("D-pad down")},
        {35, QStringLiteral("H"), KeyAction::button(PadButton::dpadRight), QStringLiteral("D-pad right")},
        {1, QStringLiteral("Esc"), KeyAction::button(PadButton::options), QStringLiteral("Options")},
        {48, QStringLiteral("B"), KeyAction::button(PadButton::create), QStringLiteral("Create")},
        {15, QStringLiteral("Tab"), KeyAction::button(PadButton::touchpad), QStringLiteral("Touchpad click")},
        {25, QStringLiteral("P"), KeyAction::button(PadButton::ps), QStringLiteral("PS button")},
    };
    return table;
}

const std::map<uint16_t, KeyAction> &KeyboardPad::byCode() {
    static const std::map<uint16_t, KeyAction> map = [] {
        std::map<uint16_t, KeyAction> m;
        for (const KeyBinding &b : bindings()) m.emplace(b.id, b.action);
        return m;
    }();
    return map;
}

KeyboardPad::KeyboardPad(kx::InputMixer &mixer, std::function<bool()> isStreaming, QObject *parent)
    : QObject(parent), mixer_(mixer), isStreaming_(std::move(isStreaming)) {
    qApp->installEventFilter(this);
    x11::useDetectableAutoRepeat();
    // Losing the application's activity or a window's focus lets go of the keys at once.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) focusChanged();
    });
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *) { focusChanged(); });
    // Another client taking the focus has no notification of its own here: the watchdog sees it.
    watchdog_ = new QTimer(this);
    watchdog_->setTimerType(Qt::PreciseTimer);
    watchdog_->setInterval(watchdogMs);
    connect(watchdog_, &QTimer::timeout, this, &KeyboardPad::watchdog);
    watchdog_->start();
}

KeyboardPad::~KeyboardPad() {
    if (qApp) qApp->removeEventFilter(this);
}

nlohmann::ordered_json KeyboardPad::logJSON() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const KeyLogRecord &r : log_) out.push_back(r.toJSON());
    return out;
}

void KeyboardPad::releaseHeld() {
    if (gate_.releaseAll()) mixer_.setKeyboard(kx::ControllerState::neutral());
}

void KeyboardPad::setWindow(QWidget *playerWindow) {
    player_ = playerWindow;
    focusChanged();
}

void KeyboardPad::focusChanged() {
    // Releases made while another window had the keyboard never arrive here.
    down_.clear();
    releaseHeld();
}

void KeyboardPad::watchdog() {
    if (gate_.held.empty()) return;
    if (gate_.check(focus(window_.data()))) mixer_.setKeyboard(kx::ControllerState::neutral());
}

kx::KeyboardFocus KeyboardPad::focus(QWindow *window) const {
    kx::KeyboardFocus f;
    f.streaming = isStreaming_ && isStreaming_();
    f.appActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
    f.appFrontmost = x11::holdsInputFocus();
    QWindow *top = topLevel(window);
    // Only the player's window; Settings, About and every dialog keep their keys.
    const bool player = top && player_ && player_->windowHandle() == top;
    // An open popup menu takes the keys that its parent window receives.
    const bool popup = qobject_cast<QApplication *>(qApp) && QApplication::activePopupWidget();
    f.windowIsKey = player && window == QGuiApplication::focusWindow() && window->isActive() && !isSheet(top) && !popup;
    f.sheetOpen = hasSheet(top);
    f.typing = takesText(window);
    return f;
}

bool KeyboardPad::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::WindowStateChange) {
        // Minimising a window lets go of the keys.
        if (auto *w = qobject_cast<QWindow *>(watched); w && (w->windowStates() & Qt::WindowMinimized)) focusChanged();
        return false;
    }
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
    // Key events reach a window first and are then forwarded to its widgets: decide once.
    if (!watched->isWindowType()) return false;
    auto *window = static_cast<QWindow *>(watched);
    const auto &key = *static_cast<QKeyEvent *>(event);

    if (type == QEvent::ShortcutOverride) {
        // Decided here so that a swallowed key never fires a shortcut; the key press that
        // follows takes the same decision.
        const bool consumed = handleKey(window, key, true);
        decided_ = {true, key.nativeScanCode(), key.timestamp(), key.isAutoRepeat(), consumed};
        if (consumed) event->accept();
        return consumed;
    }
    if (type == QEvent::KeyPress && decided_.valid && decided_.scanCode == key.nativeScanCode() &&
        decided_.timestamp == key.timestamp() && decided_.repeat == key.isAutoRepeat()) {
        decided_.valid = false;
        return decided_.consumed;
    }
    decided_.valid = false;
    return handleKey(window, key, type == QEvent::KeyPress);
}

bool KeyboardPad::handleKey(QWindow *window, const QKeyEvent &event, bool press) {
    if (event.nativeScanCode() < kEvdevOffset) return false;
    const quint32 evdev = event.nativeScanCode() - kEvdevOffset;
    if (evdev > 0xFFFF) return false;
    const auto code = uint16_t(evdev);
    // The server reports a held key's repeats as further presses (see useDetectableAutoRepeat):
    // a press of a key that is already down is a repeat.
    bool repeat = event.isAutoRepeat();
    if (press)
        repeat = !down_.insert(code).second || repeat;
    else if (!repeat)
        down_.erase(code);

    KeyboardGate::Event gateEvent;
    const char *logType;
    bool logged = true;
    if (isModifierKey(event.key())) {
        if (code != leftShift) return false;  // Right Shift and the other modifiers pass
        gateEvent = KeyboardGate::Event::modifier(press);
        logType = "modifier";
        // A held Shift may repeat: it changes nothing and is not a new event.
        if (repeat) gateEvent = KeyboardGate::Event::down(true), logged = false;
    } else if (press) {
        gateEvent = KeyboardGate::Event::down(repeat);
        logType = "down";
    } else if (repeat) {
        // X reports a held key's repeat as a release and a press: the release half is a repeat.
        gateEvent = KeyboardGate::Event::down(true);
        logType = "up";
        logged = false;
    } else {
        gateEvent = KeyboardGate::Event::up();
        logType = "up";
    }

    const kx::KeyboardFocus f = focus(window);
    if (window) window_ = window;
    const bool bound = byCode().count(code) != 0;
    const bool shortcutModifier =
        (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != Qt::NoModifier;
    const KeyboardGate::Result r = gate_.handle(code, gateEvent, bound, shortcutModifier, f);

    // What is typed into a text field, a web page or a sheet is nobody else's business, and
    // outside a stream there is nothing to diagnose.
    const bool sheetHasKeys = f.sheetOpen || isSheet(topLevel(window));
    if (logged && f.streaming && !f.typing && !sheetHasKeys) {
        log_.push_back({code, logType, r.consumed, f.streaming, f.appActive, f.appFrontmost, f.windowIsKey, 0});
        if (log_.size() > logCapacity) log_.pop_front();
    }
    if (r.changed) mixer_.setKeyboard(KeyAction::state(gate_.held, byCode()));
    return r.consumed;
}

}  // namespace lumra
