#pragma once

#include <QString>
#include <QStringList>

// The server's text of a statement written in the program's dialect (see SqlDialect.h): names
// between grave accents or brackets become double-quoted identifiers, DateValue('dd.MM.yyyy') and
// TimeValue('HH:mm:ss') become timestamp and interval literals, the desktop column types become
// timestamp, double precision and integers, :Name parameters become $1, $2, ... and a one-row
// INSERT ... VALUES gains ON CONFLICT DO NOTHING, so that a row whose key is already there is
// reported by its count of 0 instead of aborting the transaction it belongs to.
namespace pgdialect {

struct Translation {
    QString text;
    QStringList parameters;        // the name of $1, $2, ... without the colon
    bool conflictSkipped = false;  // ON CONFLICT DO NOTHING was added
    QString error;                 // set when the statement cannot be given to the server safely
};

Translation Translate(const QString& statement);

// Longest identifier the server keeps whole, in bytes of UTF-8; a longer one would be cut and
// could name another table.
constexpr int kMaxIdentifierBytes = 63;

// A name as a double-quoted identifier, quotes inside doubled.
QString QuoteIdentifier(const QString& name);

// The server's text of a date-time as days since 30 December 1899: 'yyyy-MM-dd HH:mm:ss.zzz'.
QString TimestampText(double oleDate);
// Microseconds since 1 January 2000 (the server's binary timestamp) as days since 30 December
// 1899, with the same arithmetic as the program's own date-times so equal times compare equal.
double OleFromServerMicroseconds(long long microseconds);

}  // namespace pgdialect
