/*
 * Ties the player's model, update checker and windows together: menu actions and updater signals
 * come in here and leave as calls on the model, the updater or a dialog. The constructor builds
 * them in dependency order (model, updater, player window, then menus) and the destructor takes
 * them down in reverse. Two flags carry state between calls: userCheck_ marks an update check
 * whose outcome the user is waiting for, and terminated_ keeps the model's shutdown from running
 * twice. Dialogs are opened without blocking, so control returns to the event loop while they are
 * on screen.
 */
#include "Lumra/LumraApp.h"

#include <link.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstring>
#include <set>

#include "Lumra/AppInfo.h"
#include "Lumra/ContentView.h"
#include "Lumra/DiagnosticsView.h"
#include "Lumra/FitHeight.h"
#include "Lumra/OnScreen.h"
#include "Lumra/KeyboardPad.h"
#include "Lumra/WiFi.h"
#include "Lumra/Icons.h"
#include "Lumra/SettingsView.h"
#include "Lumra/UiText.h"

namespace lumra {

namespace {

QString tr8(const char *s) { return QString::fromUtf8(s); }

// The libraries that can be linked into the player, by the start of their file name.
struct Library {
    const char *soname, *name, *licence;
};
// The position in this table is the order in which the credits list the libraries. Each entry
// stops at ".so", so a file with a version behind it matches too: "libopus.so.0" starts with
// "libopus.so".
constexpr Library kLibraries[] = {
    {"libQt6Core.so", "Qt 6", "GNU LGPL 3.0"},
    {"libSDL2-2.0.so", "SDL 2", "zlib licence"},
    {"libavcodec.so", "FFmpeg libavcodec", "GNU LGPL 2.1 or later"},
    {"libavutil.so", "FFmpeg libavutil", "GNU LGPL 2.1 or later"},
    {"libswscale.so", "FFmpeg libswscale", "GNU LGPL 2.1 or later"},
    {"libopus.so", "Opus", "BSD 3-clause licence"},
    {"libcurl.so", "curl", "curl licence (MIT style)"},
    {"libssl.so", "OpenSSL 3", "Apache License 2.0"},
    {"libsecret-1.so", "libsecret", "GNU LGPL 2.1 or later"},
    {"libglib-2.0.so", "GLib", "GNU LGPL 2.1 or later"},
    {"libpulse.so", "PulseAudio client", "GNU LGPL 2.1 or later"},
    {"libx265.so", "x265", "GNU GPL 2.0 or later"},
    {"libnl-genl-3.so", "libnl", "GNU LGPL 2.1"},
};

// Callback of dl_iterate_phdr: puts the table index of a loaded library into the set behind `out`.
// It returns 0 in both places because any other value would end the walk early.
int collect(struct dl_phdr_info *info, size_t, void *out) {
    const char *path = info->dlpi_name;
    // The main program is reported with an empty name and has no file name to compare.
    if (!path || !*path) return 0;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    for (size_t i = 0; i < std::size(kLibraries); ++i)
        if (strncmp(base, kLibraries[i].soname, strlen(kLibraries[i].soname)) == 0)
            static_cast<std::set<size_t> *>(out)->insert(i);
    return 0;
}

}  // namespace

// ---- AboutPanel

QString AboutPanel::credits() {
    // A set of indices drops duplicates and sorts, so the text does not depend on the order in
    // which the libraries were loaded.
    std::set<size_t> found;
    dl_iterate_phdr(collect, &found);
    QStringList libs;
    for (size_t i : found) libs << QStringLiteral("%1 (%2)").arg(tr8(kLibraries[i].name), tr8(kLibraries[i].licence));
    const QString licences =
        QStringLiteral("Lumra is free software. It links these libraries under their own licences: %1. "
                       "Their licence texts are in /usr/share/doc, in each package's copyright file.")
            .arg(libs.join(QStringLiteral(", ")));
    return tr8(text::aboutDescription) + "\n\n" + tr8(text::aboutUnofficial) + "\n\n" + licences;
}

AboutPanel::AboutPanel(QWidget *parent) : QDialog(parent) {
    setObjectName("about");
    setWindowTitle(tr8(text::about));
    // As tall as its text at its width; where the screen is shorter, the text scrolls.
    setFixedWidth(kAboutWidth);
    keepHeightForWidth(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 16);
    outer->setSpacing(8);
    // The texts go on the scroll area's inner widget and the button box into the outer layout, so
    // Close stays in place while the text scrolls.
    auto *scroll = new FitScrollArea;
    outer->addWidget(scroll);
    auto *col = new QVBoxLayout(scroll->widget());
    col->setContentsMargins(24, 20, 24, 0);
    col->setSpacing(8);
    auto *icon = new QLabel;
    icon->setPixmap(icons::drawn("console", 64, palette().color(QPalette::WindowText)));
    col->addWidget(icon, 0, Qt::AlignHCenter);
    auto *name = new QLabel(tr8(text::appName));
    QFont big = font();
    big.setPointSizeF(15);
    big.setBold(true);
    name->setFont(big);
    name->setObjectName("aboutName");
    col->addWidget(name, 0, Qt::AlignHCenter);
    auto *version = new QLabel(
        QStringLiteral("Version %1 (%2)").arg(QString::fromStdString(AppInfo::version())).arg(AppInfo::build()));
    version->setObjectName("aboutVersion");
    col->addWidget(version, 0, Qt::AlignHCenter);
    auto *credits = new QLabel(AboutPanel::credits());
    credits->setObjectName("aboutCredits");
    QFont small = font();
    small.setPointSizeF(11);
    credits->setFont(small);
    credits->setWordWrap(true);
    credits->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addSpacing(6);
    col->addWidget(credits);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->setContentsMargins(24, 0, 24, 0);
    // Close has the reject role, so the box emits rejected for it. reject() also deletes the panel
    // when it has WA_DeleteOnClose, as showAbout() sets.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
}

// ---- LumraApp

LumraApp::LumraApp() : LumraApp(Options{}) {}

// The order of the steps matters: the updater reads the model's settings, the window takes a
// reference to the model, and buildMenus() uses all three. watchWindows() comes before the first
// window is made.
LumraApp::LumraApp(Options options, QObject *parent) : QObject(parent) {
    // A write to a socket whose peer has gone must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every window opens within its screen, whatever the scale factor.
    onscreen::watchWindows();
    model_ = std::make_unique<AppModel>(std::move(options.services));
    updater_ = std::make_unique<AppUpdater>(model_->settings(),
                                            options.updater ? *options.updater : AppUpdater::configFromConstants(),
                                            std::move(options.updaterOptions));
    window_ = std::make_unique<ContentView>(*model_);
    // A model may have no keyboard; otherwise the keyboard needs the player window, which exists
    // only from here on.
    if (KeyboardPad *keyboard = model_->keyboard()) keyboard->setWindow(window_.get());
    auto *diagnostics = new DiagnosticsView(*model_, [this] { showSettings(); });
    diagnostics->setWiFiSource(WiFi::summary);  // none (and no row) without a wireless interface
    window_->setInspectorContent(diagnostics);
    buildMenus();

    // The quit sequence runs on every quit once the model exists (signals included); each
    // appearance of the window installs the hook again.
    onTerminate_ = [this] { model_->shutdown(); };
    // Installing the hook again does not make a second shutdown possible, since terminate() checks
    // terminated_ as well.
    connect(window_.get(), &ContentView::shown, this, [this] {
        onTerminate_ = [this] { model_->shutdown(); };
        // The secret store is read once the window is on screen, not before it.
        if (QWindow *w = window_->windowHandle(); w && model_->tokensPending()) w->installEventFilter(this);
    });
    // Closing the player window quits, also while Settings is open.
    connect(window_.get(), &ContentView::closed, this, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    // Quit requests from the menu and from the closed window both end in aboutToQuit, so this one
    // connection covers them. A direct call of terminate() before it is harmless: the second call
    // returns false.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { terminate(); });

    connect(updater_.get(), &AppUpdater::updateAvailable, this, [this](const QString &version, qint64) {
        // The question below already answers a check the user asked for. Left set, the flag would
        // make a later automatic check report its outcome in a dialog.
        userCheck_ = false;
        auto *box = new QMessageBox(QMessageBox::Information, tr8(text::appName),
                                    QStringLiteral("Lumra %1 is available. Install it now?").arg(version),
                                    QMessageBox::Yes | QMessageBox::No, window_.get());
        box->setObjectName("updateAvailable");
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Yes has an accepting role and emits accepted; No just closes the box. With the updater
        // as context, the connection ends when the updater is destroyed.
        connect(box, &QMessageBox::accepted, updater_.get(), [this] { updater_->installUpdate(); });
        box->open();
    });
    connect(updater_.get(), &AppUpdater::upToDate, this, [this] {
        // Reads and clears the flag in one step. After checkForUpdatesNow() the first outcome
        // finds true and is shown; a background check that ends later finds false and stays
        // silent.
        if (std::exchange(userCheck_, false))
            showUpdateOutcome(QStringLiteral("You\u2019re up to date!"),
                              QStringLiteral("Lumra %1 is the newest version available.")
                                  .arg(QString::fromStdString(AppInfo::version())));
    });
    connect(updater_.get(), &AppUpdater::failed, this, [this](const QString &message) {
        if (std::exchange(userCheck_, false))
            showUpdateOutcome(QStringLiteral("Update Error!"), message);
    });
    // Does not test userCheck_: the path is shown however the update was started, as the user
    // could not find the file otherwise.
    connect(updater_.get(), &AppUpdater::savedElsewhere, this, [this](const QString &path) {
        showUpdateOutcome(QStringLiteral("Update saved"),
                          QStringLiteral("The program's folder cannot be written; the new version was saved as %1.")
                              .arg(path));
    });
}

// Users go before what they use: the settings window refers to the model and the updater, the
// player window to the model, and the updater was built on the model's settings. The About panel
// and the message boxes are children of the player window and go with it.
LumraApp::~LumraApp() {
    // The hook would outlive nothing: the model goes with us.
    onTerminate_ = nullptr;
    settingsWindow_.reset();
    window_.reset();
    updater_.reset();
    model_.reset();
}

// The flag is set before the call, so an outcome emitted from within checkForUpdates() is shown
// too.
void LumraApp::checkForUpdatesNow() {
    userCheck_ = true;
    updater_->checkForUpdates();
}

// Counts window-modal dialogs as well, such as the message boxes shown with open().
bool LumraApp::sheetOpen() const { return QApplication::activeModalWidget() != nullptr; }

void LumraApp::buildMenus() {
    QMenuBar *bar = window_->menuBar();
    // Makes one menu action. `fn` is copied into the connection, so it may be a temporary lambda;
    // an empty `keys` leaves the action without a shortcut. Pass `underSheet` as true for an
    // action that must work while a modal window is open.
    auto add = [this](QMenu *menu, const char *title, QKeySequence keys, auto fn, bool underSheet = false) {
        QAction *a = menu->addAction(tr8(title));
        if (!keys.isEmpty()) {
            a->setShortcut(keys);
            // Lets the shortcut work while another window of the player, such as Settings, has the
            // focus.
            a->setShortcutContext(Qt::ApplicationShortcut);
        }
        connect(a, &QAction::triggered, this, [this, fn, underSheet] {
            // Shortcuts do nothing under a sheet (the menus are blocked there anyway), but Quit.
            if (sheetOpen() && !underSheet) return;
            fn();
        });
        return a;
    };

    QMenu *app = bar->addMenu(tr8(text::appMenu));
    app->setObjectName("menuLumra");
    about_ = add(app, text::about, {}, [this] { showAbout(); });
    check_ = add(app, text::checkForUpdates, {}, [this] { checkForUpdatesNow(); });
    // Read once, when the menus are built; the action does not follow a later change of the
    // updater.
    check_->setEnabled(updater_->isConfigured());
    app->addSeparator();
    settings_ = add(app, text::settings, QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { showSettings(); });
    app->addSeparator();
    quit_ = add(app, text::quit, QKeySequence(Qt::CTRL | Qt::Key_Q), [] { QCoreApplication::quit(); }, true);
    // A modal window blocks the shortcuts of the windows under it: it carries Quit itself.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focused) {
        // `focused` is null when no window of the application has the focus; without that test,
        // widgets that have no native window yet would match it. The player window is left out
        // because it gets Quit below. A window that gains the focus again does not hold Quit
        // twice, since QWidget re-inserts an action it already has.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (focused && w->windowHandle() == focused && w != window_.get() && w->windowType() != Qt::Popup)
                w->addAction(quit_);
    });

