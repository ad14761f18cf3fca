// No cut text in any window, and every window within the screen: for every state the window
// tests reach, at the size the window opens at and at its minimum size, on a 1600x1000 screen at
// the scale factors 1, 1.5 and 2, every visible label is as tall as its lines need at its width
// and as wide as its one line, and no parent clips it; buttons, check boxes, pickers and the
// fields' placeholders show their whole text; the window's frame lies inside the screen's
// available area. Only a label marked with the "elides" property may be narrower than its text
// (none is at present: long texts wrap, or a label shows them elided and says so in its tooltip).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"
#include "KxRemote/PSNAccount.h"
#include "KxRemote/RemoteError.h"
#include "Lumra/ContentView.h"
#include "Lumra/DiagnosticsView.h"
#include "Lumra/FitHeight.h"
#include "Lumra/LinkNotice.h"
#include "Lumra/LoginWebView.h"
#include "Lumra/SettingsView.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/SetupView.h"
#include "Lumra/UiText.h"
#include "ui_support.h"

using lumra::AppModel;
using lumra::ContentView;
using lumra::SetupView;
using Phase = lumra::AppModel::Phase;
using namespace uitest;
namespace text = lumra::text;

namespace {

QString t(const char *s) { return QString::fromUtf8(s); }

// Pixels a window may lose to the rounding of its frame and size at a fractional scale.
constexpr int kRounding = 3;

// ---- Reading the widgets

// A widget as a failure names it: its class, object name and (the start of) its text.
std::string nameOf(const QWidget *w) {
    QString text;
    if (auto *l = qobject_cast<const QLabel *>(w)) text = l->text();
    else if (auto *b = qobject_cast<const QAbstractButton *>(w)) text = b->text();
    else if (auto *c = qobject_cast<const QComboBox *>(w)) text = c->currentText();
    else if (auto *e = qobject_cast<const QLineEdit *>(w)) text = e->placeholderText();
    text.replace('\n', ' ');
    if (text.size() > 60) text = text.left(59) + QChar(0x2026);
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) name += " " + w->objectName();
    return (name + " \"" + text + "\"").toStdString();
}

std::string sizeText(QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

// The first ancestor of `w` (up to its window) that does not show all of `r` (in w's
// coordinates), described; "" when none clips it. A scroll area's viewport clips only in a
// direction it cannot scroll.
// Pixels the window manager left a window short of the fixed height it asked for (at a
// fractional scale openbox gives a fixed message box of 86 points 85): its labels may be that
// much shorter than their lines, which no program can help. 0 elsewhere.
int gWindowShort = 0;

std::string clippedBy(const QWidget *w, const QRect &r) {
    bool scrollsX = false, scrollsY = false;  // inside a scroll area that scrolls that way
    for (const QWidget *a = w->parentWidget(); a; a = a->parentWidget()) {
        const QRect in(w->mapTo(a, r.topLeft()), r.size());
        if (auto *area = qobject_cast<const QAbstractScrollArea *>(a->parentWidget()); area && area->viewport() == a) {
            scrollsX = scrollsX || area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
            scrollsY = scrollsY || area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
        }
        const bool outX = !scrollsX && (in.left() < 0 || in.right() > a->width() - 1);
        const bool outY = !scrollsY && (in.top() < 0 || in.bottom() > a->height() - 1 + gWindowShort);
        if (outX || outY)
            return "clipped by " + nameOf(a) + " (" + sizeText(a->size()) + "): its part " + std::to_string(in.x()) +
                   "," + std::to_string(in.y()) + " " + sizeText(in.size());
        if (a->isWindow()) break;
    }
    return {};
}

// Where a label's text lies in the label: its one line (or, wrapped, its lines at the label's
// width) placed by its alignment.
QRect textRect(const QLabel *l) {
    const QRect box = l->contentsRect();
    const QSize frame = l->size() - box.size();
    const QSize need = l->wordWrap() ? QSize(box.width(), l->heightForWidth(l->width()) - frame.height())
                                     : l->sizeHint() - frame;
    return QStyle::alignedRect(l->layoutDirection(), l->alignment(), need.boundedTo(box.size()), box);
}

// Why the text of `w` does not show whole, or "" when it does.
std::string cutOf(const QWidget *w) {
    if (auto *l = qobject_cast<const QLabel *>(w)) {
        if (l->text().isEmpty()) return {};  // a picture
        const bool elides = l->property("elides").toBool();
        if (l->wordWrap()) {
            const int need = l->heightForWidth(l->width());
            if (l->height() + gWindowShort < need)
                return "height " + std::to_string(l->height()) + " < " + std::to_string(need) +
                       " its lines need at width " + std::to_string(l->width());
            const int word = l->minimumSizeHint().width();
            if (!elides && l->width() < word)
                return "width " + std::to_string(l->width()) + " < " + std::to_string(word) + " (its longest word)";
        } else {
            const QSize hint = l->sizeHint();
            if (!elides && l->width() < hint.width())
                return "width " + std::to_string(l->width()) + " < " + std::to_string(hint.width()) + " its line needs";
            if (l->height() + gWindowShort < hint.height())
                return "height " + std::to_string(l->height()) + " < " + std::to_string(hint.height()) +
                       " its line needs";
        }
        return clippedBy(l, textRect(l));
    }
    if (auto *b = qobject_cast<const QAbstractButton *>(w)) {
        if (b->text().isEmpty()) return {};
        const QSize hint = b->sizeHint();
        if (b->width() < hint.width() || b->height() < hint.height())
            return "size " + sizeText(b->size()) + " < " + sizeText(hint) + " its text needs";
        return clippedBy(b, b->rect());
    }
    if (auto *c = qobject_cast<const QComboBox *>(w)) {
        // As the picker sizes itself to its widest option (QComboBox's own rule), for the
        // option it shows.
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = c->isEditable();
        opt.frame = c->hasFrame();
        opt.currentText = c->currentText();
        const QFontMetrics fm(c->font());
        int textWidth = fm.horizontalAdvance(c->currentText());
        if (!c->itemIcon(c->currentIndex()).isNull()) textWidth += c->iconSize().width() + 4;
        const QSize need = c->style()->sizeFromContents(QStyle::CT_ComboBox, &opt, QSize(textWidth, fm.height()), c);
        if (c->width() < need.width())
            return "width " + std::to_string(c->width()) + " < " + std::to_string(need.width()) +
                   " its choice needs";
        return clippedBy(c, c->rect());
    }
    if (auto *e = qobject_cast<const QLineEdit *>(w)) {
        if (!e->text().isEmpty() || e->placeholderText().isEmpty()) return {};  // typed text scrolls
        // Where QLineEdit draws the placeholder, which it elides to that width.
        QStyleOptionFrame opt;
        opt.initFrom(e);
        opt.rect = e->contentsRect();
        opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
        opt.midLineWidth = 0;
        opt.state |= QStyle::State_Sunken;
        const QRect r = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).marginsRemoved(e->textMargins());
        const int room = r.width() - 2 * 2;  // QLineEdit's own margin on each side
        const int need = e->fontMetrics().horizontalAdvance(e->placeholderText());
        if (room < need)
            return "placeholder elided: room " + std::to_string(room) + " < " + std::to_string(need);
        return clippedBy(e, e->rect());
    }
    return {};
}

