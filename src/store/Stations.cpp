/*
 * Keeps the StationDevices table of the store in step with this station's meter list and reads it
 * back. Publish creates the table when the catalogue lacks it, then, inside one transaction,
 * deletes the station's rows and, for each meter in use, deletes any row under its device number
 * before inserting it. Any failure rolls that transaction back and hands out the engine's message.
 * Read returns every row keyed by device number. Both find the table by a case-insensitive name
 * match through tableExists.
 */
#include "store/Stations.h"

#include <QSysInfo>

#include "devices/DeviceTable.h"
#include "store/Database.h"

namespace stations {

QString TableName() {
    return QStringLiteral("StationDevices");
}

// Blanks around the configured name are dropped first, so a name of only spaces also falls back to
// the host name.
QString StationName(const QString& configured) {
    const QString name = configured.trimmed();
    return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

namespace {
// False also when the lookup itself failed; callers tell that case apart only by a non-empty
// message in `error`.
bool tableExists(Database& db, SqlError* error) {
    for (const QString& name : db.TableNames(error))
        if (name.compare(TableName(), Qt::CaseInsensitive) == 0) return true;
    return false;
}
}  // namespace

bool Publish(Database& db, const QString& station, const DeviceTable& devices, QString* error) {
    SqlError e;
    // Every failure path goes through here: the message is copied out and an open transaction is
    // rolled back, so no half-replaced set of rows stays behind.
    auto fail = [&] {
        if (error) *error = e.message;
        if (db.transactionOpen()) db.rollback();
        return false;
    };
    if (!tableExists(db, &e)) {
        // A missing table and a failed lookup both give false; only the message tells them apart,
        // and only a missing table is created.
        if (!e.message.isEmpty()) return fail();
        if (!db.ExecuteStatement(QStringLiteral("CREATE TABLE `") + TableName() +
                                     QStringLiteral("` (DevNumber TEXT NOT NULL PRIMARY KEY, "
                                                    "Station TEXT, DevName TEXT, DevInfo TEXT)"),
                                 &e))
            return fail();
    }
    // The deletions and insertions below share one transaction, so a reader never sees this
    // station's meters removed but not yet written back.
    if (!db.begin()) {
        e.message = QStringLiteral("BEGIN");
        return fail();
    }
    auto removal = db.prepare(QStringLiteral("DELETE FROM `") + TableName() +
                                  QStringLiteral("` WHERE Station = :Station"),
                              &e);
    if (!removal || !removal->bindText(":Station", station) || !removal->run(&e)) return fail();
    // A meter this station polls is this station's from now on, also when another station (or
    // this one under an earlier name) named it before.
    auto takeOver = db.prepare(QStringLiteral("DELETE FROM `") + TableName() +
                                   QStringLiteral("` WHERE DevNumber = :DevNumber"),
                               &e);
    if (!takeOver) return fail();
    auto insert = db.prepare(QStringLiteral("INSERT INTO `") + TableName() +
                                 QStringLiteral("` (DevNumber, Station, DevName, DevInfo) VALUES "
                                                "(:DevNumber, :Station, :DevName, :DevInfo)"),
                             &e);
    if (!insert) return fail();
    // Unused slots and slots without a device number leave no row; since the device number is the
    // primary key, each meter is stored once.
    for (int i = 0; i < DeviceTable::size(); ++i) {
        const TDevItem& d = devices[i];
        if (!d.InUse || d.DevNumber.isEmpty()) continue;
        // Deleting by device number first keeps the insert clear of the primary key when another
        // station still holds that meter.
        if (!takeOver->bindText(":DevNumber", d.DevNumber) || !takeOver->run(&e)) return fail();
        insert->bindText(":DevNumber", d.DevNumber);
        insert->bindText(":Station", station);
        insert->bindText(":DevName", d.DevName);
        insert->bindText(":DevInfo", d.DevInfo);
        if (!insert->run(&e)) return fail();
    }
    if (!db.commit()) {
        e.message = QStringLiteral("COMMIT");
        return fail();
    }
    return true;
}

std::map<QString, StationDevice> Read(Database& db, QString* error) {
    std::map<QString, StationDevice> out;
    SqlError e;
    // A missing table is not an error here: the map comes back empty and `error` gets the lookup's
    // message, which is empty when the table simply does not exist yet.
    if (!tableExists(db, &e)) {
        if (error) *error = e.message;
        return out;
    }
    auto cursor = db.prepare(
        QStringLiteral("SELECT DevNumber, Station, DevName, DevInfo FROM `") + TableName() + u'`',
        &e);
    if (!cursor) {
        if (error) *error = e.message;
        return out;
    }
    while (cursor->next())
        out[cursor->columnText(0)] = {cursor->columnText(1), cursor->columnText(2),
                                      cursor->columnText(3)};
    // Rows read before a failure are still returned, with the cursor's message in `error`.
    if (!cursor->error().isEmpty() && error) *error = cursor->error();
    return out;
}

}  // namespace stations
