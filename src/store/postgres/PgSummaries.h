#pragma once

#include <QString>

// The server's side of the hourly summaries (see store/HourSummaries.h): a function per meter,
// named like its summary table, run by a row trigger on <N>_T. A row that ON CONFLICT DO NOTHING
// skips (another station stored it first) inserts nothing and so fires nothing.
namespace pgstore {

QString CreateSummaryFunction(const QString& deviceNumber);
// Dropped first: another station may have made the same meter's trigger a moment earlier.
QString DropSummaryTrigger(const QString& deviceNumber);
QString CreateSummaryTrigger(const QString& deviceNumber);
QString DropSummaryFunction(const QString& deviceNumber);
// The number of the group of `hours` whole hours from :First that HourStart lies in.
QString HourGroupExpression(int hours);

}  // namespace pgstore
