/*
 * Shows a web sign-in in a dialog and catches the navigation to the redirect address before it is
 * requested. The address travels from the page's redirected signal through the view's callback to
 * the sheet's captured signal. The sheet holds at most one shown view and one hidden spare that
 * has loaded a blank page ahead of time; start() uses the spare if it is warm, and finish()
 * discards the shown view and schedules the next spare. Each view has its own profile, so sign-ins
 * share no cookies.
 */
#include "Lumra/LoginWebView.h"

#include <unistd.h>

#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <cstdio>

#include "Lumra/UiText.h"

namespace lumra {

namespace {
constexpr int kSheetWidth = 520, kSheetHeight = 720, kSheetMinHeight = 360, kButtonPadding = 10;
constexpr int kPrepareDelayMs = 300;
}

// ---- LoginPage

LoginPage::LoginPage(QString redirectPrefix, QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), prefix_(std::move(redirectPrefix)) {
    connect(this, &QWebEnginePage::certificateError, this, [](QWebEngineCertificateError error) {
        fprintf(stderr, "Lumra: sign-in page refused a certificate: %s\n", qPrintable(error.description()));
        error.rejectCertificate();
    });
}

void LoginPage::setRedirectPrefix(const QString &prefix) { prefix_ = prefix; }

// Compares the fully encoded address with the prefix, in subframes too. An empty prefix must match
// nothing: every string starts with it, so a page warming up would otherwise refuse its own blank
// load.
bool LoginPage::acceptNavigationRequest(const QUrl &url, NavigationType, bool) {
    const QString address = url.toString(QUrl::FullyEncoded);
    if (!prefix_.isEmpty() && address.startsWith(prefix_)) {
        // Refused here, so it is never requested; the owner hears of it once this callback is over.
        QMetaObject::invokeMethod(this, [this, address] { emit redirected(address); }, Qt::QueuedConnection);
        return false;
    }
    return true;
}

// ---- LoginWebView

LoginWebView::LoginWebView(const QUrl &url, const QString &redirectPrefix,
                           std::function<void(const QString &)> onRedirect, QWidget *parent)
    : LoginWebView(std::move(onRedirect), parent, false) {
    go(url, redirectPrefix);
}

LoginWebView::LoginWebView(std::function<void(const QString &)> onRedirect, QWidget *parent)
    : LoginWebView(std::move(onRedirect), parent, true) {}

LoginWebView::LoginWebView(std::function<void(const QString &)> onRedirect, QWidget *parent, bool ahead)
    : QWebEngineView(parent), profile_(new QWebEngineProfile), page_(nullptr) {
    // A profile without a storage name is off the record: nothing survives it.
    profile_->setHttpUserAgent(userAgent(profile_->httpUserAgent()));
    // The page is built on the profile and has no parent; the destructor deletes both.
    page_ = new LoginPage(QString(), profile_);
    setPage(page_);
    connect(page_, &LoginPage::redirected, this, [onRedirect = std::move(onRedirect)](const QString &a) { onRedirect(a); });
    timer_.setSingleShot(true);
    timer_.setInterval(kLoadTimeoutMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Set before the stop, so that whoever hears of the load's end can already tell a timeout
        // from another failure.
        timedOut_ = true;
        page_->triggerAction(QWebEnginePage::Stop);
    });
    // Each load gets the full time limit again, and an earlier timeout is forgotten.
    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        timedOut_ = false;
        timer_.start();
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this] { timer_.stop(); });
    if (ahead) {
        warming_ = true;
        connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
            // Only the blank load counts: go() clears the flag, so a sign-in page's end never
            // marks the view warm.
            if (!warming_) return;
            warming_ = false;
            warm_ = ok;
        });
        load(QUrl(QStringLiteral("about:blank")));
    }
}

void LoginWebView::go(const QUrl &url, const QString &redirectPrefix) {
    // The flags and the prefix are set before load(), so the first navigation is already checked
    // against the new prefix.
    warm_ = warming_ = false;
    page_->setRedirectPrefix(redirectPrefix);
    load(url);
}

