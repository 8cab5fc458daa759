#pragma once

class QCoreApplication;

// Qt's own texts (the buttons of standard dialogs, the print and file dialogs, the error texts of
// its sockets) in Russian, as the rest of the program speaks.
namespace translations {

// Loads Qt's Russian translation (qtbase_ru) from Qt's translations folder, or from
// "translations" beside the program file where a package ships it there, and installs it in
// `app`. False when no translation was found: Qt's texts then stay English.
bool InstallQtTranslations(QCoreApplication& app);

}  // namespace translations
