#pragma once

class AppCore;
class TKovixFrm;
class TFrmDateSel;
struct CommandLine;

// The report command from the window: the selected devices, bottom row first, after the
// interval dialog; the device list is rebuilt at the end.
void BuildReport(TKovixFrm& window, AppCore& core, TFrmDateSel& dialog);

// ulm12db --report ...: the same report steps for the named devices. Prints each saved file on
// standard output and the log lines on standard error; returns the exit code (0 all saved,
// 2 usage, 1 otherwise).
int RunReportCommand(AppCore& core, const CommandLine& cmd);
