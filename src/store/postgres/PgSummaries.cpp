#include "store/postgres/PgSummaries.h"

#include <QStringList>

#include "store/HourSummaries.h"
#include "store/Schema.h"

namespace pgstore {

QString CreateSummaryFunction(const QString& n) {
    QStringList columns{QStringLiteral("HourStart"), QStringLiteral("RowCount"),
                        QStringLiteral("FirstDate"), QStringLiteral("LastDate")};
    QStringList values{QStringLiteral("date_trunc('hour', NEW.QueryDate)"), QStringLiteral("1"),
                       QStringLiteral("NEW.QueryDate"), QStringLiteral("NEW.QueryDate")};
    QStringList updates{QStringLiteral("RowCount = s.RowCount + 1")};
    for (int v = 0; v < summaries::kValues; ++v) {
        const QString name = QLatin1String(summaries::ValueName(v));
        const QString value = QStringLiteral("coalesce(NEW.%1, 0)").arg(name);
        for (const char* part : {"Min", "Max", "First", "Last", "Sum"}) {
            columns << name + QLatin1String(part);
            values << value;
        }
        updates << QStringLiteral("%1Min = least(s.%1Min, EXCLUDED.%1Min)").arg(name)
                << QStringLiteral("%1Max = greatest(s.%1Max, EXCLUDED.%1Max)").arg(name)
                << QStringLiteral(
                       "%1First = CASE WHEN EXCLUDED.FirstDate < s.FirstDate THEN "
                       "EXCLUDED.%1First ELSE s.%1First END")
                       .arg(name)
                << QStringLiteral(
                       "%1Last = CASE WHEN EXCLUDED.LastDate >= s.LastDate THEN "
                       "EXCLUDED.%1Last ELSE s.%1Last END")
                       .arg(name)
                << QStringLiteral("%1Sum = s.%1Sum + EXCLUDED.%1Sum").arg(name);
    }
    updates << QStringLiteral("FirstDate = least(s.FirstDate, EXCLUDED.FirstDate)")
            << QStringLiteral("LastDate = greatest(s.LastDate, EXCLUDED.LastDate)");
    const QString table = schema::TableName(n, QStringLiteral("_S"));
    return QStringLiteral("CREATE OR REPLACE FUNCTION ") + table +
           QStringLiteral(
               "() RETURNS trigger LANGUAGE plpgsql AS $body$ BEGIN "
               "IF NEW.QueryDate IS NULL THEN RETURN NULL; END IF; INSERT INTO ") +
           table + QStringLiteral(" AS s (") + columns.join(u',') + QStringLiteral(") VALUES (") +
           values.join(u',') + QStringLiteral(") ON CONFLICT (HourStart) DO UPDATE SET ") +
           updates.join(u',') + QStringLiteral("; RETURN NULL; END $body$");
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
