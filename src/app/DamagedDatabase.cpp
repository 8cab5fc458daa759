/*
 * Runs the restore loop for a database found damaged at start-up. Each round asks the question,
 * has a backup chosen and passes it to maintenance::RestoreDatabase. This repeats until the
 * database is open or the operator answers No. Log lines from the restore are kept as AppCore
 * start-up notes until the log starts.
 */
#include "app/DamagedDatabase.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#include "app/AppCore.h"
#include "app/BoxReporter.h"
#include "core/ProgramFolder.h"
#include "core/Version.h"
#include "store/Maintenance.h"

namespace damageddatabase {

namespace {

QString chooseWithDialog(QWidget* owner) {
    const QString folder = programfolder::file(QStringLiteral("Backup"));
    // The Backup folder is created so the dialog can open there even before any backup exists.
    QDir().mkpath(folder);
    QFileDialog dialog(owner, QStringLiteral("Выберите резервную копию для восстановления"), folder,
                       QStringLiteral("Базы данных Access (*.mdb)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Links are not followed, so the path comes back as the operator picked it.
    dialog.setOption(QFileDialog::DontResolveSymlinks, true);
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().first()
               : QString();
}

}  // namespace

bool OfferRestore(AppCore& core, const QString& message, QWidget* owner,
                  std::function<QString()> chooseBackup) {
    // With no chooser given, the file dialog over `owner` is used.
    if (!chooseBackup) chooseBackup = [owner] { return chooseWithDialog(owner); };
    // Boxes on the screen; log lines held for the log that starts after the restore.
    BoxReporter report(owner,
                       [&core](const QString& text, int level) { core.AddStartupNote(text, level); });
    while (QMessageBox::critical(
               owner, kProgramTitle,
               message + QStringLiteral("\n\nВосстановить базу данных из резервной копии?"),
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        const QString chosen = chooseBackup();
        // Cancelling the file choice goes back to the question rather than ending the offer.
        if (chosen.isEmpty()) continue;
        // A failed restore ends the offer at once. A restore that succeeds but leaves the database
        // closed asks again.
        if (!maintenance::RestoreDatabase(core.database(), programfolder::path(), chosen, report))
            return false;
        if (core.database().isOpen()) return true;
    }
    return false;
}

}  // namespace damageddatabase
