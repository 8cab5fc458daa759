#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "core/Settings.h"
#include "store/Maintenance.h"

class Database;
class LogSink;
class MaintenanceReporter;

// The store as the settings choose it: the file base.mdb in the program folder, or a database
// server shared by several stations, and the server's side of the maintenance commands.
namespace serverstore {

// Where rows wait while the store cannot take them (a server away, a locked or full file): a
// file in the program folder, with the files of its replay beside it.
QString SpoolPath(const QString& folder);

// Opens the store that `settings` names: the file through its checked open (what it finds goes
// to `log`), or the server. When it does not open, the result's message names the store and the
// reason ("Невозможно открыть базу данных <path>" for the file).
maintenance::OpenResult OpenStore(Database& db, const QString& folder,
                                  const DatabaseSettings& settings, LogSink& log);

// The maintenance commands on whichever store is open. On the server: a backup is a pg_dump
// archive of the custom format Backup/backup-YYYY-MM-DD@hh-mm.pgdump, a restore replaces the
// server's tables by those of such an archive in one transaction (after a safety archive
// Backup/r_backup-...), compaction is VACUUM (ANALYZE). Missing client programs are named.
void Backup(Database& db, const QString& folder, MaintenanceReporter& report);
bool Restore(Database& db, const QString& folder, const QString& chosen,
             MaintenanceReporter& report);
void Compact(Database& db, const QString& folder, const QString& programTitle,
             MaintenanceReporter& report);
// The same commands as jobs, for a caller that runs their long part beside the main thread
// (maintenance::Job). On the server, backup and restore run their client programs while the main
// thread's events go on and cannot be cancelled; compaction runs on a connection of its own.
std::unique_ptr<maintenance::Job> BackupJob(Database& db, const QString& folder);
std::unique_ptr<maintenance::Job> RestoreJob(Database& db, const QString& folder,
                                             const QString& chosen);
std::unique_ptr<maintenance::Job> CompactJob(Database& db, const QString& folder,
                                             const QString& programTitle);
// The longest wait of a backup or restore on the server for a table that another connection
// holds locked (60 s unless set); past it the command gives up and says so.
void SetLockWaitLimit(int ms);
// The question to ask before a restore replaces what the store holds: on the server, that every
// station's tables are replaced; empty for the program's own file.
QString RestoreQuestion(const Database& db);
// The open-file filter of the backups of the open store.
QString BackupFileFilter(const Database& db);

// Copies every table of the file store `file` to the server store `server`: missing tables are
// created with their definitions, rows whose key is already there are skipped. `print` gets one
// line per table with its counts, and progress lines on long tables. True only when every row
// of the file is on the server.
bool CopyStore(Database& file, Database& server, const std::function<void(const QString&)>& print);

// Readies the server's database for stations with logins of their own: the group role
// pgstore::Backend::kStationsRole (made when missing) owns every table of the schema public and
// may create more, each of `logins` becomes a member (its sessions then act as the group, so
// that a table made by one station is every station's), and default privileges give the group
// the tables a member makes outside the program. Run with a login that may create roles and
// owns the tables (the database's owner or a superuser). False with the server's reason.
bool PrepareServer(Database& db, const QStringList& logins, QString* error);

// Device numbers that have tables in a shared store (a _T, _H or _D table), sorted; empty for the
// program's own file, whose tables belong to its own device list.
QStringList StoredDeviceNumbers(Database& db);

}  // namespace serverstore
