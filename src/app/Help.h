#pragma once

#include <QString>

class QWidget;

// The operator's manual: an HTML page that ships inside the program (and is installed under
// share/ulm12db/help), opened in the desktop's browser.
namespace help {

// The manual as a file the browser can open: the installed copy beside the program when there is
// one, else the copy inside the program written out to the user's cache folder (rewritten when it
// differs, so an update of the program updates it). Empty with `error` when it cannot be written.
QString ManualFile(QString* error = nullptr);

// The manual's text as it ships inside the program (UTF-8 HTML).
QByteArray ManualHtml();

// Opens the manual in the desktop's browser; when it cannot, says why in a message box over
// `parent` and returns false.
bool openManual(QWidget* parent = nullptr);

}  // namespace help