LoginWebView::~LoginWebView() {
    timer_.stop();
    // A page must go before its profile, and the base class destructor would come too late for
    // that order.
    delete page_;
    page_ = nullptr;
    delete profile_;
}

// Chromium does not start as root with its sandbox on, so root needs one of the two switches. The
// first counts by being set at all, whatever its value.
bool LoginWebView::engineUsable() {
    if (geteuid() != 0) return true;
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return true;
    return qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QStringLiteral("--no-sandbox"));
}

// Drops the engine's own token: "A/1 QtWebEngine/2 B/3" becomes "A/1 B/3".
QString LoginWebView::userAgent(const QString &engineAgent) {
    QString agent = engineAgent;
    agent.remove(QRegularExpression(QStringLiteral("QtWebEngine/\\S+\\s*")));
    return agent.simplified();
}

// ---- LoginSheet

LoginSheet::LoginSheet(QWidget *parent) : QDialog(parent), column_(new QVBoxLayout(this)) {
    setObjectName("loginSheet");
    setWindowModality(Qt::WindowModal);
    // 720 high where the screen has room; shorter (the page scrolls) where it has not.
    setFixedWidth(kSheetWidth);
    setMinimumHeight(kSheetMinHeight);
    setMaximumHeight(kSheetHeight);
    resize(kSheetWidth, kSheetHeight);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(kButtonPadding, kButtonPadding, kButtonPadding, kButtonPadding);
    auto *cancel = new QPushButton(QString::fromUtf8(text::cancel));
    // Otherwise Return in the dialog could press Cancel.
    cancel->setAutoDefault(false);
    row->addStretch();
    row->addWidget(cancel);
    column_->addLayout(row);
    // Only reports the wish; the sheet stays open until finish() is called.
    connect(cancel, &QPushButton::clicked, this, [this] { emit canceled(); });
    prepareTimer_.setSingleShot(true);
    prepareTimer_.setInterval(kPrepareDelayMs);
    connect(&prepareTimer_, &QTimer::timeout, this, [this] { prepare(); });
}

// Does nothing while a page is shown or after finish(false).
void LoginSheet::start(const QUrl &url, const QString &prefix) {
    if (view_ || ended_) return;
    prepareTimer_.stop();
    LoginWebView *view = next_;
    next_ = nullptr;
    if (view && !view->warm()) {
        // Still starting: its about:blank must not end as this page's failed load.
        view->deleteLater();
        view = nullptr;
    }
    // A spare got its callback in prepare(), so only the address and prefix are new.
    if (view) view->go(url, prefix);
    else view = new LoginWebView(url, prefix, [this](const QString &address) { emit captured(address); }, this);
    view_ = view;
    // Index 0 puts the page above the button row, and the stretch gives it the spare height.
    column_->insertWidget(0, view, 1);
    view->show();
    open();
}

void LoginSheet::finish(bool prepareNext) {
    LoginWebView *view = view_;
    view_ = nullptr;
    hide();
    if (view) {
        // Only the page shown speaks.
        QObject::disconnect(view->loginPage(), &LoginPage::redirected, nullptr, nullptr);
        view->hide();
        column_->removeWidget(view);
        // Deferred because finish() may be called from a captured handler, while the view's own
        // signal is still running.
        view->deleteLater();  // its page, then its profile
    }
    if (!prepareNext) {
        // For good: the pairing sheet is going.
        ended_ = true;
        prepareTimer_.stop();
        if (next_) next_->deleteLater();
        next_ = nullptr;
        return;
    }
    prepareTimer_.start();  // once the sheet's closing has been drawn
}

// Keeps to one spare, and makes none while a page is shown or once the sheet has ended.
void LoginSheet::prepare() {
    if (ended_ || next_ || view_) return;
    next_ = new LoginWebView([this](const QString &address) { emit captured(address); }, this);
    next_->hide();
}

// Escape and closing the window arrive here. The base class is not called, so they behave like the
// Cancel button and do not hide the sheet themselves.
void LoginSheet::reject() { emit canceled(); }

}  // namespace lumra
