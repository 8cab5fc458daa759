#include "store/sqlite/SqliteSummaries.h"

#include <QStringList>

#include "store/HourSummaries.h"
#include "store/Schema.h"

namespace sqlitestore {

QString HourStartExpression(const QString& q) {
    // OLE date-times before 30 December 1899 count the day down and the time of day up.
    const QString day = QStringLiteral("CAST(%1 AS INTEGER)").arg(q);
    return QStringLiteral(
               "(CASE WHEN %1 >= 0 THEN CAST(%1*24 + 1e-7 AS INTEGER)/24.0 ELSE %2 - "
               "CAST((%2 - %1)*24 + 1e-7 AS INTEGER)/24.0 END)")
        .arg(q, day);
}

QString HourGroupExpression(int hours) {
    return QStringLiteral("CAST((HourStart - :First) * 24.0 / %1 + 1e-6 AS INTEGER)").arg(hours);
}

namespace {

QString triggerName(const QString& n, const char* suffix) {
    return schema::TableName(n, QLatin1String(suffix));
}

// The hour of the newest row below NEW, or of the newest row of all: one step down the key's
// index either way.
QString newestHour(const QString& n, bool belowNew) {
    return QStringLiteral("(SELECT ") + HourStartExpression(QStringLiteral("QueryDate")) +
           QStringLiteral(" FROM ") + schema::TableName(n, QStringLiteral("_T")) +
           (belowNew ? QStringLiteral(" WHERE QueryDate < NEW.QueryDate") : QString()) +
           QStringLiteral(" ORDER BY QueryDate DESC LIMIT 1)");
}

QString trigger(const QString& n, const char* name, const QString& when, const QString& body) {
    return QStringLiteral("CREATE TRIGGER ") + triggerName(n, name) +
           QStringLiteral(" AFTER INSERT ON ") + schema::TableName(n, QStringLiteral("_T")) +
           QStringLiteral(" WHEN NEW.QueryDate IS NOT NULL AND ") + when +
           QStringLiteral(" BEGIN ") + body + QStringLiteral("; END");
}

}  // namespace

QStringList CreateSummaryTriggers(const QString& n) {
    const QString newHour = HourStartExpression(QStringLiteral("NEW.QueryDate"));
    const QString closing = newestHour(n, true);
    const QString rowsOfClosing =
        QStringLiteral("QueryDate >= (%1) - 1.0/86400 AND QueryDate < (%1) + 1.0/24 AND %2 = (%1)")
            .arg(closing, HourStartExpression(QStringLiteral("QueryDate")));
    return {
        // A row of a later hour than the row before it closes that row's hour.
        trigger(
            n, "_S", closing + QStringLiteral(" < ") + newHour,
            summaries::CloseHourStatements(n, closing, rowsOfClosing).join(QStringLiteral("; "))),
        // A row that comes late, into an hour that later rows have closed, joins its summary.
        trigger(n, "_S_late", newestHour(n, false) + QStringLiteral(" > ") + newHour,
                summaries::MergeRowStatement(n, newHour, false))};
}

QStringList DropSummaryTriggers(const QString& n) {
    return {QStringLiteral("DROP TRIGGER IF EXISTS ") + triggerName(n, "_S"),
            QStringLiteral("DROP TRIGGER IF EXISTS ") + triggerName(n, "_S_late")};
}

}  // namespace sqlitestore