// The text-bearing widgets under `top` that show (those a never-shown top, such as the
// banner's widget, would show), each with why it is cut.
std::vector<std::string> cutsIn(const QWidget *top) {
    std::vector<std::string> cuts;
    const QWidget *window = top->window();
    const int asked = std::clamp(window->height(), window->minimumHeight(), window->maximumHeight());
    gWindowShort = window->minimumHeight() == window->maximumHeight() ? std::clamp(asked - window->height(), 0, kRounding) : 0;
    QList<QWidget *> all = top->findChildren<QWidget *>();
    for (const QWidget *w : all) {
        const bool shows = top->isVisible() ? w->isVisible() : w->isVisibleTo(top);
        if (!shows || w->window() != top->window()) continue;
        const std::string why = cutOf(w);
        if (!why.empty()) cuts.push_back(nameOf(w) + ": " + why);
    }
    return cuts;
}

// ---- Waiting for the layout

// Every widget's place and every label's text under `tops`.
QString snapshot(const std::vector<QWidget *> &tops) {
    QString s;
    for (QWidget *top : tops) {
        QList<QWidget *> all = top->findChildren<QWidget *>();
        all.prepend(top);
        for (const QWidget *w : all) {
            const QRect g = w->geometry();
            s += QString::asprintf("%d,%d,%d,%d,%d;", g.x(), g.y(), g.width(), g.height(), int(w->isVisible()));
            if (auto *l = qobject_cast<const QLabel *>(w)) s += l->text() + ';';
        }
    }
    return s;
}

// Runs the queued events and the layout passes they queue until nothing under `tops` moves or
// changes its text between two rounds, and then once more with the layout passes alone, so the
// sizes read next are those the next paint shows (the inspector's refresh timer may have
// changed a value just before).
bool settle(const std::vector<QWidget *> &tops) {
    // A window that asked for a new size has it once the window manager answered (at a
    // fractional scale the answer may be a pixel off: a message box of a fixed 86 points at 1.5
    // gets 85 from openbox, and asking again changes nothing).
    auto sized = [&] {
        for (const QWidget *top : tops) {
            if (!top->isWindow()) continue;
            const QSize off = top->size() - top->size().expandedTo(top->minimumSize()).boundedTo(top->maximumSize());
            if (std::abs(off.width()) > kRounding || std::abs(off.height()) > kRounding) return false;
        }
        return true;
    };
    QString before;
    for (int round = 0; round < 200; round++) {
        if (!sized()) waitUntil(sized, 5000);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QString now = snapshot(tops);
        if (now == before && sized()) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (snapshot(tops) == now) return true;
        }
        before = now;
    }
    return false;
}

