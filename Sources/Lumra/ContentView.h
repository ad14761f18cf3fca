// The player window ("player"): the video, or the idle card whenever no stream is on screen;
// the toolbar with the status pills and five controls; the inspector column; the keyboard help
// popup and the first-run statistics notice. Widgets follow the model's change signals and
// update in place under QSignalBlocker, so showing a value never counts as a user's choice.
// GUI thread.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "Lumra/AppModel.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace kx {
class VideoSurface;
}

namespace lumra {

class DotLabel;
class LinkNotice;
class SetupPresenter;
class Telemetry;
class Settings;
class ToolbarRow;

// The keyboard help: which key drives which controller input, from KeyboardPad::bindings().
class KeyboardHelp : public QFrame {
    Q_OBJECT
public:
    struct Row {
        QString label, keys;
    };
    struct Group {
        QString title;
        std::vector<Row> rows;
    };

    explicit KeyboardHelp(QWidget *parent = nullptr);
    // The key names bound to `label`, in table order, joined by " or "; "" when none is.
    static QString keys(const QString &label);
    // The five groups: "Sticks", "D-pad", "Shoulders", "Buttons", "System".
    static std::vector<Group> groups();

signals:
    void closed();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    static QWidget *group(const Group &g);
};

// The first-run sheet about the anonymous performance report.
class StatisticsNotice : public QDialog {
    Q_OBJECT
public:
    StatisticsNotice(Telemetry &telemetry, std::function<void()> done, QWidget *parent = nullptr);
    QCheckBox *shareSwitch() const { return share_; }

private:
    QCheckBox *share_;
};

class ContentView : public QMainWindow {
    Q_OBJECT
public:
    // The statistics notice's flag in the settings file.
    static constexpr const char *kNoticeSeenKey = "telemetryNoticeSeen";
    static constexpr int kInspectorWidth = 330;  // the column's first width (300 to 420)

    explicit ContentView(AppModel &model, QWidget *parent = nullptr);
    ~ContentView() override;

    // Parts for the shell and tests.
    kx::VideoSurface *videoSurface() const { return video_; }
    QStackedWidget *videoArea() const { return stack_; }
    QWidget *idleCard() const { return idle_; }
    QWidget *inspector() const { return inspector_; }
    // The network banner: its widget (never shown) and whether the video shows it now.
    LinkNotice *linkNotice() const { return linkNotice_.get(); }
    bool bannerShown() const { return bannerShown_; }
    KeyboardHelp *keyboardHelp() const { return help_; }
    StatisticsNotice *statisticsNotice() const { return notice_; }
    SetupPresenter *setupPresenter() const { return setup_; }
    DotLabel *connectionPill() const { return connection_; }
    QWidget *routePill() const { return route_; }
    QLabel *routeText() const { return routeText_; }
    QWidget *controllerPill() const { return controller_; }
    QLabel *controllerTextLabel() const { return controllerText_; }
    QLabel *fpsPill() const { return fps_; }
    QToolButton *generationOffButton() const { return genOff_; }
    QToolButton *generationOnButton() const { return genOn_; }
    QToolButton *startStopButton() const { return startStop_; }
    QToolButton *fullScreenButton() const { return fullScreen_; }
    QToolButton *keysButton() const { return keys_; }
    QToolButton *diagnosticsButton() const { return diagnostics_; }
    // The toolbar's More button and its menu, which hold the controls that do not fit.
    QToolButton *toolbarMore() const;
    QMenu *toolbarMenu() const;
    // The idle card's parts.
    QLabel *cardTitle() const { return cardTitle_; }
    QLabel *cardLine() const { return cardLine_; }
    QPushButton *cardButton(const char *text) const;
    QProgressBar *cardProgress() const { return progress_; }

    // Puts the inspector's content in the column (the diagnostics view).
    void setInspectorContent(QWidget *content);

    // The texts of the status pills and the controller pill, as the model's state gives them.
    static QString connectionTitle(const AppModel::Phase &phase);
    static QColor phaseColor(const AppModel::Phase &phase);
    static QString controllerText(const kx::InputStatus &input);
    bool noticeSeen() const;

signals:
    void shown();   // the content appeared (the quit hook is installed on it)
    void closed();  // the user closed the window: the app quits

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildToolbar();
    void buildIdleCard();
    void updatePhase();
    void updateGeneration();
    void updateCard();
    void updatePills();
    void updateInput();
    void updateStats();
    void updateInspector();
    void updateKeys();
    void updateNotice();
    void updateBanner();
    void placeBanner();
    void startOrStop();
    void chooseGeneration(bool on);
    void toggleFullScreen();

    AppModel &model_;
    QStackedWidget *stack_ = nullptr;
    kx::VideoSurface *video_ = nullptr;
    QWidget *idle_ = nullptr;
    QSplitter *split_ = nullptr;
    QWidget *inspector_ = nullptr;
    // Idle card.
    QLabel *cardTitle_ = nullptr, *cardLine_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QPushButton *cancel_ = nullptr, *setUp_ = nullptr, *tryAgain_ = nullptr, *setUpFirst_ = nullptr,
                *start_ = nullptr;
    // Toolbar.
    DotLabel *connection_ = nullptr;
    QWidget *route_ = nullptr;
    QLabel *routeIcon_ = nullptr, *routeText_ = nullptr;
    QWidget *controller_ = nullptr;
    QLabel *controllerText_ = nullptr;
    QLabel *fps_ = nullptr;
    ToolbarRow *row_ = nullptr;
    QButtonGroup *genGroup_ = nullptr;
    QToolButton *genOff_ = nullptr, *genOn_ = nullptr, *startStop_ = nullptr, *fullScreen_ = nullptr,
                *keys_ = nullptr, *diagnostics_ = nullptr;
    KeyboardHelp *help_ = nullptr;
    QPointer<StatisticsNotice> notice_;
    SetupPresenter *setup_ = nullptr;  // the pairing sheet follows showSetup
    bool noticeForSetup_ = false;  // the notice is being hidden for the pairing sheet
    bool inspectorSized_ = false;
    std::unique_ptr<LinkNotice> linkNotice_;
    bool bannerShown_ = false;
};

}  // namespace lumra
