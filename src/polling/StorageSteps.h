#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

#include "devices/ValueDecoding.h"

class Database;
class LogSink;
struct TDevItem;

// The statements with which a poll turn stores what it read: one current-values row into <N>_T
// and the archive records into <N>_H and <N>_D. They run on the main thread.
namespace storage {

QString CurrentValuesStatement(const QString& deviceNumber, float gplus, float gminus, float vplus,
                               float vminus, bool cycleStart, const QDateTime& now);
QString ArchiveInsertStatement(const QString& deviceNumber, const QString& suffix,
                               const ArchiveRecord& record);

struct RingResult {
    int inserted = 0;
    int duplicates = 0;
    bool ok = true;
    QString error;      // the engine's message of the failure that rolled the ring back
    QString statement;  // and its statement
};

// Inserts every sound record of one ring of the archive image in ring order, in one transaction.
// A record whose hour (day) is already stored is skipped silently; any other failure rolls the
// whole ring back, so the next turn reads those records again.
RingResult StoreRing(Database& db, const QString& deviceNumber, const QString& suffix,
                     const std::uint8_t* archiveImage, std::uint32_t first, int records);

// The three storage steps of a poll turn, run on the main thread.
//
// One row of current values into <N>_T from the slot's values; CycleStart is 1 when the slot's
// ResetRequest is set, which is cleared here. A failure is logged ("Ошибка: ", "Запрос: ").
void StoreCurrentValues(Database& db, TDevItem& slot, LogSink& log, const QDateTime& now);

// Sets the slot's LastHourly (and LastDaily when daily archives are read) to the newest stored
// StatDate, 0 when the table is empty or the query fails (then logged).
void FindResumePoints(Database& db, TDevItem& slot, bool readDayStat, bool debugMode, LogSink& log);

// Inserts the sound records of the archive image into <N>_H (and <N>_D). A failure other than a
// stored hour is logged and rolls its ring back. Returns false when a ring was rolled back.
bool StoreArchives(Database& db, const QString& deviceNumber, const std::uint8_t* archiveImage,
                   bool readDayStat, LogSink& log);

// The platform's date-time text: date and time, the date alone at midnight.
QString DateTimeText(double value);

}  // namespace storage
