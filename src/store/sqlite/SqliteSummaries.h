#pragma once

#include <QString>
#include <QStringList>

// The file store's side of the hourly summaries (see store/HourSummaries.h): the insert triggers
// on <N>_T that keep <N>_S. Only built-in SQL, so that any program that writes the file (an
// older version of this one, the sqlite3 shell) keeps the summaries too.
namespace sqlitestore {

QStringList CreateSummaryTriggers(const QString& deviceNumber);
QStringList DropSummaryTriggers(const QString& deviceNumber);
// The hour of an OLE date-time expression, as summaries::HourStart computes it.
QString HourStartExpression(const QString& stamp);
// The number of the group of `hours` whole hours from :First that HourStart lies in.
QString HourGroupExpression(int hours);

}  // namespace sqlitestore
