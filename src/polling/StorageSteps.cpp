#include "polling/StorageSteps.h"

#include "core/LogSink.h"
#include "core/NumberText.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "store/Database.h"

#include <memory>
#include "store/Schema.h"

namespace storage {

namespace {
QString dateTimeExpression(const QDateTime& dt) {
    return QStringLiteral("DateValue('") + oledate::dateText(dt) +
           QStringLiteral("')+TimeValue('") + oledate::timeText(dt) + QStringLiteral("')");
}
}  // namespace

QString CurrentValuesStatement(const QString& n, float gplus, float gminus, float vplus,
                               float vminus, bool cycleStart, const QDateTime& now) {
    return QStringLiteral("INSERT INTO ") + schema::TableName(n, QStringLiteral("_T")) +
           QStringLiteral(" (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES (") +
           dateTimeExpression(now) + u',' + numtext::fixed4(gplus) + u',' +
           numtext::fixed4(gminus) + u',' + numtext::fixed4(vplus) + u',' +
           numtext::fixed4(vminus) + (cycleStart ? QStringLiteral(", 1") : QStringLiteral(", 0")) +
           QStringLiteral(");");
}

QString ArchiveInsertStatement(const QString& n, const QString& suffix, const ArchiveRecord& r) {
    return QStringLiteral("INSERT INTO ") + schema::TableName(n, suffix) +
           QStringLiteral(" (StatDate, Vplus, Vminus, Twork, Tmin, Tmax, Ttn, EVENTS) VALUES (") +
           dateTimeExpression(oledate::toDateTime(r.StatDate)) + u',' + numtext::fixed4(r.Vplus) +
           u',' + numtext::fixed4(r.Vminus) + u',' + numtext::fixed4(r.Twork) + u',' +
           numtext::fixed4(r.Tmin) + u',' + numtext::fixed4(r.Tmax) + u',' +
           numtext::fixed4(r.Ttn) + u',' + QString::number(r.EVENTS) + QStringLiteral(");");
}

namespace {
// The value a "%.4f" text in the statement stands for.
double asWritten(double v) {
    return numtext::roundedFixed4(v);
}
}  // namespace

namespace {
// Inserts the sound records of one ring inside the caller's transaction. On a failure other than
// a stored hour it stops there; the caller rolls back.
RingResult insertRing(Database& db, const QString& n, const QString& suffix,
                      const std::uint8_t* image, std::uint32_t first, int records) {
    RingResult result;
    std::unique_ptr<SqlCursor> insert;
    std::vector<ArchiveRecord> queued;  // in the order of their outcomes
    for (int k = 0; k < records; ++k) {
        const auto record = DecodeArchiveRecord(image, first + 32u * std::uint32_t(k));
        if (!record) continue;
        if (!insert) {
            // Each record is its own insert: the statement above, its values bound rather than
            // parsed from text each time. The values are those the text would carry.
            SqlError error;
            insert = db.prepare(
                QStringLiteral("INSERT INTO ") + schema::TableName(n, suffix) +
                    QStringLiteral(
                        " (StatDate, Vplus, Vminus, Twork, Tmin, Tmax, Ttn, EVENTS) VALUES "
                        "(:StatDate, :Vplus, :Vminus, :Twork, :Tmin, :Tmax, :Ttn, :EVENTS);"),
                &error);
            if (!insert) {
                result.ok = false;
                result.error = error.message;
                result.statement = ArchiveInsertStatement(n, suffix, *record);
                return result;
            }
        }
        // The stamp is a whole hour: days + hour/24 is exactly DateValue(date)+TimeValue(time).
        insert->bindDouble(":StatDate", record->StatDate);
        insert->bindDouble(":Vplus", asWritten(record->Vplus));
        insert->bindDouble(":Vminus", asWritten(record->Vminus));
        insert->bindDouble(":Twork", asWritten(record->Twork));
        insert->bindDouble(":Tmin", asWritten(record->Tmin));
        insert->bindDouble(":Tmax", asWritten(record->Tmax));
        insert->bindDouble(":Ttn", asWritten(record->Ttn));
        insert->bindInt(":EVENTS", record->EVENTS);
        insert->queue();  // a server gets the ring in batches, not a round trip per record
        queued.push_back(*record);
    }
    if (insert) {
        const std::vector<SqlError> outcomes = insert->settle();
        for (std::size_t k = 0; k < outcomes.size() && k < queued.size(); ++k) {
            const SqlError& error = outcomes[k];
            if (error.message.isEmpty()) {
                ++result.inserted;
            } else if (error.duplicateKey) {
                ++result.duplicates;
            } else {
                result.ok = false;
                result.error = error.message;
                result.statement = ArchiveInsertStatement(n, suffix, queued[k]);
                result.inserted = 0;
                return result;
            }
        }
    }
    return result;
}
}  // namespace

RingResult StoreRing(Database& db, const QString& n, const QString& suffix,
                     const std::uint8_t* image, std::uint32_t first, int records) {
    const bool began = db.begin();
    RingResult result = insertRing(db, n, suffix, image, first, records);
    if (!result.ok) {
        if (began) db.rollback();
        return result;
    }
    if (began && !db.commit()) {
        result.ok = false;
        result.error = QStringLiteral("commit failed");
        result.inserted = 0;
        db.rollback();
    }
    return result;
}

void StoreCurrentValues(Database& db, TDevItem& slot, LogSink& log, const QDateTime& now,
                        bool resetSent) {
    const bool cycleStart = resetSent;
    if (resetSent) slot.ResetRequest = false;
    const QString statement = CurrentValuesStatement(slot.DevNumber, slot.Gplus, slot.Gminus,
                                                     slot.Vplus, slot.Vminus, cycleStart, now);
    SqlError error;
    if (!db.ExecuteStatement(statement, &error)) {
        log.AddLogLine(QStringLiteral("Ошибка: ") + error.message, LogError);
        log.AddLogLine(QStringLiteral("Запрос: ") + statement, LogError);
    }
}

QString DateTimeText(double value) {
    const QDateTime dt = oledate::toDateTime(value);
    return dt.time() == QTime(0, 0) ? oledate::dateText(dt)
                                    : oledate::dateText(dt) + u' ' + oledate::timeText(dt);
}

namespace {
double newestStamp(Database& db, const QString& n, const QString& suffix, LogSink& log) {
    const QString query =
        QStringLiteral("SELECT MAX(StatDate) AS MaxDate FROM ") + schema::TableName(n, suffix);
    SqlError error;
    auto cursor = db.prepare(query, &error);
    if (cursor && cursor->next()) return cursor->columnIsNull(0) ? 0 : cursor->columnDouble(0);
    if (cursor && cursor->error().isEmpty()) return 0;
    if (db.isAway()) return 0;  // said once by the store itself
    log.AddLogLine(QStringLiteral("Ошибка: ") + (cursor ? cursor->error() : error.message),
                   LogError);
    log.AddLogLine(QStringLiteral("Запрос: ") + query, LogError);
    return 0;
}
}  // namespace

void FindResumePoints(Database& db, TDevItem& slot, bool readDayStat, bool debugMode,
                      LogSink& log) {
    slot.LastHourly = newestStamp(db, slot.DevNumber, QStringLiteral("_H"), log);
    if (debugMode) log.AddLogLine(QStringLiteral("DH: ") + DateTimeText(slot.LastHourly), LogPlain);
    if (!readDayStat) return;
    slot.LastDaily = newestStamp(db, slot.DevNumber, QStringLiteral("_D"), log);
    if (debugMode) log.AddLogLine(QStringLiteral("DD: ") + DateTimeText(slot.LastDaily), LogPlain);
}

QString WalkGapTable() {
    return QStringLiteral("ArchiveWalks");
}

namespace {
const QString kHourlyGap = QStringLiteral("_H"), kDailyGap = QStringLiteral("_D");

QString quotedText(const QString& text) {
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

bool ensureWalkGapTable(Database& db, SqlError* error) {
    const QStringList names = db.TableNames(error);
    for (const QString& name : names)
        if (name.compare(WalkGapTable(), Qt::CaseInsensitive) == 0) return true;
    return db.ExecuteStatement(QStringLiteral("CREATE TABLE `") + WalkGapTable() +
                                   QStringLiteral("` (DevNumber TEXT NOT NULL, Archive TEXT NOT "
                                                  "NULL, NextAddress INTEGER, FloorStamp INTEGER, "
                                                  "TopStamp INTEGER, PRIMARY KEY (DevNumber, "
                                                  "Archive))"),
                               error);
}
}  // namespace

WalkGaps LoadWalkGaps(Database& db, const QString& n) {
    WalkGaps gaps;
    bool present = false;
    for (const QString& name : db.TableNames())
        present = present || name.compare(WalkGapTable(), Qt::CaseInsensitive) == 0;
    if (!present) return gaps;
    auto cursor =
        db.prepare(QStringLiteral("SELECT Archive, NextAddress, FloorStamp, TopStamp "
                                  "FROM `") +
                   WalkGapTable() + QStringLiteral("` WHERE DevNumber = ") + quotedText(n));
    while (cursor && cursor->next()) {
        WalkGap gap;
        gap.open = true;
        gap.next = std::uint16_t(cursor->columnInt(1));
        gap.floor = std::uint32_t(cursor->columnInt(2));
        gap.top = std::uint32_t(cursor->columnInt(3));
        const QString archive = cursor->columnText(0);
        if (archive == kHourlyGap) gaps.hourly = gap;
        if (archive == kDailyGap) gaps.daily = gap;
    }
    return gaps;
}

bool SaveWalkGaps(Database& db, const QString& n, const WalkGaps& gaps, SqlError* error) {
    if (!ensureWalkGapTable(db, error)) return false;
    for (const auto& [archive, gap] :
         {std::pair{kHourlyGap, gaps.hourly}, {kDailyGap, gaps.daily}}) {
        if (!db.ExecuteStatement(QStringLiteral("DELETE FROM `") + WalkGapTable() +
                                     QStringLiteral("` WHERE DevNumber = ") + quotedText(n) +
                                     QStringLiteral(" AND Archive = ") + quotedText(archive),
                                 error))
            return false;
        if (gap.open &&
            !db.ExecuteStatement(
                QStringLiteral("INSERT INTO `") + WalkGapTable() +
                    QStringLiteral("` (DevNumber, Archive, NextAddress, FloorStamp, TopStamp) "
                                   "VALUES (") +
                    quotedText(n) + u',' + quotedText(archive) + u',' + QString::number(gap.next) +
                    u',' + QString::number(gap.floor) + u',' + QString::number(gap.top) + u')',
                error))
            return false;
    }
    return true;
}

bool StoreArchives(Database& db, const QString& n, const std::uint8_t* image, bool readDayStat,
                   LogSink& log, const WalkGaps* gaps, StoredRecords* stored) {
    if (stored) *stored = {};
    log.AddLogLine(QStringLiteral("Запись статистики в БД"), LogInfo);
    auto failed = [&](const QString& error, const QString& statement) {
        db.rollback();
        if (db.isAway()) return false;  // said once by the store itself; the next turn stores them
        log.AddLogLine(QStringLiteral("Ошибка: ") + error, LogError);
        if (!statement.isEmpty()) log.AddLogLine(QStringLiteral("Запрос: ") + statement, LogError);
        return false;
    };
    // The records of both rings and the walk gaps go in together or not at all.
    if (!db.begin()) return failed(QStringLiteral("cannot begin a transaction"), QString());
    const RingResult hourly =
        insertRing(db, n, QStringLiteral("_H"), image, kHourlyRingFirst, kHourlyRecords);
    if (!hourly.ok) return failed(hourly.error, hourly.statement);
    RingResult daily;
    if (readDayStat)
        daily = insertRing(db, n, QStringLiteral("_D"), image, kDailyRingFirst, kDailyRecords);
    if (!daily.ok) return failed(daily.error, daily.statement);
    SqlError error;
    if (gaps && !SaveWalkGaps(db, n, *gaps, &error)) return failed(error.message, QString());
    if (!db.commit()) return failed(QStringLiteral("commit failed"), QString());
    if (stored) *stored = {hourly.inserted, daily.inserted};
    log.AddLogLine(QStringLiteral("Запись статистики в БД успешно завершена"), LogInfo);
    return true;
}

}  // namespace storage
