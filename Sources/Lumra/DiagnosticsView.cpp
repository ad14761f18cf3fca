#include "Lumra/DiagnosticsView.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/LinkHealth.h"
#include "Lumra/AppModel.h"
#include "Lumra/BackgroundRead.h"
#include "Lumra/SettingsView.h"
#include "Lumra/UiText.h"

namespace lumra {

namespace {

constexpr int kLabelGap = 12;  // between a label and its value

// A form wraps a row when its label's minimum width and its field's do not fit the width, but
// then sets the field after the widest label and the spacing. So the gap is part of every
// label, and every label of a section is as wide as the widest: a value that does not fit
// beside the labels moves under its own instead of being cut. The Wi-Fi row, often absent,
// does not widen the others.
void evenLabels(const std::vector<QGroupBox *> &sections, const QWidget *wifi) {
    for (QGroupBox *box : sections) {
        auto *form = qobject_cast<QFormLayout *>(box->layout());
        if (!form) continue;
        std::vector<QWidget *> labels;
        int widest = 0;
        for (int row = 0; row < form->rowCount(); row++) {
            QLayoutItem *item = form->itemAt(row, QFormLayout::LabelRole);
            QWidget *label = item ? item->widget() : nullptr;
            if (!label) continue;
            if (label == wifi) label->setMinimumWidth(label->sizeHint().width() + kLabelGap);
            else labels.push_back(label);
            if (label != wifi) widest = std::max(widest, label->sizeHint().width());
        }
        for (QWidget *label : labels) label->setMinimumWidth(widest + kLabelGap);
    }
}

QString tr8(const char *s) { return QString::fromUtf8(s); }
QString num(int64_t v) { return QString::number(qlonglong(v)); }  // decimal, never grouped
QString ms(double v) { return DiagnosticsView::fixed(v, 1) + " ms"; }

constexpr double kCallout = 10;  // the inspector's text size, points
constexpr int kColumnWidth = 330;
constexpr int kPickerChars = 12;  // a picker's narrowest width, in characters

void setSecondary(QWidget *w) {
    QPalette p = w->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

}  // namespace

// ---- Texts

QString DiagnosticsView::fixed(double value, int decimals) {
    // std::to_chars ignores the C locale, which Qt sets from the environment at start-up.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return QStringLiteral("0");
    return QString::fromLatin1(buf, int(r.ptr - buf));
}

std::vector<DiagnosticsView::Row> DiagnosticsView::streamRows(const kx::StatsSnapshot &s, bool hardwareDecode,
                                                              double rttMs) {
    return {
        {tr8(text::rowResolution), num(s.width) + tr8(" \u00d7 ") + num(s.height)},
        {tr8(text::rowStreamRate), fixed(s.streamFPS, 0) + " FPS"},
        {tr8(text::rowNewPictures),
         fixed(s.distinctFPS, 0) + " FPS (" + QString::fromStdString(s.cadencePattern) + ")"},
        {tr8(text::rowFramesLost), num(s.networkFramesLost)},
        {tr8(text::rowDecode), ms(s.decodeMs.p50) + (hardwareDecode ? tr8(text::hardware) : QString())},
        {tr8(text::rowRoundTrip), ms(rttMs)},
    };
}

std::vector<DiagnosticsView::Row> DiagnosticsView::networkRows(const kx::StatsSnapshot &s) {
    return {
        {tr8(text::rowLink), tr8(s.link.poor ? text::linkPoor : text::linkSteady)},
        {tr8(text::rowStallsMinute), num(s.link.stalls) + ", " + num(s.link.longStalls) + tr8(text::over100)},
        {tr8(text::rowLongestStall), ms(s.link.longestMs)},
        {tr8(text::rowStallsSession), num(s.linkStalls) + ", " + num(s.linkLongStalls) + tr8(text::over100)},
        {tr8(text::rowLostNotRebuilt), num(s.networkFramesLost) + " / " + num(s.fecFailures)},
        {tr8(text::rowArrivalJitter), ms(s.arrivalJitterMs.p50) + " (p95 " + ms(s.arrivalJitterMs.p95) + ")"},
    };
}

QString DiagnosticsView::networkExplanation() {
    return tr8(text::stallExplainA) + num(kx::LinkMonitor::poorStalls) + tr8(text::stallExplainB) +
           num(kx::LinkMonitor::poorLongStalls) + tr8(text::stallExplainC);
}

QString DiagnosticsView::engineText(const std::string &interpolator) {
    if (interpolator == kx::FlowInterpolator::kEngineName) return tr8(text::engineCPUFlow);
    return QString::fromStdString(interpolator);
}

std::vector<DiagnosticsView::Row> DiagnosticsView::generationRows(const kx::StatsSnapshot &s) {
    return {
        {tr8(text::rowEngine), engineText(s.interpolator)},
        {tr8(text::rowInferenceSize),
         s.inferenceWidth < 1 ? tr8(text::enDash) : num(s.inferenceWidth) + tr8(" \u00d7 ") + num(s.inferenceHeight)},
        {tr8(text::rowGenerated), fixed(s.generatedFPS, 0) + " FPS"},
        {tr8(text::rowGenerationTime), ms(s.interpolationMs.p50) + " (p95 " + ms(s.interpolationMs.p95) + ")"},
        {tr8(text::rowGeneratedLate), num(s.generatedLate) + " / " + num(s.generatedFailed)},
    };
}

std::vector<DiagnosticsView::Row> DiagnosticsView::presentationRows(const kx::StatsSnapshot &s) {
    return {
        {tr8(text::rowDisplay), fixed(s.displayRefreshHz, 0) + " Hz"},
        {tr8(text::rowShown), fixed(s.presentedFPS, 0) + " FPS"},
        {tr8(text::rowFrameInterval),
         ms(s.presentIntervalMs.mean) + " (p99 " + ms(s.presentIntervalMs.p99) + ")"},
        {tr8(text::rowUneven), num(s.presentIntervalOutliers) + " of " + num(s.presentIntervalSamples)},
        {tr8(text::rowDropped), num(s.droppedLate) + " / " + num(s.droppedOverflow)},
        {tr8(text::rowSoftwareDelay), ms(s.softwareDelayMs.p50) + " (p95 " + ms(s.softwareDelayMs.p95) + ")"},
        {tr8(text::rowQueue), num(s.queueDepth) + " frames, target " + ms(s.targetDelayMs)},
    };
}

std::vector<DiagnosticsView::Row> DiagnosticsView::audioRows(const kx::AudioStatus &a) {
    return {
        {tr8(text::rowBuffer), ms(a.bufferedMs) + " of " + ms(a.targetMs)},
        {tr8(text::rowUnderruns), num(a.underruns) + " / " + num(a.hardResyncs)},
    };
}

QString DiagnosticsView::outputText(const kx::AudioStatus &a) {
    return a.outputError.empty() ? QString() : tr8(text::outputFailed) + QString::fromStdString(a.outputError) + ").";
}

std::vector<DiagnosticsView::Row> DiagnosticsView::inputRows(const kx::InputStatus &in) {
    const char *agent = in.emergencyStop        ? text::agentStopped
                        : in.physicalHasControl ? text::agentPaused
                        : in.syntheticActive    ? text::agentActive
                                                : text::agentIdle;
    QStringList pressed;
    for (const std::string &b : in.buttons) pressed << QString::fromStdString(b);
    return {
        {tr8(text::rowController), in.physicalConnected ? QString::fromStdString(in.physicalName) : tr8(text::none)},
        {tr8(text::rowAgentInput), tr8(agent)},
        {tr8(text::rowPressed), pressed.isEmpty() ? tr8(text::enDash) : pressed.join(' ')},
    };
}

int DiagnosticsView::inferenceOption(double scale) {
    for (int i = 0; i < 3; i++)
        if (scale == kInferenceScales[i]) return i;
    return -1;
}

// ---- The view

DiagnosticsView::DiagnosticsView(AppModel &model, std::function<void()> openSettings, QWidget *parent)
    : QScrollArea(parent), model_(model), body_(new QWidget) {
    setObjectName("diagnostics");
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    QFont callout = QApplication::font();
    callout.setPointSizeF(kCallout);
    body_->setFont(callout);
    auto *column = new QVBoxLayout(body_);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    setWidget(body_);
    resize(kColumnWidth, height());

    const kx::StatsSnapshot s = model_.stats();

    wifiRead_ = std::make_unique<BackgroundRead>("wifi", [this](const auto &summary) { showWiFi(summary); });

    QFormLayout *stream = section(text::sectionStream);
    addRows(stream, streamRows(s, model_.hardwareDecode(), model_.rttMs()));

    network_ = section(text::sectionNetwork);
    addRows(network_, networkRows(s));
    wifiLabel_ = new QLabel(tr8(text::rowWiFi));
    wifi_ = new QLabel;
    wifi_->setObjectName("value:wifi");
    wifi_->setWordWrap(true);
    wifi_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setSecondary(wifi_);
    network_->addRow(wifiLabel_, wifi_);
    auto *explanation = new QLabel(networkExplanation());
    explanation->setObjectName("stallExplanation");
    explanation->setWordWrap(true);
    QFont caption = callout;
    caption.setPointSizeF(kCallout - 1);
    explanation->setFont(caption);
    setSecondary(explanation);
    network_->addRow(explanation);

    QFormLayout *generation = section(text::sectionGeneration);
    addRows(generation, generationRows(s));
    generation->addRow(tr8(text::pacing), pacingPicker(model_));
    generation->addRow(tr8(text::output), outputPicker(model_));
    generation->addRow(tr8(text::generationSpeed), generationSpeedPicker(model_));
    inference_ = new ModelPicker("inference");
    for (const char *option : {text::inferenceFull, text::inferenceTwoThirds, text::inferenceHalf})
        inference_->addItem(tr8(option));
    generation->addRow(tr8(text::rowInference), inference_);
    connect(inference_, &QComboBox::activated, this, [this](int i) {
        if (i < 0 || i > 2) return;
        model_.setInferenceScale(kInferenceScales[i]);
        model_.pipeline().setInferenceScale(kInferenceScales[i]);
    });
    auto showScale = [this] {
        const QSignalBlocker block(inference_);
        inference_->setCurrentIndex(inferenceOption(model_.inferenceScale()));
    };
    showScale();
    connect(&model_, &AppModel::inferenceScaleChanged, this, showScale);

    QFormLayout *presentation = section(text::sectionPresentation);
    const auto presented = presentationRows(s);
    addRows(presentation, {presented.front()});
    presentation->addRow(tr8(text::scaling), scalingPicker(model_));
    addRows(presentation, {presented.begin() + 1, presented.end()});

    audio_ = section(text::sectionAudio);
    // First, across the section, and only while there is no sound for it: why.
    output_ = new QLabel;
    output_->setObjectName("value:output");
    output_->setWordWrap(true);
    output_->setTextFormat(Qt::PlainText);
    QPalette red = output_->palette();
    red.setColor(QPalette::WindowText, QColor(255, 59, 48));
    output_->setPalette(red);
    audio_->addRow(output_);
    addRows(audio_, audioRows(model_.audioStatus()));
    mute_ = new QCheckBox;
    mute_->setObjectName("mute");
    mute_->setChecked(model_.muted());
    audio_->addRow(tr8(text::rowMute), mute_);
    connect(mute_, &QCheckBox::toggled, this, [this](bool on) { model_.setMuted(on); });
    connect(&model_, &AppModel::mutedChanged, this, [this] {
        const QSignalBlocker block(mute_);
        mute_->setChecked(model_.muted());
    });

    QFormLayout *input = section(text::sectionInput);
    addRows(input, inputRows(model_.input()));
    auto *buttons = new QHBoxLayout;
    stop_ = new QPushButton(tr8(text::stopAgentInput));
    allow_ = new QPushButton(tr8(text::allowAgain));
    for (QPushButton *b : {stop_, allow_}) b->setAutoDefault(false);
    buttons->addWidget(stop_, 0, Qt::AlignVCenter);
    buttons->addWidget(allow_, 0, Qt::AlignVCenter);
    buttons->addStretch();
    input->addRow(buttons);
    connect(stop_, &QPushButton::clicked, this, [this] { model_.mixer().emergencyStop(); });
    connect(allow_, &QPushButton::clicked, this, [this] { model_.mixer().resume(); });

    QFormLayout *next = section(text::sectionNextSession);
    addStreamProfilePickers(next, model_);
    auto *all = new QPushButton(tr8(text::allSettings));
    all->setObjectName("allSettings");
    all->setFlat(true);
    all->setAutoDefault(false);
    all->setCursor(Qt::PointingHandCursor);
    connect(all, &QPushButton::clicked, this, [openSettings = std::move(openSettings)] {
        if (openSettings) openSettings();
    });
    next->addRow(all);
    column->addStretch();
    // Pickers shrink to the column instead of widening it.
    for (QComboBox *box : body_->findChildren<QComboBox *>()) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(kPickerChars);
    }

