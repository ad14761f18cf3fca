#include "Lumra/OnScreen.h"

#include <QApplication>
#include <QEvent>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "Lumra/X11Input.h"

namespace lumra::onscreen {

namespace {

// How long the window manager may take to say what frame a new window will get.
constexpr int kFrameWaitMs = 200;

bool fitted(const QWidget *w) {
    if (!w->isWindow()) return false;
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool: return true;
    default: return false;  // popups, tooltips, splash screens, the desktop
    }
}

QMargins frameOf(const QWindow *w) { return w && w->handle() ? w->frameMargins() : QMargins(); }

// The frame `window` has, or will have, as the window manager says; else as Qt knows it, else
// that of the window it belongs to or of any framed window of the application.
QMargins frame(const QWidget *window) {
    // The window manager's word first: Qt's copy lags behind a frame that changed.
    QWindow *handle = window->windowHandle();
    QMargins m;
    if (handle && handle->handle()) {
        m = x11::frameExtents(handle, kFrameWaitMs);
        if (!m.isNull()) return m;
    }
    m = frameOf(handle);
    if (!m.isNull()) return m;
    if (const QWidget *parent = window->parentWidget()) {
        m = frameOf(parent->window()->windowHandle());
        if (!m.isNull()) return m;
    }
    for (const QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || !fitted(w)) continue;
        m = frameOf(w->windowHandle());
        if (!m.isNull()) return m;
    }
    return {};
}

const QScreen *screenOf(const QWidget *window) {
    if (const QWidget *parent = window->parentWidget())
        if (const QScreen *s = parent->window()->screen()) return s;
    if (const QScreen *s = window->screen()) return s;
    return QGuiApplication::primaryScreen();
}

// Fits each window as it shows, and as it sizes itself before it is mapped (a message box does
// so as it shows): its first size and place are the ones it shows, never moved about once on
// the screen.
class Watch : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // The event's type first: every object's events pass here, some of them objects of
        // libraries built without type information (the sign-in page's engine), which the
        // object itself should not be asked about.
        if (event->type() != QEvent::Show && event->type() != QEvent::Resize) return false;
        if (!watched->isWidgetType()) return false;
        auto *w = static_cast<QWidget *>(watched);
        if (event->type() == QEvent::Show || (w->isVisible() && !w->testAttribute(Qt::WA_Mapped)))
            fit(w);
        return false;
    }
};

QRect available(const QWidget *window) {
    const QScreen *screen = screenOf(window);
    return screen ? screen->availableGeometry() : QRect(QPoint(), QWIDGETSIZE_MAX * QSize(1, 1));
}

}  // namespace

void watchWindows() {
    static Watch *watch = nullptr;
    if (watch || !qApp) return;
    watch = new Watch;
    watch->setParent(qApp);
    qApp->installEventFilter(watch);
}

QRect room(const QWidget *window) { return available(window).marginsRemoved(frame(window)); }

void fit(QWidget *window) {
    if (!fitted(window) || (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return;
    const QMargins m = frame(window);
    const QRect avail = available(window), r = avail.marginsRemoved(m);
    // The minimum gives way where the screen is smaller than it.
    const QSize minimum = window->minimumSize();
    if (minimum.width() > r.width() || minimum.height() > r.height())
        window->setMinimumSize(minimum.boundedTo(r.size()));
    const QSize before = window->size();
    const QSize size = before.boundedTo(r.size());
    if (size != before) window->resize(size);
    // Its frame inside the screen's available area (a window's pos() is its frame's). A window
    // of another one goes over the middle of that one: placed here at the size given here
    // (QDialog would place it after this, as it shows, with another window's frame for its
    // own). One the window manager places, it places inside.
    const QSize outer = size.grownBy(m);
    QRect f;
    if (window->testAttribute(Qt::WA_Moved) || window->testAttribute(Qt::WA_Mapped)) {
        f = QRect(window->pos() + QPoint((before.width() - size.width()) / 2, (before.height() - size.height()) / 2),
                  outer);
    } else if (const QWidget *parent = window->parentWidget()) {
        f = QRect(QPoint(), outer);
        f.moveCenter(parent->window()->frameGeometry().center());
    } else {
        return;
    }
    f.moveLeft(std::clamp(f.left(), avail.left(), std::max(avail.left(), avail.right() + 1 - f.width())));
    f.moveTop(std::clamp(f.top(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - f.height())));
    if (f.topLeft() != window->pos() || !window->testAttribute(Qt::WA_Moved)) window->move(f.topLeft());
}

}  // namespace lumra::onscreen
