/*
 * Builds the pairing sheet and carries its three steps: sign in, find a console, pair. A step's
 * blocking work goes through startJob() to a SetupJobs thread and comes back as an Outcome of two
 * closures, one for the model and one for the sheet, both run on the GUI thread. The model's part
 * is applied even when the sheet has gone; the sheet's part only while that same sheet is
 * presented. refresh() redraws marks, buttons and messages from the current state, so code that
 * changes the state ends in it. SetupPresenter opens and closes the sheet as the model's
 * showSetup() changes.
 */
#include "Lumra/SetupView.h"

#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "Lumra/FitHeight.h"
#include "Lumra/LoginWebView.h"
#include "Lumra/SetupJobs.h"
#include "Lumra/UiText.h"

namespace lumra {

namespace {

constexpr int kWidth = 560, kMargin = 24, kSpacing = 18, kStepSpacing = 8, kIndent = 26, kMarkSize = 16;
constexpr int kAddressWidth = 200, kPinWidth = 140;
constexpr double kTitle2 = 17, kHeadline = 11;
constexpr int kPinDigits = 8;
constexpr int kElideRounds = 4;  // a console row's name is elided to the row's room in so many steps

uint64_t gPresentations = 0;  // serials handed out
// 0 stands for no sheet. Serials are handed out by pre-increment and so start at 1, which means a
// job's serial cannot match while nothing is presented.
uint64_t gCurrent = 0;        // the sheet on screen

QString tr8(const char *s) { return QString::fromUtf8(s); }
QString q(const std::string &s) { return QString::fromStdString(s); }

QFont styleFont(double points, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

// Fades the widget's own text colour to 60% opacity instead of setting a fixed grey, so the text
// stays readable on a light or a dark background. The colour is taken once, when this is called.
void setSecondary(QWidget *w) {
    QPalette p = w->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

// The bordered prominent style: filled with the accent colour, its text in the colour that goes
// on it, bold. Disabled, it looks as any disabled button.
void makeProminent(QPushButton *b) {
    QPalette p = b->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Button, p.color(group, QPalette::Highlight));
        p.setColor(group, QPalette::ButtonText, p.color(group, QPalette::HighlightedText));
    }
    b->setPalette(p);
    QFont f = b->font();
    f.setBold(true);
    b->setFont(f);
}

// "checkmark.circle.fill" in green, or "circle" in the text colour.
QPixmap markPixmap(bool done, const QColor &text) {
    // The pixmap is allocated in device pixels but drawn in logical ones: at a ratio of 2 it holds
    // 32 by 32 pixels while the coordinates below still run from 0 to 16. Without the ratio set on
    // it, the mark would be drawn at half its size in one corner.
    const qreal dpr = qApp->devicePixelRatio();
    QPixmap pm(QSize(kMarkSize, kMarkSize) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(1, 1, kMarkSize - 2, kMarkSize - 2);
    if (done) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(52, 199, 89));
        p.drawEllipse(r);
        QPainterPath check;
        check.moveTo(4.5, 8.3);
        check.lineTo(7, 10.8);
        check.lineTo(11.6, 5.6);
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(check);
    } else {
        p.setPen(QPen(text, 1.4));
        p.setBrush(Qt::NoBrush);
        // The outline is inset by another half unit because the pen straddles the path: the circle
        // spans 1.5 to 14.5, and with half of the 1.4 pen outside it reaches 0.8 to 15.2, still
        // inside the 16-unit pixmap.
        p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    return pm;
}

std::vector<kx::ConsoleHost> realDiscover(const std::optional<std::string> &host, int64_t ms) {
    return kx::ConsoleNetwork::discover(host, ms);
}

// The message a failed job shows.
std::string messageOf(const std::exception &e) { return e.what(); }

}  // namespace

// The table of outside calls the steps use. It is returned by reference, so a caller can replace
// an entry for the whole process. The entries are positional and must keep the order of the fields
// of Services. The steps that start a job copy the function they need on the GUI thread first, so
// the job's thread never reads this table.
SetupView::Services &SetupView::services() {
    static Services s{
        realDiscover,
        [](const std::string &address, bool isPS5, const std::string &account, const std::string &pin) {
            return kx::ConsoleNetwork::registerConsole(address, isPS5, account, pin);
        },
        [](const std::string &redirect) { return kx::PSNAccount::signIn(redirect); },
        [] { return kx::PSNAccount::loginURL(); },
        [] { return kx::PSNAccount::redirectPrefix(); },
        [](const std::string &url) { return QProcess::startDetached("xdg-open", {q(url)}); },
    };
    return s;
}

uint64_t SetupView::currentPresentation() { return gCurrent; }

// Counts ASCII digits and ignores all other characters: "1234 5678" is complete, "1234567" and a
// nine-digit text are not. Digits of other scripts do not count, which QChar::isDigit() would have
// let through.
bool SetupView::pinComplete(const QString &pin) {
    int digits = 0;
    for (QChar c : pin)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits++;
    return digits == kPinDigits;
}

QString SetupView::hostLabel(const kx::ConsoleHost &host) {
    const QString sep = tr8(text::hostSeparator);
    return q(host.name) + sep + q(host.address) + sep + q(host.state);
}

SetupView::SetupView(AppModel &model, QWidget *parent)
    : QDialog(parent), model_(model), presentation_(++gPresentations) {
    // The newest sheet becomes the presented one. Results of jobs that an earlier sheet started
    // then fail the serial comparison in startJob() and leave the view state alone.
    gCurrent = presentation_;
    setObjectName("setupView");
    setWindowTitle(tr8(text::setupTitle));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(kWidth);
    keepHeightForWidth(this);  // the sheet grows and shrinks with its rows and its error

    // The steps scroll where the screen is too short for them; "Done" stays in sight below.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, kMargin);
    outer->setSpacing(kSpacing);
    scroll_ = new FitScrollArea;
    outer->addWidget(scroll_);
    // Where the steps scroll, a red message is scrolled into sight once the steps are laid out
    // with it (and again whenever their height changes while it shows).
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { revealError(); });
    auto *col = new QVBoxLayout(scroll_->widget());
    col->setContentsMargins(kMargin, kMargin, kMargin, 0);
    col->setSpacing(kSpacing);
    auto *title = new QLabel(tr8(text::setupTitle));
    title->setFont(styleFont(kTitle2, QFont::DemiBold));
    col->addWidget(title);