// Resizes a window and waits for the window manager to apply it.
bool resizeTo(QWidget *window, QSize size) {
    window->resize(size);
    return waitUntil([&] {
        const QSize off = window->size() - size;
        return std::abs(off.width()) <= kRounding && std::abs(off.height()) <= kRounding;
    }, 5000);
}

// The screen of these tests, as the tester had it; Qt's scale factor is each test's parameter.
constexpr const char *kScreen = "1600x1000x24";

// Where the screenshots of this scale go, under build/ui-screenshots/.
std::string shotFolder() { return "labels/scale-" + (gDisplay.scale.empty() ? std::string("1") : gDisplay.scale); }

// Why the window's frame is not inside its screen's available area, or "".
std::string offScreen(const QWidget *window) {
    const QScreen *screen = window->screen();
    if (!screen) return "no screen";
    const QRect avail = screen->availableGeometry(), frame = window->frameGeometry();
    if (avail.contains(frame)) return {};
    return "its frame " + std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " + sizeText(frame.size()) +
           " runs past the screen's available " + std::to_string(avail.x()) + "," + std::to_string(avail.y()) + " " +
           sizeText(avail.size());
}

// The window is on the screen in its frame, where it is to be checked: mapped and exposed, and
// placed by the window manager (Qt's idea of its place is the asked one until then).
bool framed(QWidget *window) {
    return QTest::qWaitForWindowExposed(window) && waitUntil([&] {
        return !window->windowHandle()->frameMargins().isNull() &&
               window->frameGeometry().topLeft() != window->geometry().topLeft();
    }, 5000);
}

struct Size {
    std::string name;
    QSize size;
};

// The size the window opened at and its minimum size (one, when they are the same).
std::vector<Size> sizesOf(QWidget *window, QSize opened) {
    std::vector<Size> sizes{{"opened " + sizeText(opened), opened}};
    const QSize minimum = window->minimumSize().expandedTo(QSize(1, 1));
    if (minimum != opened) sizes.push_back({"minimum " + sizeText(minimum), minimum});
    return sizes;
}

// The window as the screen shows it, under build/ui-screenshots/labels/, for a person to look at.
void save(QWidget *window, const std::string &what) {
    std::string file;
    for (char c : what) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const QRect frame = window->frameGeometry();
    QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .save(shotPath(shotFolder(), file));
}

// Checks `window` (and `others` shown over it, at their own sizes) at each size, then gives
// the window the size it opened at back.
void checkAtSizes(const std::string &state, QWidget *window, QSize opened, const std::vector<QWidget *> &others = {}) {
    std::vector<QWidget *> tops{window};
    tops.insert(tops.end(), others.begin(), others.end());
    for (const Size &s : sizesOf(window, opened)) {
        ASSERT_TRUE(resizeTo(window, s.size)) << state << ": the window is " << sizeText(window->size()) << ", not "
                                              << s.name;
        for (QWidget *top : tops)
            if (top->isWindow()) ASSERT_TRUE(framed(top)) << state << ": " << nameOf(top) << " never came on the screen";
        ASSERT_TRUE(settle(tops)) << state << " at " << s.name << ": the layout did not settle";
        save(window, state + " " + s.name);
        for (QWidget *top : tops) {
            for (const std::string &cut : cutsIn(top))
                ADD_FAILURE() << state << " at " << s.name << ", in " << nameOf(top) << ": " << cut;
            if (top->isWindow()) {
                if (const std::string off = offScreen(top); !off.empty())
                    ADD_FAILURE() << state << " at " << s.name << ", " << nameOf(top) << ": " << off;
                // A body scrolls only where the screen is too short for the window.
                const int room = top->screen()->availableGeometry().height();
                for (const lumra::FitScrollArea *area : top->findChildren<lumra::FitScrollArea *>())
                    if (area->verticalScrollBar()->isVisible() && top->frameGeometry().height() < room - kRounding)
                        ADD_FAILURE() << state << " at " << s.name << ", " << nameOf(top) << " scrolls, "
                                      << top->frameGeometry().height() << " high on a screen of " << room;
            }
        }
    }
    ASSERT_TRUE(resizeTo(window, opened));
}

// ---- The states

