#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

#include "devices/ValueDecoding.h"

class Database;

// The statements with which a poll turn stores what it read: one current-values row into <N>_T
// and the archive records into <N>_H and <N>_D. They run on the main thread.
namespace storage {

QString CurrentValuesStatement(const QString& deviceNumber, float gplus, float gminus, float vplus, float vminus,
                               bool cycleStart, const QDateTime& now);
QString ArchiveInsertStatement(const QString& deviceNumber, const QString& suffix, const ArchiveRecord& record);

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

}  // namespace storage
