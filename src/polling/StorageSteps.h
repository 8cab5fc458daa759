#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

#include "devices/ValueDecoding.h"

class Database;
namespace spool {
struct Row;
}
struct SqlError;
class LogSink;
struct TDevItem;

// The statements with which a poll turn stores what it read: one current-values row into <N>_T
// and the archive records into <N>_H and <N>_D. They run on the main thread.
namespace storage {

QString CurrentValuesStatement(const QString& deviceNumber, float gplus, float gminus, float vplus,
                               float vminus, bool cycleStart, const QDateTime& now);
QString ArchiveInsertStatement(const QString& deviceNumber, const QString& suffix,
                               const ArchiveRecord& record);
// The same current-values row as data, for the store and its spool.
spool::Row CurrentValuesRow(const QString& deviceNumber, float gplus, float gminus, float vplus,
                            float vminus, bool cycleStart, const QDateTime& now);

struct RingResult {
    int inserted = 0;
    int duplicates = 0;
    bool ok = true;
    bool storeFault = false;    // the store, not a record, refused (see SqlError)
    bool tableMissing = false;  // the ring's table is not there
    QString error;              // the engine's message of the failure that rolled the ring back
    QString statement;          // and its statement
};

// Inserts every sound record of one ring of the archive image in ring order, in one transaction.
// A record whose hour (day) is already stored is skipped silently; any other failure rolls the
// whole ring back, so the next turn reads those records again.
RingResult StoreRing(Database& db, const QString& deviceNumber, const QString& suffix,
                     const std::uint8_t* archiveImage, std::uint32_t first, int records);

// Where an archive walk that broke off goes on at a later turn. The walk reads a ring from the
// newest record back to the newest one already stored; when it breaks off after storing some
// records, the stored newest stamp jumps up and the records below what it reached would never
// be read. A gap names the ring position to read next, the stamp the walk was heading for
// (`floor`: it is complete at the first sound record older than that), and the stamp of the
// oldest record it stored (`top`: a record newer than that at the walk's position means the
// meter has written over the rest since). It lives in the database beside the archive tables
// and is written in the same transaction as the records, so it survives a restart exactly as
// they do.
struct WalkGap {
    bool open = false;
    std::uint16_t next = 0;
    std::uint32_t floor = 0;
    std::uint32_t top = 0;
    bool operator==(const WalkGap&) const = default;
};
struct WalkGaps {
    WalkGap hourly;
    WalkGap daily;
    bool operator==(const WalkGaps&) const = default;
};

// The open gaps of a device; none when there are none or the table does not exist yet.
WalkGaps LoadWalkGaps(Database& db, const QString& deviceNumber);
// Writes the device's gaps (an open one replaces the stored one, a closed one is removed). Run
// inside the caller's transaction; false with `error` set when a statement fails.
bool SaveWalkGaps(Database& db, const QString& deviceNumber, const WalkGaps& gaps, SqlError* error);
// Name of the table of unfinished walks.
QString WalkGapTable();

// The three storage steps of a poll turn, run on the main thread.
//
// One row of current values into <N>_T from the slot's values. CycleStart is 1 when this turn
// sent the integrator reset (`resetSent`), and then the slot's ResetRequest is cleared; a request
// that came in after the reset step stays for the next turn. A row the store cannot take now
// waits in its spool (this makes the program the collector that replays it); a row refused for
// itself is logged ("Ошибка: ", "Запрос: "); one whose second is already stored is said: at
// level 2 in the station's own file, at level 0 on a shared server (another station stored it).
void StoreCurrentValues(Database& db, TDevItem& slot, LogSink& log, const QDateTime& now,
                        bool resetSent);

// Sets the slot's LastHourly (and LastDaily when daily archives are read) to the newest stored
// StatDate, 0 when the table is empty or the query fails (then logged).
void FindResumePoints(Database& db, TDevItem& slot, bool readDayStat, bool debugMode, LogSink& log);

// Records a storage step put into the store for good (committed), per ring.
struct StoredRecords {
    int hourly = 0;
    int daily = 0;
};

// Inserts the sound records of the archive image into <N>_H (and <N>_D) and writes the walk
// gaps (when given), all in one transaction. A failure other than a stored hour is logged and
// rolls the whole step back, so the next turn reads those records again. Returns false then.
// While the store cannot take them, the records newer than what this station read last go to
// the spool instead (and the resume point beside it moves on); a missing table is created.
// `stored` (when given) gets the records inserted once the transaction has committed; it stays
// zero when the step was rolled back.
bool StoreArchives(Database& db, const QString& deviceNumber, const std::uint8_t* archiveImage,
                   bool readDayStat, LogSink& log, const WalkGaps* gaps = nullptr,
                   StoredRecords* stored = nullptr);

// The platform's date-time text: date and time, the date alone at midnight.
QString DateTimeText(double value);

}  // namespace storage