// Statistics whose values are as wide as a session's ever are.
void wideStatistics(kx::FramePipeline &pipeline) {
    pipeline.stats().update([](kx::StatsSnapshot &s) {
        s.width = 1920;
        s.height = 1080;
        s.streamFPS = 59.94;
        s.distinctFPS = 29.6;
        s.cadencePattern = "2:2";
        s.networkFramesLost = 12345;
        s.decodeMs.p50 = 13.24;
        s.linkStalls = 1234;
        s.linkLongStalls = 77;
        s.fecFailures = 22;
        s.arrivalJitterMs.p50 = 11.95;
        s.arrivalJitterMs.p95 = 116.04;
        s.interpolator = "CPUFlowInterpolation";
        s.inferenceWidth = 1280;
        s.inferenceHeight = 720;
        s.generatedFPS = 30.4;
        s.interpolationMs.p50 = 17.25;
        s.interpolationMs.p95 = 19.96;
        s.generatedLate = 4444;
        s.generatedFailed = 111;
        s.displayRefreshHz = 59.94;
        s.presentedFPS = 60;
        s.presentIntervalMs.mean = 16.68;
        s.presentIntervalMs.p99 = 124.31;
        s.presentIntervalOutliers = 3333;
        s.presentIntervalSamples = 120000;
        s.droppedLate = 555;
        s.droppedOverflow = 66;
        s.softwareDelayMs.p50 = 41.05;
        s.softwareDelayMs.p95 = 148.75;
        s.queueDepth = 12;
        s.targetDelayMs = 133.333;
    });
}

// The last minute of a stream at 30 FPS in which every fifth frame came 40 ms late: a poor link.
void poorMinute(kx::FramePipeline &pipeline) {
    const double interval = 1.0 / 30;
    double at = kx::Clock::now() - 40;
    for (int i = 0; i < 900; i++) {
        at += interval + (i % 5 == 4 ? 0.040 : 0);
        pipeline.stats().received(at, true, interval);
    }
}

// Each test at each scale factor; a scale of its own starts the display and the application
// anew (each test runs in a process of its own under CTest anyway).
class Labels : public ::testing::TestWithParam<const char *> {
protected:
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        ASSERT_TRUE(start(DisplaySetup{.screen = kScreen, .scale = GetParam()}) && gX && gX->ok())
            << "no X display (Xvfb and openbox needed)";
    }
};

// The player window opens as large as its default size, 1280x760, or as the screen allows.
QSize expectedOpening(const QWidget &w) {
    const QRect avail = w.screen()->availableGeometry();
    const QSize frame = w.frameGeometry().size() - w.geometry().size();
    return QSize(1280, 760).boundedTo(avail.size() - frame);
}

