/*
 * Builds the player's main window and keeps it in step with AppModel, along with a popup listing
 * the keyboard controls and a notice about statistics. Controls for starting, stopping, setup and
 * display options act on the model; its signals then run the update methods, which read the model
 * afresh and set the widgets. updatePhase reaches furthest, passing through updateCard,
 * updatePills, updateStats and updateBanner. The constructor creates the widgets before it
 * connects the signals and runs the first updates, because those methods use the widgets without
 * null checks.
 */
#include "Lumra/ContentView.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Lumra/AppModel.h"
#include "Lumra/DotLabel.h"
#include "Lumra/FitHeight.h"
#include "Lumra/Icons.h"
#include "Lumra/LinkNotice.h"
#include "Lumra/KeyboardPad.h"
#include "Lumra/PrivacyLink.h"
#include "Lumra/SetupView.h"
#include "Lumra/ToolbarRow.h"
#include "Lumra/UiText.h"
#include "Lumra/VideoSurface.h"
#include "Lumra/WrapLabel.h"

namespace lumra {

namespace {

QString tr8(const char *s) { return QString::fromUtf8(s); }

// Starts from the application's font, so the family follows the desktop and just size and weight
// are set here.
QFont styleFont(double points, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

// Text styles of the windows.
constexpr double kTitle2 = 17, kTitle3 = 15, kHeadline = 11, kCallout = 10;

// Without a parent the label belongs to nobody until a layout puts it into a widget, so callers
// have to add it to one.
QLabel *label(const QString &text, double points, QFont::Weight weight = QFont::Normal, QWidget *parent = nullptr) {
    auto *l = new QLabel(text, parent);
    l->setFont(styleFont(points, weight));
    return l;
}

// Sets the text colour to 60% opacity rather than scaling it, so a second call changes nothing
// more. The colour is read from the palette at the time of the call; a colour set later replaces
// the effect.
void setSecondary(QWidget *w) {
    QPalette p = w->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

}  // namespace

// ---- KeyboardHelp

KeyboardHelp::KeyboardHelp(QWidget *parent) : QFrame(parent, Qt::Popup) {
    // As a Qt::Popup it is closed by Qt on a click outside, without going through the model.
    // hideEvent reports that, so the model's flag does not stay on.
    setObjectName("keyboardHelp");
    // A click on the help's own button closes it and goes no further, so the button never reopens it.
    setAttribute(Qt::WA_NoMouseReplay);
    setFrameShape(QFrame::StyledPanel);
    setMinimumWidth(540);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(18, 18, 18, 18);
    outer->setSpacing(14);
    auto *columns = new QHBoxLayout;
    columns->setSpacing(28);
    auto *left = new QVBoxLayout, *right = new QVBoxLayout;
    left->setSpacing(14);
    right->setSpacing(14);
    const auto all = groups();
    // The first three groups go left and the rest right, so the order in groups() decides the
    // columns: sticks, d-pad and shoulders on the left, buttons and system on the right.
    for (size_t i = 0; i < all.size(); ++i) (i < 3 ? left : right)->addWidget(group(all[i]));
    // The trailing stretch takes the spare height, which keeps the groups of the shorter column
    // packed at the top.
    left->addStretch();
    right->addStretch();
    auto *leftBox = new QWidget, *rightBox = new QWidget;
    leftBox->setLayout(left);
    rightBox->setLayout(right);
    left->setContentsMargins(0, 0, 0, 0);
    right->setContentsMargins(0, 0, 0, 0);
    leftBox->setMinimumWidth(250);
    rightBox->setMinimumWidth(220);
    columns->addWidget(leftBox, 0, Qt::AlignTop);
    columns->addWidget(rightBox, 0, Qt::AlignTop);
    columns->addStretch();
    outer->addLayout(columns);
    auto *footer = label(tr8(text::helpFooter), kCallout);
    footer->setObjectName("helpFooter");
    footer->setWordWrap(true);
    setSecondary(footer);
    outer->addWidget(footer);
}

// Joins the keys of the bindings that carry exactly this label. Two bindings with keys "A" and "B"
// give "A or B"; a label that matches no binding gives an empty string and so a row without keys.
QString KeyboardHelp::keys(const QString &label) {
    QStringList names;
    for (const KeyBinding &b : KeyboardPad::bindings())
        if (b.label == label) names << b.key;
    return names.join(QStringLiteral(" or "));
}

std::vector<KeyboardHelp::Group> KeyboardHelp::groups() {
    // Each label serves both as the row's name and as the search text for keys(), so it has to
    // match the label in KeyboardPad::bindings() to the letter.
    auto same = [](std::initializer_list<const char *> labels) {
        std::vector<Row> rows;
        for (const char *l : labels) rows.push_back({tr8(l), keys(tr8(l))});
        return rows;
    };
    return {
        {tr8(text::sticks),
         {{tr8(text::leftStick), tr8(text::leftStickKeys)},
          {tr8(text::rightStick), tr8(text::rightStickKeys)},
          {"L3", keys("L3 (press left stick)")},
          {"R3", keys("R3 (press right stick)")}}},
        {tr8(text::dpad), {{tr8(text::dpadRow), tr8(text::dpadKeys)}}},
        {tr8(text::shoulders), same({"L1", "R1", "L2", "R2"})},
        {tr8(text::buttons), same({"Cross", "Circle", "Square", "Triangle"})},
        {tr8(text::system), same({"Options", "Create", "Touchpad click", "PS button"})},
    };
}

// The object names "label:" and "keys:" plus the row's label let a caller find one row's widgets
// with findChild. The returned box has no parent; the constructor's layout takes it over.
QWidget *KeyboardHelp::group(const Group &g) {
    auto *box = new QWidget;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(label(g.title, kHeadline, QFont::Bold));
    for (const Row &r : g.rows) {
        auto *row = new QHBoxLayout;
        auto *name = new QLabel(r.label);
        name->setObjectName("label:" + r.label);
        auto *keys = new QLabel(r.keys);
        keys->setObjectName("keys:" + r.label);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(kCallout);
        keys->setFont(mono);
        setSecondary(keys);
        row->addWidget(name);
        row->addSpacing(16);
        row->addStretch();
        row->addWidget(keys);
        col->addLayout(row);
    }
    return box;
}

// Runs for a close by an outside click and for the hide() in updateKeys alike. In the second case
// the model's flag is already off, so the report changes nothing.
void KeyboardHelp::hideEvent(QHideEvent *event) {
    QFrame::hideEvent(event);
    emit closed();
}

// ---- StatisticsNotice

StatisticsNotice::StatisticsNotice(Telemetry &telemetry, std::function<void()> done, QWidget *parent)
    : QDialog(parent), share_(new QCheckBox(tr8(text::shareStatistics))) {
    setObjectName("statisticsNotice");
    setWindowTitle(tr8(text::appName));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(440);
    keepHeightForWidth(this);
    // Its text scrolls where the screen is too short for it; the last row stays in sight.
    auto *outer = new QVBoxLayout(this);
    // The side margins are zero here so that the scroll area spans the dialog; the scrolled column
    // and the last row each bring their own 22.
    outer->setContentsMargins(0, 0, 0, 22);
    outer->setSpacing(14);
    auto *scroll = new FitScrollArea;
    outer->addWidget(scroll);
    auto *col = new QVBoxLayout(scroll->widget());
    col->setContentsMargins(22, 22, 22, 0);
    col->setSpacing(14);
    col->addWidget(label(tr8(text::noticeTitle), kTitle2, QFont::DemiBold));
    auto *body = new QLabel(tr8(text::noticeBody));
    body->setWordWrap(true);
    setSecondary(body);
    col->addWidget(body);
    // Set before toggled is connected, so showing the present state does not write it back to the
    // telemetry.
    share_->setChecked(telemetry.enabled());
    // With &telemetry as the context object the connection ends when either side is destroyed, so
    // the captured reference is not used after that.
    connect(share_, &QCheckBox::toggled, &telemetry, [&telemetry](bool on) { telemetry.setEnabled(on); });
    connect(&telemetry, &Telemetry::enabledChanged, share_, [this](bool on) {
        // The change came from the telemetry itself. Without the blocker setChecked would emit
        // toggled and call setEnabled again.
        const QSignalBlocker block(share_);
        share_->setChecked(on);
    });
    col->addWidget(share_);
    auto *later = label(tr8(text::changeLater), kCallout);
    later->setWordWrap(true);
    setSecondary(later);
    col->addWidget(later);
    auto *row = new QHBoxLayout;
    auto *link = new QPushButton(tr8(text::whatIsSent));
    link->setFlat(true);
    // Keeps Return for the Continue button, which is the dialog's default; in a dialog a push
    // button is otherwise an auto-default one and takes Return when it has the focus.
    link->setAutoDefault(false);
    link->setCursor(Qt::PointingHandCursor);
    connect(link, &QPushButton::clicked, this, [this] { openPrivacyPage(this); });
    if (!hasPrivacyPage()) link->hide();
    auto *cont = new QPushButton(tr8(text::continueButton));
    cont->setDefault(true);
    // done runs before accept, so what it records is in place when the dialog's finished signal
    // goes out.
    connect(cont, &QPushButton::clicked, this, [this, done = std::move(done)] {
        done();
        accept();
    });
    row->setContentsMargins(22, 0, 22, 0);
    row->addWidget(link);
    row->addStretch();
    row->addWidget(cont);
    outer->addLayout(row);
}

// ---- ContentView

ContentView::ContentView(AppModel &model, QWidget *parent) : QMainWindow(parent), model_(model) {
    setObjectName("player");
    setWindowTitle(tr8(text::appName));
    setMinimumSize(800, 450);
    resize(1280, 760);
    setUnifiedTitleAndToolBarOnMac(true);

    stack_ = new QStackedWidget;
    // Paints black behind the pages, so the light window colour does not show through where a page
    // leaves room or has not drawn yet.
    stack_->setAutoFillBackground(true);
    QPalette black = stack_->palette();
    black.setColor(QPalette::Window, Qt::black);
    stack_->setPalette(black);
    buildIdleCard();
    video_ = new kx::VideoSurface(model_.pipeline(), false);
    stack_->addWidget(idle_);
    stack_->addWidget(video_);

    inspector_ = new QWidget;
    inspector_->setObjectName("inspector");
    inspector_->setMinimumWidth(300);
    inspector_->setMaximumWidth(420);
    // Starts empty; setInspectorContent fills this layout later.
    new QVBoxLayout(inspector_);
    inspector_->layout()->setContentsMargins(0, 0, 0, 0);

    split_ = new QSplitter(Qt::Horizontal);
    // Neither pane can be dragged down to nothing, so the inspector disappears through
    // updateInspector alone and the model's flag stays in agreement with the screen.
    split_->setChildrenCollapsible(false);
    split_->addWidget(stack_);
    split_->addWidget(inspector_);
    // Extra width from a larger window goes to the picture, while the inspector keeps its size.
    split_->setStretchFactor(0, 1);
    split_->setStretchFactor(1, 0);
    setCentralWidget(split_);

    buildToolbar();
    // Has to exist before the event filter is installed below, since eventFilter uses it on each
    // resize of the video surface.
    linkNotice_ = std::make_unique<LinkNotice>(model_.stats().link, [this] { model_.setLinkNoticeDismissed(true); });
    connect(linkNotice_.get(), &LinkNotice::rendered, this, [this] { placeBanner(); });
    video_->installEventFilter(this);  // its size places the banner
    help_ = new KeyboardHelp(this);
    connect(help_, &KeyboardHelp::closed, this, [this] { model_.setShowKeys(false); });

    // From here on a model signal leads to one update method. They take no arguments and read the
    // model anew, so calling one too often is harmless.
    connect(&model_, &AppModel::phaseChanged, this, [this] { updatePhase(); });
    connect(&model_, &AppModel::enhancementChanged, this, [this] { updateGeneration(); });
    connect(&model_, &AppModel::credentialsChanged, this, [this] { updateCard(); });
    connect(&model_, &AppModel::inputChanged, this, [this] { updateInput(); });
    connect(&model_, &AppModel::statsChanged, this, [this] { updateStats(); });
    connect(&model_, &AppModel::routeChanged, this, [this] { updatePills(); });
    connect(&model_, &AppModel::showDiagnosticsChanged, this, [this] { updateInspector(); });
    connect(&model_, &AppModel::showKeysChanged, this, [this] { updateKeys(); });
    setup_ = new SetupPresenter(model_, this);
    // The setup sheet and the statistics notice are not to be open together, so a change of the
    // first decides about the second again.
    connect(&model_, &AppModel::showSetupChanged, this, [this] { updateNotice(); });
    connect(&model_, &AppModel::linkNoticeDismissedChanged, this, [this] { updateBanner(); });

    // The signals report changes, so the first state is fetched by hand. updatePhase brings the
    // card, pills, statistics and banner with it. The notice is left to showEvent, because it
    // needs a visible window.
    updatePhase();
    updateGeneration();
    updateInput();
    updateInspector();
}

// Defined here, where LinkNotice is a complete type, as destroying a unique_ptr to it requires.
ContentView::~ContentView() = default;

// Finds a card button by its text constant. setUp_ and setUpFirst_ share one caption, and
// visibility tells them apart. The result is null when no visible button matches, which includes
// the time before the window is shown.
QPushButton *ContentView::cardButton(const char *t) const {
    for (QPushButton *b : {cancel_, setUp_, tryAgain_, setUpFirst_, start_})
        if (b && b->isVisible() && b->text() == tr8(t)) return b;
    return nullptr;
}

void ContentView::buildIdleCard() {
    idle_ = new QWidget;
    idle_->setObjectName("idleCard");
    idle_->setAutoFillBackground(true);
    // Widgets inside the card inherit this palette, so plain labels come out white on black
    // whatever the desktop theme.
    QPalette p = idle_->palette();
    p.setColor(QPalette::Window, Qt::black);
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Text, Qt::white);
    idle_->setPalette(p);

    auto *outer = new QVBoxLayout(idle_);
    outer->setContentsMargins(36, 36, 36, 36);
    outer->addStretch();
    // The column takes the card's whole width, each piece centred in it: centred as a whole,
    // it was as wide as its widest text wanted, and a long name ran out past both edges.
    auto *col = new QVBoxLayout;
    col->setSpacing(14);
    auto *logo = new QLabel;
    logo->setPixmap(icons::drawn("console", 58, QColor(255, 255, 255, 150)));
    logo->setAlignment(Qt::AlignHCenter);
    col->addWidget(logo, 0, Qt::AlignHCenter);

    progress_ = new QProgressBar;
    // A range of 0 to 0 is Qt's busy indicator: it moves without claiming progress, as a
    // connection attempt has no known length.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(220);
    col->addWidget(progress_, 0, Qt::AlignHCenter);
    // A console's name or a message with it may be long: both wrap.
    cardTitle_ = new WrapLabel;
    cardTitle_->setObjectName("cardTitle");
    cardTitle_->setAlignment(Qt::AlignHCenter);
    col->addWidget(cardTitle_);
    cardLine_ = new WrapLabel;
    cardLine_->setObjectName("cardLine");
    cardLine_->setAlignment(Qt::AlignHCenter);
    cardLine_->setMaximumWidth(460);
    cardLine_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette secondary = p;
    secondary.setColor(QPalette::WindowText, QColor(255, 255, 255, 160));
    cardLine_->setPalette(secondary);
    // Centred by stretches, not by the layout's alignment: an aligned item is asked for its
    // height at the whole column's width, where the text takes fewer lines than at its own.
    auto *lineRow = new QHBoxLayout;
    lineRow->addStretch();
    // The stretch factor of 1 lets the line take the row's width up to its maximum of 460; what
    // remains goes to the stretches on both sides.
    lineRow->addWidget(cardLine_, 1);
    lineRow->addStretch();
    col->addLayout(lineRow);

    auto button = [](const char *t) {
        auto *b = new QPushButton(tr8(t));
        b->setAutoDefault(false);
        b->setMinimumHeight(32);
        b->setMinimumWidth(110);
        return b;
    };
    cancel_ = button(text::cancel);
    setUp_ = button(text::setUp);
    tryAgain_ = button(text::tryAgain);
    setUpFirst_ = button(text::setUp);
    start_ = button(text::start);
    // Bold marks the action that moves the user forward in its phase; Cancel and the Set Up beside
    // Try Again keep the normal weight.
    for (QPushButton *prominent : {tryAgain_, setUpFirst_, start_}) {
        QFont f = prominent->font();
        f.setBold(true);
        prominent->setFont(f);
    }
    // One row holds the buttons of all phases, and updateCard shows those that fit: Cancel while
    // connecting, Set Up with Try Again after a failure, and a single button when setup is needed
    // or the console is ready.
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(setUp_);
    row->addWidget(tryAgain_);
    row->addWidget(cancel_);
    row->addWidget(setUpFirst_);
    row->addWidget(start_);
    row->addStretch();
    col->addLayout(row);
    outer->addLayout(col);
    outer->addStretch();

    connect(cancel_, &QPushButton::clicked, this, [this] { model_.disconnect(); });
    connect(setUp_, &QPushButton::clicked, this, [this] { model_.setShowSetup(true); });
    connect(setUpFirst_, &QPushButton::clicked, this, [this] { model_.setShowSetup(true); });
    connect(tryAgain_, &QPushButton::clicked, this, [this] { model_.connect(); });
    connect(start_, &QPushButton::clicked, this, [this] { model_.connect(); });
    // Return starts from the ready card, as its default action.
    auto *ret = new QShortcut(QKeySequence(Qt::Key_Return), idle_);
    // Works with the focus anywhere in the window, since none of the card's buttons needs to hold
    // it. The visibility test below limits it to the ready card, so Return does not start a second
    // connection while streaming.
    ret->setContext(Qt::WindowShortcut);
    connect(ret, &QShortcut::activated, this, [this] {
        if (start_->isVisible()) model_.connect();
    });
}

void ContentView::buildToolbar() {
    auto *bar = new QToolBar(this);
    bar->setObjectName("toolbar");
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, bar);