    QMenu *file = bar->addMenu(tr8(text::fileMenu));
    file->setObjectName("menuFile");
    // Closes whichever window is active, so with Settings in front the player goes on. With no
    // active window the player window is closed, which quits.
    close_ = add(file, text::closeWindow, QKeySequence(Qt::CTRL | Qt::Key_W), [this] {
        if (QWidget *w = QApplication::activeWindow()) w->close();
        else window_->close();
    });

    playback_ = bar->addMenu(tr8(text::playbackMenu));
    playback_->setObjectName("menuPlayback");
    using K = AppModel::Phase::Kind;
    // One action for both directions: it disconnects while connecting or streaming and connects in
    // any other phase. updateTitles() makes the same test, so the two must change together or the
    // title will promise the wrong thing.
    start_ = add(playback_, text::start, QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
        const auto &p = model_->phase();
        if (p.is(K::connecting) || p.is(K::streaming)) model_->disconnect();
        else model_->connect();
    });
    generation_ = add(playback_, text::generationOn, QKeySequence(Qt::CTRL | Qt::Key_E), [this] {
        // Worked out before the setters run, because setEnhancement() changes what enhancement()
        // returns. The model and the pipeline are told separately, and the title follows the
        // model.
        const bool on = !model_->enhancement();
        model_->setEnhancement(on);
        model_->pipeline().setEnhancement(on);
    });
    diagnostics_ = add(playback_, text::diagnostics, QKeySequence(Qt::CTRL | Qt::Key_D),
                       [this] { model_->setShowDiagnostics(!model_->showDiagnostics()); });
    playback_->addSeparator();
    // The stop is a latch: the first trigger stops input, the next one resumes it. The state is
    // read from the model but changed in the mixer.
    input_ = add(playback_, text::stopInput, QKeySequence(Qt::CTRL | Qt::Key_Period), [this] {
        if (model_->input().emergencyStop) model_->mixer().resume();
        else model_->mixer().emergencyStop();
        model_->refresh();  // publishes the latch now, not at the next tick
    });
    keys_ = add(playback_, text::keyboardControls, QKeySequence(Qt::CTRL | Qt::Key_K),
                [this] { model_->setShowKeys(true); });
    // Has no shortcut, so like About and the update check it is not among the actions the window
    // carries below.
    pair_ = add(playback_, text::pair, {}, [this] { model_->setShowSetup(true); });

    // Window-wide actions also need the window to carry them while the menu bar is hidden.
    window_->addActions({settings_, quit_, close_, start_, generation_, diagnostics_, input_, keys_});

    // The three signals must share one signature, or the braced list has no common element type
    // and does not compile.
    for (auto signal : {&AppModel::phaseChanged, &AppModel::enhancementChanged, &AppModel::inputChanged})
        connect(model_.get(), signal, this, [this] { updateTitles(); });
    // The titles given above are those of an idle player; this call corrects them when, for
    // example, enhancement is already on at start.
    updateTitles();
}