    evenLabels(sections_, wifiLabel_);

    connect(&model_, &AppModel::statsChanged, this, [this] { updateStats(); });
    connect(&model_, &AppModel::hardwareDecodeChanged, this, [this] { updateStats(); });
    connect(&model_, &AppModel::rttMsChanged, this, [this] { updateStats(); });
    connect(&model_, &AppModel::audioStatusChanged, this, [this] { updateAudio(); });
    connect(&model_, &AppModel::inputChanged, this, [this] { updateInput(); });
    updateInput();
    updateAudio();
    showWiFi(std::nullopt);  // until a source answers
}

DiagnosticsView::~DiagnosticsView() = default;

QFormLayout *DiagnosticsView::section(const char *title) {
    auto *box = new QGroupBox(tr8(title));
    box->setObjectName(QStringLiteral("section:") + tr8(title));
    auto *form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // A value too wide for the column goes under its label rather than past the edge.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setLabelAlignment(Qt::AlignLeft);
    form->setHorizontalSpacing(0);  // the gap is in the labels (evenLabels)
    form->setVerticalSpacing(4);
    static_cast<QVBoxLayout *>(body_->layout())->addWidget(box);
    box->installEventFilter(this);
    sections_.push_back(box);
    return form;
}

void DiagnosticsView::addRows(QFormLayout *form, const std::vector<Row> &rows, int at) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(kCallout);
    for (const Row &r : rows) {
        auto *value = new QLabel(r.value);
        value->setObjectName("value:" + r.label);
        value->setFont(mono);  // digits keep their width as they change
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // One line, so the form knows each row's height; a value too wide for the column goes
        // under its label (WrapLongRows). Plain text, not selectable: a selectable label lays
        // out a text document again on every change, half again the refresh's paint time.
        setSecondary(value);
        if (at < 0) form->addRow(r.label, value);
        else form->insertRow(at++, r.label, value);
        values_[r.label] = value;
    }
}

