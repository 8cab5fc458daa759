#pragma once

#include <QString>
#include <QStringList>

#include "core/Settings.h"

class Database;
class MaintenanceReporter;

// The store as the settings choose it: the file base.mdb in the program folder, or a database
// server shared by several stations, and the server's side of the maintenance commands.
namespace serverstore {

// Where current-value rows wait while the server is away: a file in the program folder.
QString SpoolPath(const QString& folder);

// Opens the store that `settings` names. On failure: false and one line naming the store and
// the reason ("Невозможно открыть базу данных <path>" for the file).
bool OpenStore(Database& db, const QString& folder, const DatabaseSettings& settings,
               QString* message);

// Device numbers that have tables in a shared store (a _T, _H or _D table), sorted; empty for the
// program's own file, whose tables belong to its own device list.
QStringList StoredDeviceNumbers(Database& db);

}  // namespace serverstore
