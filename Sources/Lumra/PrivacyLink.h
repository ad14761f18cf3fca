// The product's privacy page, shared by the statistics notice and the Privacy tab. Its address
// is `privacy_url` of the constants file. GUI thread.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

class QWidget;

namespace lumra {

// The page's address; empty with *problem set (naming the file and the value) when the
// constants file lacks it or it is not an https address with a host.
QUrl privacyPage(QString *problem);
// False when the constants file leaves the privacy page out: the views then show no privacy
// link. A file that cannot be used, or a value that is no https address, keeps the link, which
// then shows what is wrong.
bool hasPrivacyPage();
// Opens the page in the user's browser, or shows the problem in a dialog over `parent`.
void openPrivacyPage(QWidget *parent);
// How pages leave the program (QDesktopServices::openUrl by default); tests replace it.
void setUrlOpener(std::function<bool(const QUrl &)> opener);
bool openUrl(const QUrl &url);

}  // namespace lumra
