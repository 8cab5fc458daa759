/*
 * Turns a meter's current values and archive rings into database rows. Current values go through
 * the store's row path, which may spool them while the store is away. Hourly and optional daily
 * ring records are decoded from a memory image and inserted as batched bound statements, in one
 * transaction together with the walk-gap rows; when the store cannot take them, they are put in
 * the spool and its resume point moves on. Resume points for the next walk come from the newest
 * stamp stored or spooled. Statement texts are built only to log failed queries.
 */
#include "polling/StorageSteps.h"

#include "core/LogSink.h"
#include "core/NumberText.h"
#include "core/OleDate.h"
#include "devices/TDevItem.h"
#include "store/Database.h"

#include <algorithm>
#include <memory>
#include <optional>
#include "store/OutageSpool.h"
#include "store/Schema.h"

namespace storage {

namespace {
// The stamp goes in as two function calls over the oledate texts, so the database builds its own
// date value from the text.
QString dateTimeExpression(const QDateTime& dt) {
    return QStringLiteral("DateValue('") + oledate::dateText(dt) +
           QStringLiteral("')+TimeValue('") + oledate::timeText(dt) + QStringLiteral("')");
}
}  // namespace

// The text form of the current-values insert; here it is logged when the store refuses the row,
// and CycleStart is 1 when a reset was sent this turn.
QString CurrentValuesStatement(const QString& n, float gplus, float gminus, float vplus,
                               float vminus, bool cycleStart, const QDateTime& now) {
    return QStringLiteral("INSERT INTO ") + schema::TableName(n, QStringLiteral("_T")) +
           QStringLiteral(" (QueryDate, Gplus, Gminus, Vplus, Vminus, CycleStart) VALUES (") +
           dateTimeExpression(now) + u',' + numtext::fixed4(gplus) + u',' +
           numtext::fixed4(gminus) + u',' + numtext::fixed4(vplus) + u',' +
           numtext::fixed4(vminus) + (cycleStart ? QStringLiteral(", 1") : QStringLiteral(", 0")) +
           QStringLiteral(");");
}

// The text form of one archive record's insert, with the day-number stamp turned back into date
// and time texts; it is logged with the record that failed.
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
    // Binds the value rounded as fixed4 prints it, so a bound insert stores what the logged text
    // shows: 1.23456 becomes 1.2346.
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
        // Records lie 32 bytes apart from first, so k = 2 is read at first + 64.
        const auto record = DecodeArchiveRecord(image, first + 32u * std::uint32_t(k));
        // Slots that do not decode are skipped and count neither as inserted nor as duplicates.
        if (!record) continue;
        // The statement is prepared on the first decodable record only, so a ring without one
        // never touches its table.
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
            // A failed prepare, such as a missing table, reports the text of the record that
            // triggered it, so the log shows what could not be run.
            if (!insert) {
                result.ok = false;
                result.storeFault = error.storeFault();
                result.tableMissing = error.tableMissing;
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
        // settle gives one outcome per queued insert in queue order; the loop stops at the shorter
        // of the two lists.
        const std::vector<SqlError> outcomes = insert->settle();
        for (std::size_t k = 0; k < outcomes.size() && k < queued.size(); ++k) {
            const SqlError& error = outcomes[k];
            if (error.message.isEmpty()) {
                ++result.inserted;
            } else if (error.duplicateKey) {
                ++result.duplicates;
            } else {
                result.ok = false;
                result.storeFault = error.storeFault();
                result.tableMissing = error.tableMissing;
                result.error = error.message;
                result.statement = ArchiveInsertStatement(n, suffix, queued[k]);
                // Inserted is zeroed because the caller rolls the whole transaction back.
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
    // When begin fails the inserts still run, but nothing is rolled back or committed here.
    const bool began = db.begin();
    RingResult result = insertRing(db, n, suffix, image, first, records);
    if (!result.ok) {
        if (began) db.rollback();
        return result;
    }
    // A failed commit counts as a store fault; the rollback undoes every insert, so inserted drops
    // to 0.
    if (began && !db.commit()) {
        result.ok = false;
        result.storeFault = true;
        result.error = QStringLiteral("commit failed");
        result.inserted = 0;
        db.rollback();
    }
    return result;
}

// Current values as a spool row: the device, the _T suffix, date and time texts, then the four
// values and the CycleStart flag as text.
spool::Row CurrentValuesRow(const QString& n, float gplus, float gminus, float vplus, float vminus,
                            bool cycleStart, const QDateTime& now) {
    return {n,
            QStringLiteral("_T"),
            oledate::dateText(now),
            oledate::timeText(now),
            {numtext::fixed4(gplus), numtext::fixed4(gminus), numtext::fixed4(vplus),
             numtext::fixed4(vminus), cycleStart ? QStringLiteral("1") : QStringLiteral("0")}};
}

void StoreCurrentValues(Database& db, TDevItem& slot, LogSink& log, const QDateTime& now,
                        bool resetSent) {
    // Only the collector stores current values: it is the one that replays the spool.
    db.collectWith(log);
    const bool cycleStart = resetSent;
    // The slot's reset request is cleared whatever the store then does with the row.
    if (resetSent) slot.ResetRequest = false;
    const spool::Row row = CurrentValuesRow(slot.DevNumber, slot.Gplus, slot.Gminus, slot.Vplus,
                                            slot.Vminus, cycleStart, now);
    SqlError error;
    const QString when = row.date + u' ' + row.time;
    switch (db.storeRow(row, &error)) {
        case Database::RowResult::Stored:
        case Database::RowResult::Spooled:
        case Database::RowResult::Lost:  // said by the store
            return;
        case Database::RowResult::AlreadyStored:
            // Rows are keyed by the second. On a shared server another station polling the same
            // meter stored it: no error. In the station's own file it is a restart within the
            // same second, and this reading is not written.
            if (db.isShared())
                log.AddLogLine(QStringLiteral("Текущие значения прибора ") + slot.DevNumber +
                                   QStringLiteral(" за ") + when +
                                   QStringLiteral(" уже записаны в базу данных"),
                               LogPlain);
            else
                log.AddLogLine(QStringLiteral("Текущие значения прибора ") + slot.DevNumber +
                                   QStringLiteral(" за ") + when +
                                   QStringLiteral(" не записаны: в базе данных уже есть строка с "
                                                  "этим временем"),
                               LogError);
            return;
        // The statement is rebuilt with the same cycleStart and now that went into the refused
        // row.
        case Database::RowResult::Refused:
            log.AddLogLine(QStringLiteral("Ошибка: ") + error.message, LogError);
            log.AddLogLine(QStringLiteral("Запрос: ") +
                               CurrentValuesStatement(slot.DevNumber, slot.Gplus, slot.Gminus,
                                                      slot.Vplus, slot.Vminus, cycleStart, now),
                           LogError);
            return;
    }
}

// A midnight stamp prints as the date alone, as daily records carry; any other time adds the time
// text.
QString DateTimeText(double value) {
    const QDateTime dt = oledate::toDateTime(value);
    return dt.time() == QTime(0, 0) ? oledate::dateText(dt)
                                    : oledate::dateText(dt) + u' ' + oledate::timeText(dt);
}

namespace {
// The newest stamp stored, none when the store cannot say.
std::optional<double> newestStamp(Database& db, const QString& n, const QString& suffix,
                                  LogSink& log) {
    const QString query =
        QStringLiteral("SELECT MAX(StatDate) AS MaxDate FROM ") + schema::TableName(n, suffix);
    SqlError error;
    auto cursor = db.prepare(query, &error);
    // An empty table gives a NULL maximum, read as 0, meaning no record yet.
    if (cursor && cursor->next()) return cursor->columnIsNull(0) ? 0 : cursor->columnDouble(0);
    // No row and no error counts as an empty table too.
    if (cursor && cursor->error().isEmpty()) return 0;
    // With the store away or faulted nothing is logged here, and the caller keeps its last known
    // point.
    if (db.isAway() || error.storeFault()) return std::nullopt;  // said once by the store itself
    log.AddLogLine(QStringLiteral("Ошибка: ") + (cursor ? cursor->error() : error.message),
                   LogError);
    log.AddLogLine(QStringLiteral("Запрос: ") + query, LogError);
    // Other errors are logged with the query and read as nothing stored, so the walk resumes from
    // 0 unless the spool holds a later stamp.
    return 0;
}

// Where the walk of one archive resumes: the newest record stored, or read by this station and
// still waiting in the spool. While the store cannot say, what this station knew last holds, so
// that an outage does not make every turn read the whole ring again.
double resumePoint(Database& db, const QString& n, const QString& suffix, double known,
                   LogSink& log) {
    const std::optional<double> stored = newestStamp(db, n, suffix, log);
    const double spooled = db.spool() ? db.spool()->resumePoint(n, suffix) : 0;
    // With nothing known from the store, known 45000.5 and spooled 45001 give 45001; stored 45002
    // with spooled 0 gives 45002. The spool never pulls the point back.
    return std::max(stored ? *stored : known, spooled);
}
}  // namespace

void FindResumePoints(Database& db, TDevItem& slot, bool readDayStat, bool debugMode,
                      LogSink& log) {
    // The hourly point is always found; the daily one only when daily statistics are read.
    slot.LastHourly = resumePoint(db, slot.DevNumber, QStringLiteral("_H"), slot.LastHourly, log);
    if (debugMode) log.AddLogLine(QStringLiteral("DH: ") + DateTimeText(slot.LastHourly), LogPlain);
    if (!readDayStat) return;
    slot.LastDaily = resumePoint(db, slot.DevNumber, QStringLiteral("_D"), slot.LastDaily, log);
    if (debugMode) log.AddLogLine(QStringLiteral("DD: ") + DateTimeText(slot.LastDaily), LogPlain);
}

QString WalkGapTable() {
    return QStringLiteral("ArchiveWalks");
}

namespace {
// Archive keys of the walk-gap table, the same suffixes as the archive tables use.
const QString kHourlyGap = QStringLiteral("_H"), kDailyGap = QStringLiteral("_D");

QString quotedText(const QString& text) {
    QString quoted = text;
    // Single quotes are doubled, so a'b becomes 'a''b'.
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

bool ensureWalkGapTable(Database& db, SqlError* error) {
    SqlError e;
    // An error from hasTable is passed to the caller; only a plain no leads to creating the table.
    if (db.hasTable(WalkGapTable(), &e)) return true;
    if (!e.message.isEmpty()) {
        if (error) *error = e;
        return false;
    }
    // One row per device and archive, the two together forming the key.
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
    // Without the table both gaps come back as constructed.
    if (!db.hasTable(WalkGapTable())) return gaps;
    auto cursor =
        db.prepare(QStringLiteral("SELECT Archive, NextAddress, FloorStamp, TopStamp "
                                  "FROM `") +
                   WalkGapTable() + QStringLiteral("` WHERE DevNumber = ") + quotedText(n));
    while (cursor && cursor->next()) {
        WalkGap gap;
        // Every stored row is an open gap; a closed gap is saved as no row at all.
        gap.open = true;
        // Columns are read as int and narrowed: the address to 16 bits, the stamps to 32.
        gap.next = std::uint16_t(cursor->columnInt(1));
        gap.floor = std::uint32_t(cursor->columnInt(2));
        gap.top = std::uint32_t(cursor->columnInt(3));
        const QString archive = cursor->columnText(0);
        // Rows with any other archive key are ignored.
        if (archive == kHourlyGap) gaps.hourly = gap;
        if (archive == kDailyGap) gaps.daily = gap;
    }
    return gaps;
}

bool SaveWalkGaps(Database& db, const QString& n, const WalkGaps& gaps, SqlError* error) {
    if (!ensureWalkGapTable(db, error)) return false;
    // Each archive's row is deleted, then written again only when its gap is open, so closing a
    // gap removes its row; the first failed statement ends the save with error filled in.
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

namespace {
// The records of the image newer than what this station already put into the spool, for the
// spool: they reach the store when it takes rows again.
std::vector<spool::Row> recordsToSpool(Database& db, const QString& n, const QString& suffix,
                                       const std::uint8_t* image, std::uint32_t first, int records,
                                       double* newest) {
    std::vector<spool::Row> rows;
    // Records at or before the spool's resume point were spooled already and are skipped; newest
    // starts there, so an empty result leaves it unchanged.
    const double after = db.spool()->resumePoint(n, suffix);
    *newest = after;
    for (int k = 0; k < records; ++k) {
        const auto r = DecodeArchiveRecord(image, first + 32u * std::uint32_t(k));
        if (!r || r->StatDate <= after) continue;
        *newest = std::max(*newest, r->StatDate);
        rows.push_back(
            {n,
             suffix,
             oledate::dateText(r->StatDate),
             oledate::timeText(r->StatDate),
             {numtext::fixed4(r->Vplus), numtext::fixed4(r->Vminus), numtext::fixed4(r->Twork),
              numtext::fixed4(r->Tmin), numtext::fixed4(r->Tmax), numtext::fixed4(r->Ttn),
              QString::number(r->EVENTS)}});
    }
    return rows;
}

void spoolArchives(Database& db, const QString& n, const std::uint8_t* image, bool readDayStat,
                   const QString& reason) {
    // Without a spool there is nowhere to keep the records, and nothing is written.
    if (!db.spool()) return;
    struct Ring {
        QString suffix;
        std::uint32_t first;
        int records;
    };
    std::vector<Ring> rings{{QStringLiteral("_H"), kHourlyRingFirst, kHourlyRecords}};
    if (readDayStat) rings.push_back({QStringLiteral("_D"), kDailyRingFirst, kDailyRecords});
    for (const Ring& ring : rings) {
        double newest = 0;
        const auto rows =
            recordsToSpool(db, n, ring.suffix, image, ring.first, ring.records, &newest);
        // The resume point moves on only when the rows are safe in the spool.
        if (!rows.empty() && db.spoolRows(rows, reason))
            db.spool()->noteResumePoint(n, ring.suffix, newest);
    }
}

void createArchiveTables(Database& db, const QString& n, bool readDayStat) {
    SqlError ignored;
    // Creation errors are ignored: a table that exists, or cannot be made, shows up again in the
    // next attempt.
    db.ExecuteStatement(schema::CreateHourlyTable(n), &ignored);
    if (readDayStat) db.ExecuteStatement(schema::CreateDailyTable(n), &ignored);
}
}  // namespace

bool StoreArchives(Database& db, const QString& n, const std::uint8_t* image, bool readDayStat,
                   LogSink& log, const WalkGaps* gaps, StoredRecords* stored) {
    // Stored is cleared first, so it reads zero after any failure.
    if (stored) *stored = {};
    log.AddLogLine(QStringLiteral("Запись статистики в БД"), LogInfo);
    bool tableMissing = false;
    // Rolls back, then sorts the failure: a missing table is left for the retry below, a store
    // fault or an absent store sends every decoded record to the spool with the error as reason,
    // and anything else is logged with its statement. It always yields false.
    auto failed = [&](const RingResult& ring) {
        db.rollback();
        tableMissing = ring.tableMissing;
        if (tableMissing) return false;  // made again and tried once more below
        if (ring.storeFault || db.isAway()) {
            // The store cannot take them now: they wait in the spool, said once by the store.
            spoolArchives(db, n, image, readDayStat, ring.error);
            return false;
        }
        log.AddLogLine(QStringLiteral("Ошибка: ") + ring.error, LogError);
        if (!ring.statement.isEmpty())
            log.AddLogLine(QStringLiteral("Запрос: ") + ring.statement, LogError);
        return false;
    };
    // Wraps a plain message into a result, for steps with no statement to log.
    auto failedWith = [&](const QString& error, bool storeFault) {
        RingResult r;
        r.ok = false;
        r.error = error;
        r.storeFault = storeFault;
        return failed(r);
    };
    // The records of both rings and the walk gaps go in together or not at all.
    auto attempt = [&] {
        // A failed begin counts as a store fault, so the rings go to the spool.
        if (!db.begin()) return failedWith(QStringLiteral("cannot begin a transaction"), true);
        const RingResult hourly =
            insertRing(db, n, QStringLiteral("_H"), image, kHourlyRingFirst, kHourlyRecords);
        if (!hourly.ok) return failed(hourly);
        RingResult daily;
        if (readDayStat)
            daily = insertRing(db, n, QStringLiteral("_D"), image, kDailyRingFirst, kDailyRecords);
        if (!daily.ok) return failed(daily);
        SqlError error;
        if (gaps && !SaveWalkGaps(db, n, *gaps, &error))
            return failedWith(error.message, error.storeFault() && !error.tableMissing);
        if (!db.commit()) return failedWith(QStringLiteral("commit failed"), true);
        // Counts are reported only after the commit has succeeded.
        if (stored) *stored = {hourly.inserted, daily.inserted};
        log.AddLogLine(QStringLiteral("Запись статистики в БД успешно завершена"), LogInfo);
        return true;
    };
    if (attempt()) return true;
    // Only a missing table earns a second attempt; other failures were already spooled or logged.
    if (!tableMissing) return false;
    // A server that came back empty gets the tables again, before the records go in.
    createArchiveTables(db, n, readDayStat);
    if (attempt()) return true;
    // A table still missing after creation is passed on as a store fault, so the records go to the
    // spool when there is one.
    if (tableMissing) {
        RingResult r;
        r.ok = false;
        r.storeFault = true;
        r.error = QStringLiteral("tables cannot be created");
        tableMissing = false;
        failed(r);
    }
    return false;
}

}  // namespace storage
