// The sign-in page: the account service's page in a web view with a new off-the-record profile
// each time (so every sign-in starts signed out), whose navigation policy captures the redirect
// that carries the sign-in code and never requests it. Server redirects pass the same policy.
// No certificate error is accepted; a load stops after 60 s. GUI thread.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

class QVBoxLayout;
class QWebEngineProfile;

namespace lumra {

class LoginPage : public QWebEnginePage {
    Q_OBJECT
public:
    LoginPage(QString redirectPrefix, QWebEngineProfile *profile, QObject *parent = nullptr);
    void setRedirectPrefix(const QString &prefix);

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
    // Made ahead of its use: its new profile and page load about:blank, which starts the page's
    // own web process, so go() later has only the sign-in page itself to load.
    explicit LoginWebView(std::function<void(const QString &)> onRedirect, QWidget *parent = nullptr);
    // Whether a view made ahead has loaded about:blank and nothing else yet.
    bool warm() const { return warm_; }
    void go(const QUrl &url, const QString &redirectPrefix);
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
    LoginWebView(std::function<void(const QString &)> onRedirect, QWidget *parent, bool ahead);

    QWebEngineProfile *profile_;
    LoginPage *page_;
    QTimer timer_;
    bool timedOut_ = false;
    bool warming_ = false, warm_ = false;
};

// The second sheet over the pairing sheet: the sign-in page and "Cancel", 520 × 720. The sheet
// stays with the pairing sheet, so its window (and its OpenGL surface) is made once; each
// start() shows a new page with a new off-the-record profile, and finish() hides the sheet and
// deletes that page with deleteLater, never inside the page's callback. Once a sheet has
// closed, the page for the next one is made ahead while nothing else happens, so a second
// sign-in does not wait for a web process to start.
class LoginSheet : public QDialog {
    Q_OBJECT
public:
    explicit LoginSheet(QWidget *parent = nullptr);
    void start(const QUrl &url, const QString &redirectPrefix);
    // `prepareNext`: a page for the next start() is made ahead (a new profile all the same).
    void finish(bool prepareNext = true);
    // The page shown, or none while the sheet is closed.
    LoginWebView *view() const { return view_; }
    // The page made ahead for the next start(), if any.
    LoginWebView *nextView() const { return next_; }

signals:
    void captured(const QString &address);  // the redirect address
    void canceled();

protected:
    void reject() override;

private:
    void prepare();

    QVBoxLayout *column_;
    QPointer<LoginWebView> view_, next_;
    QTimer prepareTimer_;
    bool ended_ = false;
};

}  // namespace lumra
