/*
 * Handles a base.mdb that is an Access (Jet) file in two steps. BeforeOpeningDatabase runs before
 * the store is opened. It leaves a non-Jet file alone and, without a question function, refuses
 * with the import command. On a yes it moves the file aside and creates a new database in its
 * place. ImportWithProgress later checks the moved file in a separate process, opens it and
 * imports its device tables into the core's database. A progress dialog whose Cancel both steps
 * poll shows the work, and the outcome goes line by line to the core's log.
 */
#include "app/AccessStartup.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QProgressDialog>

#include "app/AccessImportCommand.h"
#include "app/AppCore.h"
#include "core/LogSink.h"
#include "core/ProgramFolder.h"
#include "core/Version.h"
#include "import/AccessFile.h"
#include "import/AccessImport.h"
#include "import/AccessReader.h"
#include "store/Database.h"
#include "store/Maintenance.h"

namespace accessstartup {

namespace {

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Progress in thousandths, so that any number of rows fits the dialog's range.
int permille(qint64 done, qint64 total) {
    // For example, 250 of 1000 rows gives 250, and a done count above the total is capped at 1000.
    // The product is taken in qint64 so large row counts do not overflow before the division.
    if (total <= 0) return 0;
    return int(qMin<qint64>(1000, done * 1000 / total));
}

void logResult(LogSink& log, const accessimport::ImportResult& result) {
    for (const accessimport::TableResult& t : result.tables) {
        const QStringList lines = accessimport::ResultLines(t);
        for (int i = 0; i < lines.size(); ++i) {
            // The first line of each table is info. The last line is an error only when that table
            // has an error; any line between is plain.
            const bool isError = !t.error.isEmpty() && i == lines.size() - 1;
            log.AddLogLine(lines[i], i == 0 ? LogInfo : isError ? LogError : LogPlain);
        }
    }
    // The last report line is the overall summary, logged as success or error by whether every row
    // arrived.
    const QString summary = accessimport::ReportLines(result).last();
    log.AddLogLine(summary, result.complete() ? LogSuccess : LogError);
}

}  // namespace

bool BeforeOpeningDatabase(const QString& folder, const Ask& ask, QString* movedTo,
                           QString* error) {
    // It is cleared first, so every early return leaves it empty unless the file was actually
    // moved.
    movedTo->clear();
    const QString base = maintenance::DatabasePath(folder);
    const accessfile::JetFormat format = accessfile::jetFormatOf(base);
    if (format == accessfile::JetFormat::None) return true;
    if (!ask) {
        *error = QStringLiteral(
                     "%1 — база данных Access (%2) прежней установки. Перенесите её "
                     "данные командой: %3")
                     .arg(native(base), accessfile::formatName(format),
                          accessimportcommand::ImportCommandFor(base, folder));
        return false;
    }
    const QString question = QStringLiteral(
                                 "Файл %1 — база данных Access (%2) прежней установки.\n\n"
                                 "Перенести её данные в новую базу? Файл будет сохранён под именем "
                                 "base-access-<дата>.mdb и не изменится.")
                                 .arg(native(base), accessfile::formatName(format));
    // On no, the result is true with movedTo empty and no error, so start-up goes on.
    if (!ask(question)) return true;
    if (!accessimport::MoveAccessDatabaseAside(base, movedTo, error)) return false;
    // The new database is made now, so that start-up opens it rather than a fallback copy of
    // the earlier installation (those are Access files as well).
    Database fresh;
    QString why;
    // Opening the base path creates the new database now. The reason from open is not used; the
    // error names only the path.
    if (!fresh.open(base, &why)) {
        *error = QStringLiteral("Невозможно открыть базу данных ") + native(base);
        return false;
    }
    return true;
}

Ask AskInWindow(QWidget* parent) {
    return [parent](const QString& question) {
        return QMessageBox::question(parent, kProgramTitle, question,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::Yes) == QMessageBox::Yes;
    };
}

bool ImportWithProgress(const QString& program, AppCore& core, const QString& file,
                        QWidget* parent) {
    LogSink& log = core.log();
    log.AddLogLine(QStringLiteral("Перенос данных из базы Access ") + native(file), LogAction);
    const QString later = QStringLiteral("Перенести данные можно и позже командой: ") +
                          accessimportcommand::ImportCommandFor(file, programfolder::path());
    QProgressDialog dialog(QStringLiteral("Проверка файла %1...").arg(native(file)),
                           QStringLiteral("Отмена"), 0, 1000, parent);
    dialog.setWindowTitle(kProgramTitle);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setValue(0);

    const int codePage = core.settings().accessCodePage;
    QString error;
    const bool readable = accessimportcommand::CheckFileApart(
        program, file, codePage,
        [&] {
            QCoreApplication::processEvents();
            return !dialog.wasCanceled();
        },
        &error);
    AccessReader reader;
    // The file is opened only if the check passed. An empty error at this point can only come from
    // a cancel, hence the "cancelled" line.
    if (!readable || !reader.open(file, codePage, &error)) {
        log.AddLogLine(error.isEmpty() ? QStringLiteral("Перенос данных отменён") : error,
                       LogError);
        log.AddLogLine(later, LogPlain);
        return false;
    }

    const accessimport::ImportResult result = accessimport::ImportDeviceTables(
        reader, core.database(), [&](const accessimport::Progress& p) {
            dialog.setLabelText(
                QStringLiteral("Перенос данных: таблица %1 (%2 из %3), строк "
                               "%4 из %5")
                    .arg(p.table)
                    .arg(p.tablesDone + 1 > p.tablesTotal ? p.tablesTotal : p.tablesDone + 1)
                    .arg(p.tablesTotal)
                    .arg(p.rowsDone)
                    .arg(p.rowsTotal));
            dialog.setValue(permille(p.rowsDone, p.rowsTotal));
            QCoreApplication::processEvents();
            // The callback returns false once Cancel was pressed.
            return !dialog.wasCanceled();
        });
    logResult(log, result);
    // The command for a later import is logged only when rows are missing.
    if (!result.complete()) log.AddLogLine(later, LogPlain);
    return result.complete();
}

}  // namespace accessstartup
