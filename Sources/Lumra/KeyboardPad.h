// The keyboard adapter: bound keys of the player's window drive the input mixer's keyboard
// state, and every held key is let go as soon as that window loses the keyboard. Keys typed into
// any other window of the application (Settings, About, a sheet) pass to it untouched.
// Lives on the GUI thread; every member is called there.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <vector>

#include "KxCore/KeyboardGate.h"

class QKeyEvent;
class QTimer;
class QWidget;
class QWindow;

namespace kx {
class InputMixer;
}

namespace lumra {

// One row of the fixed keyboard table. `id` is the evdev key code (X keycode - 8).
struct KeyBinding {
    uint16_t id;
    QString key;    // the key's name as shown to the user
    kx::KeyAction action;
    QString label;  // what the key does on the controller
};

// One recent key event, as the control command "key_log" shows it.
struct KeyLogRecord {
    int key = 0;       // evdev key code
    const char *type;  // "down" (also a repeat), "up", or "modifier" (Left Shift)
    bool used = false; // the gate swallowed the event
    bool streaming = false;
    bool appActive = false;
    bool appFrontmost = false;
    bool windowIsKey = false;
    // X11 does not say which client made an event.
    int sourcePid = 0;

    // Keys "key", "type", "used", "streaming", "app_active", "app_frontmost", "window_is_key",
    // "source_pid".
    nlohmann::ordered_json toJSON() const;
};

class KeyboardPad : public QObject {
    Q_OBJECT
public:
    static constexpr int watchdogMs = 50;
    static constexpr size_t logCapacity = 50;
    static constexpr uint16_t leftShift = 42;

    // The 28 rows, in the order the keyboard help shows them.
    static const std::vector<KeyBinding> &bindings();
    // Key code -> action, built once from bindings().
    static const std::map<uint16_t, kx::KeyAction> &byCode();

    // GUI thread, once a QGuiApplication exists: installs the application-wide key filter,
    // the focus observers and the watchdog. `isStreaming` is asked on every key event.
    KeyboardPad(kx::InputMixer &mixer, std::function<bool()> isStreaming, QObject *parent = nullptr);
    ~KeyboardPad() override;

    // The most recent key events, oldest first (control command "key_log").
    const std::deque<KeyLogRecord> &log() const { return log_; }
    nlohmann::ordered_json logJSON() const;
    // Bound keys held now (for the inspector and tests).
    const std::set<uint16_t> &held() const { return gate_.held; }

    // Lets go of every held key (teardown, and each loss of focus).
    void releaseHeld();

    // The player's window: keys drive the controller only while it is the application's active
    // window. None given, no key does.
    void setWindow(QWidget *playerWindow);

    // The focus facts for a key event of `window` (null: no window).
    kx::KeyboardFocus focus(QWindow *window) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // One key press, release or Left Shift change; true when it is swallowed.
    bool handleKey(QWindow *window, const QKeyEvent &event, bool press);
    void focusChanged();
    void watchdog();

    kx::InputMixer &mixer_;
    std::function<bool()> isStreaming_;
    kx::KeyboardGate gate_;
    QPointer<QWindow> window_;
    QPointer<QWidget> player_;
    std::deque<KeyLogRecord> log_;
    // Keys physically down in the player's windows (bound or not), to tell repeats from presses.
    std::set<uint16_t> down_;
    QTimer *watchdog_ = nullptr;

    // The press that a shortcut check already decided, so its key event is not decided twice.
    struct Decided {
        bool valid = false;
        quint32 scanCode = 0;
        quint64 timestamp = 0;
        bool repeat = false;
        bool consumed = false;
    } decided_;
};

}  // namespace lumra
