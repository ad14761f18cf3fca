#include "Lumra/X11Input.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

// Xlib after Qt: its macros collide with Qt's names.
#include <X11/XKBlib.h>
#include <xcb/xcb.h>

namespace lumra::x11 {

namespace {
// How far up the window tree the input focus is traced to one of the application's windows.
constexpr int kMaxFocusDepth = 8;
// How often the frame's property is read while the window manager answers.
constexpr auto kFramePoll = std::chrono::milliseconds(2);

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// GUI thread: an atom of the application's one connection, asked of the server once.
xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    static std::map<std::string, xcb_atom_t> known;
    if (auto it = known.find(name); it != known.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr),
                                     &std::free);
    if (!r) return XCB_ATOM_NONE;
    known.emplace(name, r->atom);
    return r->atom;
}

// The window's _NET_FRAME_EXTENTS (left, right, top, bottom), once the window manager set it.
bool readExtents(xcb_connection_t *c, xcb_window_t w, xcb_atom_t extents, uint32_t out[4]) {
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr), &std::free);
    if (!p || p->format != 32 || xcb_get_property_value_length(p.get()) != 16) return false;
    memcpy(out, xcb_get_property_value(p.get()), 16);
    return true;
}

}  // namespace

bool holdsInputFocus() {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return QGuiApplication::focusWindow() != nullptr;
    xcb_connection_t *c = x11->connection();
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    if (!focus) return false;
    xcb_window_t w = focus->focus;
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
    std::set<xcb_window_t> ours;
    for (QWindow *qw : QGuiApplication::allWindows())
        if (qw->handle()) ours.insert(xcb_window_t(qw->winId()));
    for (int depth = 0; depth < kMaxFocusDepth; ++depth) {
        if (ours.count(w)) return true;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) return false;
        w = tree->parent;
    }
    return false;
}

bool useDetectableAutoRepeat() {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display *display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    Bool supported = False;
    return XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
}

QMargins frameExtents(QWindow *window, int waitMs) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !window) return {};
    xcb_connection_t *c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Only a window manager that announces itself answers.
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    {
        Reply<xcb_get_property_reply_t> p(
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr), &std::free);
        if (!p || xcb_get_property_value_length(p.get()) != 4) return {};
    }
    const xcb_atom_t extents = atom(c, "_NET_FRAME_EXTENTS");
    const auto w = xcb_window_t(window->winId());
    uint32_t e[4];
    bool known = readExtents(c, w, extents, e);
    if (!known) {
        xcb_client_message_event_t ask{};
        ask.response_type = XCB_CLIENT_MESSAGE;
        ask.format = 32;
        ask.window = w;
        ask.type = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char *>(&ask));
        xcb_flush(c);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (!(known = readExtents(c, w, extents, e)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kFramePoll);
    }
    if (!known) return {};
    // The server's pixels to the window's, rounded up: a frame is never taken for smaller.
    const double ratio = window->devicePixelRatio();
    auto scaled = [ratio](uint32_t v) { return int(std::ceil(v / ratio)); };
    return QMargins(scaled(e[0]), scaled(e[2]), scaled(e[1]), scaled(e[3]));
}

}  // namespace lumra::x11
