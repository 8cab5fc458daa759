/*
 * Checks that Russian texts appear once the program's translations are installed: the standard
 * buttons of QMessageBox and QDialogButtonBox, the SQL console's own buttons, and the error
 * ListenAddress::parse gives for a host name. Only the first test installs the translations.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

#include "app/TSqlTestFrm.h"
#include "app/Translations.h"
#include "service/ListenAddress.h"
#include "store/Database.h"

// Qt's own texts of standard buttons speak Russian once the program's translation is installed.
namespace {

TEST(TranslationsTest, standardButtonsSpeakRussian) {
    // The test cannot run without Qt's Russian translation file; the message names where to get
    // it.
    ASSERT_TRUE(translations::InstallQtTranslations(*qApp))
        << "qtbase_ru.qm not found: Debian package qt6-translations-l10n (scripts/setup)";
    QMessageBox box(QMessageBox::Question, QStringLiteral("Вопрос"), QStringLiteral("Выйти?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    auto shown = [&](QMessageBox::StandardButton b) {
        // The ampersand marks a keyboard mnemonic and is removed before comparing.
        return box.button(b)->text().remove(u'&').toStdString();
    };
    EXPECT_EQ(shown(QMessageBox::Yes), "Да");
    EXPECT_EQ(shown(QMessageBox::No), "Нет");
    EXPECT_EQ(shown(QMessageBox::Cancel), "Отмена");

    QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Close);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Save)->text().remove(u'&').toStdString(),
              "Сохранить");
    EXPECT_EQ(buttons.button(QDialogButtonBox::Close)->text().remove(u'&').toStdString(),
              "Закрыть");
}

// The program's own texts beside Qt's: the SQL console's buttons and the HTTP address error.
TEST(TranslationsTest, consoleButtonsAndHttpAddressErrorSpeakRussian) {
    Database db;
    TSqlTestFrm console(db);
    QStringList buttons;
    for (const QPushButton* b : console.findChildren<QPushButton*>())
        buttons << b->text().remove(u'&');
    // Sorted so the comparison does not depend on the order in which findChildren returns the
    // buttons.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Выполнить", "Закрыть", "Очистить"}));

    ListenAddress where;
    QString error;
    // A host name in place of a numeric address is refused; the error quotes the rejected input in
    // guillemets.
    ASSERT_FALSE(ListenAddress::parse(QStringLiteral("metrics.local:80"), &where, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("адрес HTTP задаётся как АДРЕС:ПОРТ")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("«metrics.local:80»"))) << error.toStdString();
}

}  // namespace
