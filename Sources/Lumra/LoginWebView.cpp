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
constexpr int kSheetWidth = 520, kSheetHeight = 720, kButtonPadding = 10;
}

// ---- LoginPage

LoginPage::LoginPage(QString redirectPrefix, QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent), prefix_(std::move(redirectPrefix)) {
    connect(this, &QWebEnginePage::certificateError, this, [](QWebEngineCertificateError error) {
        fprintf(stderr, "Lumra: sign-in page refused a certificate: %s\n", qPrintable(error.description()));
        error.rejectCertificate();
    });
}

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
    : QWebEngineView(parent), profile_(new QWebEngineProfile), page_(nullptr) {
    // A profile without a storage name is off the record: nothing survives it.
    profile_->setHttpUserAgent(userAgent(profile_->httpUserAgent()));
    page_ = new LoginPage(redirectPrefix, profile_);
    setPage(page_);
    connect(page_, &LoginPage::redirected, this, [onRedirect = std::move(onRedirect)](const QString &a) { onRedirect(a); });
    timer_.setSingleShot(true);
    timer_.setInterval(kLoadTimeoutMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        timedOut_ = true;
        page_->triggerAction(QWebEnginePage::Stop);
    });
    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        timedOut_ = false;
        timer_.start();
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this] { timer_.stop(); });
    load(url);
}

LoginWebView::~LoginWebView() {
    timer_.stop();
    delete page_;
    page_ = nullptr;
    delete profile_;
}

bool LoginWebView::engineUsable() {
    if (geteuid() != 0) return true;
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) return true;
    return qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QStringLiteral("--no-sandbox"));
}

QString LoginWebView::userAgent(const QString &engineAgent) {
    QString agent = engineAgent;
    agent.remove(QRegularExpression(QStringLiteral("QtWebEngine/\\S+\\s*")));
    return agent.simplified();
}

// ---- LoginSheet

LoginSheet::LoginSheet(const QString &url, const QString &prefix, QWidget *parent) : QDialog(parent), view_(nullptr) {
    setObjectName("loginSheet");
    setWindowModality(Qt::WindowModal);
    setFixedSize(kSheetWidth, kSheetHeight);
    view_ = new LoginWebView(QUrl(url), prefix, [this](const QString &address) { emit captured(address); });
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(view_, 1);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(kButtonPadding, kButtonPadding, kButtonPadding, kButtonPadding);
    auto *cancel = new QPushButton(QString::fromUtf8(text::cancel));
    cancel->setAutoDefault(false);
    row->addStretch();
    row->addWidget(cancel);
    col->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, [this] { emit canceled(); });
}

void LoginSheet::reject() { emit canceled(); }

}  // namespace lumra