    // 1. Sign in.
    {
        auto *box = new QVBoxLayout;
        auto *explained = new QLabel(tr8(text::signInExplained));
        explained->setWordWrap(true);
        setSecondary(explained);
        box->addWidget(explained);
        auto *buttons = new QHBoxLayout;
        signIn_ = new QPushButton(tr8(text::signIn));
        browser_ = new QPushButton(tr8(text::signInWithBrowser));
        buttons->addWidget(signIn_);
        buttons->addWidget(browser_);
        buttons->addStretch();
        box->addLayout(buttons);
        auto *paste = new QHBoxLayout;
        pasted_ = new QLineEdit;
        pasted_->setObjectName("pasted");
        pasted_->setPlaceholderText(tr8(text::pastePlaceholder));
        use_ = new QPushButton(tr8(text::use));
        paste->addWidget(pasted_, 1);
        paste->addWidget(use_);
        box->addLayout(paste);
        col->addWidget(step(1, text::stepSignIn, box));
    }
    // 2. Find the console.
    {
        auto *box = new QVBoxLayout;
        auto *row = new QHBoxLayout;
        search_ = new QPushButton(tr8(text::searchNetwork));
        address_ = new QLineEdit;
        address_->setObjectName("address");
        address_->setPlaceholderText(tr8(text::addressPlaceholder));
        address_->setFixedWidth(kAddressWidth);
        row->addWidget(search_);
        row->addWidget(address_);
        row->addStretch();
        box->addLayout(row);
        rowsBox_ = new QVBoxLayout;
        rowsBox_->setSpacing(2);
        box->addLayout(rowsBox_);
        col->addWidget(step(2, text::stepFind, box));
    }
    // 3. Pair.
    {
        auto *box = new QVBoxLayout;
        auto *explained = new QLabel(tr8(text::pairExplained));
        explained->setWordWrap(true);
        setSecondary(explained);
        box->addWidget(explained);
        auto *row = new QHBoxLayout;
        pin_ = new QLineEdit;
        pin_->setObjectName("pin");
        pin_->setPlaceholderText(tr8(text::pinPlaceholder));
        pin_->setFixedWidth(kPinWidth);
        pair_ = new QPushButton(tr8(text::pairButton));
        makeProminent(pair_);
        row->addWidget(pin_);
        row->addWidget(pair_);
        row->addStretch();
        box->addLayout(row);
        col->addWidget(step(3, text::stepPair, box));
    }

