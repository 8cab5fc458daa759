#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

// The program's date-time: days since 30 December 1899 as a double, the fraction being the time
// of day (the OLE Automation date, also the column type of the database). Values are local time
// without a zone.
namespace oledate {

double fromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                 int msec = 0);
double fromDateTime(const QDateTime& dt);
double fromDate(const QDate& date);
QDateTime toDateTime(double value);  // to the millisecond
double now();

// The fixed short date and long time formats of the program: dd.MM.yyyy and HH:mm:ss.
QString dateText(double value);
QString timeText(double value);
QString dateTimeText(double value);  // date, blank, time
QString dateText(const QDateTime& dt);
QString timeText(const QDateTime& dt);

// Parses exactly dd.MM.yyyy (one-digit day and month accepted) or HH:mm:ss (H:mm[:ss] accepted);
// returns false for anything else.
bool parseDate(const QString& text, double* value);
bool parseTime(const QString& text, double* fraction);

}  // namespace oledate
