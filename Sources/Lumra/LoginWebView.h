// The sign-in page: the account service's page in a web view with a new off-the-record profile
// each time (so every sign-in starts signed out), whose navigation policy captures the redirect
// that carries the sign-in code and never requests it. Server redirects pass the same policy.
// No certificate error is accepted; a load stops after 60 s. GUI thread.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

class QWebEngineProfile;

namespace lumra {

class LoginPage : public QWebEnginePage {
    Q_OBJECT
public:
    LoginPage(QString redirectPrefix, QWebEngineProfile *profile, QObject *parent = nullptr);

signals:
    // A navigation to the redirect address was refused; delivered after the page's callback returns.
    void redirected(const QString &address);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    QString prefix_;
};

class LoginWebView : public QWebEngineView {
    Q_OBJECT
public:
    static constexpr int kLoadTimeoutMs = 60000;

    // Loads `url`; `onRedirect` gets the captured redirect address.
    LoginWebView(const QUrl &url, const QString &redirectPrefix, std::function<void(const QString &)> onRedirect,
                 QWidget *parent = nullptr);
    // The page goes before its profile.
    ~LoginWebView() override;

    // The web engine ends the whole process when it runs as root with its sandbox on: usable
    // unless this process is root and the sandbox was not turned off by its environment.
    static bool engineUsable();
    // The engine's own user agent without its "QtWebEngine/…" part.
    static QString userAgent(const QString &engineAgent);

    LoginPage *loginPage() const { return page_; }
    QWebEngineProfile *profile() const { return profile_; }
    bool timedOut() const { return timedOut_; }
    void setLoadTimeoutForTesting(int ms) { timer_.setInterval(ms); }

private:
    QWebEngineProfile *profile_;
    LoginPage *page_;
    QTimer timer_;
    bool timedOut_ = false;
};

// The second sheet over the pairing sheet: the sign-in page and "Cancel", 520 × 720. Closed by
// its owner with deleteLater, never inside the page's callback.
class LoginSheet : public QDialog {
    Q_OBJECT
public:
    LoginSheet(const QString &url, const QString &redirectPrefix, QWidget *parent = nullptr);
    LoginWebView *view() const { return view_; }

signals:
    void captured(const QString &address);  // the redirect address
    void canceled();

protected:
    void reject() override;

private:
    LoginWebView *view_;
};

}  // namespace lumra