    progress_ = new QProgressBar;
    progress_->setRange(0, 0);  // indeterminate
    progress_->setTextVisible(false);
    progress_->setFixedSize(120, 8);
    col->addWidget(progress_);
    error_ = new QLabel;
    error_->setObjectName("error");
    error_->setWordWrap(true);
    // Messages can be the text of an exception, so they are shown literally; with the label's
    // automatic format, text that looks like markup would be rendered as such.
    error_->setTextFormat(Qt::PlainText);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(255, 59, 48));
    error_->setPalette(red);
    col->addWidget(error_);
    // Where no browser could be started: the address, to copy into one.
    browserRow_ = new QWidget;
    auto *browserRow = new QHBoxLayout(browserRow_);
    browserRow->setContentsMargins(0, 0, 0, 0);
    browserAddress_ = new QLineEdit;
    browserAddress_->setObjectName("browserAddress");
    browserAddress_->setReadOnly(true);
    copy_ = new QPushButton(tr8(text::copy));
    connect(copy_, &QPushButton::clicked, this, [this] {
        const QString address = browserAddress_->text();
        QGuiApplication::clipboard()->setText(address);
        browserAddress_->setSelection(int(address.size()), -int(address.size()));
    });
    browserRow->addWidget(browserAddress_, 1);
    browserRow->addWidget(copy_);
    browserRow_->hide();
    col->addWidget(browserRow_);

    auto *last = new QHBoxLayout;
    last->setContentsMargins(kMargin, 0, kMargin, 0);
    done_ = new QPushButton(tr8(text::done));
    last->addStretch();
    last->addWidget(done_);
    outer->addLayout(last);

    // Only "Done" answers Return; the other buttons never take it as default.
    for (QPushButton *b : {signIn_, browser_, use_, search_, pair_, copy_}) b->setAutoDefault(false);
    done_->setDefault(true);
    // Except in a field, where Return is the field's step.
    for (QLineEdit *field : {pasted_, address_, pin_}) field->installEventFilter(this);

    // The signals are connected only now that all the widgets exist, because refresh() and
    // clearError() reach most of them and would otherwise use pointers not yet set.
    connect(signIn_, &QPushButton::clicked, this, [this] { openSignIn(); });
    connect(browser_, &QPushButton::clicked, this, [this] { signInWithBrowser(); });
    connect(use_, &QPushButton::clicked, this, [this] { resolve(pasted_->text()); });
    connect(search_, &QPushButton::clicked, this, [this] { search(); });
    connect(pair_, &QPushButton::clicked, this, [this] { pair(); });
    connect(done_, &QPushButton::clicked, this, [this] { accept(); });
    for (QLineEdit *field : {pasted_, address_, pin_})
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
    // A red message goes once what it was about changes.
    connect(pasted_, &QLineEdit::textEdited, this, [this] { clearError({About::signIn}); });
    // The address listens to textChanged, which also fires when a console row fills it in. The
    // other two fields listen to textEdited, which is emitted for the user's typing only, so the
    // clear() after a finished job does not count as an edit.
    connect(address_, &QLineEdit::textChanged, this, [this] { clearError({About::search, About::pairing}); });
    connect(pin_, &QLineEdit::textEdited, this, [this] { clearError({About::pairing}); });
    connect(&model_, &AppModel::credentialsChanged, this, [this] {
        if (model_.credentials().isSignedIn()) clearError({About::signIn});
        refresh();
    });

    // A returning user sees steps 2 and 3 done.
    if (const auto &console = model_.credentials().console) address_->setText(q(console->address));
    // Needed even when no console is stored and the line above sets no text: this first pass hides
    // the progress bar and the empty message, and gives the buttons and marks their starting
    // state.
    refresh();
}

