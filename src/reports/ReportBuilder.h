#pragma once

#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>

#include "reports/Xlsx.h"

class Database;
class LogSink;
class SqlCursor;
class Tmod07;
struct TDevItem;

namespace reports {

// Header values of a report, read from the device (or its configuration already held).
struct ReportHeader {
    QString HeaderNumber;
    float SettingA = 0, SettingB = 0, SettingC = 0, NominalDiameter = 0;
    std::uint8_t SettingByteA = 0, SettingByteB = 0;
    double HeaderVplus = 0, HeaderVminus = 0, DeviceClock = 0;
};

// Fills the header from the slot, reading identification, configuration and current values over
// `link` first when the slot does not hold its configuration (never for a modem device). Logs
// and sets StatusLinkError on failure; the header is then all zero. `letEventsRun` is called
// between reads so the window stays responsive.
bool ReadReportSnapshot(TDevItem& slot, Tmod07& link, LogSink& log, ReportHeader* header,
                        const std::function<void()>& letEventsRun = {});
// The header from a slot whose memory image is held.
ReportHeader HeaderFromSlot(const TDevItem& slot);

struct ReportRecord {
    double StatDate = 0, Vplus = 0, dVplus = 0, Vminus = 0, dVminus = 0;
    float Twork = 0, Tmin = 0, Tmax = 0, Ttn = 0;
    float dTwork = 0, dTmin = 0, dTmax = 0, dTtn = 0;
    std::uint8_t Events = 0;
};
using ReportRows = std::array<ReportRecord, 64>;

// Reads at most 34 rows (the base row and 33 more) with their differences; returns how many.
int ReadReportRows(SqlCursor& cursor, ReportRows* rows);

void FillCommonCells(xlsx::Block& block, const ReportHeader& header, double begin, double end);
void FillDailyCells(xlsx::Block& block, const ReportHeader& header, const ReportRows& rows,
                    double begin, double end);
void FillHourlyCells(xlsx::Block& block, const ReportRows& rows, double day);

struct ReportRequest {
    bool daily = true;
    double begin = 0;    // a date at midnight
    double end = 0;      // daily only
    bool print = false;  // the caller prints the saved report (see PrintedLine)
    // Convert an old .xls template here (waiting for LibreOffice); the window converts them in
    // the background before it asks for reports.
    bool convertOldTemplates = true;
};

// The saved report's name in `reportsFolder`: the device number with every character a file name
// cannot hold replaced by "_" (control characters among them) and shortened so that the whole
// name fits the file system's 255 bytes, then "_D_" or "_H_" and the stamp; "-2", "-3", ... are
// added when a report of that name exists already, so no report overwrites another.
QString ReportFileName(const QString& reportsFolder, const QString& deviceNumber, bool daily,
                       const QDateTime& now);

// The report rows of device `n` for the request (at most 34 with their differences): how many,
// or -1 with the store's reason.
int LoadReportRows(Database& db, const QString& n, const ReportRequest& q, ReportRows* rows,
                   QString* error);
// The report workbook from its rows and header, written into a copy of the template of
// `templatesFolder` at `output`. False with the reason.
bool SaveReportWorkbook(const ReportRows& rows, const ReportHeader& header, const ReportRequest& q,
                        const QString& templatesFolder, const QString& output, QString* failure);

// One device's report: query, rows, snapshot, the block written into a copy of the template,
// saved. Returns the saved file, or empty with the reason logged. Printing is the caller's: the
// window prints in the background, the command line waits for it.
QString MakeReport(Database& db, TDevItem& slot, Tmod07& link, const ReportRequest& request,
                   const QString& programFolder, LogSink& log,
                   const std::function<void()>& letEventsRun = {});

// The log lines of a print's end: sent (level 1), failed (level 2).
QString PrintedLine(const QString& deviceNumber, const QString& workbook);
QString NotPrintedLine(const QString& deviceNumber, const QString& message);

}  // namespace reports