// The player window in each phase, with the inspector, the banner, the More menu and the
// keyboard help.
TEST_P(Labels, PlayerWindow) {
    Player player("labels-window");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    ASSERT_EQ(w.size(), QSize(1280, 760));
    for (const std::string *name : {&kLongestName, &kLongestWord, &kLongestJapanese}) ASSERT_EQ(name->size(), kNameBytes);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(settle({&w}));
    const QSize defaultSize = w.size();
    {
        // (Frames of fractional scales are rounded to whole pixels: a few may be lost.)
        const QSize expected = expectedOpening(w), lost = expected - defaultSize;
        EXPECT_TRUE(lost.width() >= 0 && lost.width() <= kRounding && lost.height() >= 0 && lost.height() <= kRounding)
            << "opened at " << sizeText(defaultSize) << ", not " << sizeText(expected) << " (frame "
            << sizeText(w.frameGeometry().size()) << ", screen " << sizeText(w.screen()->availableGeometry().size())
            << ")";
    }
    EXPECT_EQ(offScreen(&w), "");
    auto *inspector = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(inspector, nullptr);
    inspector->setWiFiSource([] { return std::optional<std::string>("5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s"); });

    auto at = [&](Phase phase, bool inspectorOpen = false) {
        m.setShowKeys(false);
        m.setPhase(phase);
        m.setShowDiagnostics(inspectorOpen);
        if (inspectorOpen) {
            wideStatistics(m.pipeline());
            m.refresh();
            // The Wi-Fi summary is read on a thread of its own and shown when it comes.
            ASSERT_TRUE(waitUntil([&] { return inspector->value(t(text::rowWiFi)) != nullptr; }));
        }
    };
    struct State {
        const char *name;
        std::function<void()> enter;
    };
    const State states[] = {
        {"needs setup", [&] { at(Phase::needsSetup()); }},
        {"ready, generation on", [&] {
             m.setEnhancement(true);
             at(Phase::ready());
         }},
        {"ready, generation off", [&] {
             m.setEnhancement(false);
             at(Phase::ready());
         }},
        {"ready, paired", [&] {
             m.setCredentials(paired("Living Room PS5"));
             at(Phase::ready());
         }},
        {"connecting", [&] { at(Phase::connecting("Waking up Living Room PS5\u2026")); }},
        {"failed, no answer",
         [&] { at(Phase::failed("Living Room PS5 did not answer. Check that it is on and on this network.")); }},
        {"failed, refused", [&] { at(Phase::failed("Remote Play on Console is already in use")); }},
        {"failed, consoles not listed", [&] {
             at(Phase::failed("PlayStation Network did not return your consoles (Network error). Check this "
                              "computer's internet connection."));
         }},
        // The longest names a console can report, as the card and the connection pill show them.
        {"ready, the longest name", [&] {
             m.setCredentials(paired(kLongestName));
             at(Phase::ready());
         }},
        {"ready, the longest name without blanks", [&] {
             m.setCredentials(paired(kLongestWord));
             at(Phase::ready());
         }},
        {"ready, a Japanese name", [&] {
             m.setCredentials(paired(kLongestJapanese));
             at(Phase::ready());
         }},
        {"connecting, the longest name",
         [&] { at(Phase::connecting(kLongestName + " is not on this network. Asking PlayStation Network\u2026")); }},
        {"connecting, the longest name without blanks",
         [&] { at(Phase::connecting("Looking for " + kLongestWord + " on this network\u2026")); }},
        {"connecting, a Japanese name",
         [&] { at(Phase::connecting("Looking for " + kLongestJapanese + " on this network\u2026")); }},
        {"failed, the longest names", [&] {
             at(Phase::failed("PlayStation Network lists " + kLongestName + ", " + kLongestJapanese + ", but not " +
                              kLongestWord + "."));
         }},
        {"failed, with the inspector", [&] {
             at(Phase::failed("PlayStation Network did not return your consoles (Network error). Check this "
                              "computer's internet connection."),
                true);
         }},
        {"streaming", [&] { at(Phase::streaming()); }},
        {"streaming, inspector", [&] { at(Phase::streaming(), true); }},
        {"streaming, inspector, agent input stopped", [&] {
             at(Phase::streaming(), true);
             m.mixer().emergencyStop();
             m.refresh();
         }},
        {"streaming, banner", [&] {
             m.mixer().resume();
             at(Phase::streaming());
             m.pipeline().stats().reset();
             poorMinute(m.pipeline());
             m.refresh();
         }},
    };
    for (const State &s : states) {
        SCOPED_TRACE(s.name);
        s.enter();
        checkAtSizes(s.name, &w, defaultSize);
    }
    // The banner's widget is never shown: its labels as it last rendered itself.
    ASSERT_TRUE(w.bannerShown());
    ASSERT_TRUE(settle({&w, w.linkNotice()}));
    for (const std::string &cut : cutsIn(w.linkNotice())) ADD_FAILURE() << "the banner: " << cut;
    // Narrowed to the minimum window's video.
    ASSERT_TRUE(resizeTo(&w, w.minimumSize()));
    ASSERT_TRUE(settle({&w, w.linkNotice()}));
    for (const std::string &cut : cutsIn(w.linkNotice())) ADD_FAILURE() << "the banner at the minimum size: " << cut;
    ASSERT_TRUE(resizeTo(&w, defaultSize));

    // The toolbar's More menu, in the smallest window while streaming (the most pills): on the
    // screen and as wide as its entries.
    {
        at(Phase::streaming());
        ASSERT_TRUE(resizeTo(&w, w.minimumSize()));
        ASSERT_TRUE(settle({&w}));
        ASSERT_TRUE(w.toolbarMore()->isVisible()) << "nothing in the More menu at the smallest size";
        w.toolbarMore()->click();
        QMenu *menu = w.toolbarMenu();
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        EXPECT_EQ(offScreen(menu), "") << "the More menu";
        EXPECT_GE(menu->width(), menu->sizeHint().width()) << "the More menu is narrower than its entries";
        double share = 0;
        EXPECT_TRUE(waitUntil([&] { return (share = shareOnScreen(menu)) >= 0.9; }, 10000))
            << "the screen shows " << int(share * 100) << "% of the More menu where it is";
        steadyGrab(menu->geometry().united(w.frameGeometry())).save(shotPath(shotFolder(), "more_menu_minimum"));
        menu->hide();
        ASSERT_TRUE(resizeTo(&w, defaultSize));
    }

    // The keyboard help over the window.
    at(Phase::ready());
    m.setShowKeys(true);
    ASSERT_TRUE(waitUntil([&] { return w.keyboardHelp()->isVisible(); }));
    ASSERT_TRUE(settle({&w, w.keyboardHelp()}));
    for (const std::string &cut : cutsIn(w.keyboardHelp())) ADD_FAILURE() << "the keyboard help: " << cut;
    EXPECT_EQ(offScreen(w.keyboardHelp()), "") << "the keyboard help";
    steadyGrab(w.frameGeometry().united(w.keyboardHelp()->frameGeometry())).save(shotPath(shotFolder(), "keyboard_help"));
    m.setShowKeys(false);
}

