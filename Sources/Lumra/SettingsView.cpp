/*
 * Builds the settings window's four tabs and the pickers in them, each tied to AppModel, Telemetry
 * or AppUpdater in both directions. A user's choice arrives through a widget signal and is written
 * to the model, and where needed to the pipeline, the present tuning and the stored settings. A
 * change signal from the model or the telemetry redraws the widget with its signals blocked, so a
 * redraw isn't taken for a choice. The lambdas hold the model, updater and telemetry by reference,
 * so these must outlive the widgets.
 */
#include "Lumra/SettingsView.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <memory>

#include "KxCore/KeepAwake.h"
#include "KxCore/Pipeline.h"
#include "Lumra/AppModel.h"
#include "Lumra/AppUpdater.h"
#include "Lumra/Icons.h"
#include "Lumra/PresentTuning.h"
#include "Lumra/PrivacyLink.h"
#include "Lumra/Telemetry.h"
#include "Lumra/UiText.h"

namespace lumra {

namespace {

// The last report's sheet.
constexpr int kReportWidth = 440, kReportHeight = 480, kReportMinHeight = 240;

QString tr8(const char *s) { return QString::fromUtf8(s); }

// Holds the replacement rate source for tests. Returned by reference so both setters can assign
// it; an empty function means the real screens are asked.
std::function<double(const QScreen *)> &rateOverride() {
    static std::function<double(const QScreen *)> rates;
    return rates;
}

// Keeps the Output picker's state with the screen its window is on: checked when the picker is
// shown, when the window moves to another screen and when that screen's rate changes.
class ScreenFollower : public QObject {
public:
    // The picker is the parent, so the follower is deleted with it and needs no other owner.
    ScreenFollower(QWidget *picker, std::function<void(const QScreen *)> check)
        : QObject(picker), picker_(picker), check_(std::move(check)) {
        picker->installEventFilter(this);
    }

    bool eventFilter(QObject *, QEvent *event) override {
        // Show is the moment to look up the window: before that the picker may have no parent yet,
        // or its window no native handle. Returning false lets the picker handle the event as
        // usual.
        if (event->type() == QEvent::Show) follow();
        return false;
    }

private:
    void follow() {
        QWindow *window = picker_->window()->windowHandle();
        // Reconnects only when the window is a different one, dropping the old link first, so
        // repeated Show events don't pile up connections.
        if (window != window_) {
            QObject::disconnect(windowLink_);
            window_ = window;
            if (window) windowLink_ = connect(window, &QWindow::screenChanged, this, [this](QScreen *s) { followScreen(s); });
        }
        // Falls back to the widget's own idea of its screen while there is no native window.
        followScreen(window ? window->screen() : picker_->screen());
    }
    void followScreen(QScreen *screen) {
        if (screen != screen_) {
            QObject::disconnect(screenLink_);
            screen_ = screen;
            // The lambda reads screen_, a QPointer, rather than the raw pointer, so it follows the
            // current screen and sees null once that screen is gone.
            if (screen) screenLink_ = connect(screen, &QScreen::refreshRateChanged, this, [this] { check_(screen_); });
        }
        // Runs even when the screen is the same, because its rate may have changed while the
        // picker was hidden.
        check_(screen);
    }

