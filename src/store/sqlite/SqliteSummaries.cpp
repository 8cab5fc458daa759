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

QString CreateSummaryTrigger(const QString& n) {
    QStringList columns{QStringLiteral("HourStart"), QStringLiteral("RowCount"),
                        QStringLiteral("FirstDate"), QStringLiteral("LastDate")};
    QStringList values{HourStartExpression(QStringLiteral("NEW.QueryDate")), QStringLiteral("1"),
                       QStringLiteral("NEW.QueryDate"), QStringLiteral("NEW.QueryDate")};
    QStringList updates{QStringLiteral("RowCount = RowCount + 1")};
    for (int v = 0; v < summaries::kValues; ++v) {
        const QString name = QLatin1String(summaries::ValueName(v));
        const QString value = QStringLiteral("coalesce(NEW.%1, 0)").arg(name);
        for (const char* part : {"Min", "Max", "First", "Last", "Sum"}) {
            columns << name + QLatin1String(part);
            values << value;
        }
        updates << QStringLiteral("%1Min = min(%1Min, excluded.%1Min)").arg(name)
                << QStringLiteral("%1Max = max(%1Max, excluded.%1Max)").arg(name)
                << QStringLiteral(
                       "%1First = CASE WHEN excluded.FirstDate < FirstDate THEN "
                       "excluded.%1First ELSE %1First END")
                       .arg(name)
                << QStringLiteral(
                       "%1Last = CASE WHEN excluded.LastDate >= LastDate THEN "
                       "excluded.%1Last ELSE %1Last END")
                       .arg(name)
                << QStringLiteral("%1Sum = %1Sum + excluded.%1Sum").arg(name);
    }
    // The stamps last: every SET term sees the row as it was before this update.
    updates << QStringLiteral("FirstDate = min(FirstDate, excluded.FirstDate)")
            << QStringLiteral("LastDate = max(LastDate, excluded.LastDate)");
    return QStringLiteral("CREATE TRIGGER ") + schema::TableName(n, QStringLiteral("_S")) +
           QStringLiteral(" AFTER INSERT ON ") + schema::TableName(n, QStringLiteral("_T")) +
           QStringLiteral(" WHEN NEW.QueryDate IS NOT NULL BEGIN INSERT INTO ") +
           schema::TableName(n, QStringLiteral("_S")) + QStringLiteral(" (") + columns.join(u',') +
           QStringLiteral(") VALUES (") + values.join(u',') +
           QStringLiteral(") ON CONFLICT(HourStart) DO UPDATE SET ") + updates.join(u',') +
           QStringLiteral("; END");
}

QString DropSummaryTrigger(const QString& n) {
    return QStringLiteral("DROP TRIGGER IF EXISTS ") + schema::TableName(n, QStringLiteral("_S"));
}

}  // namespace sqlitestore
