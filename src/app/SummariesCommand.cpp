/*
 * Builds the hourly summaries of every meter whose summaries are not complete, either from the
 * command line or after a start-up offer in the main window. BuildAll does the work for both: it
 * asks summaries for the list of meters, builds them one at a time and reports through the print
 * callback. Its optional keepGoing callback lets the caller show progress and stop the build.
 * OfferInWindow puts a question and a progress dialog around BuildAll, and the dialog's Cancel
 * button feeds keepGoing. Run opens the store named by the settings and prints every line to the
 * console.
 */
#include "app/SummariesCommand.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressDialog>
#include <cstdio>

#include "app/ConsoleOutput.h"
#include "core/IniFile.h"
#include "core/LogSink.h"
#include "core/ProgramFolder.h"
#include "core/Settings.h"
#include "core/Version.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

namespace summariescommand {

namespace {

// Counts the rows of the meter's "_T" table; the count serves only as the "of N" figure in
// progress lines. A failed prepare or a query with no row gives 0.
qint64 rowCount(Database& db, const QString& n) {
    auto cursor = db.prepare(QStringLiteral("SELECT COUNT(*) FROM ") +
                             schema::TableName(n, QStringLiteral("_T")));
    return cursor && cursor->next() ? cursor->columnInt(0) : 0;
}

}  // namespace

Outcome BuildAll(Database& db, const std::function<void(const QString&, bool)>& print,
                 const std::function<bool(const QString&, qint64, qint64)>& keepGoing) {
    Outcome outcome;
    qint64 totalRows = 0, totalHours = 0;
    const QStringList meters = summaries::MetersWithoutSummaries(db);
    if (meters.isEmpty()) {
        print(QStringLiteral("Часовые сводки всех приборов уже построены"), false);
        return outcome;
    }
    for (const QString& n : meters) {
        const qint64 total = rowCount(db, n);
        QElapsedTimer sincePrinted;
        // The callback gets the number of rows built so far. A timer that was never started is
        // invalid, so the first call always prints; later calls print at most once per 1000 ms.
        // Returning false stops the build, and without keepGoing the build always goes on.
        const summaries::BuildResult r = summaries::Build(db, n, [&](std::int64_t rows) {
            if (!sincePrinted.isValid() || sincePrinted.elapsed() >= 1000) {
                sincePrinted.start();
                print(QStringLiteral("%1: %2 из %3 строк...").arg(n).arg(rows).arg(total), false);
            }
            return !keepGoing || keepGoing(n, rows, total);
        });
        totalRows += r.rows;
        totalHours += r.hours;
        // A failed meter marks the outcome as not ok, and the loop moves on to the next meter. It
        // stops only once the database reports that it is away.
        if (!r.ok) {
            outcome.ok = false;
            print(QStringLiteral("%1: часовые сводки не построены: %2").arg(n, r.error), true);
            if (db.isAway()) break;
            continue;
        }
        // A cancel ends the whole run, not just this meter, and the meter's rows still count in
        // the totals.
        if (r.cancelled) {
            outcome.ok = false;
            outcome.cancelled = true;
            print(QStringLiteral("%1: прервано, строк %2; построение продолжится с этого места")
                      .arg(n)
                      .arg(r.rows),
                  false);
            break;
        }
        // outcome.meters counts only the meters built to the end, while totalRows and totalHours
        // also take in the rows and hours of failed and cancelled meters.
        ++outcome.meters;
        print(QStringLiteral("%1: строк %2, часов %3").arg(n).arg(r.rows).arg(r.hours), false);
    }
    print(QStringLiteral("Итого: приборов %1, строк %2, часов %3")
              .arg(outcome.meters)
              .arg(totalRows)
              .arg(totalHours),
          false);
    return outcome;
}

// Returns false without asking when the store is not open or when no meter is missing summaries.
bool OfferInWindow(Database& db, LogSink& log, QWidget* parent,
                   const std::function<bool(const QString&)>& ask) {
    if (!db.isOpen()) return false;
    const QStringList missing = summaries::MetersWithoutSummaries(db);
    if (missing.isEmpty()) return false;
    const QString question =
        QStringLiteral(
            "Для приборов (%1) нет часовых сводок текущих значений: графики за "
            "длинные периоды строятся по всем строкам и медленно. Построить сводки "
            "сейчас? Это можно сделать и позже командой ulm12db --build-summaries.")
            .arg(missing.size());
    // A given ask replaces the message box; only a yes answer goes on to the build.
    const bool yes =
        ask ? ask(question)
            : QMessageBox::question(parent, kProgramTitle, question,
                                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    if (!yes) return false;
    log.AddLogLine(QStringLiteral("Построение часовых сводок"), LogAction);
    // The dialog counts from 0 to 1000 for the current meter, shows at once and stays open after
    // reaching its maximum. Being application-modal, it blocks the other windows during the build.
    QProgressDialog dialog(QStringLiteral("Построение часовых сводок..."), QStringLiteral("Отмена"),
                           0, 1000, parent);
    dialog.setWindowTitle(kProgramTitle);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    const Outcome outcome = BuildAll(
        db,
        [&](const QString& line, bool error) { log.AddLogLine(line, error ? LogError : LogPlain); },
        [&](const QString& meter, qint64 rows, qint64 total) {
            dialog.setLabelText(
                QStringLiteral("Построение часовых сводок: прибор %1, строк %2 из %3")
                    .arg(meter)
                    .arg(rows)
                    .arg(total));
            // Per-mille of the current meter, for example 250 of 1000 rows gives 250, and 5000 of
            // 4000 is capped at 1000. A total of 0 gives 0 and avoids a division by zero.
            // processEvents lets the dialog repaint and register Cancel while the build runs on
            // this thread.
            dialog.setValue(total > 0 ? int(std::min<qint64>(1000, rows * 1000 / total)) : 0);
            QCoreApplication::processEvents();
            return !dialog.wasCanceled();
        });
    // False after a cancel as well as after any failed meter.
    return outcome.ok;
}

// Loads the settings from the ini file in the program folder and opens their store. On failure it
// prints the message to stderr and exits with 1. No keepGoing is passed, so this build runs to the
// end of every meter.
int Run() {
    DatabaseSettings settings;
    settings.load(IniFile(programfolder::file(programfolder::settingsFileName())));
    Database db;
    PrintedLog log;
    const maintenance::OpenResult opened =
        serverstore::OpenStore(db, programfolder::path(), settings, log);
    if (!opened.opened) {
        printLine(stderr, opened.message);
        return 1;
    }
    printLine(stdout, QStringLiteral("Построение часовых сводок: ") + db.location());
    const Outcome outcome = BuildAll(
        db, [](const QString& line, bool error) { printLine(error ? stderr : stdout, line); });
    return outcome.ok ? 0 : 1;
}

}  // namespace summariescommand