    QWidget *picker_;
    std::function<void(const QScreen *)> check_;
    QPointer<QWindow> window_;
    QPointer<QScreen> screen_;
    QMetaObject::Connection windowLink_, screenLink_;
};

// Small print: the label's normal text colour at 60% opacity, taken from its palette so it fits
// light and dark themes.
QLabel *footer(const QString &text) {
    auto *l = new QLabel(text);
    l->setWordWrap(true);
    QPalette p = l->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    p.setColor(QPalette::WindowText, c);
    l->setPalette(p);
    return l;
}

// A section of a grouped form: a box holding a form, with an optional header.
QFormLayout *section(QVBoxLayout *page, const QString &header = {}) {
    // The page's layout takes the box and the box owns the form, so callers only add rows to the
    // result.
    auto *box = new QGroupBox(header);
    auto *form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    page->addWidget(box);
    return form;
}

}  // namespace

// A missing screen counts as 0 Hz, which outputPicker() treats as too slow for 120 FPS.
double screenRefreshRate(const QScreen *screen) {
    if (rateOverride()) return rateOverride()(screen);
    return screen ? screen->refreshRate() : 0;
}

void setScreenRefreshRateForTesting(std::optional<double> hz) {
    // No value clears the override and brings the real rates back; a value is reported for every
    // screen.
    rateOverride() = hz ? std::function<double(const QScreen *)>([v = *hz](const QScreen *) { return v; }) : nullptr;
}

void setScreenRefreshRateForTesting(std::function<double(const QScreen *)> rates) { rateOverride() = std::move(rates); }

ModelPicker::ModelPicker(const QString &objectName, QWidget *parent) : QComboBox(parent) {
    setObjectName(objectName);
    // A combo box's own policy takes focus from the wheel, and with it the wheel.
    setFocusPolicy(Qt::StrongFocus);
}

void ModelPicker::wheelEvent(QWheelEvent *event) {
    bool scrolling = false;
    // Looks through all ancestors, since the scroll area may be several levels up.
    for (QWidget *w = parentWidget(); w && !scrolling; w = w->parentWidget())
        scrolling = qobject_cast<QAbstractScrollArea *>(w) != nullptr;
    // Without this, scrolling a panel with the pointer passing over a picker would change its
    // value. Once the picker has focus, or when no ancestor scrolls, the wheel changes the choice
    // as in any combo box.
    if (scrolling && !hasFocus()) {
        event->ignore();  // on to the panel, which scrolls
        return;
    }
    QComboBox::wheelEvent(event);
}

// Selects the entry whose data equals the value. A value outside the list gets one temporary entry
// at the end, labelled by otherLabel_; other_ records that this entry exists. With 1080, 720 and
// 540 listed, show(900) appends "900p" and selects it, and a later show(720) removes it again.
void ModelPicker::show(const QVariant &value) {
    const QSignalBlocker block(this);
    int index = findData(value);
    // The extra entry is last, so it goes unless it is the very one found. With index -1 it goes
    // too, which keeps at most one extra entry.
    if (other_ && index != count() - 1) {
        removeItem(count() - 1);
        other_ = false;
    }
    // Without a label function the index stays -1 and the box shows no choice.
    if (index < 0 && otherLabel_) {
        addItem(otherLabel_(value), value);
        other_ = true;
        index = count() - 1;
    }
    setCurrentIndex(index);
}

// The words for the automatic entry with the speed it stands for at the moment. Anything other
// than fast is worded as power saving. The closing bracket is added here, so the translated start
// must contain the opening one.
QString automaticLabel(const AppModel &model) {
    return tr8(text::automaticNow) +
           tr8(model.generationSpeed() == kx::GenerationSpeed::fast ? text::speedFast : text::powerSaving) + ")";
}

// Adds four rows that edit one shared StreamProfile. Each picker changes one field of the model's
// profile, and a single handler on profileChanged redraws all four, corrects the width and saves.
void addStreamProfilePickers(QFormLayout *form, AppModel &model) {
    auto *resolution = new ModelPicker("resolution");
    resolution->addItem("1080p", 1080);
    resolution->addItem("720p", 720);
    resolution->addItem("540p", 540);
    auto *rate = new ModelPicker("streamRate");
    rate->addItem("60 FPS", 60);
    rate->addItem("30 FPS", 30);
    auto *codec = new ModelPicker("codec");
    // This picker gets no other-label, so a codec outside the two entries shows as an empty
    // choice.
    codec->addItem("H.264", int(kx::VideoCodec::h264));
    codec->addItem("HEVC", int(kx::VideoCodec::hevc));
    auto *bitrate = new ModelPicker("bitrate");
    // The entry's data is in kbit/s like the profile's field: 15 is stored as 15000.
    for (int mbit : {10, 15, 25, 35}) bitrate->addItem(QStringLiteral("%1 Mbit/s").arg(mbit), mbit * 1000);
    // A profile from elsewhere (the settings file, the control channel) may hold other values:
    // they show as they are.
    resolution->setOtherLabel([](const QVariant &v) { return QStringLiteral("%1p").arg(v.toInt()); });
    rate->setOtherLabel([](const QVariant &v) { return QStringLiteral("%1 FPS").arg(v.toInt()); });
    // Dividing by 1000.0 keeps fractions: 12500 shows as "12.5 Mbit/s".
    bitrate->setOtherLabel(
        [](const QVariant &v) { return QString::number(v.toInt() / 1000.0) + QStringLiteral(" Mbit/s"); });
    form->addRow(tr8(text::resolution), resolution);
    form->addRow(tr8(text::streamRate), rate);
    form->addRow(tr8(text::codec), codec);
    form->addRow(tr8(text::bitrate), bitrate);

    // Copies the four pickers' pointers but refers to the model, so each call shows the profile as
    // it is then.
    auto redraw = [=, &model] {
        const kx::StreamProfile &p = model.profile();
        resolution->show(int(p.height));
        rate->show(int(p.fps));
        codec->show(int(p.codec));
        bitrate->show(int(p.bitrateKbps));
    };
    redraw();
    auto choose = [&model](ModelPicker *picker, std::function<void(kx::StreamProfile &, int)> write) {
        // activated comes only from a user's choice, not from setCurrentIndex(), so a redraw can't
        // end up here.
        QObject::connect(picker, &QComboBox::activated, picker, [picker, write, &model](int index) {
            // Starts from the current profile, so the fields the picker doesn't edit keep their
            // values.
            kx::StreamProfile p = model.profile();
            write(p, picker->itemData(index).toInt());
            model.setProfile(p);
        });
    };
    choose(resolution, [](kx::StreamProfile &p, int v) { p.height = v; });
    choose(rate, [](kx::StreamProfile &p, int v) { p.fps = v; });
    choose(codec, [](kx::StreamProfile &p, int v) { p.codec = kx::VideoCodec(v); });
    choose(bitrate, [](kx::StreamProfile &p, int v) { p.bitrateKbps = v; });

    // The rule: a changed profile, while the group is on screen, gets the width of its height
    // and is saved. The second pass after the width write finds the value unchanged.
    auto last = std::make_shared<kx::StreamProfile>(model.profile());
    // The shared pointer lets the handler keep the last seen profile between calls. Having
    // resolution as context ends the connection with that widget.
    QObject::connect(&model, &AppModel::profileChanged, resolution, [=, &model] {
        redraw();
        // A signal without a real change redraws but neither corrects nor saves.
        if (model.profile() == *last) return;
        *last = model.profile();
        // A change made while the group is hidden is remembered in *last but left alone, so
        // opening the window later doesn't save it by itself.
        if (!resolution->isVisible()) return;
        kx::StreamProfile p = model.profile();
        // Multiplying first matters in whole numbers: 1080 * 16 / 9 is 1920, 720 gives 1280 and
        // 540 gives 960, while 16 / 9 on its own would be 1.
        const int64_t width = p.height * 16 / 9;
        if (p.width != width) {
            p.width = width;
            model.setProfile(p);
        }
        model.saveProfile();
    });
}

ModelPicker *pacingPicker(AppModel &model) {
    auto *picker = new ModelPicker("pacing");
    picker->addItem(tr8(text::smooth), int(kx::Pacing::smooth));
    picker->addItem(tr8(text::responsive), int(kx::Pacing::responsive));
    picker->setToolTip(tr8(text::pacingTip));
    picker->show(int(model.pacing()));
    // Follows changes made elsewhere, for instance through another picker on the same model.
    QObject::connect(&model, &AppModel::pacingChanged, picker, [picker, &model] { picker->show(int(model.pacing())); });
    QObject::connect(picker, &QComboBox::activated, picker,
                     [picker, &model](int i) { model.setPacing(kx::Pacing(picker->itemData(i).toInt())); });
    return picker;
}

ModelPicker *outputPicker(AppModel &model) {
    auto *picker = new ModelPicker("output");
    picker->addItem(tr8(text::output60), 60.0);
    picker->addItem(tr8(text::output120), 120.0);
    picker->setToolTip(tr8(text::outputTip));
    picker->show(model.outputFPS());
    // The screen the window is on; on a slower one the picker keeps showing the value.
    auto check = [picker](const QScreen *screen) { picker->setEnabled(screenRefreshRate(screen) >= 120); };
    // Sets a first state before the picker is in a window; the follower repeats the check at each
    // Show.
    check(picker->screen());
    new ScreenFollower(picker, check);
    QObject::connect(&model, &AppModel::outputFPSChanged, picker, [picker, &model] { picker->show(model.outputFPS()); });
    // The model holds the value for the UI, the pipeline and PresentTuning apply it to the running
    // stream, and the settings keep it for the next start. Leaving one out would let them
    // disagree.
    QObject::connect(picker, &QComboBox::activated, picker, [picker, &model](int i) {
        const double fps = picker->itemData(i).toDouble();
        model.setOutputFPS(fps);
        model.pipeline().setOutputFPS(fps);
        // 120 gives 0.1 and 60 gives 0.5.
        kx::PresentTuning::chooseAfter = fps > 90 ? 0.1 : 0.5;
        // The result isn't checked here: a failed write is reported by Settings itself, and the
        // new rate stays in use.
        model.settings().set("outputFPS", fps);
    });
    return picker;
}

// The other entries' data must match the names kx::toString() gives, since both the redraw and the
// choice compare against them. A name that differed would leave the box without a choice.
ModelPicker *generationSpeedPicker(AppModel &model) {
    auto *picker = new ModelPicker("generationSpeed");
    // Empty for now: the redraw fills in the text, which changes with the current speed.
    picker->addItem(QString(), "automatic");
    picker->addItem(tr8(text::speedFast), "fast");
    picker->addItem(tr8(text::speedFastest), "fastest");
    picker->addItem(tr8(text::speedNormal), "normal");
    picker->setToolTip(tr8(text::speedTip));
    auto redraw = [picker, &model] {
        // Covers the relabelling too; show() blocks signals only for its own part.
        const QSignalBlocker block(picker);
        picker->setItemText(0, automaticLabel(model));
        picker->show(model.generationSpeedAutomatic() ? QStringLiteral("automatic")
                                                      : QString::fromLatin1(kx::toString(model.generationSpeed())));
    };
    redraw();
    // Both signals are needed: in automatic mode the speed can change while the choice stays
    // "automatic", and the mode can change while the speed stays the same. Either one alters the
    // label or the selection.
    QObject::connect(&model, &AppModel::generationSpeedChanged, picker, redraw);
    QObject::connect(&model, &AppModel::generationSpeedAutomaticChanged, picker, redraw);
    QObject::connect(picker, &QComboBox::activated, picker, [picker, &model](int i) {
        const QString choice = picker->itemData(i).toString();
        for (kx::GenerationSpeed s : {kx::GenerationSpeed::normal, kx::GenerationSpeed::fast, kx::GenerationSpeed::fastest})
            if (choice == QLatin1String(kx::toString(s))) {
                model.setGenerationSpeed(s);
                return;
            }
        // Reached when no speed has the chosen name, which is the case for "automatic".
        model.setGenerationSpeedToAutomatic();
    });
    return picker;
}

ModelPicker *scalingPicker(AppModel &model) {
    auto *picker = new ModelPicker("scaling");
    picker->addItem(tr8(text::sharp), true);
    picker->addItem(tr8(text::standard), false);
    picker->setToolTip(tr8(text::scalingTip));
    picker->show(model.sharpScaling());
    QObject::connect(&model, &AppModel::sharpScalingChanged, picker, [picker, &model] { picker->show(model.sharpScaling()); });
    QObject::connect(picker, &QComboBox::activated, picker, [picker, &model](int i) {
        const bool sharp = picker->itemData(i).toBool();
        model.setSharpScaling(sharp);
        // The presenter's own switch is set as well, because the settings entry is only the stored
        // copy.
        kx::PresentTuning::sharpScaling = sharp;
        model.settings().set("sharpScaling", sharp);
    });
    return picker;
}

// ---- PrivacySettings

PrivacySettings::PrivacySettings(Telemetry &telemetry, QWidget *parent)
    : QWidget(parent), telemetry_(telemetry), share_(new QCheckBox(tr8(text::shareStatistics))),
      showReport_(new QPushButton(tr8(text::showLastReport))) {
    setObjectName("privacy");
    auto *page = new QVBoxLayout(this);
    QFormLayout *first = section(page);
    // Set before the connection below exists, so showing the stored state doesn't call
    // setEnabled().
    share_->setChecked(telemetry.enabled());
    connect(share_, &QCheckBox::toggled, this, [this](bool on) { telemetry_.setEnabled(on); });
    // Keeps the box right when sharing is switched elsewhere; the blocker stops the change from
    // going back to the telemetry as a new choice.
    connect(&telemetry, &Telemetry::enabledChanged, share_, [this](bool on) {
        const QSignalBlocker block(share_);
        share_->setChecked(on);
    });
    first->addRow(share_);
    auto *notes = new QVBoxLayout;
    notes->setSpacing(8);
    notes->addWidget(footer(tr8(text::privacySent)));
    notes->addWidget(footer(tr8(text::privacyNeverSent)));
    // Only a build or setup without an endpoint gets this extra line.
    if (telemetry.endpoint().empty()) notes->addWidget(footer(tr8(text::privacyDevFooter)));
    auto *link = new QPushButton(tr8(text::privacyDetails));
    link->setObjectName("privacyDetails");
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    connect(link, &QPushButton::clicked, this, [this] { openPrivacyPage(this); });
    if (!hasPrivacyPage()) link->hide();
    notes->addWidget(link, 0, Qt::AlignLeft);
    page->addLayout(notes);
    QFormLayout *second = section(page);
    second->addRow(showReport_);
    // Nothing to show until there is a report; the connection below enables the button as soon as
    // one arrives.
    showReport_->setEnabled(!telemetry.lastReport().isEmpty());
    connect(&telemetry, &Telemetry::lastReportChanged, showReport_,
            [this](const QString &report) { showReport_->setEnabled(!report.isEmpty()); });
    connect(showReport_, &QPushButton::clicked, this, [this] { setShowReport(true); });
    page->addStretch();
}

// Opens or closes the sheet with the last report. Asking for the state it is already in does
// nothing, so a second sheet can't be opened over the first.
void PrivacySettings::setShowReport(bool on) {
    if (on == showReport()) return;
    if (!on) {
        // reject() emits finished, and the handler connected below does the clearing and deleting,
        // so there is one way out for every kind of closing.
        sheet_->reject();
        return;
    }
    sheet_ = new QDialog(this);
    sheet_->setObjectName("lastReport");
    sheet_->setWindowModality(Qt::WindowModal);
    // 480 high where the screen has room; shorter (the report scrolls) where it has not.
    sheet_->setFixedWidth(kReportWidth);
    sheet_->setMinimumHeight(kReportMinHeight);
    sheet_->setMaximumHeight(kReportHeight);
    sheet_->resize(kReportWidth, kReportHeight);
    auto *col = new QVBoxLayout(sheet_);
    col->setContentsMargins(18, 18, 18, 18);
    col->setSpacing(12);
    auto *title = new QLabel(tr8(text::lastReportTitle));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    col->addWidget(title);
    // The text is taken once at opening; a report that arrives while the sheet is open shows the
    // next time.
    auto *report = new QPlainTextEdit(telemetry_.lastReport());
    report->setObjectName("reportText");
    report->setReadOnly(true);
    // Selecting by mouse and keyboard stays possible so the report can be copied.
    report->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(10);
    report->setFont(mono);
    col->addWidget(report);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *done = new QPushButton(tr8(text::done));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, sheet_, &QDialog::accept);
    row->addWidget(done);
    col->addLayout(row);
    // Closed any way: the flag follows.
    connect(sheet_, &QDialog::finished, this, [this, sheet = sheet_.data()] {
        // Cleared first so the sheet counts as closed at once, which is why the pointer is
        // captured separately. deleteLater() is needed because the dialog is still emitting its
        // signal here.
        sheet_ = nullptr;
        sheet->deleteLater();
    });
    // open() returns at once instead of running its own event loop, so the stream's window keeps
    // working and the cleanup has to hang on finished.
    sheet_->open();
}