    // The status pills are built once and stay in place; updatePills hides the route and the frame
    // rate outside of streaming.
    auto *pills = new QWidget;
    pills->setObjectName("pills");
    auto *row = new QHBoxLayout(pills);
    row->setContentsMargins(6, 0, 6, 0);
    row->setSpacing(10);
    connection_ = new DotLabel;
    connection_->setObjectName("connectionPill");
    connection_->setFont(styleFont(kCallout));
    row->addWidget(connection_);

    auto iconLabel = [](const char *symbol) {
        auto *l = new QLabel;
        l->setPixmap(icons::icon(symbol).pixmap(14, 14));
        return l;
    };
    route_ = new QWidget;
    route_->setObjectName("routePill");
    auto *routeRow = new QHBoxLayout(route_);
    routeRow->setContentsMargins(0, 0, 0, 0);
    routeRow->setSpacing(4);
    routeIcon_ = iconLabel("wifi");
    routeText_ = new QLabel;
    routeRow->addWidget(routeIcon_);
    routeRow->addWidget(routeText_);
    row->addWidget(route_);

    controller_ = new QWidget;
    controller_->setObjectName("controllerPill");
    auto *ctlRow = new QHBoxLayout(controller_);
    ctlRow->setContentsMargins(0, 0, 0, 0);
    ctlRow->setSpacing(4);
    ctlRow->addWidget(iconLabel("gamecontroller.fill"));
    controllerText_ = new QLabel;
    ctlRow->addWidget(controllerText_);
    row->addWidget(controller_);

