/*
 * Builds reports for a list of meters, from the window, from a shared runner, and from the command
 * line. RunReports first converts any old-format templates through the office queue. Only after
 * the last conversion does it hand over to makeReports, which makes one report per meter over a
 * single shared link and queues printing. BuildReport gathers the selected rows, asks for the
 * dates and shows a cancellable progress dialog. RunReportCommand does the same work synchronously
 * without a window: it writes the saved paths to stdout, prints each report as it goes, and
 * returns an exit code.
 */
#include "app/ReportCommand.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QTreeWidget>
#include <QUrl>
#include <cstdio>
#include <memory>

#include "app/AppCore.h"
#include "app/CommandLine.h"
#include "app/TKovixFrm.h"
#include "core/OleDate.h"
#include "core/ProgramFolder.h"
#include "link/Tmod07.h"
#include "reports/Office.h"
#include "reports/ReportBuilder.h"
#include "reports/TFrmDateSel.h"
#include "reports/Templates.h"
#include "store/postgres/ServerStore.h"

namespace {

// Returns the first in-use slot whose device number matches, or -1 when no slot matches.
int slotOfDevice(AppCore& core, const QString& number) {
    for (int i = 0; i < DeviceTable::size(); ++i)
        if (core.devices()[i].InUse && core.devices()[i].DevNumber == number) return i;
    return -1;
}

// Progress is asked before each report with the 0-based index, and a false answer stops the loop.
// The slot is looked up again for each report, because events served while earlier reports are
// made can delete a meter. The one link is closed after the last report.
void makeReports(AppCore& core, const QStringList& deviceNumbers,
                 const reports::ReportRequest& request, office::Queue& office,
                 const ReportProgress& progress) {
    reports::ReportRequest q = request;
    q.convertOldTemplates = false;  // done in the background before
    Tmod07 link;
    const Settings& s = core.settings();
    link.SetPortNamer([&s](int port) { return s.serialPortName(port); });
    for (int i = 0; i < deviceNumbers.size(); ++i) {
        const QString& number = deviceNumbers[i];
        if (progress && !progress(i, number)) break;  // stopped between two reports
        const int slot = slotOfDevice(core, number);
        if (slot < 0) continue;  // deleted meanwhile
        const QString saved = reports::MakeReport(core.database(), core.devices()[slot], link, q,
                                                  programfolder::path(), core.log(),
                                                  [] { QCoreApplication::processEvents(); });
        if (saved.isEmpty() || !request.print) continue;
        LogSink* log = &core.log();
        // Printing is queued. The callback holds only copies and the log pointer, because it can
        // run after this function has returned.
        office.print(saved, [log, number, saved](bool ok, const QString& message) {
            if (ok)
                log->AddLogLine(reports::PrintedLine(number, saved), LogSuccess);
            else
                log->AddLogLine(reports::NotPrintedLine(number, message), LogError);
        });
    }
    link.Close();
}

}  // namespace

// Without old templates, everything runs at once and `made` follows. Otherwise one conversion is
// queued per file, and a shared counter decides which callback goes on. With 3 files, the counter
// goes 3 to 2 to 1 to 0, and only the callback that brings it to 0 makes the reports. `core` and
// `office` are captured by reference, so they must outlive the conversions.
void RunReports(AppCore& core, const QStringList& deviceNumbers,
                const reports::ReportRequest& request, office::Queue& office,
                std::function<void()> made, ReportProgress progress) {
    const QString folder = programfolder::file(QStringLiteral("Templates"));
    const QStringList old = templates::OldTemplatesToConvert(folder);
    if (old.isEmpty()) {
        makeReports(core, deviceNumbers, request, office, progress);
        if (made) made();
        return;
    }
    // The reports follow the last conversion; a template that could not be converted is
    // replaced by ours when the report is made.
    auto left = std::make_shared<int>(int(old.size()));
    LogSink* log = &core.log();
    for (const QString& xls : old) {
        office.convertToXlsx(xls, folder, [=, &core, &office](bool ok, const QString& message) {
            if (!ok) log->AddLogLine(message, LogError);
            if (--*left > 0) return;
            makeReports(core, deviceNumbers, request, office, progress);
            if (made) made();
        });
    }
}