// The inspector when the audio system cannot start: the reason in red across its section.
TEST_P(Labels, InspectorSaysTheAudioCannotStart) {
    const auto player = [] {
        ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
        return std::make_unique<Player>("labels-audio");
    }();
    AppModel &m = player->model();
    ContentView &w = player->app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setPhase(Phase::streaming());
    m.setShowDiagnostics(true);
    auto *inspector = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(inspector, nullptr);
    std::thread([&] { m.audio().configure(2, 48000); }).join();  // as at a session's audio header
    m.refresh();
    ASSERT_TRUE(waitUntil([&] { return inspector->outputProblem() != nullptr; }));
    checkAtSizes("streaming, inspector, audio cannot start", &w, expectedOpening(w));
    m.audio().stop();
}

// Records every paint of a label under a widget that shows the label cut.
class PaintSpy : public QObject {
public:
    explicit PaintSpy(QWidget *under) {
        for (QLabel *l : under->findChildren<QLabel *>()) l->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            if (const std::string why = cutOf(static_cast<QWidget *>(watched)); !why.empty())
                cuts.push_back(nameOf(static_cast<QWidget *>(watched)) + ": " + why);
        return false;
    }
    std::vector<std::string> cuts;
};

// Paints `window` at once when a layout request reaches one of `boxes`, before their owner
// handles it: as the X server's expose of a busy machine can come between a change and its
// posted layout request (filters installed last run first).
class PaintBeforeLayout : public QObject {
public:
    PaintBeforeLayout(QWidget *window, const QList<QWidget *> &boxes) : window_(window) {
        for (QWidget *box : boxes) box->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::LayoutRequest) {
            window_->repaint();
            paints++;
        }
        return false;
    }
    int paints = 0;

private:
    QWidget *window_;
};

// The inspector's column grows when a refresh makes a row wrap or the Wi-Fi row appear: the
// column is laid out at its new height before it is painted, never squeezed into the old one
// for a frame (a screenshot taken under load caught such a frame), also when the window paints
// before the layout request the change posted.
TEST_P(Labels, InspectorGrowsBeforeItPaints) {
    Player player("labels-growth");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    m.setPhase(Phase::streaming());
    m.setShowDiagnostics(true);
    auto *inspector = w.inspector()->findChild<lumra::DiagnosticsView *>();
    ASSERT_NE(inspector, nullptr);
    ASSERT_TRUE(waitUntil([&] { return inspector->isVisible(); }));
    ASSERT_TRUE(settle({&w}));
    PaintSpy spy(inspector);
    QList<QWidget *> boxes{inspector->widget()};
    for (QWidget *box : inspector->widget()->findChildren<QWidget *>())
        if (box->objectName().startsWith("section:")) boxes << box;
    PaintBeforeLayout early(&w, boxes);
    struct Growth {
        const char *name;
        std::function<void()> make;
    };
    const Growth growths[] = {
        {"the Wi-Fi row appears",
         [&] {
             inspector->setWiFiSource(
                 [] { return std::optional<std::string>("5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s"); });
         }},
        {"the link turns poor (its row wraps)",
         [&] {
             m.pipeline().stats().reset();
             poorMinute(m.pipeline());
             m.refresh();
         }},
    };
    for (const Growth &g : growths) {
        const int before = inspector->widget()->height();
        early.paints = 0;
        g.make();
        EXPECT_TRUE(waitUntil([&] { return inspector->widget()->height() > before; }))
            << g.name << ": the column did not grow";
        ASSERT_TRUE(settle({&w}));
        // The paints it caused have run (the settle processed them).
        EXPECT_GT(early.paints, 0) << g.name << ": no layout request, so no paint before it";
        for (const std::string &cut : spy.cuts) ADD_FAILURE() << g.name << ": painted cut: " << cut;
        spy.cuts.clear();
    }
}

// The first-run statistics notice, as it opens and shrunk to its minimum.
TEST_P(Labels, StatisticsNotice) {
    const auto player = [] {
        ScopedEnv collector("LUMRA_TELEMETRY_URL", "https://127.0.0.1:9/report");
        return std::make_unique<Player>("labels-notice");
    }();
    ContentView &w = player->app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(waitUntil([&] { return w.statisticsNotice() && w.statisticsNotice()->isVisible(); }));
    lumra::StatisticsNotice *notice = w.statisticsNotice();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(notice));
    ASSERT_TRUE(settle({notice}));
    checkAtSizes("statistics notice", notice, notice->size());
    checkAtSizes("player window under the notice", &w, expectedOpening(w));
    notice->reject();
}