SetupView::~SetupView() {
    // Gives up the presented place only if this sheet still holds it; a newer sheet may have been
    // created before this one is destroyed, and clearing its serial would cut it off from its own
    // jobs.
    if (gCurrent == presentation_) gCurrent = 0;
}

// Wraps one step's content under a numbered heading and records its mark for refresh(). `number`
// must be 1 to 3, since it indexes marks_ as number - 1 and has to agree with the cases of
// stepDone().
QWidget *SetupView::step(int number, const char *title, QLayout *content) {
    auto *box = new QWidget;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(kStepSpacing);
    auto *head = new QHBoxLayout;
    head->setSpacing(6);
    auto *mark = new QLabel;
    mark->setObjectName(QStringLiteral("mark%1").arg(number));
    mark->setFixedSize(kMarkSize, kMarkSize);
    marks_[number - 1] = mark;
    auto *label = new QLabel(QString::number(number) + ". " + tr8(title));
    label->setFont(styleFont(kHeadline, QFont::Bold));
    head->addWidget(mark);
    head->addWidget(label);
    head->addStretch();
    col->addLayout(head);
    auto *indent = new QHBoxLayout;
    indent->addSpacing(kIndent);
    indent->addLayout(content, 1);
    col->addLayout(indent);
    return box;
}

// Step 2 asks only for some text in the address field, not for a console that answered. Step 3
// looks at the stored console, not at the address now in the field, so it stays done while another
// address is typed.
bool SetupView::stepDone(int step) const {
    switch (step) {
    case 1: return model_.credentials().isSignedIn();
    case 2: return !address_->text().isEmpty();
    case 3: return model_.credentials().console.has_value();
    default: return false;
    }
}

QString SetupView::error() const { return error_->text(); }

// Derives all it shows from the model, the fields and the counters and keeps nothing of its own,
// so it can be called at any time and as often as needed. returnIn() relies on it too, because it
// takes the buttons' enabled state as the rule for what Return may do.
void SetupView::refresh() {
    const QColor text = palette().color(QPalette::WindowText);
    for (int i = 1; i <= 3; ++i) {
        const bool done = stepDone(i);
        marks_[i - 1]->setPixmap(markPixmap(done, text));
        marks_[i - 1]->setProperty("done", done);
    }
    signIn_->setText(tr8(model_.credentials().isSignedIn() ? text::changeAccount : text::signIn));
    use_->setEnabled(!pasted_->text().isEmpty());
    // Pairing needs all four at once: no pairing under way, a signed-in account, an address and a
    // complete code. With an account and an address but only seven digits, the button stays
    // disabled.
    pair_->setEnabled(pairing_ == 0 && model_.credentials().isSignedIn() && !address_->text().isEmpty() &&
                      pinComplete(pin_->text()));
    // Bounded by both lists because search() replaces consoles_ before the rows are rebuilt, and
    // for that moment their lengths can differ. Rows are matched by address, so two answers with
    // the same address are both marked.
    for (size_t i = 0; i < rows_.size() && i < consoles_.size(); ++i) {
        const bool chosen = q(consoles_[i].address) == address_->text();
        rows_[i]->setIcon(QIcon(markPixmap(chosen, text)));
        rows_[i]->setProperty("chosen", chosen);
    }
    // The message text itself is the failure flag: an empty text hides the label, and the browser
    // address with it. The bar follows a count, so with a search and a sign-in running together it
    // stays until both are over.
    const bool busy = busy_ > 0, failed = !error_->text().isEmpty();
    progress_->setVisible(busy);
    error_->setVisible(failed);
    browserRow_->setVisible(failed && !browserAddress_->text().isEmpty());
}

