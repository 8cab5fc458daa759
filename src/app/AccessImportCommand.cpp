#include "app/AccessImportCommand.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>

#include "app/CommandLine.h"
#include "app/ConsoleOutput.h"
#include "core/IniFile.h"
#include "core/ProgramFolder.h"
#include "core/Settings.h"
#include "import/AccessFile.h"
#include "import/AccessImport.h"
#include "import/AccessReader.h"
#include "store/Database.h"
#include "store/Maintenance.h"

namespace accessimportcommand {

namespace {

QString quoted(const QString& path) {
    return u'"' + QDir::toNativeSeparators(path) + u'"';
}

int settingsCodePage() {
    IniFile ini(programfolder::file(programfolder::settingsFileName()));
    Settings settings;
    settings.load(ini);
    return settings.accessCodePage;
}

}  // namespace

QString LibraryWarningsError(const QString& file, const QString& warnings) {
    QStringList lines;
    for (const QString& line : warnings.split(u'\n'))
        if (!line.trimmed().isEmpty()) lines << line.trimmed();
    QString text = QDir::toNativeSeparators(file) +
                   QStringLiteral(
                       ": файл повреждён, часть его страниц не читается; ничего не "
                       "перенесено. Библиотека чтения Access сообщила: ") +
                   lines.value(0);
    if (lines.size() > 1)
        text += QStringLiteral(" (и ещё сообщений: %1, последнее: %2)")
                    .arg(lines.size() - 1)
                    .arg(lines.last());
    return text;
}

QString ImportCommandFor(const QString& file, const QString& folder) {
    return QStringLiteral("ulm12db --import-access %1 --folder %2")
        .arg(quoted(QFileInfo(file).absoluteFilePath()), quoted(QDir(folder).absolutePath()));
}

bool CheckFileApart(const QString& program, const QString& file, int codePage,
                    const std::function<bool()>& keepWaiting, QString* error) {
    QProcess check;
    check.setProgram(program);
    check.setArguments({QStringLiteral("--check-access"), file, QStringLiteral("--code-page"),
                        QString::number(codePage)});
    check.setProcessChannelMode(QProcess::SeparateChannels);
    // The library's debugging options would print on standard error, where its read warnings
    // are taken as faults of the file.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MDBOPTS"));
    check.setProcessEnvironment(environment);
    check.start();
    if (!check.waitForStarted()) {
        *error = QStringLiteral("Не удалось запустить проверку файла: ") + check.errorString();
        return false;
    }
    while (!check.waitForFinished(100)) {
        if (check.state() == QProcess::NotRunning) break;
        if (keepWaiting && !keepWaiting()) {
            check.kill();
            check.waitForFinished();
            error->clear();
            return false;
        }
    }
    const QString said = QString::fromUtf8(check.readAllStandardError()).trimmed();
    if (check.exitStatus() == QProcess::CrashExit) {
        *error = QDir::toNativeSeparators(file) +
                 QStringLiteral(": чтение файла прервалось аварийно — файл повреждён");
        return false;
    }
    if (check.exitCode() != 0) {
        *error = said.isEmpty() ? QStringLiteral("Файл не читается") : said.split('\n').last();
        return false;
    }
    // The Jet library reads on past a page it cannot read (a zeroed page, one beyond the end of
    // a cut file) and only warns on standard error: what was on that page would be left out of
    // the import without a word.
    if (!said.isEmpty()) {
        *error = LibraryWarningsError(file, said);
        return false;
    }
    return true;
}

int RunCheckCommand(const CommandLine& cmd) {
    // Standard error of this process carries the Jet library's read warnings, each a fault of the
    // file for the importing process; Qt's own remarks would pass for them.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    AccessReader reader;
    QString error;
    const int codePage = cmd.codePage > 0 ? cmd.codePage : AccessReader::kDefaultCodePage;
    if (!reader.open(cmd.accessFile, codePage, &error) ||
        !accessimport::ReadDeviceTablesWhole(reader, &error)) {
        printLine(stderr, error);
        return 1;
    }
    return 0;
}

int RunImportCommand(const QString& program, const CommandLine& cmd) {
    const QString folder = programfolder::path();
    const QString base = maintenance::DatabasePath(folder);
    QString file = QFileInfo(cmd.accessFile).absoluteFilePath();
    if (!QFileInfo::exists(file)) {
        printLine(stderr, QDir::toNativeSeparators(file) + QStringLiteral(": файл не найден"));
        return 1;
    }
    const int codePage = settingsCodePage();
    QString error;
    // Everything that can refuse the file comes before the store is opened: a file that cannot
    // be read leaves the folder as it was.
    if (!CheckFileApart(program, file, codePage, {}, &error)) {
        printLine(stderr, error);
        return 1;
    }
    const bool fileIsTheStore =
        QFileInfo(file).canonicalFilePath() == QFileInfo(base).canonicalFilePath();
    if (fileIsTheStore) {
        if (!accessimport::MoveAccessDatabaseAside(base, &file, &error)) {
            printLine(stderr, error);
            return 1;
        }
        printLine(stdout, QStringLiteral("%1 сохранён как %2")
                              .arg(QDir::toNativeSeparators(base), QDir::toNativeSeparators(file)));
    } else if (accessfile::isJetFile(base)) {
        printLine(stderr, QStringLiteral("%1 — тоже база данных Access; сначала перенесите её: %2")
                              .arg(QDir::toNativeSeparators(base), ImportCommandFor(base, folder)));
        return 1;
    }

    AccessReader reader;
    if (!reader.open(file, codePage, &error)) {
        printLine(stderr, error);
        return 1;
    }
    Database db;
    QString message;
    // What opening the folder's database says (a new database made, log files set aside) goes
    // to standard output with the import's own lines.
    PrintedLog log;
    // A new database takes the place of the one set aside; the fallback copies are not looked
    // at then (those of an earlier installation are Access files as well).
    bool opened = false;
    if (fileIsTheStore) {
        opened = db.open(base, &message);
    } else {
        const maintenance::OpenResult result = maintenance::OpenDatabase(db, folder, log);
        opened = result.opened;
        message = result.message;
    }
    if (!opened) {
        printLine(stderr, message.isEmpty() ? QStringLiteral("Невозможно открыть базу данных ") +
                                                  QDir::toNativeSeparators(base)
                                            : message);
        return 1;
    }
    const accessimport::ImportResult result = accessimport::ImportDeviceTables(reader, db);
    for (const QString& line : accessimport::ReportLines(result)) printLine(stdout, line);
    return result.complete() ? 0 : 1;
}

}  // namespace accessimportcommand
