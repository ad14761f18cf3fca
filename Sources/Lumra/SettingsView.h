// The settings window: four tabs (Stream, Frame Generation, Updates, Privacy) over the model,
// the pipeline, the presentation tunables, the reporter and the updater; and the five pickers
// it shares with the inspector. Every control shows the model's value as it changes, under
// QSignalBlocker, and writes only on a user's choice. GUI thread.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "KxRemote/StreamProfile.h"

class QCheckBox;
class QFormLayout;
class QPushButton;
class QScreen;
class QTabWidget;

namespace lumra {

class AppModel;
class AppUpdater;
class Telemetry;

// The refresh rate of a screen as the Output picker reads it (0 without one). Tests set it, for
// every screen or screen by screen; none gives the screens' own again.
double screenRefreshRate(const QScreen *screen);
void setScreenRefreshRateForTesting(std::optional<double> hz);
void setScreenRefreshRateForTesting(std::function<double(const QScreen *)> rates);

// A picker bound to one model value: the options' labels and their data, the model's signal
// that redraws it, the read and the write. Inside a scrolling panel the wheel scrolls the panel
// past it; it takes the wheel only once the user has clicked or focused it.
class ModelPicker : public QComboBox {
    Q_OBJECT
public:
    ModelPicker(const QString &objectName, QWidget *parent = nullptr);
    // Selects the option holding `value` without counting as a choice. A value that is none of
    // the options selects nothing, unless the picker labels such values: then it is shown as one
    // more option, which goes again once the value is one of the options.
    void show(const QVariant &value);
    void setOtherLabel(std::function<QString(const QVariant &)> label) { otherLabel_ = std::move(label); }

protected:
    void wheelEvent(QWheelEvent *event) override;

private:
    std::function<QString(const QVariant &)> otherLabel_;
    bool other_ = false;  // the last option is such a value
};

// The four stream-profile pickers with their rule: on a change of the profile while shown, the
// width follows the height (16:9) and the profile is saved.
void addStreamProfilePickers(QFormLayout *form, AppModel &model);
ModelPicker *pacingPicker(AppModel &model);
ModelPicker *outputPicker(AppModel &model);
ModelPicker *generationSpeedPicker(AppModel &model);
ModelPicker *scalingPicker(AppModel &model);
// "Automatic (now Fast)" or "Automatic (now Power saving)".
QString automaticLabel(const AppModel &model);

class PrivacySettings : public QWidget {
    Q_OBJECT
public:
    explicit PrivacySettings(Telemetry &telemetry, QWidget *parent = nullptr);
    QDialog *reportSheet() const { return sheet_; }
    QPushButton *showReportButton() const { return showReport_; }
    void setShowReport(bool on);
    bool showReport() const { return sheet_ != nullptr; }

private:
    Telemetry &telemetry_;
    QCheckBox *share_;
    QPushButton *showReport_;
    QPointer<QDialog> sheet_;
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    // `checkNow` starts a user-initiated update check whose outcome the shell shows.
    SettingsView(AppModel &model, AppUpdater &updater, std::function<void()> checkNow, QWidget *parent = nullptr);
    QTabWidget *tabs() const { return tabs_; }

private:
    QTabWidget *tabs_;
};

}  // namespace lumra
