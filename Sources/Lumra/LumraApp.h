// The player's top level: owns the one model and the update checker for the life of the
// process, builds the player window with its menus, the settings window and the About panel,
// and runs the model's quit sequence once on every quit after the window was first shown.
// GUI thread; a QApplication must exist.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "Lumra/AppModel.h"
#include "Lumra/AppUpdater.h"

class QAction;
class QMenu;

namespace lumra {

class ContentView;

// The About panel: name, version and three credit paragraphs in 11 pt.
class AboutPanel : public QDialog {
    Q_OBJECT
public:
    static constexpr int kAboutWidth = 428;

    explicit AboutPanel(QWidget *parent = nullptr);
    // The credits: a description, the unofficial notice, and the licences of the libraries
    // this process really has loaded, with the folder of their copyright files.
    static QString credits();
};

class LumraApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        AppModel::Services services;
        std::optional<AppUpdater::Config> updater;  // the constants file's when unset
        AppUpdater::Options updaterOptions;
    };

    LumraApp();
    explicit LumraApp(Options options, QObject *parent = nullptr);
    ~LumraApp() override;

    AppModel &model() { return *model_; }
    AppUpdater &updater() { return *updater_; }
    ContentView &window() { return *window_; }

    // The menu bar's actions, by their first title.
    QAction *aboutAction() const { return about_; }
    QAction *checkAction() const { return check_; }
    QAction *settingsAction() const { return settings_; }
    QAction *quitAction() const { return quit_; }
    QAction *closeAction() const { return close_; }
    QAction *startAction() const { return start_; }
    QAction *generationAction() const { return generation_; }
    QAction *diagnosticsAction() const { return diagnostics_; }
    QAction *inputAction() const { return input_; }
    QAction *keysAction() const { return keys_; }
    QAction *pairAction() const { return pair_; }
    QMenu *playbackMenu() const { return playback_; }

    void showAbout();
    void showSettings();
    QDialog *aboutPanel() const { return aboutPanel_; }

    // The quit sequence, as the application's termination runs it: once, on every quit once
    // the model exists. Returns whether it ran now.
    bool terminate();
    int terminations() const { return terminations_; }

    // A user-initiated update check: its outcome is shown in a dialog.
    void checkForUpdatesNow();
    QWidget *settingsWindow() const { return settingsWindow_.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildMenus();
    void updateTitles();
    bool sheetOpen() const;
    void showUpdateOutcome(const QString &title, const QString &message);

    std::unique_ptr<AppModel> model_;
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<ContentView> window_;
    std::function<void()> onTerminate_;
    bool terminated_ = false;
    int terminations_ = 0;
    bool userCheck_ = false;
    QPointer<QDialog> aboutPanel_;
    std::unique_ptr<QWidget> settingsWindow_;

    QMenu *playback_ = nullptr;
    QAction *about_ = nullptr, *check_ = nullptr, *settings_ = nullptr, *quit_ = nullptr, *close_ = nullptr,
            *start_ = nullptr, *generation_ = nullptr, *diagnostics_ = nullptr, *input_ = nullptr, *keys_ = nullptr,
            *pair_ = nullptr;
};

}  // namespace lumra