// ---- SettingsView

SettingsView::SettingsView(AppModel &model, AppUpdater &updater, std::function<void()> checkNow, QWidget *parent)
    : QWidget(parent), tabs_(new QTabWidget) {
    setObjectName("settings");
    setWindowTitle(tr8(text::settingsTitle));
    setFixedSize(520, 420);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->addWidget(tabs_);

    // Stream.
    auto *stream = new QWidget;
    auto *streamPage = new QVBoxLayout(stream);
    QFormLayout *profile = section(streamPage);
    addStreamProfilePickers(profile, model);
    streamPage->addWidget(footer(tr8(text::streamFooter)));
    QFormLayout *pairing = section(streamPage);
    auto *pair = new QPushButton(tr8(text::pair));
    connect(pair, &QPushButton::clicked, this, [&model] {
        model.setShowSetup(true);
        // The setup is shown in the player's window, which may lie behind this one. The first
        // top-level widget with "player" in its object name is brought to the front; if there is
        // none, only the model's flag is set.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName().contains(QLatin1String("player"))) {
                w->raise();
                w->activateWindow();
                break;
            }
    });
    pairing->addRow(pair);
    streamPage->addStretch();
    tabs_->addTab(stream, icons::icon("play.tv"), tr8(text::tabStream));

    // Frame Generation.
    auto *generation = new QWidget;
    auto *genPage = new QVBoxLayout(generation);
    QFormLayout *first = section(genPage);
    auto *toggle = new QCheckBox(tr8(text::frameGenerationToggle));
    toggle->setObjectName("frameGeneration");
    toggle->setToolTip(tr8(text::generationTip));
    toggle->setChecked(model.enhancement());
    // A change from elsewhere only redraws the box: with signals blocked, the toggled handler
    // below doesn't run.
    connect(&model, &AppModel::enhancementChanged, toggle, [toggle, &model] {
        const QSignalBlocker block(toggle);
        toggle->setChecked(model.enhancement());
    });
    // The model's flag drives the UI and the pipeline's drives the stream, so both are set on a
    // user's toggle.
    connect(toggle, &QCheckBox::toggled, toggle, [&model](bool on) {
        model.setEnhancement(on);
        model.pipeline().setEnhancement(on);
    });
    first->addRow(toggle);
    first->addRow(tr8(text::pacing), pacingPicker(model));
    first->addRow(tr8(text::output), outputPicker(model));
    first->addRow(tr8(text::generationSpeed), generationSpeedPicker(model));
    QFormLayout *picture = section(genPage, tr8(text::pictureHeader));
    picture->addRow(tr8(text::scaling), scalingPicker(model));
    genPage->addStretch();
    tabs_->addTab(generation, icons::icon("square.stack.3d.forward.dottedline"), tr8(text::tabGeneration));

    // Updates.
    auto *updates = new QWidget;
    auto *updPage = new QVBoxLayout(updates);
    auto *box = new QGroupBox;
    auto *updForm = new QFormLayout(box);
    auto *automatic = new QCheckBox(tr8(text::automaticUpdates));
    automatic->setObjectName("automaticUpdates");
    // Without a configured updater the box shows unchecked whatever is stored. It is set before
    // the connection, so this display value isn't written back as the user's choice.
    automatic->setChecked(updater.isConfigured() && updater.automaticallyChecks());
    connect(automatic, &QCheckBox::toggled, automatic, [&updater](bool on) { updater.setAutomaticallyChecks(on); });
    auto *check = new QPushButton(tr8(text::checkNow));
    check->setObjectName("checkNow");
    connect(check, &QPushButton::clicked, this, [checkNow] {
        // An empty function is allowed and makes the button do nothing.
        if (checkNow) checkNow();
    });
    updForm->addRow(automatic);
    updForm->addRow(check);
    // Disabling the group covers both the checkbox and the button, and the footer below tells why.
    box->setEnabled(updater.isConfigured());
    updPage->addWidget(box);
    if (!updater.isConfigured()) updPage->addWidget(footer(tr8(text::updatesDevFooter)));
    updPage->addStretch();
    tabs_->addTab(updates, icons::icon("arrow.down.circle"), tr8(text::tabUpdates));

    // Privacy.
    tabs_->addTab(new PrivacySettings(model.telemetry()), icons::icon("hand.raised"), tr8(text::tabPrivacy));
}

}  // namespace lumra
