/*
 * Shows the maintenance commands' messages as modal message boxes over the owner window.
 */
#include "app/BoxReporter.h"

#include <QMessageBox>

void BoxReporter::messageBox(Box icon, const QString& caption, const QString& text) {
    // Box kinds other than Error and Information show with no icon.
    QMessageBox box(icon == Box::Error         ? QMessageBox::Critical
                    : icon == Box::Information ? QMessageBox::Information
                                               : QMessageBox::NoIcon,
                    caption, text, QMessageBox::Ok, m_owner);
    box.exec();
}
