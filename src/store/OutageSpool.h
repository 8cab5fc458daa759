#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// Rows that the store could not take when they were made (a server away, a locked file, a full
// disk), kept in a file beside the store until it takes them. The file is data, never SQL: one
// row per line, each with a checksum, written in the order the rows were made.
namespace spool {

// One row of a device's table: the stamp (its key) and the values of the other columns as the
// program writes them, in the column order of ValueColumns.
struct Row {
    QString device;
    QString table;  // "_T", "_H" or "_D"
    QString date;   // dd.MM.yyyy
    QString time;   // HH:mm:ss
    QStringList values;
    bool operator==(const Row&) const = default;
};

// The key column of a table kind and the columns after it; empty for a kind the spool does not
// hold.
QString StampColumn(const QString& table);
const QStringList& ValueColumns(const QString& table);
// The insert that stores a row of the table kind with bound values (":Stamp", ":c0"...).
QString InsertStatement(const QString& device, const QString& table);
// The stamp as the store's date-time number (DateValue + TimeValue, to the second).
double StampValue(const Row& row);

// The line of a row, with its checksum and line end, and back. A line that does not parse, or
// whose checksum does not match, is no row: `why` says what is wrong with it. A line of the
// earlier spool (the text of a current-values insert) is read when it has exactly that form.
QByteArray EncodeLine(const Row& row);
std::optional<Row> DecodeLine(const QByteArray& line, QString* why);

// The spool file and the files beside it: the replay's position (`.pos`), lines set aside
// (`.rejected`), and what this station read last of each archive (`.resume`). Every member may
// be called from any thread.
class File {
public:
    explicit File(QString path);
    const QString& path() const { return m_path; }
    QString setAsidePath() const;

    // Appends rows and flushes them to the file. False with the system's reason when they could
    // not all be written (a full disk): nothing of them stays in the file then.
    bool append(const std::vector<Row>& rows, QString* error);
    // Whether rows wait to be replayed.
    bool pending() const;

    struct Batch {
        std::vector<Row> rows;
        qint64 end = 0;        // where the next batch starts
        QStringList setAside;  // why each line set aside was no row
    };
    // Up to `maxRows` rows from the replay position. Lines that are no rows are moved to the
    // set-aside file (never to be executed) and named in `setAside`.
    Batch read(int maxRows);
    // The rows before `end` are in the store: the replay position moves on, and the spool is
    // removed once nothing waits in it. True when it was removed.
    bool consumed(qint64 end);
    // Moves rows the store refused for themselves (their values, not the store) to the set-aside
    // file.
    void setAside(const std::vector<Row>& rows, const QString& why);

    // The newest archive stamp this station read of a device's table while the store was away
    // (0 when none), and recording one.
    double resumePoint(const QString& device, const QString& table) const;
    bool noteResumePoint(const QString& device, const QString& table, double stamp);

private:
    qint64 positionLocked() const;
    void moveToLocked(qint64 position);
    void removeLocked();
    void setAsideLocked(const QByteArray& lines);
    void loadResumeLocked() const;

    QString m_path;
    mutable std::mutex m_mutex;
    mutable qint64 m_position = -1;  // the replay's, read from `.pos` once
    mutable bool m_resumeLoaded = false;
    mutable std::map<std::pair<QString, QString>, double> m_resume;
};

}  // namespace spool