// The settings window: each tab, with and without an update feed and a collector; the last
// report; the privacy link's problem.
TEST_P(Labels, SettingsWindow) {
    for (bool configured : {false, true}) {
        const std::string name = configured ? "configured" : "development";
        SCOPED_TRACE(name);
        std::optional<ScopedEnv> collector(std::in_place, "LUMRA_TELEMETRY_URL",
                                           configured ? "https://127.0.0.1:9/report" : "");
        {
            std::filesystem::create_directories(gHome->root() / ("labels-" + name));
            std::ofstream((gHome->root() / ("labels-" + name) / "settings.json").string())
                << R"({"telemetryLastReport":"{\n  \"fps\": 59.9\n}"})";
        }
        lumra::AppUpdater::Config feed;
        if (configured) feed = {"https://127.0.0.1:9/feed", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
        Player player("labels-" + name, {}, feed);
        collector.reset();
        player.app->settingsAction()->trigger();
        auto *view = static_cast<lumra::SettingsView *>(player.app->settingsWindow());
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        const QSize opened = view->size();
        for (int i = 0; i < view->tabs()->count(); ++i) {
            view->tabs()->setCurrentIndex(i);
            checkAtSizes("settings, " + name + ", tab " + view->tabs()->tabText(i).toStdString(), view, opened);
        }
        auto *privacy = view->findChild<lumra::PrivacySettings *>("privacy");
        ASSERT_NE(privacy, nullptr);
        privacy->showReportButton()->click();
        ASSERT_TRUE(waitUntil([&] { return privacy->reportSheet() && privacy->reportSheet()->isVisible(); }));
        checkAtSizes("last report, " + name, privacy->reportSheet(), privacy->reportSheet()->size());
        privacy->setShowReport(false);
        ASSERT_TRUE(waitUntil([&] { return !privacy->showReport(); }));
        view->findChild<QPushButton *>("privacyDetails")->click();
        QWidget *problem = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            problem = view->findChild<QWidget *>("privacyProblem");
            return problem && problem->isVisible();
        }));
        ASSERT_TRUE(settle({problem}));
        checkAtSizes("privacy link's problem, " + name, problem, problem->size());
        static_cast<QDialog *>(problem)->reject();
        view->close();
    }
}

// The About panel.
TEST_P(Labels, AboutPanel) {
    Player player("labels-about");
    player.app->window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&player.app->window()));
    player.app->aboutAction()->trigger();
    QDialog *about = player.app->aboutPanel();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
    ASSERT_TRUE(settle({about}));
    checkAtSizes("about", about, about->size());
    about->close();
}

kx::ConsoleHost host(const std::string &name, const std::string &address, const std::string &state) {
    kx::ConsoleHost h;
    h.name = name;
    h.address = address;
    h.isPS5 = true;
    h.state = state;
    return h;
}

// The update dialogs over the player: a newer version, and where it was saved.
TEST_P(Labels, UpdateDialogs) {
    Player player("labels-updates");
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
        const char *name, *object;
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"update available", "updateAvailable", [&] { emit player.app->updater().updateAvailable("9.12.1", 912); }},
        {"update saved elsewhere", "updateOutcome",
         [&] { emit player.app->updater().savedElsewhere("/home/someone/Downloads/Lumra-9.12.1.AppImage"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.raise();
        QWidget *box = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            box = w.findChild<QMessageBox *>(c.object);
            return box && box->isVisible();
        }));
        ASSERT_TRUE(settle({box}));
        checkAtSizes(c.name, box, box->size());
        static_cast<QDialog *>(box)->reject();
        ASSERT_TRUE(waitUntil([&] { return !w.findChild<QMessageBox *>(c.object); }));
    }
}

