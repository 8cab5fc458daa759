#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class Database;
class RowSource;

// Bringing the device tables of another installation's database (<N>_T, <N>_H, <N>_D) into the
// store: the missing tables are created with the program's own definitions, columns are matched
// by name without regard to letter case, and rows whose key (QueryDate, StatDate) is already there
// are skipped, so an import can be run again after it was broken off. Each table is copied in one
// transaction: a table is either all in or not touched.
namespace accessimport {

// "12345_H" -> device "12345", suffix "_H". False for a name that is no device table.
bool parseDeviceTableName(const QString& tableName, QString* deviceNumber, QString* suffix);

struct TableResult {
    QString source;  // the table's name in the file
    QString target;  // its name in the store
    qint64 read = 0;
    qint64 inserted = 0;
    qint64 alreadyThere = 0;
    QStringList leftOutColumns;  // columns of the file that the store's table does not have
    QString error;               // why rows of the table are not in the store
    // Every row read is in the store, and every row of the table was read.
    bool complete() const { return error.isEmpty() && read == inserted + alreadyThere; }
};

struct ImportResult {
    QList<TableResult> tables;  // device tables, in the file's order
    QStringList otherTables;    // tables of the file that are no device tables (not read)
    bool cancelled = false;     // stopped on request; the tables before are whole
    bool complete() const;      // not cancelled and every table complete
};

struct Progress {
    int tablesDone = 0;
    int tablesTotal = 0;
    qint64 rowsDone = 0;
    qint64 rowsTotal = 0;  // as the file states its row counts
    QString table;         // the table being copied
};

// Return false to cancel: the table being copied is rolled back and nothing more is read.
using ProgressCallback = std::function<bool(const Progress&)>;

ImportResult ImportDeviceTables(RowSource& source, Database& db,
                                const ProgressCallback& progress = {});

// Opens the Access file (Jet 3 texts in `codePage`) and imports its device tables. False with
// `error` when the file cannot be read; nothing is written then.
bool ImportAccessFile(const QString& path, int codePage, Database& db,
                      const ProgressCallback& progress, ImportResult* result, QString* error);

// Reads every row of every device table of the source without writing anything: the check that
// a file can be read whole, made in a process of its own before the import (see the program's
// --import-access), since the Jet library may fail hard on a damaged file.
bool ReadDeviceTablesWhole(RowSource& source, QString* error);

// Renames the Access file `databasePath` (an earlier installation's base.mdb) to
// base-access-YYYY-MM-DD@hh-mm.mdb in its folder ("-2", "-3", ... when that name is taken), so
// that a new database can take its place. The file itself is not changed.
bool MoveAccessDatabaseAside(const QString& databasePath, QString* movedTo, QString* error);

// The lines that report a table: "<table>: прочитано N, добавлено M, уже были K", then one line
// per left-out column and the error, if any.
QStringList ResultLines(const TableResult& table);
// Every table's lines, then a closing line (the summary).
QStringList ReportLines(const ImportResult& result);

}  // namespace accessimport
