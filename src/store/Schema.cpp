/*
 * Builds the CREATE TABLE texts of each device's current (_T), hourly (_H) and daily (_D) tables
 * and, at start-up, creates those a used device lacks, along with its summary table through
 * summaries::Prepare. The removal functions drop or empty all five suffixes of one device. A table
 * name is the device number plus a suffix, quoted by sqldialect::QuoteName, and the spool's
 * inserts use the same TableName.
 */
#include "store/Schema.h"

#include "core/LogSink.h"
#include "devices/DeviceTable.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/SqlDialect.h"

namespace schema {

QString TableName(const QString& deviceNumber, const QString& suffix) {
    return sqldialect::QuoteName(deviceNumber + suffix);
}

QString CreateCurrentTable(const QString& n) {
    // Besides the spool's five columns, _T has Twork, Tmin, Tmax and Ttn with a default of 0;
    // QueryDate as primary key refuses a second row with the same stamp.
    return QStringLiteral("CREATE TABLE ") + TableName(n, QStringLiteral("_T")) +
           QStringLiteral(
               " ( QueryDate DATETIME PRIMARY KEY,  Gplus DOUBLE DEFAULT 0, Gminus DOUBLE DEFAULT "
               "0, "
               "Vplus DOUBLE DEFAULT 0,  Vminus DOUBLE DEFAULT 0,  Twork DOUBLE DEFAULT 0,  Tmin "
               "DOUBLE "
               "DEFAULT 0,  Tmax DOUBLE DEFAULT 0,  Ttn DOUBLE DEFAULT 0, CycleStart LONG DEFAULT "
               "0);");
}

namespace {
QString archiveTable(const QString& n, const QString& suffix) {
    // _H and _D share one layout keyed by StatDate, with EVENTS as a byte.
    return QStringLiteral("CREATE TABLE ") + TableName(n, suffix) +
           QStringLiteral(
               " ( StatDate DATETIME PRIMARY KEY,  Vplus DOUBLE DEFAULT 0,  Vminus DOUBLE DEFAULT "
               "0,  "
               "Twork DOUBLE DEFAULT 0,  Tmin DOUBLE DEFAULT 0,  Tmax DOUBLE DEFAULT 0,  Ttn "
               "DOUBLE "
               "DEFAULT 0, EVENTS BYTE DEFAULT 0);");
}
}  // namespace

QString CreateHourlyTable(const QString& n) {
    return archiveTable(n, QStringLiteral("_H"));
}
QString CreateDailyTable(const QString& n) {
    return archiveTable(n, QStringLiteral("_D"));
}

void PrepareTables(Database& db, const DeviceTable& devices, bool readDayStat, LogSink& log) {
    log.AddLogLine(QStringLiteral("Подготовка БД..."), LogPlain);
    // Names are read once, so each check inside the loop is a list lookup rather than a query.
    const QStringList existing = db.TableNames();
    for (int i = 0; i < DeviceTable::size(); ++i) {
        const TDevItem& d = devices[i];
        if (!d.InUse || d.DevNumber.isEmpty()) continue;
        auto ensure = [&](const QString& suffix, const QString& definition) {
            if (existing.contains(d.DevNumber + suffix, Qt::CaseSensitive)) return true;
            SqlError error;
            if (db.ExecuteStatement(definition, &error)) return true;
            log.AddLogLine(QStringLiteral("Ошибка БД: ") + error.message, LogError);
            return false;
        };
        // Only _T's result is kept, because the summary step needs the current table; a failed _H
        // or _D is only logged.
        const bool current = ensure(QStringLiteral("_T"), CreateCurrentTable(d.DevNumber));
        ensure(QStringLiteral("_H"), CreateHourlyTable(d.DevNumber));
        if (readDayStat) ensure(QStringLiteral("_D"), CreateDailyTable(d.DevNumber));
        // From here on every stored row keeps its hour's summary; rows stored before wait for
        // a build.
        SqlError error;
        // No Prepare call when the current table could not be made or _S already exists.
        if (current && !existing.contains(d.DevNumber + QStringLiteral("_S"), Qt::CaseSensitive) &&
            !summaries::Prepare(db, d.DevNumber, &error))
            log.AddLogLine(QStringLiteral("Ошибка БД: ") + error.message, LogError);
    }
}

}  // namespace schema

namespace removal {

namespace {
// Every suffix a device may own, including _E and _S, which PrepareTables does not create
// directly.
const char* const kSuffixes[] = {"_T", "_H", "_D", "_E", "_S"};
}

void DropDeviceTables(Database& db, const QString& n) {
    // Summaries go first through their own code; the result of each DROP is ignored, e.g. for a _D
    // never made because daily statistics were off.
    summaries::Drop(db, n);
    for (const char* s : kSuffixes)
        db.ExecuteStatement(QStringLiteral("DROP TABLE ") + schema::TableName(n, QLatin1String(s)));
}

void EmptyDeviceTables(Database& db, const QString& n) {
    // Rows go but the tables stay; as in DropDeviceTables, the results are ignored.
    for (const char* s : kSuffixes)
        db.ExecuteStatement(QStringLiteral("DELETE * FROM ") +
                            schema::TableName(n, QLatin1String(s)));
}

}  // namespace removal