// Each title names what the next trigger will do, not the present state: while streaming, the
// start action reads as stop.
void LumraApp::updateTitles() {
    using K = AppModel::Phase::Kind;
    const auto &p = model_->phase();
    start_->setText(tr8(p.is(K::connecting) || p.is(K::streaming) ? text::stop : text::start));
    generation_->setText(tr8(model_->enhancement() ? text::generationOff : text::generationOn));
    input_->setText(tr8(model_->input().emergencyStop ? text::resumeInput : text::stopInput));
}

void LumraApp::showAbout() {
    // The panel deletes itself on closing and the QPointer then turns null, so the next call
    // builds a new one and lists the libraries loaded by that time. A panel still open is just
    // brought to the front.
    if (!aboutPanel_) {
        aboutPanel_ = new AboutPanel(window_.get());
        aboutPanel_->setAttribute(Qt::WA_DeleteOnClose);
    }
    aboutPanel_->show();
    aboutPanel_->raise();
    aboutPanel_->activateWindow();
}

void LumraApp::showSettings() {
    // Made at first use and then kept, so opening it again shows the same object.
    if (!settingsWindow_)
        settingsWindow_ = std::make_unique<SettingsView>(*model_, *updater_, [this] { checkForUpdatesNow(); });
    // A window already on screen keeps the place the user gave it.
    if (!settingsWindow_->isVisible()) {
        // Over the player, on its screen, rather than where the window manager puts new windows.
        QRect place(QPoint(), settingsWindow_->size());
        place.moveCenter(window_->frameGeometry().center());
        if (const QScreen *screen = window_->screen()) {
            const QRect room = screen->availableGeometry();
            // Keeps the window inside the free area. With room from 0 to 999 and a width of 600,
            // the left edge may be 0 to 399, so 601 becomes 399. A width of 1200 would give an
            // upper bound of -201; std::max raises it to 0, because std::clamp needs its bounds in
            // order, and the window starts at the left edge.
            place.moveLeft(std::clamp(place.left(), room.left(), std::max(room.left(), room.right() - place.width())));
            place.moveTop(std::clamp(place.top(), room.top(), std::max(room.top(), room.bottom() - place.height())));
        }
        settingsWindow_->move(place.topLeft());
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

// Shows a message without waiting for the answer, so the updater's signal handler returns at once.
// The box deletes itself when closed.
void LumraApp::showUpdateOutcome(const QString &title, const QString &message) {
    auto *box = new QMessageBox(QMessageBox::Information, title, message, QMessageBox::Ok, window_.get());
    box->setObjectName("updateOutcome");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Reads the stored tokens at the first real exposure of the player window. Qt also sends Expose
// when a window becomes hidden, hence the isExposed() test. The event is passed on in each case.
bool LumraApp::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Expose && watched == window_->windowHandle() && window_->windowHandle()->isExposed()) {
        // Removed before the read, so another expose event arriving meanwhile cannot start a
        // second one.
        watched->removeEventFilter(this);
        model_->readStoredTokens();
    }
    return QObject::eventFilter(watched, event);
}

bool LumraApp::terminate() {
    // Without a hook nothing is marked as done, so a later call can still run the sequence once a
    // hook is set.
    if (terminated_ || !onTerminate_) return false;
    // Set before the hook runs: if shutdown leads back here, the inner call returns false instead
    // of starting again.
    terminated_ = true;
    ++terminations_;
    onTerminate_();
    return true;
}

}  // namespace lumra
