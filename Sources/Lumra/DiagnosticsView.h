// The diagnostics inspector: the column beside the video that shows, live, what the stream,
// the network, frame generation, presentation, audio and input are doing, in seven sections,
// with the pickers it shares with Settings, the mute toggle and the agent-input stop. Rows
// update in place on the model's change signals; numbers are written with a full stop
// whatever the locale. GUI thread.
#pragma once

#include <QScrollArea>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KxCore/AudioPlayer.h"
#include "KxCore/Input.h"
#include "KxCore/Stats.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QPushButton;

namespace lumra {

class AppModel;
class BackgroundRead;

class DiagnosticsView : public QScrollArea {
    Q_OBJECT
public:
    struct Row {
        QString label, value;
        bool operator==(const Row &) const = default;
    };
    // The Wi-Fi summary ("5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s"), or none.
    using WiFiSource = std::function<std::optional<std::string>()>;

    // The options of the "Inference" picker and their scales.
    static constexpr double kInferenceScales[3] = {1.0, 0.6667, 0.5};

    // `openSettings` is the "All Settings…" link's action.
    DiagnosticsView(AppModel &model, std::function<void()> openSettings, QWidget *parent = nullptr);
    ~DiagnosticsView() override;

    // Read anew at every refresh of the Network section, on a thread of its own (it waits for
    // the kernel's answers); none by default.
    void setWiFiSource(WiFiSource source);

    // ---- The texts, from one copy of each record.
    // printf's "%.<decimals>f" with a full stop, in any locale.
    static QString fixed(double value, int decimals);
    static std::vector<Row> streamRows(const kx::StatsSnapshot &s, bool hardwareDecode, double rttMs);
    static std::vector<Row> networkRows(const kx::StatsSnapshot &s);
    static QString networkExplanation();
    static std::vector<Row> generationRows(const kx::StatsSnapshot &s);
    static std::vector<Row> presentationRows(const kx::StatsSnapshot &s);
    static std::vector<Row> audioRows(const kx::AudioStatus &a);
    // Why there is no sound, or "" while the output is fine (its row is absent then).
    static QString outputText(const kx::AudioStatus &a);
    static std::vector<Row> inputRows(const kx::InputStatus &in);
    static QString engineText(const std::string &interpolator);
    // The option showing `scale` exactly, or -1.
    static int inferenceOption(double scale);

    // ---- Parts, for tests.
    QStringList sectionTitles() const;
    QLabel *value(const QString &label) const;  // null when the row is absent
    QComboBox *inferencePicker() const { return inference_; }
    QCheckBox *muteToggle() const { return mute_; }
    QPushButton *stopButton() const { return stop_; }
    QPushButton *allowButton() const { return allow_; }
    QLabel *wifiValue() const { return wifi_; }
    // A Wi-Fi read is under way or waiting to be handed over.
    bool wifiReading() const;
    // The text across the Audio section that says why there is no sound; null while absent.
    QLabel *outputProblem() const;

protected:
    void showEvent(QShowEvent *event) override;
    // The column's content asks for a new layout: the scroll area gives it its new height first.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QFormLayout *section(const char *title);
    // Adds the rows' labels and values to `form` once, at `at` (-1: the end).
    void addRows(QFormLayout *form, const std::vector<Row> &rows, int at = -1);
    void show(const std::vector<Row> &rows);
    void updateStats();
    void updateAudio();
    void updateInput();
    void updateWiFi();
    void showWiFi(const std::optional<std::string> &summary);
    // Lays the column out at once after its texts or rows changed (see eventFilter).
    void layOutNow();

    AppModel &model_;
    QWidget *body_;
    std::vector<QGroupBox *> sections_;
    std::map<QString, QLabel *> values_;
    QFormLayout *network_ = nullptr;
    QLabel *wifiLabel_ = nullptr, *wifi_ = nullptr;
    QFormLayout *audio_ = nullptr;
    QLabel *output_ = nullptr;
    QComboBox *inference_ = nullptr;
    QCheckBox *mute_ = nullptr;
    QPushButton *stop_ = nullptr, *allow_ = nullptr;
    std::unique_ptr<BackgroundRead> wifiRead_;  // last: its thread ends before the rows go
};

}  // namespace lumra
