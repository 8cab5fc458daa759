#include "store/postgres/PgSummaries.h"

#include <QStringList>

#include "store/HourSummaries.h"
#include "store/Schema.h"

namespace pgstore {

namespace {

// A number of its own for each meter's advisory lock, the same in every station (FNV-1a of the
// summary table's name).
qint64 lockKey(const QString& table) {
    quint64 h = 14695981039346656037ull;
    for (const char byte : table.toUtf8()) {
        h ^= quint8(byte);
        h *= 1099511628211ull;
    }
    return qint64(h);
}

}  // namespace

QString CreateSummaryFunction(const QString& n) {
    const QString table = schema::TableName(n, QStringLiteral("_S"));
    const QString current = schema::TableName(n, QStringLiteral("_T"));
    const QString close =
        summaries::CloseHourStatements(
            n, QStringLiteral("closing"),
            QStringLiteral("QueryDate >= closing AND QueryDate < closing + interval '1 hour'"))
            .join(QStringLiteral("; ")) +
        u';';
    // A table name may hold a per cent sign: no QString::arg() over texts that hold one.
    auto newestHour = [&](const QString& condition) {
        return QStringLiteral("(SELECT date_trunc('hour', QueryDate) FROM ") + current + condition +
               QStringLiteral(" ORDER BY QueryDate DESC LIMIT 1)");
    };
    // Stations that store rows of one meter at the same time take turns here; the look at the
    // newest rows comes after the turn begins, so it sees the other station's committed row.
    return QStringLiteral("CREATE OR REPLACE FUNCTION ") + table +
           QStringLiteral(
               "() RETURNS trigger LANGUAGE plpgsql AS $body$ DECLARE this_hour timestamp; "
               "closing timestamp; newest timestamp; BEGIN IF NEW.QueryDate IS NULL THEN RETURN "
               "NULL; END IF; PERFORM pg_advisory_xact_lock(%1); this_hour := date_trunc('hour', "
               "NEW.QueryDate); SELECT ")
               .arg(lockKey(table)) +
           newestHour(QStringLiteral(" WHERE QueryDate < NEW.QueryDate")) + QStringLiteral(", ") +
           newestHour(QString()) + QStringLiteral(" INTO closing, newest; ") +
           // A row of a later hour than the row before it closes that row's hour; a row that
           // comes late, into an hour that later rows have closed, joins its summary.
           QStringLiteral("IF closing < this_hour THEN ") + close +
           QStringLiteral(" END IF; IF newest > this_hour THEN ") +
           summaries::MergeRowStatement(n, QStringLiteral("this_hour"), true) +
           QStringLiteral("; END IF; RETURN NULL; END $body$");
}

QString DropSummaryTrigger(const QString& n) {
    return QStringLiteral("DROP TRIGGER IF EXISTS keep_hour_summaries ON ") +
           schema::TableName(n, QStringLiteral("_T"));
}

QString CreateSummaryTrigger(const QString& n) {
    return QStringLiteral("CREATE TRIGGER keep_hour_summaries AFTER INSERT ON ") +
           schema::TableName(n, QStringLiteral("_T")) +
           QStringLiteral(" FOR EACH ROW EXECUTE FUNCTION ") +
           schema::TableName(n, QStringLiteral("_S")) + QStringLiteral("()");
}

QString HourGroupExpression(int hours) {
    return QStringLiteral(
               "floor(extract(epoch FROM (HourStart - CAST(:First AS timestamp))) / "
               "%1.0 + 0.000001)")
        .arg(3600 * hours);
}

QString DropSummaryFunction(const QString& n) {
    return QStringLiteral("DROP FUNCTION IF EXISTS ") + schema::TableName(n, QStringLiteral("_S")) +
           QStringLiteral("() CASCADE");
}

}  // namespace pgstore