void DiagnosticsView::show(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        auto it = values_.find(r.label);
        if (it != values_.end() && it->second->text() != r.value) it->second->setText(r.value);
    }
}

void DiagnosticsView::updateStats() {
    const kx::StatsSnapshot s = model_.stats();  // one copy for every row
    show(streamRows(s, model_.hardwareDecode(), model_.rttMs()));
    show(networkRows(s));
    show(generationRows(s));
    show(presentationRows(s));
    layOutNow();
    if (isVisible()) updateWiFi();
}

void DiagnosticsView::updateAudio() {
    const kx::AudioStatus &a = model_.audioStatus();
    show(audioRows(a));
    const QString output = outputText(a);
    audio_->setRowVisible(output_, !output.isEmpty());
    if (output_->text() != output) output_->setText(output);
    layOutNow();
}

void DiagnosticsView::updateInput() {
    const kx::InputStatus &in = model_.input();
    show(inputRows(in));
    allow_->setVisible(in.emergencyStop);
    layOutNow();
}

void DiagnosticsView::setWiFiSource(WiFiSource source) { wifiRead_->setSource(std::move(source)); }

void DiagnosticsView::updateWiFi() { wifiRead_->request(); }

bool DiagnosticsView::wifiReading() const { return wifiRead_->reading(); }