    fps_ = new QLabel;
    fps_->setObjectName("fpsPill");
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fps_->setFont(mono);
    setSecondary(fps_);
    row->addWidget(fps_);
    for (QWidget *w : {static_cast<QWidget *>(routeText_), static_cast<QWidget *>(controllerText_)})
        w->setFont(styleFont(kCallout));
    // The bar holds this single widget. Pills and controls go into it, and each control comes with
    // a function that adds its counterpart to the More menu.
    row_ = new ToolbarRow(pills);
    bar->addWidget(row_);

    // The segmented picker: two exclusive segments; in the More menu, two choices.
    auto *picker = new QWidget;
    picker->setObjectName("generationPicker");
    picker->setAccessibleName(tr8(text::generationPicker));
    picker->setToolTip(tr8(text::generationTip));
    auto *seg = new QHBoxLayout(picker);
    seg->setContentsMargins(0, 0, 6, 0);
    seg->setSpacing(0);
    // The ids 0 and 1 stand for off and on, which is what the id == 1 below relies on. idClicked
    // answers to clicks and not to setChecked, so updateGeneration does not set off a new choice.
    genGroup_ = new QButtonGroup(this);
    genGroup_->setExclusive(true);
    auto segment = [&](const char *t) {
        auto *b = new QToolButton;
        b->setText(tr8(t));
        b->setCheckable(true);
        b->setToolTip(tr8(text::generationTip));
        b->setAutoRaise(false);
        seg->addWidget(b);
        return b;
    };
    genOff_ = segment(text::generationOffSegment);
    genOn_ = segment(text::generationOnSegment);
    genGroup_->addButton(genOff_, 0);
    genGroup_->addButton(genOn_, 1);
    connect(genGroup_, &QButtonGroup::idClicked, this, [this](int id) { chooseGeneration(id == 1); });
    // Adds the choice as two checkable entries. The tick is taken from the model when this
    // function runs, and the action group makes the entries exclude each other.
    row_->addControl(picker, [this](QMenu *menu) {
        menu->addSection(tr8(text::generationPicker));
        auto *choices = new QActionGroup(menu);
        for (bool on : {false, true}) {
            QAction *a = menu->addAction(tr8(on ? text::generationOnSegment : text::generationOffSegment));
            a->setCheckable(true);
            a->setChecked(model_.enhancement() == on);
            a->setToolTip(tr8(text::generationTip));
            choices->addAction(a);
            connect(a, &QAction::triggered, this, [this, on] { chooseGeneration(on); });
        }
        menu->addSeparator();
    });

