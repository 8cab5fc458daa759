#pragma once

#include <QString>

class Database;

// What the maintenance commands tell the operator: message boxes and log lines, in order. The
// window shows them; tests record them.
class MaintenanceReporter {
public:
    enum class Box { Information, Error, Plain };
    virtual ~MaintenanceReporter() = default;
    virtual void messageBox(Box icon, const QString& caption, const QString& text) = 0;
    virtual void logLine(const QString& text, int level) = 0;
};

// The database file base.mdb in the program folder: opening with its fallback copies, backup,
// restore and compaction. Every file that replaces base.mdb is complete before it takes the name.
namespace maintenance {

QString DatabasePath(const QString& folder);  // folder + "base.mdb"

// Copies base.mb0, else base.mbk, to a missing base.mdb, then opens it (a new, empty database
// when there is none). On failure: false and "Невозможно открыть базу данных " + the full path.
bool OpenDatabase(Database& db, const QString& folder, QString* message);

// Backup/backup-YYYY-MM-DD@hh-mm.mdb, a consistent copy made by the database itself.
void BackupDatabase(Database& db, const QString& folder, MaintenanceReporter& report);

// Replaces base.mdb by the chosen file after a safety copy Backup/r_backup-<stamp>.mdb. A file
// that does not open as a database is refused and the current database stays. Returns false
// when the program has to end (the restored database cannot be opened).
bool RestoreDatabase(Database& db, const QString& folder, const QString& chosen,
                     MaintenanceReporter& report);

// Writes a compacted copy to a temporary file beside base.mdb and only then replaces base.mdb.
void CompactDatabaseFile(Database& db, const QString& folder, const QString& programTitle,
                         MaintenanceReporter& report);

QString StampedName(const QString& prefix);  // prefix + "YYYY-MM-DD@hh-mm.mdb" of now

}  // namespace maintenance
