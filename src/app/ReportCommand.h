#pragma once

#include <QStringList>
#include <functional>

#include "reports/ReportBuilder.h"

namespace office {
class Queue;
}
class AppCore;
class TKovixFrm;
class TFrmDateSel;
struct CommandLine;

// The report command from the window: the selected devices, bottom row first, after the
// interval dialog; the device list's rows are refreshed at the end (values, statuses and the
// selection stay).
void BuildReport(TKovixFrm& window, AppCore& core, TFrmDateSel& dialog, office::Queue& office);

// The window's reports of the devices named: old .xls templates are converted in the background
// first, then each report is made and, when asked, queued for printing. LibreOffice never holds
// the main thread; its end or failure is logged. `made` runs once the reports are saved (the
// prints may still be running).
// Called before the report of deviceNumbers[index]; false stops before it.
using ReportProgress = std::function<bool(int index, const QString& deviceNumber)>;

void RunReports(AppCore& core, const QStringList& deviceNumbers,
                const reports::ReportRequest& request, office::Queue& office,
                std::function<void()> made = {}, ReportProgress progress = {});

// ulm12db --report ...: the same report steps for the named devices. Prints each saved file on
// standard output and the log lines on standard error; returns the exit code (0 all saved,
// and printed with --print; 2 usage; 1 otherwise).
int RunReportCommand(AppCore& core, const CommandLine& cmd);