// The pairing sheet through its states: nothing done, signed in, searching, two consoles, no
// answer, consoles with the longest names, pairing, refused, a sign-in error, no browser (the
// address to copy), all done, a returning user, and the sign-in sheet's window.
TEST_P(Labels, PairingSheet) {
    const SetupView::Services saved = SetupView::services();
    Gate searchGate, pairGate;
    std::atomic<int> searches{0}, pairs{0};
    SetupView::services().discover = [&](const std::optional<std::string> &probe, int64_t) {
        if (probe) return std::vector<kx::ConsoleHost>{};
        const int search = searches++;
        if (search == 0) {
            searchGate.wait();
            return std::vector<kx::ConsoleHost>{host("Living Room", "10.0.0.5", "ready"),
                                                host("Bedroom", "10.0.0.6", "standby")};
        }
        if (search == 2)
            return std::vector<kx::ConsoleHost>{host(kLongestName, "10.0.0.7", "standby"),
                                                host(kLongestWord, "192.168.100.200", "standby"),
                                                host(kLongestJapanese, "10.0.0.8", "ready")};
        return std::vector<kx::ConsoleHost>{};
    };
    SetupView::services().registerConsole = [&](const std::string &address, bool, const std::string &,
                                                const std::string &) {
        if (pairs++ == 0) {
            pairGate.wait();
            throw kx::RemoteError("The console refused the pairing. Check the code (it expires after a few minutes) "
                                  "and that you signed in with the console's account.");
        }
        kx::RegisteredConsole c;
        c.nickname = "Living Room";
        c.address = address;
        c.isPS5 = true;
        return c;
    };
    SetupView::services().signIn = [](const std::string &redirect) -> kx::PSNAccount::SignIn {
        if (redirect.find("code=") == std::string::npos) return kx::PSNAccount::signIn(redirect);  // its own error
        return {"OTAAAAAAAAA=", kx::PSNTokens{"a", "r", {}}};
    };

    Player player("labels-sheet");
    AppModel &m = player.model();
    ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto open = [&]() -> SetupView * {
        player.app->pairAction()->trigger();
        SetupView *sheet = nullptr;
        waitUntil([&] {
            sheet = w.setupPresenter()->sheet();
            return sheet && sheet->isVisible();
        });
        return sheet;
    };
    SetupView *sheet = open();
    ASSERT_NE(sheet, nullptr);
    // The sheet fits its content again after each change; checked as it is then, and at its minimum.
    auto check = [&](const char *state) {
        SCOPED_TRACE(state);
        ASSERT_TRUE(settle({sheet}));
        checkAtSizes(std::string("pairing sheet, ") + state, sheet, sheet->size());
    };
    auto idle = [&] { return waitUntil([&] { return sheet->busyJobs() == 0; }, 5000); };

    check("nothing done");
    m.setCredentials([] {
        kx::StoredCredentials c;
        c.accountID = "OTAAAAAAAAA=";
        c.psn = kx::PSNTokens{"access", "refresh", {}};
        return c;
    }());
    check("signed in");
    sheet->searchButton()->click();
    ASSERT_TRUE(searchGate.waiting());
    check("searching");
    searchGate.open();
    ASSERT_TRUE(idle());
    ASSERT_EQ(sheet->consoleRows().size(), 2u);
    check("two consoles");
    sheet->searchButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_FALSE(sheet->error().isEmpty());
    check("no console answered");
    sheet->searchButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_EQ(sheet->consoleRows().size(), 3u);
    check("consoles with the longest names");
    sheet->pinField()->setText("1234 5678");
    sheet->pairButton()->click();
    ASSERT_TRUE(pairGate.waiting());
    check("pairing");
    pairGate.open();
    ASSERT_TRUE(idle());
    ASSERT_FALSE(sheet->error().isEmpty());
    check("pairing refused");
    // Where the steps scroll, the red message is in sight.
    {
        const auto *area = sheet->findChild<lumra::FitScrollArea *>();
        ASSERT_NE(area, nullptr);
        const QRect seen(QPoint(), area->viewport()->size());
        EXPECT_TRUE(waitUntil([&] {
            return seen.contains(QRect(sheet->errorLabel()->mapTo(area->viewport(), QPoint()), sheet->errorLabel()->size()));
        })) << "the red message is scrolled out of sight";
    }
    sheet->pasteField()->setText("   ");
    sheet->useButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_FALSE(sheet->error().isEmpty());
    check("sign-in error");
    // No browser to start: the sign-in address to copy, in its row under the message.
    SetupView::services().loginURL = [] {
        return std::string("https://auth.kx.test/2.0/oauth/authorize?response_type=code&client_id=x&duid=0000");
    };
    SetupView::services().openInBrowser = [](const std::string &) { return false; };
    sheet->browserButton()->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->browserAddress()->isVisible(); }));
    check("no browser, the address to copy");
    sheet->pairButton()->click();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(m.credentials().console);
    check("all done");
    // As root with the web engine's sandbox on, "Sign In…" explains and offers the browser.
    if (!lumra::LoginWebView::engineUsable()) {
        bool seen = false;
        SetupView::services().openInBrowser = [](const std::string &) { return true; };
        QTimer::singleShot(0, sheet, [&] {
            QMessageBox *box = nullptr;
            waitUntil([&] {
                box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                return box && box->objectName() == "sandboxNotice" && box->isVisible();
            });
            if (!box) return;
            seen = true;
            if (settle({box})) checkAtSizes("the sign-in page's sandbox notice", box, box->size());
            else ADD_FAILURE() << "the sandbox notice's layout did not settle";
            box->reject();
        });
        QTimer::singleShot(10000, sheet, [] {  // a bound: the notice never stays open
            if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->objectName() == "sandboxNotice")
                static_cast<QDialog *>(modal)->reject();
        });
        sheet->signInButton()->click();
        EXPECT_TRUE(seen) << "no sandbox notice";
    }
    sheet->doneButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !w.setupPresenter()->sheet(); }));
    sheet = open();
    ASSERT_NE(sheet, nullptr);
    check("returning user");
    // The sign-in sheet's window, 720 high where the screen has room (its page is the sign-in
    // test's business: no web engine here).
    {
        lumra::LoginSheet login(sheet);
        login.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
        ASSERT_TRUE(settle({&login}));
        checkAtSizes("sign-in sheet", &login, login.size());
        login.hide();
    }
    sheet->doneButton()->click();
    EXPECT_TRUE(lumra::SetupJobs::shared().waitIdle(15000));
    pump(50);
    SetupView::services() = saved;
}

INSTANTIATE_TEST_SUITE_P(Scale, Labels, ::testing::Values("1", "1.5", "2"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = std::string("x") + info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