    // Each control is an action: its button on the bar, or its entry in the More menu.
    auto tool = [&](const char *t, const char *symbol, const char *tip) {
        // Button and menu entry share this one action, so a new text, icon or tooltip set on it,
        // as updatePhase does for start and stop, shows up in both.
        auto *action = new QAction(icons::icon(symbol), tr8(t), this);
        action->setToolTip(tr8(tip));
        auto *b = new QToolButton;
        b->setDefaultAction(action);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // As the toolbar makes its own buttons.
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setIconSize(QSize(16, 16));
        row_->addControl(b, [action](QMenu *menu) { menu->addAction(action); });
        return b;
    };
    startStop_ = tool(text::start, "play.fill", text::startTip);
    startStop_->setObjectName("startStop");
    connect(startStop_->defaultAction(), &QAction::triggered, this, [this] { startOrStop(); });
    fullScreen_ = tool(text::fullScreen, "arrow.up.left.and.arrow.down.right", text::fullScreenTip);
    connect(fullScreen_->defaultAction(), &QAction::triggered, this, [this] { toggleFullScreen(); });
    keys_ = tool(text::keyboardControls, "keyboard", text::keysTip);
    connect(keys_->defaultAction(), &QAction::triggered, this, [this] { model_.setShowKeys(!model_.showKeys()); });
    diagnostics_ = tool(text::diagnostics, "waveform.path.ecg", text::diagnosticsTip);
    connect(diagnostics_->defaultAction(), &QAction::triggered, this,
            [this] { model_.setShowDiagnostics(!model_.showDiagnostics()); });
}

// Tells both holders of the setting: the model, which the picker and the card read, and the
// pipeline, on which the video surface was built. The model's enhancementChanged then leads to
// updateGeneration.
void ContentView::chooseGeneration(bool on) {
    model_.setEnhancement(on);
    model_.pipeline().setEnhancement(on);
}

QToolButton *ContentView::toolbarMore() const { return row_->moreButton(); }
QMenu *ContentView::toolbarMenu() const { return row_->moreMenu(); }

// The connecting phase carries its own progress text. A failure shows just a short word here,
// because its phase text, the reason, goes on the card's second line.
QString ContentView::connectionTitle(const AppModel::Phase &phase) {
    using K = AppModel::Phase::Kind;
    switch (phase.kind) {
    case K::connecting: return QString::fromStdString(phase.text);
    case K::failed: return tr8(text::disconnected);
    case K::needsSetup: return tr8(text::notPaired);
    case K::ready: return tr8(text::ready);
    case K::streaming: return tr8(text::connected);
    }
    return {};
}

// Yellow, red and green mark connecting, failed and streaming; the two waiting phases share a
// grey.
QColor ContentView::phaseColor(const AppModel::Phase &phase) {
    using K = AppModel::Phase::Kind;
    switch (phase.kind) {
    case K::connecting: return QColor(255, 204, 0);
    case K::failed: return QColor(255, 59, 48);
    case K::streaming: return QColor(52, 199, 89);
    case K::needsSetup:
    case K::ready: return QColor(142, 142, 147);
    }
    return Qt::gray;
}

// The order is a ranking. An emergency stop hides the rest, and synthetic input comes before a
// connected controller: with both present the pill names the agent. The keyboard is the fallback,
// also when it is not in use.
QString ContentView::controllerText(const kx::InputStatus &in) {
    if (in.emergencyStop) return tr8(text::inputStopped);
    if (in.syntheticActive) return tr8(text::agentInput);
    if (in.physicalConnected) return QString::fromStdString(in.physicalName);
    return tr8(text::keyboard);
}

void ContentView::updatePhase() {
    using K = AppModel::Phase::Kind;
    const auto &phase = model_.phase();
    const bool live = phase.is(K::connecting) || phase.is(K::streaming);
    // The surface is already active while connecting, although the card is still in front, so it
    // is running when the stream begins.
    video_->setActive(live);
    stack_->setCurrentWidget(phase.is(K::streaming) ? static_cast<QWidget *>(video_) : idle_);
    QAction *startStop = startStop_->defaultAction();
    startStop->setText(tr8(live ? text::stop : text::start));
    startStop->setIcon(icons::icon(live ? "stop.fill" : "play.fill"));
    // live decides text, icon and tooltip together, and startOrStop makes the same test, so the
    // button does what it says.
    startStop->setToolTip(tr8(live ? text::stopTip : text::startTip));
    updateCard();
    updatePills();
}

void ContentView::updateGeneration() {
    // Blocks the group's signals while the picker follows the model. Checking one segment unchecks
    // the other, because the group is exclusive.
    const QSignalBlocker block(genGroup_);
    (model_.enhancement() ? genOn_ : genOff_)->setChecked(true);
    // The ready card's line names this setting, so it has to be written again.
    updateCard();
}

void ContentView::updateCard() {
    using K = AppModel::Phase::Kind;
    const auto &phase = model_.phase();
    const K k = phase.kind;
    progress_->setVisible(k == K::connecting);
    cancel_->setVisible(k == K::connecting);
    setUp_->setVisible(k == K::failed);
    tryAgain_->setVisible(k == K::failed);
    setUpFirst_->setVisible(k == K::needsSetup);
    start_->setVisible(k == K::ready);
    // While connecting, the phase text is the title and a second line would have nothing to say.
    // Its old text stays in the label but hidden.
    cardLine_->setVisible(k != K::connecting && k != K::streaming);
    switch (k) {
    case K::connecting:
        cardTitle_->setFont(styleFont(kTitle3));
        cardTitle_->setText(QString::fromStdString(phase.text));
        break;
    case K::failed:
        cardTitle_->setFont(styleFont(kTitle2, QFont::DemiBold));
        cardTitle_->setText(tr8(text::failedTitle));
        cardLine_->setText(QString::fromStdString(phase.text));
        break;
    case K::needsSetup:
        cardTitle_->setFont(styleFont(kTitle2, QFont::DemiBold));
        cardTitle_->setText(tr8(text::needsSetupTitle));
        cardLine_->setText(tr8(text::needsSetupLine));
        break;
    case K::ready: {
        const auto &console = model_.credentials().console;
        cardTitle_->setFont(styleFont(kTitle2, QFont::DemiBold));
        // The console is optional even in the ready phase, so a general name stands in when none
        // is stored.
        cardTitle_->setText(console ? QString::fromStdString(console->nickname) : tr8(text::fallbackConsole));
        cardLine_->setText(tr8(text::generationIs) +
                           tr8(model_.enhancement() ? text::generationIsOn : text::generationIsOff) + ".");
        break;
    }
    // The stack shows the video in this phase, so the card's title can keep its last text.
    case K::streaming: break;
    }
}

void ContentView::updatePills() {
    const bool streaming = model_.phase().is(AppModel::Phase::Kind::streaming);
    connection_->setText(connectionTitle(model_.phase()));
    connection_->setColor(phaseColor(model_.phase()));
    route_->setVisible(streaming);
    const bool internet = model_.route() == AppModel::Route::internet;
    // Text, icon and tooltip are set even while the pill is hidden, so it is right from the moment
    // it appears.
    routeText_->setText(tr8(internet ? text::internet : text::localNetwork));
    routeIcon_->setPixmap(icons::icon(internet ? "globe" : "wifi").pixmap(14, 14));
    route_->setToolTip(tr8(internet ? text::internetTip : text::localNetworkTip));
    fps_->setVisible(streaming);
    // Ends in updateBanner as well, which is how the link banner leaves when the stream does.
    updateStats();
}

// Shows the banner while streaming over a poor link that the user has not dismissed. bannerShown_
// remembers the last decision, so steady statistics neither place nor clear it again.
void ContentView::updateBanner() {
    const kx::LinkHealth &link = model_.stats().link;
    const bool want =
        model_.phase().is(AppModel::Phase::Kind::streaming) && link.poor && !model_.linkNoticeDismissed();
    // Called before the comparison so that the image is current when the banner appears. A
    // rendering now finds bannerShown_ still false on first showing, and placeBanner does nothing;
    // the call below does the placing. Later text changes are placed through the rendered signal.
    linkNotice_->setHealth(link);  // renders, and so places, when its text changes
    if (want == bannerShown_) return;
    // Set before placeBanner, which returns at once while this is false.
    bannerShown_ = want;
    if (want) placeBanner();
    else video_->view()->clearOverlay();  // the presenter slides it out
}

void ContentView::placeBanner() {
    if (!bannerShown_) return;
    kx::VideoView *view = video_->view();
    view->setOverlay(linkNotice_->image(), linkNotice_->placeIn(view->size()), 1.0, linkNotice_.get());
}

bool ContentView::eventFilter(QObject *watched, QEvent *event) {
    if (watched == video_ && event->type() == QEvent::Resize) {
        // The count of renderings shows whether fitTo drew a new image. If it did, the rendered
        // signal has already placed it; if not, the image is the same but its position has to
        // follow the new size.
        const int before = linkNotice_->renders();
        linkNotice_->fitTo(video_->width() - 2 * LinkNotice::kTopMargin, video_->devicePixelRatioF());
        if (linkNotice_->renders() == before) placeBanner();  // a new rendering places itself
    }
    // Passes the event on, so the surface still gets its own resize.
    return QMainWindow::eventFilter(watched, event);
}

void ContentView::updateInput() {
    const kx::InputStatus &in = model_.input();
    controllerText_->setText(controllerText(in));
    const bool primary = in.physicalConnected || in.keyboardActive;
    QPalette p = controllerText_->palette();
    // The base colour comes from the window, not from the label, whose palette this method
    // overwrites. Full strength means a connected controller or an active keyboard; otherwise the
    // text fades to 60%.
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(primary ? 1.0 : 0.6);
    p.setColor(QPalette::WindowText, c);
    controllerText_->setPalette(p);
}

void ContentView::updateStats() {
    // Rounds to the nearest whole number: 59.6 shows as 60, and 59.4 as 59.
    fps_->setText(QString::asprintf("%lld", static_cast<long long>(std::llround(model_.stats().presentedFPS))) +
                  tr8(text::fpsSuffix));
    updateBanner();
}

void ContentView::updateInspector() {
    inspector_->setVisible(model_.showDiagnostics());
    // 330 wide the first time it opens; afterwards as the user left it.
    if (inspector_->isVisible() && !inspectorSized_) {
        // isVisible() is false while the window itself is hidden, so the constructor's call gets
        // past this test without sizing anything, at a time when the splitter has no real width
        // yet.
        inspectorSized_ = true;
        // With a splitter 1280 wide the picture gets 950 and the inspector 330. The lower bound of
        // 1 keeps the first size positive in a very narrow window.
        split_->setSizes({std::max(1, split_->width() - kInspectorWidth), kInspectorWidth});
    }
}

// The layout makes content a child of the inspector, which then owns it. A second call would add
// below the first widget, not replace it.
void ContentView::setInspectorContent(QWidget *content) { inspector_->layout()->addWidget(content); }

void ContentView::updateKeys() {
    // Stops the round trip: when the popup closes by itself, closed turns the model's flag off,
    // the flag's signal comes back here, and both sides already agree.
    if (model_.showKeys() == help_->isVisible()) return;
    if (model_.showKeys()) {
        // Its whole content (adjustSize would bound a window to two thirds of the screen, which
        // cut its rows on a small or scaled screen).
        QSize whole = help_->sizeHint().expandedTo(help_->minimumSizeHint());
        if (help_->layout() && help_->layout()->hasHeightForWidth())
            whole.setHeight(help_->layout()->totalHeightForWidth(whole.width()));
        help_->resize(whole);
        // Below the button (or More, where the button did not fit), centred on it as far as the
        // window's edges allow, and kept on the screen.
        const QWidget *anchor = keys_->isVisible() ? static_cast<QWidget *>(keys_) : row_->moreButton();
        // Centres by half widths: a button 100 wide and a popup 540 wide give 50 - 270 = -220, so
        // the popup starts 220 left of the button's left edge.
        QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2 - help_->width() / 2, anchor->height()));
        auto keepIn = [&](const QRect &room) {
            // right() is the last column inside the rectangle, hence the + 1. In a room of columns
            // 0 to 1279 a popup 540 wide gets x from 0 to 740. The inner max keeps the upper bound
            // from falling below the lower, which std::clamp forbids; a popup too wide starts at
            // the left edge.
            below.setX(std::clamp(below.x(), room.left(), std::max(room.left(), room.right() + 1 - help_->width())));
        };
        // The window comes first and the screen second, so the screen's edges win where the two
        // disagree.
        keepIn(QRect(mapToGlobal(QPoint()), size()));
        if (const QScreen *screen = anchor->screen()) keepIn(screen->availableGeometry());
        help_->move(below);
        help_->show();
    } else {
        help_->hide();
    }
}