void DiagnosticsView::showWiFi(const std::optional<std::string> &summary) {
    network_->setRowVisible(wifiLabel_, summary.has_value());
    if (summary) wifi_->setText(QString::fromStdString(*summary));
    layOutNow();
}

bool DiagnosticsView::eventFilter(QObject *watched, QEvent *event) {
    // A value that grew (a row that now wraps, the Wi-Fi row) makes its section and the column
    // taller. Each would be laid out in its old height, one request after the other, and the
    // scroll area would grow the column last, with paints of squeezed rows in between. So the
    // whole chain runs here, at once: the section, the column, then the scroll area gives the
    // column its new height and everything is laid out again at that height.
    if (event->type() == QEvent::LayoutRequest &&
        (watched == body_ || std::find(sections_.begin(), sections_.end(), watched) != sections_.end())) {
        static_cast<QWidget *>(watched)->layout()->activate();
        body_->layout()->activate();
        QEvent request(QEvent::LayoutRequest);
        QScrollArea::event(&request);
    }
    return QScrollArea::eventFilter(watched, event);
}

void DiagnosticsView::layOutNow() {
    // The layout request a change posts can wait behind an expose on a busy machine, which
    // would paint the changed rows in their old places: the chain runs right away instead.
    if (!isVisible()) return;
    for (QGroupBox *box : sections_) box->layout()->activate();
    body_->layout()->activate();
    QEvent request(QEvent::LayoutRequest);
    QScrollArea::event(&request);
}

void DiagnosticsView::showEvent(QShowEvent *event) {
    QScrollArea::showEvent(event);
    updateStats();
    updateAudio();
    updateInput();
}

QStringList DiagnosticsView::sectionTitles() const {
    QStringList titles;
    for (const QGroupBox *b : sections_) titles << b->title();
    return titles;
}

QLabel *DiagnosticsView::outputProblem() const { return audio_->isRowVisible(output_) ? output_ : nullptr; }

QLabel *DiagnosticsView::value(const QString &label) const {
    if (label == tr8(text::rowWiFi)) return network_->isRowVisible(wifiLabel_) ? wifi_ : nullptr;
    auto it = values_.find(label);
    return it == values_.end() ? nullptr : it->second;
}

}  // namespace lumra
