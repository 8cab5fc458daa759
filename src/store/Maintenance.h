#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class Database;
class LogSink;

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

// What a file at the database's place is, judged from its first bytes before anything opens it.
enum class DatabaseFileKind {
    Missing,
    Empty,   // 0 bytes: no database, and nothing in it to lose
    SQLite,  // a database of this program's engine
    Jet,     // a Microsoft Access (Jet) file
    Other,   // anything else: damaged or foreign
};
DatabaseFileKind ClassifyDatabaseFile(const QString& path);

// How the start-up open ended.
struct OpenResult {
    bool opened = false;   // open, checked, ready for writing
    bool damaged = false;  // base.mdb is there but damaged; it was not written
    QString message;  // when not opened: first line "Невозможно открыть базу данных <path>",
                      // then the reason
};

// Sets the write-ahead log files of a missing database aside (renamed with a stamp, never
// deleted), copies base.mb0, else base.mbk, to the missing base.mdb (a new, empty database when
// there is none, said in the log), then opens base.mdb after its quick check. A 0-byte base.mdb
// becomes a new database, said in the log as a new file is. A damaged file is not written.
OpenResult OpenDatabase(Database& db, const QString& folder, LogSink& log);

// How the long part of a maintenance command is followed and stopped from another thread.
class WorkControl {
public:
    // Any thread: the work stops at its next look, removes the file it was writing, and the
    // command ends as cancelled (only before it replaces anything).
    void cancel() { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }
    // Asked by the copies now and then on the work's thread: false once cancelled.
    bool keepGoing() const {
        if (onProgress) onProgress();
        return !m_cancelled;
    }
    // Called on the work's thread when step `step` (of Job::steps()) begins.
    std::function<void(int step, const QString& text)> onStep;
    // Called on the work's thread while a copy runs.
    std::function<void()> onProgress;

private:
    std::atomic<bool> m_cancelled{false};
};

// A maintenance command in three turns: begin() and end() on the main thread with the store,
// work() between them on any thread with file paths only (the copies and checks, which may take
// long, on connections of their own), so that the store goes on serving polling meanwhile. Run
// them in that order once; end() comes only after a begin() that returned true.
class Job {
public:
    virtual ~Job() = default;
    // False when the command has ended already (refused, or done whole on the main thread).
    virtual bool begin(MaintenanceReporter& report) = 0;
    virtual void work(WorkControl& control) = 0;
    virtual void end(MaintenanceReporter& report) = 0;
    // The steps work() goes through (0: one step of unknown length), and whether it may be
    // cancelled at all.
    virtual int steps() const { return 0; }
    virtual bool cancellable() const { return true; }
    // False when the program has to end (the restored database cannot be opened).
    virtual bool programGoesOn() const { return true; }
};

// The three turns on the calling thread; returns programGoesOn().
bool RunHere(Job& job, MaintenanceReporter& report);

// Backup/backup-YYYY-MM-DD@hh-mm.mdb, a consistent copy made by the database itself while the
// store goes on taking rows. Cancelled: no file is left.
std::unique_ptr<Job> BackupJob(Database& db, const QString& folder);
void BackupDatabase(Database& db, const QString& folder, MaintenanceReporter& report);

// Replaces base.mdb by a consistent copy of the chosen file after a safety copy
// Backup/r_backup-<stamp>.mdb (never overwriting an earlier one). The chosen file must pass the
// database check and must not be base.mdb itself; otherwise, and when the safety copy or the
// staging copy fails, nothing is replaced and the failure box is shown. Works also while `db` is
// closed (a damaged database at start-up). The store is held (Database::hold) from begin() to
// the end, so that the safety copy holds all that was committed before and nothing written
// meanwhile is lost. programGoesOn() is false when the restored database cannot be opened.
std::unique_ptr<Job> RestoreJob(Database& db, const QString& folder, const QString& chosen);
bool RestoreDatabase(Database& db, const QString& folder, const QString& chosen,
                     MaintenanceReporter& report);

// Writes a compacted copy to a temporary file beside base.mdb and only then replaces base.mdb;
// the store is held meanwhile. Cancelled: base.mdb stays as it was.
std::unique_ptr<Job> CompactJob(Database& db, const QString& folder, const QString& programTitle);
void CompactDatabaseFile(Database& db, const QString& folder, const QString& programTitle,
                         MaintenanceReporter& report);

QString StampedName(const QString& prefix);  // prefix + "YYYY-MM-DD@hh-mm.mdb" of now
// StampedName, with "-2", "-3", ... before ".mdb" while a file of that name exists in `folder`.
QString UniqueStampedName(const QString& folder, const QString& prefix);

}  // namespace maintenance