bool ContentView::noticeSeen() const { return model_.settings().boolean(kNoticeSeenKey).value_or(false); }

// Opens the notice once a telemetry endpoint is set, the user has not seen it, the setup sheet is
// closed and the window is visible. If setup opens meanwhile, the notice steps aside without
// counting as seen and returns when setup closes.
void ContentView::updateNotice() {
    const bool want = !model_.telemetry().endpoint().empty() && !noticeSeen() && !model_.showSetup() && isVisible();
    if (want && !notice_) {
        notice_ = new StatisticsNotice(model_.telemetry(), [this] { model_.settings().set(kNoticeSeenKey, true); }, this);
        // The raw pointer is captured because notice_ is cleared inside the handler. Deletion
        // waits for the event loop, since the dialog is still in the middle of emitting finished.
        connect(notice_, &QDialog::finished, this, [this, notice = notice_.data()] {
            // Closed any way but for the pairing sheet: seen.
            if (!noticeForSetup_) model_.settings().set(kNoticeSeenKey, true);
            noticeForSetup_ = false;
            notice_ = nullptr;
            notice->deleteLater();
        });
        // open() returns at once, so the window keeps following the model while the notice is up.
        notice_->open();
    } else if (!want && notice_ && model_.showSetup()) {
        // Has to be set before reject, which emits finished during the call; the handler would
        // otherwise store the notice as seen.
        noticeForSetup_ = true;
        notice_->reject();
    }
}

void ContentView::startOrStop() {
    using K = AppModel::Phase::Kind;
    const auto &phase = model_.phase();
    if (phase.is(K::connecting) || phase.is(K::streaming)) model_.disconnect();
    else model_.connect();
}

void ContentView::toggleFullScreen() {
    if (isFullScreen()) showNormal();
    else showFullScreen();
}

void ContentView::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    emit shown();
    // Queued, so the notice opens after this show event has been dealt with, and updateNotice
    // tests visibility again by then.
    QMetaObject::invokeMethod(this, [this] { updateNotice(); }, Qt::QueuedConnection);
}

void ContentView::closeEvent(QCloseEvent *event) {
    // Closes without asking; what should follow, such as ending a stream, is up to the listeners
    // of closed.
    event->accept();
    emit closed();
}

}  // namespace lumra