// The one place that sets a message, its subject and the address to copy. All three are replaced
// together, so an address from an earlier failure cannot stay beside a new message. An empty
// message clears the display. `about` decides which later edits remove the message in
// clearError().
void SetupView::showError(About about, const QString &message, const QString &address) {
    errorAbout_ = about;
    error_->setText(message);
    browserAddress_->setText(address);
    // All of it selected, from its start, which is what shows.
    if (!address.isEmpty()) browserAddress_->setSelection(int(address.size()), -int(address.size()));
    refresh();
    revealError();
}

// Prefers the browser row when it shows, since it lies below the message. showError() calls this
// at once, but the new height may not be laid out yet; the scroll bar's rangeChanged calls it
// again when it is.
void SetupView::revealError() {
    if (error_->text().isEmpty()) return;
    scroll_->ensureWidgetVisible(browserRow_->isVisible() ? browserRow_ : error_);
}

// Removes the message only if it belongs to one of the given subjects. Editing the address clears
// a failed search or pairing, for example, but leaves a sign-in failure in sight, because the edit
// does not change what that was about.
void SetupView::clearError(std::initializer_list<About> abouts) {
    if (error_->text().isEmpty() || std::find(abouts.begin(), abouts.end(), errorAbout_) == abouts.end()) return;
    showError(About::nothing, {});
}

