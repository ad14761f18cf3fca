#include "Lumra/X11Input.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <memory>
#include <set>

// Xlib after Qt: its macros collide with Qt's names.
#include <X11/XKBlib.h>
#include <xcb/xcb.h>

namespace lumra::x11 {

namespace {
// How far up the window tree the input focus is traced to one of the application's windows.
constexpr int kMaxFocusDepth = 8;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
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

}  // namespace lumra::x11