void BuildReport(TKovixFrm& window, AppCore& core, TFrmDateSel& dialog, office::Queue& office) {
    std::vector<int> targets;
    // Rows are walked from the last to the first, so the reports are made in bottom-to-top order
    // of the list. Rows without a slot, or whose slot is no longer in use, are skipped.
    for (int i = window.deviceList()->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = window.deviceList()->topLevelItem(i);
        const int slot = window.slotOfRow(row);
        if (row->isSelected() && slot >= 0 && core.devices()[slot].InUse) targets.push_back(slot);
    }
    if (targets.empty()) {
        QMessageBox::information(&window, QStringLiteral("Информация"),
                                 QStringLiteral("Не выбрано ни одного прибора"));
        return;
    }
    if (dialog.exec() != QDialog::Accepted) return;
    reports::ReportRequest request{dialog.daily(), dialog.begin(), dialog.end(), dialog.print()};
    QStringList numbers;
    for (int slot : targets) numbers << core.devices()[slot].DevNumber;
    const bool explore = dialog.explore();
    QPointer<TKovixFrm> shown(&window);
    // Many reports take a while: a progress dialog that paints and can stop between two
    // reports, while the events keep running between the steps of each.
    QPointer<QProgressDialog> steps =
        new QProgressDialog(QStringLiteral("Создание отчетов..."), QStringLiteral("Прервать"), 0,
                            int(numbers.size()), &window);
    steps->setObjectName(QStringLiteral("ReportProgress"));
    steps->setWindowTitle(QStringLiteral("Отчеты"));
    steps->setWindowModality(Qt::WindowModal);
    steps->setMinimumDuration(0);
    steps->setAutoClose(false);
    steps->setAutoReset(false);
    steps->show();
    const auto total = numbers.size();
    // Returns true when the dialog is gone, so closing the window does not stop the reports. The
    // value is the number of reports already made, while the label counts from 1. For example,
    // index 0 of 3 shows "1 из 3" with the bar at 0.
    auto progress = [steps, total](int index, const QString& number) {
        if (!steps) return true;
        steps->setValue(index);
        steps->setLabelText(QStringLiteral("Отчет по прибору №") + number + QStringLiteral(" (") +
                            QString::number(index + 1) + QStringLiteral(" из ") +
                            QString::number(total) + u')');
        QCoreApplication::processEvents();
        return !steps->wasCanceled();
    };
    RunReports(
        core, numbers, request, office,
        [shown, explore, steps] {
            // The dialog is deleted through the event loop rather than at once, because this runs
            // from inside the report chain. The window pointer is checked because the window may
            // have closed while events were served.
            if (steps) steps->deleteLater();
            if (explore)
                QDesktopServices::openUrl(
                    QUrl::fromLocalFile(programfolder::file(QStringLiteral("Reports/"))));
            if (shown) shown->RefreshAllRows();  // values, statuses and selection stay
        },
        progress);
}

// Exit codes: 2 for dates that cannot be read or a daily interval that runs backwards, 1 when any
// report was not saved, failed to print or lacks its header, and 0 otherwise. An empty end date
// makes the interval the single day given as the start.
int RunReportCommand(AppCore& core, const CommandLine& cmd) {
    double begin = 0, end = 0;
    if (!oledate::parseDate(cmd.from, &begin) ||
        !oledate::parseDate(cmd.to.isEmpty() ? cmd.from : cmd.to, &end)) {
        std::fprintf(stderr, "ulm12db: dates are written DD.MM.YYYY\n");
        return 2;
    }
    const bool daily = cmd.reportKind == QLatin1String("daily");
    if (daily && begin > end) {
        std::fprintf(stderr, "%s\n", "Недопустимый интервал дат");
        return 2;
    }
    // The connection has no context object, so every log line from here on is also written to
    // stderr for as long as the log exists.
    QObject::connect(&core.log(), &EventLog::lineAdded, [](const LogLine& line) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(EventLog::TextLine(line)));
    });
    Tmod07 link;
    const Settings& s = core.settings();
    link.SetPortNamer([&s](int port) { return s.serialPortName(port); });
    const reports::ReportRequest request{daily, begin, end, cmd.print};
    bool allSaved = true;
    QStringList withoutHeader;  // meters of the list whose header could not be read
    QStringList numbers = cmd.devices;
    // The numbers given explicitly come first, followed by every in-use slot in table order.
    if (cmd.allDevices)
        for (int i = 0; i < DeviceTable::size(); ++i)
            if (core.devices()[i].InUse) numbers << core.devices()[i].DevNumber;
    for (const QString& number : numbers) {
        int slot = -1;
        for (int i = 0; i < DeviceTable::size() && slot < 0; ++i)
            if (core.devices()[i].InUse && core.devices()[i].DevNumber == number) slot = i;
        TDevItem otherStation;  // a meter of another station on a shared store: no snapshot
        // A number that is not in the local table but is in the shared store gets a default device
        // record carrying only its number, so its report is made without a local snapshot.
        if (slot < 0 && serverstore::StoredDeviceNumbers(core.database()).contains(number)) {
            otherStation.DevNumber = number;
        } else if (slot < 0) {
            core.log().AddLogLine(
                QStringLiteral("Прибор ") + number + QStringLiteral(" не найден в списке приборов"),
                LogError);
            allSaved = false;
            continue;
        }
        const QString saved =
            reports::MakeReport(core.database(), slot < 0 ? otherStation : core.devices()[slot],
                                link, request, programfolder::path(), core.log());
        if (saved.isEmpty()) {
            allSaved = false;
            continue;
        }
        // The snapshot marks a meter it tried and failed to read (one behind a modem is not
        // dialled for its header, as in the window).
        if (slot >= 0 && core.devices()[slot].Status == StatusLinkError) withoutHeader << number;
        // One native path per saved report, flushed at once, so a script reading stdout sees each
        // report as soon as it is made.
        std::printf("%s\n", qUtf8Printable(QDir::toNativeSeparators(saved)));
        std::fflush(stdout);
        if (!request.print) continue;
        // Nothing else runs on the command line: waiting for the printer is fine here.
        QString message;
        if (office::Print(saved, &message)) {
            core.log().AddLogLine(reports::PrintedLine(number, saved), LogSuccess);
        } else {
            core.log().AddLogLine(reports::NotPrintedLine(number, message), LogError);
            allSaved = false;
        }
    }
    // A report without its meter's header is saved but not complete: the job must not look
    // successful.
    if (!withoutHeader.isEmpty())
        core.log().AddLogLine(QStringLiteral("Не удалось прочитать данные шапки отчета из приборов "
                                             "(отчеты сохранены без них): ") +
                                  withoutHeader.join(QStringLiteral(", ")),
                              LogError);
    return allSaved && withoutHeader.isEmpty() ? 0 : 1;
}
