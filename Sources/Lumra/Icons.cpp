/*
 * Turns symbol names into icons, preferring the desktop theme and painting a replacement where the
 * theme has none. The icon builder looks up a theme name for the symbol; if there is none, or the
 * current theme lacks it, it has the symbol drawn at four sizes in the palette's text colour. The
 * drawing code works in fractions of the icon size, so one set of coordinates serves all sizes.
 */
#include "Lumra/Icons.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <cstring>

namespace lumra::icons {

namespace {

// Returns null for a symbol without a row, which sends icon() straight to its own drawing. The
// symbol must not be null, as it is compared as a C string.
const char *themeName(const char *symbol) {
    struct Row {
        const char *symbol, *theme;
    };
    static const Row rows[] = {
        {"play.fill", "media-playback-start"},
        {"stop.fill", "media-playback-stop"},
        {"arrow.up.left.and.arrow.down.right", "view-fullscreen"},
        {"keyboard", "input-keyboard"},
        {"waveform.path.ecg", "utilities-system-monitor"},
        {"gamecontroller.fill", "input-gaming"},
        {"globe", "network-workgroup"},
        {"wifi", "network-wireless"},
        {"wifi.exclamationmark", "network-wireless-disconnected"},
        {"xmark", "window-close"},
        {"console", "input-gaming"},
        {"play.tv", "video-display"},
        {"square.stack.3d.forward.dottedline", "view-paged"},
        {"arrow.down.circle", "system-software-update"},
        {"hand.raised", "security-high"},
    };
    for (const Row &r : rows)
        if (strcmp(r.symbol, symbol) == 0) return r.theme;
    return nullptr;
}

// Draws concentric arcs around a point low in the icon, at (0.5, 0.8) of its size, with radii of
// 0.18, 0.38 and 0.58 for a count of three. The largest therefore peaks at 0.22 from the top.
void drawWaves(QPainter &p, double s, int count) {
    for (int i = 0; i < count; ++i) {
        const double r = s * (0.18 + 0.2 * i);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
        // this runs from 45 to 135 degrees, the quarter facing up.
        p.drawArc(QRectF(s / 2 - r, s * 0.8 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    }
}

}  // namespace

// `size` is in logical pixels. An unknown symbol still gives a visible mark, a filled disc, rather
// than an empty pixmap.
QPixmap drawn(const char *symbol, int size, const QColor &color) {
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap is allocated in device pixels, with fractions cut off: size 22 at a ratio of 1.25
    // gives 27. Setting the ratio before the painter starts lets the shapes below use logical
    // coordinates.
    QPixmap pm(int(size * dpr), int(size * dpr));
    pm.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined, so it is cleared before anything is painted.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The stroke grows with the icon but stays at least one logical pixel wide: 4 at size 48,
    // about 1.33 at 16, and 1 for sizes up to 12.
    QPen pen(color, std::max(1.0, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const std::string name = symbol;
    if (name == "play.fill") {
        QPainterPath path;
        path.moveTo(s * 0.28, s * 0.18);
        path.lineTo(s * 0.82, s * 0.5);
        path.lineTo(s * 0.28, s * 0.82);
        path.closeSubpath();
        // fillPath ignores the pen, so the triangle ends exactly at its corner points.
        p.fillPath(path, color);
    } else if (name == "stop.fill") {
        p.fillRect(QRectF(s * 0.24, s * 0.24, s * 0.52, s * 0.52), color);
    } else if (name == "arrow.up.left.and.arrow.down.right") {
        p.drawLine(QPointF(s * 0.2, s * 0.2), QPointF(s * 0.8, s * 0.8));
        p.drawPolyline(QPolygonF({{s * 0.2, s * 0.5}, {s * 0.2, s * 0.2}, {s * 0.5, s * 0.2}}));
        p.drawPolyline(QPolygonF({{s * 0.5, s * 0.8}, {s * 0.8, s * 0.8}, {s * 0.8, s * 0.5}}));
    } else if (name == "keyboard") {
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.25, s * 0.84, s * 0.5), s * 0.08, s * 0.08);
        // Two rows of four keys start at 0.18, 0.36, 0.54 and 0.72 across, the last ending at
        // 0.80, inside the frame's right edge at 0.92. The line below them is the space bar.
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col)
                p.fillRect(QRectF(s * (0.18 + col * 0.18), s * (0.34 + row * 0.13), s * 0.08, s * 0.07), color);
        p.drawLine(QPointF(s * 0.32, s * 0.64), QPointF(s * 0.68, s * 0.64));
    } else if (name == "waveform.path.ecg") {
        p.drawPolyline(QPolygonF({{s * 0.05, s * 0.5},
                                  {s * 0.3, s * 0.5},
                                  {s * 0.4, s * 0.2},
                                  {s * 0.55, s * 0.8},
                                  {s * 0.65, s * 0.5},
                                  {s * 0.95, s * 0.5}}));
    } else if (name == "gamecontroller.fill" || name == "console") {
        QPainterPath path;
        path.addRoundedRect(QRectF(s * 0.08, s * 0.3, s * 0.84, s * 0.4), s * 0.2, s * 0.2);
        p.fillPath(path, color);
        // The cross and the buttons are cut out of the body, so they show on any background.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // In Clear mode the painted area becomes transparent whatever its colour, so black is
        // arbitrary here. The mode stays on until the painter ends, so anything solid must be
        // drawn before it.
        QPen cut(Qt::black, std::max(1.0, s / 14));
        p.setPen(cut);
        p.drawLine(QPointF(s * 0.22, s * 0.5), QPointF(s * 0.38, s * 0.5));
        p.drawLine(QPointF(s * 0.3, s * 0.42), QPointF(s * 0.3, s * 0.58));
        p.setBrush(Qt::black);
        // The outline clears too, so each hole is wider than its radius by half the pen: at size
        // 48 about 1.7 plus 1.7.
        p.drawEllipse(QPointF(s * 0.68, s * 0.45), s * 0.035, s * 0.035);
        p.drawEllipse(QPointF(s * 0.76, s * 0.55), s * 0.035, s * 0.035);
    } else if (name == "globe") {
        p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
        // This ellipse has the full height but a narrower width, which makes its two sides read as
        // meridians.
        p.drawEllipse(QRectF(s * 0.32, s * 0.12, s * 0.36, s * 0.76));
        p.drawLine(QPointF(s * 0.12, s * 0.5), QPointF(s * 0.88, s * 0.5));
    } else if (name == "wifi") {
        drawWaves(p, s, 3);
        p.setBrush(color);
        // The pen is still active and adds half its width, so the dot's radius is about 0.09 of
        // the size rather than 0.05.
        p.drawEllipse(QPointF(s / 2, s * 0.8), s * 0.05, s * 0.05);
    } else if (name == "wifi.exclamationmark") {
        drawWaves(p, s, 3);
        // The stroke runs from the top of the middle arc (0.8 - 0.38 = 0.42) to the top of the
        // inner one (0.8 - 0.18 = 0.62).
        p.drawLine(QPointF(s * 0.5, s * 0.42), QPointF(s * 0.5, s * 0.62));
        p.setBrush(color);
        p.drawEllipse(QPointF(s / 2, s * 0.76), s * 0.05, s * 0.05);
    } else if (name == "xmark") {
        p.drawLine(QPointF(s * 0.28, s * 0.28), QPointF(s * 0.72, s * 0.72));
        p.drawLine(QPointF(s * 0.72, s * 0.28), QPointF(s * 0.28, s * 0.72));
    } else if (name == "play.tv") {
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.18, s * 0.84, s * 0.58), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.3, s * 0.86), QPointF(s * 0.7, s * 0.86));
        QPainterPath tri;
        tri.moveTo(s * 0.42, s * 0.34);
        tri.lineTo(s * 0.62, s * 0.47);
        tri.lineTo(s * 0.42, s * 0.6);
        tri.closeSubpath();
        p.fillPath(tri, color);
    } else if (name == "square.stack.3d.forward.dottedline") {
        // The squares start at 0.1, 0.22 and 0.34, the last ending at 0.84. With no brush set, the
        // outlines behind show through those in front.
        for (int i = 0; i < 3; ++i) p.drawRect(QRectF(s * (0.1 + 0.12 * i), s * (0.1 + 0.12 * i), s * 0.5, s * 0.5));
    } else if (name == "arrow.down.circle") {
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.7));
        p.drawPolyline(QPolygonF({{s * 0.34, s * 0.54}, {s * 0.5, s * 0.7}, {s * 0.66, s * 0.54}}));
    } else if (name == "hand.raised") {
        p.drawRoundedRect(QRectF(s * 0.28, s * 0.4, s * 0.44, s * 0.48), s * 0.12, s * 0.12);
        // The fingers stand at 0.34 to about 0.66 across and start at 0.42, just below the palm's
        // top edge at 0.4, so they join it without a gap.
        for (int i = 0; i < 4; ++i) p.drawLine(QPointF(s * (0.34 + 0.107 * i), s * 0.42), QPointF(s * (0.34 + 0.107 * i), s * 0.14));
    } else {  // "circle.fill" and anything unknown
        // Without a pen the disc keeps to its rectangle, 0.8 of the size across.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
    }
    return pm;
}

QIcon icon(const char *symbol) {
    const char *theme = themeName(symbol);
    // The theme is asked first because fromTheme alone would return an empty icon for a missing
    // name.
    if (theme && QIcon::hasThemeIcon(QString::fromLatin1(theme))) return QIcon::fromTheme(QString::fromLatin1(theme));
    // The colour is fixed into the pixmaps here, so an icon built before a palette change keeps
    // the old colour until it is built again.
    const QColor color = qApp ? QApplication::palette().color(QPalette::WindowText) : QColor(Qt::black);
    QIcon out;
    // Several sizes are supplied so that Qt can pick a close match instead of scaling one drawing.
    // At a device pixel ratio of 2, the 16 entry holds 32 by 32 pixels.
    for (int size : {16, 22, 32, 48}) out.addPixmap(drawn(symbol, size, color));
    return out;
}

}  // namespace lumra::icons
