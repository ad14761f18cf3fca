/*
 * Checks the configured privacy address and passes it to a replaceable opener; an empty URL
 * signals failure, with the reason in the problem text.
 */
#include "Lumra/PrivacyLink.h"

#include <QDesktopServices>
#include <QMessageBox>

#include "velnor/constants.h"

namespace lumra {

namespace {

// Built on first use, so it exists whenever setUrlOpener or openUrl first runs.
std::function<bool(const QUrl &)> &opener() {
    static std::function<bool(const QUrl &)> fn = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return fn;
}

}  // namespace

QUrl privacyPage(QString *problem) {
    std::string error;
    if (velnor_constants_require({"privacy_url"}, &error) != VELNOR_ERR_SUCCESS) {
        if (problem) *problem = QString::fromStdString(error);
        return {};
    }
    std::string text;
    velnor_constants_text(nullptr, "privacy_url", &text);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        if (problem)
            *problem = QStringLiteral("%1: privacy_url is not an https address.")
                           .arg(QString::fromStdString(velnor_constants_path()));
        return {};
    }
    return url;
}

bool hasPrivacyPage() { return !velnor_constants_left_out("privacy_url"); }

void openPrivacyPage(QWidget *parent) {
    QString problem;
    const QUrl url = privacyPage(&problem);
    if (url.isEmpty()) {
        // open() returns at once, so the box must outlive this function; WA_DeleteOnClose frees
        // it, even without a parent.
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Lumra"), problem, QMessageBox::Ok, parent);
        box->setObjectName("privacyProblem");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        return;
    }
    openUrl(url);
}

void setUrlOpener(std::function<bool(const QUrl &)> fn) { opener() = std::move(fn); }
bool openUrl(const QUrl &url) { return opener()(url); }

}  // namespace lumra
