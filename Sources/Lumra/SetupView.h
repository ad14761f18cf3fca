// The pairing and sign-in sheet: sign in to PlayStation Network (the sign-in page or the browser
// route), find the console, pair with its 8-digit code. A window-modal dialog over the player
// window, made anew for each presentation while the model's showSetup is set; closing it in any
// way clears the flag. Its jobs outlive it: their model writes still happen (each changes only
// its own field of the credentials then current), while its own view state is guarded by the
// presentation serial. GUI thread.
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/PSNAccount.h"
#include "Lumra/AppModel.h"
#include "Lumra/LoginWebView.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace lumra {

class FitScrollArea;

class SetupView : public QDialog {
    Q_OBJECT
public:
    static constexpr int64_t kSearchMs = 2000;
    static constexpr int64_t kPairProbeMs = 800;

    // The outside calls, real unless a test replaced them. The first four block and run on a
    // job's thread; openInBrowser runs on the GUI thread.
    struct Services {
        std::function<std::vector<kx::ConsoleHost>(const std::optional<std::string> &, int64_t)> discover;
        std::function<kx::RegisteredConsole(const std::string &address, bool isPS5, const std::string &accountID,
                                            const std::string &pin)>
            registerConsole;
        std::function<kx::PSNAccount::SignIn(const std::string &redirect)> signIn;
        std::function<std::string()> loginURL;
        std::function<std::string()> redirectPrefix;
        std::function<bool(const std::string &url)> openInBrowser;  // xdg-open
    };
    static Services &services();

    SetupView(AppModel &model, QWidget *parent = nullptr);
    ~SetupView() override;

    // This presentation's serial; the current one is that of the sheet on screen, 0 when none is.
    uint64_t presentation() const { return presentation_; }
    static uint64_t currentPresentation();

    // "Pair" counts only ASCII digits, as pairing does: exactly 8 of them among the characters.
    static bool pinComplete(const QString &pin);
    // "name · address · state".
    static QString hostLabel(const kx::ConsoleHost &host);

    // The three operations of the sheet.
    void resolve(const QString &redirect);
    void search();
    void pair();
    // "Sign In…": the sign-in page, or, where its web engine cannot run, the explanation.
    void openSignIn();
    void signInWithBrowser();

    // State and parts, for tests.
    int busyJobs() const { return busy_; }
    bool stepDone(int step) const;
    const std::vector<kx::ConsoleHost> &consoles() const { return consoles_; }
    QString error() const;
    QPushButton *signInButton() const { return signIn_; }
    QPushButton *browserButton() const { return browser_; }
    QLineEdit *pasteField() const { return pasted_; }
    QPushButton *useButton() const { return use_; }
    QPushButton *searchButton() const { return search_; }
    QLineEdit *addressField() const { return address_; }
    std::vector<QPushButton *> consoleRows() const { return rows_; }
    QLineEdit *pinField() const { return pin_; }
    QPushButton *pairButton() const { return pair_; }
    QProgressBar *progress() const { return progress_; }
    QLabel *errorLabel() const { return error_; }
    // The sign-in address to copy, shown with the error when no browser could be started.
    QLineEdit *browserAddress() const { return browserAddress_; }
    QPushButton *copyButton() const { return copy_; }
    QPushButton *doneButton() const { return done_; }
    // The sign-in sheet while it is open.
    LoginSheet *loginSheet() const { return login_ && login_->view() ? login_.data() : nullptr; }
    QLabel *stepMark(int step) const { return marks_[step - 1]; }

signals:
    void sheetClosed();

protected:
    void done(int result) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *step(int number, const char *title, QLayout *content);
    void refresh();
    void rebuildRows();
    // What the red message is about; it goes when that changes (its field edited, a new job).
    enum class About { nothing, signIn, search, pairing };
    void begin();
    void end();
    void fail(About about, const std::string &message);
    void showError(About about, const QString &message, const QString &address = {});
    void clearError(std::initializer_list<About> abouts);
    void revealError();
    // Return in one of the fields: the step it belongs to.
    void returnIn(QLineEdit *field);
    // What a job hands back: its write to the model (made while the model exists) and its
    // change of the view state (made only while its sheet is the one presented).
    struct Outcome {
        std::function<void(AppModel &)> model;
        std::function<void(SetupView *)> sheet;
    };
    // Runs `work` on a job's thread and its outcome on the GUI thread; false (and the error
    // shown) when no thread could be started.
    bool startJob(About about, std::function<Outcome()> work);
    void closeLogin();

    AppModel &model_;
    const uint64_t presentation_;
    int busy_ = 0;
    int pairing_ = 0;  // pairings of this sheet under way: "Pair" waits for them
    About errorAbout_ = About::nothing;
    std::vector<kx::ConsoleHost> consoles_;
    bool closed_ = false;

    QLabel *marks_[3] = {};
    QPushButton *signIn_ = nullptr, *browser_ = nullptr, *use_ = nullptr, *search_ = nullptr, *pair_ = nullptr,
                *done_ = nullptr;
    QLineEdit *pasted_ = nullptr, *address_ = nullptr, *pin_ = nullptr;
    QVBoxLayout *rowsBox_ = nullptr;
    std::vector<QPushButton *> rows_;
    QProgressBar *progress_ = nullptr;
    QLabel *error_ = nullptr;
    QWidget *browserRow_ = nullptr;
    QLineEdit *browserAddress_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPointer<LoginSheet> login_;
    FitScrollArea *scroll_ = nullptr;  // the steps, scrolling on a short screen
};

// Opens the sheet whenever the model's showSetup becomes true and closes it when it turns
// false; the sheet's closing clears the flag. A child of the player window.
class SetupPresenter : public QObject {
    Q_OBJECT
public:
    SetupPresenter(AppModel &model, QWidget *window);
    SetupView *sheet() const { return sheet_; }

private:
    void follow();

    AppModel &model_;
    QWidget *window_;
    QPointer<SetupView> sheet_;
};

}  // namespace lumra