bool SetupView::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        auto *field = qobject_cast<QLineEdit *>(watched);
        if (field && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            // The key is consumed even when the field's step cannot run yet. Passed on, Return
            // with an incomplete code would press the default button and close the sheet.
            returnIn(field);
            return true;  // not on to "Done"
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Return does what the step's button would do, under the same condition, except that in the
// address field it moves on: empty searches, a complete form pairs, and anything else puts the
// focus in the code field.
void SetupView::returnIn(QLineEdit *field) {
    if (field == pasted_) {
        if (use_->isEnabled()) resolve(pasted_->text());
    } else if (field == address_) {
        // No address yet: look for one. An address: on to the code, or pair when it is there.
        if (address_->text().isEmpty()) search();
        else if (pair_->isEnabled()) pair();
        else pin_->setFocus(Qt::OtherFocusReason);
    } else if (field == pin_) {
        if (pair_->isEnabled()) pair();
    }
}

void SetupView::rebuildRows() {
    // The old buttons are deleted from the event loop, not here, so one that is still handling an
    // event stays valid. The list is emptied at once so that refresh() does not touch them any
    // more.
    for (QPushButton *b : rows_) b->deleteLater();
    rows_.clear();
    // A row is as wide as the step's content; a long name is elided so that the address and the
    // state always show (the whole label is the row's tooltip then).
    // (Less the scroll bar, which a short screen shows beside the steps.)
    const int room = kWidth - 2 * kMargin - kIndent - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const QString sep = tr8(text::hostSeparator);
    for (const kx::ConsoleHost &host : consoles_) {
        auto *b = new QPushButton(hostLabel(host));
        b->setObjectName("console:" + q(host.address));
        b->setFlat(true);
        b->setAutoDefault(false);
        b->setStyleSheet("text-align: left; padding: 2px;");
        b->setIcon(QIcon(markPixmap(false, palette().color(QPalette::WindowText))));  // its width counts
        const QString rest = sep + q(host.address) + sep + q(host.state);
        QString name = q(host.name);
        // Each round takes the measured excess off the name's width and elides the full name anew,
        // so ellipses do not pile up. With a 14-pixel scroll bar the room is 560 - 48 - 26 - 14 =
        // 472; a 600-pixel row with a 300-pixel name is 128 over, so the name is cut to 172. The
        // hint need not shrink by exactly that much, hence the further rounds. The width stops at
        // 0 where the address and state alone are too wide.
        for (int i = 0; i < kElideRounds && b->sizeHint().width() > room; i++) {
            const QFontMetrics fm = b->fontMetrics();
            const int excess = b->sizeHint().width() - room;
            name = fm.elidedText(q(host.name), Qt::ElideRight, std::max(0, fm.horizontalAdvance(name) - excess));
            b->setText(name + rest);
        }
        if (b->text() != hostLabel(host)) b->setToolTip(hostLabel(host));
        // The address is copied into the handler, because consoles_ is replaced by the next
        // search. Setting the field sends textChanged, which marks the chosen row and clears a
        // search or pairing message.
        const QString address = q(host.address);
        connect(b, &QPushButton::clicked, this, [this, address] { address_->setText(address); });
        rowsBox_->addWidget(b);
        rows_.push_back(b);
    }
}

void SetupView::begin() {
    // A count and not a flag, because jobs of different steps may overlap. It is raised before the
    // job starts, so the bar already shows while the thread comes up.
    busy_++;
    showError(About::nothing, {});  // a new job: the last failure is over
}

void SetupView::end() {
    busy_ = std::max(0, busy_ - 1);
    refresh();
}

// The counterpart of end() for a job that failed. The count is lowered first, since showError()
// refreshes and would otherwise leave the bar running beside the message.
void SetupView::fail(About about, const std::string &message) {
    busy_ = std::max(0, busy_ - 1);
    showError(about, q(message));
}

// `work` runs on the job's thread and must not touch the sheet or the model; it gets its input by
// value and puts what it wants done to them into the Outcome. The thread only carries the two weak
// pointers along, and they are read in the returned closure, on the GUI thread, where both objects
// live.
bool SetupView::startJob(About about, std::function<Outcome()> work) {
    begin();
    QPointer<SetupView> sheet(this);
    QPointer<AppModel> model(&model_);  // held weakly: the job may outlive both
    const uint64_t serial = presentation_;
    const bool started = SetupJobs::shared().start([work = std::move(work), sheet, model, serial]() -> SetupJobs::Result {
        Outcome outcome = work();
        return [outcome = std::move(outcome), sheet, model, serial] {
            // The model's part comes first, so the sheet's part redraws from credentials already
            // updated. It does not depend on the sheet: a sign-in that finishes after the sheet
            // was closed is still stored.
            if (outcome.model && model) outcome.model(*model);
            // The view state only of the sheet that started the job, while it is the one presented.
            if (outcome.sheet && sheet && !sheet->closed_ && serial == currentPresentation()) outcome.sheet(sheet);
        };
    });
    // No closure will come back in this case, so the count raised by begin() is taken down here.
    if (!started) fail(about, "No thread could be started for this step.");
    return started;
}

void SetupView::resolve(const QString &redirect) {
    const std::string text = redirect.toStdString();
    const auto signIn = services().signIn;
    startJob(About::signIn, [text, signIn]() -> Outcome {
        try {
            const kx::PSNAccount::SignIn result = signIn(text);
            return {[result](AppModel &m) {
                        // Only the sign-in's own fields of the credentials as they are now.
                        kx::StoredCredentials c = m.credentials();
                        c.accountID = result.accountID;
                        m.setCredentials(c);
                        // The credentials are read again after the account is set, so that the
                        // second write starts from what the model holds then and not from the copy
                        // made before it.
                        c = m.credentials();
                        c.psn = result.tokens;
                        m.setCredentials(c);
                        m.saveCredentials();
                    },
                    [](SetupView *sheet) {
                        sheet->pasted_->clear();
                        sheet->end();
                    }};
        } catch (const std::exception &e) {
            // The exception lives only on the job's thread and ends with this block, so its text
            // is copied out for the closure that runs later on the GUI thread.
            const std::string message = messageOf(e);
            return {nullptr, [message](SetupView *sheet) { sheet->fail(About::signIn, message); }};
        }
    });
}

void SetupView::search() {
    const auto discover = services().discover;
    startJob(About::search, [discover]() -> Outcome {
        auto answers = discover(std::nullopt, kSearchMs);
        return {nullptr, [answers = std::move(answers)](SetupView *sheet) {
                    sheet->consoles_ = answers;
                    sheet->rebuildRows();
                    if (!answers.empty() && sheet->address_->text().isEmpty()) {
                        // With the signal blocked, filling in the first answer does not run
                        // refresh() half way through; end() does it once below. An address already
                        // in the field is kept.
                        const QSignalBlocker block(sheet->address_);
                        sheet->address_->setText(q(answers.front().address));
                    }
                    sheet->end();
                    // Comes after end(), which lowers the count, so the message appears with this
                    // job's share of the progress bar already gone.
                    if (answers.empty()) sheet->showError(About::search, tr8(text::noConsole));
                }};
    });
}

void SetupView::pair() {
    // One pairing at a time: the console takes one code once.
    if (!model_.credentials().accountID || pairing_ > 0) return;
    const std::string address = address_->text().toStdString(), account = *model_.credentials().accountID,
                      pin = pin_->text().toStdString();
    const auto discover = services().discover;
    const auto registerConsole = services().registerConsole;
    // Raised before the job starts, so that a second press finds it set and returns above. It is
    // lowered in the sheet's part of the outcome, or below when no thread started.
    pairing_++;
    const bool started = startJob(About::pairing, [=]() -> Outcome {
        try {
            // A short probe of this one address first, since the registration has to be told which
            // kind of console it talks to. Only the first answer is used, for the kind and for the
            // name.
            const auto answers = discover(address, kPairProbeMs);
            const std::optional<kx::ConsoleHost> first =
                answers.empty() ? std::nullopt : std::optional<kx::ConsoleHost>(answers.front());
            // Nothing answering within the probe's time counts as a PS5.
            kx::RegisteredConsole console = registerConsole(address, first ? first->isPS5 : true, account, pin);
            // The name the registration returned wins, then the probe's, then the fallback: with
            // an empty nickname and a probe that answered "Den", the console is stored as "Den".
            if (console.nickname.empty())
                console.nickname = first && !first->name.empty() ? first->name : text::fallbackConsole;
            return {[console](AppModel &m) {
                        kx::StoredCredentials c = m.credentials();
                        c.console = console;
                        m.setCredentials(c);
                        m.saveCredentials();
                    },
                    [](SetupView *sheet) {
                        // Lowered before clear() and end(), because both lead to refresh(), which
                        // enables the Pair button only when no pairing is counted.
                        sheet->pairing_--;
                        sheet->pin_->clear();
                        sheet->end();
                    }};
        } catch (const std::exception &e) {
            const std::string message = messageOf(e);
            return {nullptr, [message](SetupView *sheet) {
                        sheet->pairing_--;
                        sheet->fail(About::pairing, message);
                    }};
        }
    });
    if (!started) {
        // fail() has already refreshed inside startJob(), but while the pairing still counted,
        // which left the button disabled; the second refresh() enables it again.
        pairing_--;
        refresh();
    }
}

// Runs on the GUI thread and starts no job. The sign-in goes on in the browser, and the address it
// ends at comes back through the paste field and resolve(). When no browser starts, the message
// carries the URL to be copied.
void SetupView::signInWithBrowser() {
    try {
        const std::string url = services().loginURL();
        if (!services().openInBrowser(url)) showError(About::signIn, tr8(text::browserNotStarted), q(url));
        else showError(About::nothing, {});
    } catch (const std::exception &e) {
        showError(About::signIn, q(messageOf(e)));
    }
}

void SetupView::openSignIn() {
    if (!LoginWebView::engineUsable()) {
        QMessageBox box(QMessageBox::Information, tr8(text::sandboxTitle), tr8(text::sandboxExplained),
                        QMessageBox::NoButton, this);
        box.setObjectName("sandboxNotice");
        QPushButton *browser = box.addButton(tr8(text::signInWithBrowser), QMessageBox::AcceptRole);
        box.addButton(tr8(text::cancel), QMessageBox::RejectRole);
        box.setDefaultButton(browser);
        box.exec();
        // Only the browser button leads on; Cancel, Escape and closing the notice all leave the
        // sheet as it was.
        if (box.clickedButton() == browser) signInWithBrowser();
        return;
    }
    if (loginSheet()) return;
    std::string url, prefix;
    try {
        // Both values are fetched before the login sheet is made, so a failure shows a message and
        // opens nothing.
        url = services().loginURL();
        prefix = services().redirectPrefix();
    } catch (const std::exception &e) {
        showError(About::signIn, q(messageOf(e)));
        return;
    }
    // The login sheet is made once and started again on later uses. Its signals are connected here
    // for the same reason: connected at each start, one captured address would be resolved several
    // times.
    if (!login_) {
        login_ = new LoginSheet(this);
        connect(login_, &LoginSheet::captured, this, [this](const QString &address) {
            closeLogin();
            resolve(address);
        });
        connect(login_, &LoginSheet::canceled, this, [this] { closeLogin(); });
    }
    login_->start(QUrl(q(url)), q(prefix));
}

void SetupView::closeLogin() {
    if (loginSheet()) login_->finish();  // its page goes with deleteLater, never inside its own callback
}

// QDialog's accept() and reject() both end here, so this covers every way of closing. closed_ is
// set before the base call because the sheet may live on until its deferred deletion, and a job's
// result arriving in between must not touch it.
void SetupView::done(int result) {
    if (!closed_) {
        closed_ = true;
        if (gCurrent == presentation_) gCurrent = 0;
        if (login_) login_->finish(false);  // and no page made ahead for a sheet that is gone
    }
    QDialog::done(result);
    emit sheetClosed();
}

// ---- SetupPresenter

SetupPresenter::SetupPresenter(AppModel &model, QWidget *window) : QObject(window), model_(model), window_(window) {
    setObjectName("setupPresenter");
    connect(&model_, &AppModel::showSetupChanged, this, [this] { follow(); });
}

void SetupPresenter::follow() {
    if (model_.showSetup() && !sheet_) {
        auto *sheet = new SetupView(model_, window_);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet_ = sheet;
        connect(sheet, &SetupView::sheetClosed, this, [this, sheet] {
            // The pointer is dropped before the model is told, so that the follow() this sets off
            // finds neither a sheet to close nor one to open. The comparison keeps a closing sheet
            // from dropping the pointer to a newer one.
            if (sheet_ == sheet) sheet_ = nullptr;
            model_.setShowSetup(false);
        });
        // open() returns at once, unlike exec(), so the model's signals go on being handled in the
        // main event loop and the outcome comes through sheetClosed.
        sheet->open();
    } else if (!model_.showSetup() && sheet_) {
        SetupView *sheet = sheet_;
        // Forgotten before reject(), which emits sheetClosed while it runs; the handler above then
        // finds no sheet to drop.
        sheet_ = nullptr;
        sheet->reject();
    }
}

}  // namespace lumra
