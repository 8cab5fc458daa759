/*
 * Copies the device tables of a row source into the store and reports what happened.
 * ImportDeviceTables splits the source's tables by name into device tables and other tables and
 * sums the declared row counts for progress. For each device table, DeviceNumberGuard first rules
 * out case-only twins of a device number. TableCopy::prepare must then run before TableCopy::copy:
 * it creates or finds the store's table, maps the columns and loads the keys already stored, and
 * copy inserts the new rows in one transaction. The list of store tables is shared by reference
 * and grows as tables are created, and ResultLines and ReportLines turn the collected results into
 * text.
 */
#include "import/AccessImport.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "devices/DeviceNumber.h"
#include "import/AccessReader.h"
#include "import/RowSource.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/HourSummaries.h"
#include "store/SqlDialect.h"

namespace accessimport {

namespace {

// Progress is reported once every 4096 rows read, so at 4096, 8192 and so on, and once more after
// a successful commit with the table's final count.
constexpr qint64 kProgressEveryRows = 4096;

// Current-values tables (_T) are keyed by QueryDate, and hourly and daily tables by StatDate.
QString keyColumnOf(const QString& suffix) {
    return suffix == QLatin1String("_T") ? QStringLiteral("QueryDate") : QStringLiteral("StatDate");
}

// Any suffix other than _T and _H gets the daily definition; parseDeviceTableName only yields _T,
// _H or _D.
QString definitionOf(const QString& deviceNumber, const QString& suffix) {
    if (suffix == QLatin1String("_T")) return schema::CreateCurrentTable(deviceNumber);
    if (suffix == QLatin1String("_H")) return schema::CreateHourlyTable(deviceNumber);
    return schema::CreateDailyTable(deviceNumber);
}

// A value of the file as the number the store's numeric columns take; false when it is none.
bool numberOf(const QVariant& v, double* out) {
    // Integers, floats and bools become doubles, with a bool giving 1 or 0. A string is trimmed
    // and parsed, so " 12.5 " gives 12.5 and "abc" gives false; any other type gives false.
    switch (v.typeId()) {
        case QMetaType::Double:
            *out = v.toDouble();
            return true;
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::Float:
            *out = v.toDouble();
            return true;
        case QMetaType::Bool:
            *out = v.toBool() ? 1.0 : 0.0;
            return true;
        case QMetaType::QString: {
            bool ok = false;
            *out = v.toString().trimmed().toDouble(&ok);
            return ok;
        }
        default:
            return false;
    }
}

// One device table of the file copied into its table of the store.
class TableCopy {
public:
    // Only references are held, so the copy must not outlive the database, the table list or the
    // result it fills.
    TableCopy(Database& db, QStringList& storeTables, TableResult& result)
        : m_db(db), m_storeTables(storeTables), m_result(result) {}

    // Creates or finds the store's table and maps the columns; false with result.error set.
    bool prepare(const QString& deviceNumber, const QString& suffix,
                 const QList<SourceColumn>& columns);
    // Copies the rows in one transaction. False when the table could not be copied (error set)
    // or when `cancelled` was reported by `onRow` (then result.error is empty).
    bool copy(RowSource& source, const std::function<bool(qint64)>& onRowsDone);

private:
    bool fail(const QString& why) {
        m_result.error = why;
        return false;
    }
    bool loadExistingKeys();

    Database& m_db;
    QStringList& m_storeTables;
    TableResult& m_result;
    // Entries with the same index in m_sourceIndex, m_parameter, m_columnNames and m_bindIndex
    // describe the same column, one that exists both in the file and in the store's table.
    std::vector<int> m_sourceIndex;       // source column of each bound parameter
    std::vector<QByteArray> m_parameter;  // ":p0", ":p1", ...
    QStringList m_columnNames;            // the file's name of each bound column
    std::vector<int> m_bindIndex;         // position of each parameter in the statement
    // Index of the key column within those vectors, or -1 until prepare finds it in the store's
    // table.
    int m_keyParameter = -1;
    // Keys already in the store plus those inserted during this copy; a key found here is skipped,
    // so the first row with a given key wins.
    std::unordered_set<double> m_keys;
    std::unique_ptr<SqlCursor> m_insert;
};

bool TableCopy::prepare(const QString& deviceNumber, const QString& suffix,
                        const QList<SourceColumn>& columns) {
    const QString& target = m_result.target;
    const QString key = keyColumnOf(suffix);
    // Checked before the store's table is made, so a table refused for it leaves nothing behind.
    const bool fileHasKey = std::any_of(columns.begin(), columns.end(), [&](const SourceColumn& c) {
        return c.name.compare(key, Qt::CaseInsensitive) == 0;
    });
    if (!fileHasKey)
        return fail(
            QStringLiteral("в таблице файла нет столбца %1; строки не перенесены").arg(key));
    // The table is created only when it is missing from the shared list, and it is then added, so
    // a later source table with the same target is not created twice.
    if (!m_storeTables.contains(target, Qt::CaseSensitive)) {
        SqlError e;
        if (!m_db.ExecuteStatement(definitionOf(deviceNumber, suffix), &e))
            return fail(QStringLiteral("Ошибка БД: ") + e.message);
        m_storeTables << target;
    }
    // Rows of a current-values table keep their hours' summaries as they come in.
    const QString summary = deviceNumber + QStringLiteral("_S");
    if (suffix == QLatin1String("_T") && !m_storeTables.contains(summary, Qt::CaseSensitive)) {
        SqlError e;
        if (!summaries::Prepare(m_db, deviceNumber, &e))
            return fail(QStringLiteral("Ошибка БД: ") + e.message);
        m_storeTables << summary;
    }

    // The statement is used only to look up column names. File columns the store lacks are
    // recorded in leftOutColumns and are not bound.
    SqlError e;
    auto probe = m_db.prepare(
        QStringLiteral("SELECT * FROM ") + schema::TableName(deviceNumber, suffix), &e);
    if (!probe) return fail(QStringLiteral("Ошибка БД: ") + e.message);
    QStringList names;
    for (int i = 0; i < columns.size(); ++i) {
        const QString& name = columns[i].name;
        if (probe->columnIndex(name) < 0) {
            m_result.leftOutColumns << name;
            continue;
        }
        // Taken before the push_back, so it equals the index this key column receives.
        if (name.compare(key, Qt::CaseInsensitive) == 0) m_keyParameter = int(m_sourceIndex.size());
        // Parameters are numbered by bound column, not by file column. If file columns 0 and 2
        // exist in the store, they get :p0 and :p1.
        m_parameter.push_back(":p" + QByteArray::number(qulonglong(m_sourceIndex.size())));
        m_sourceIndex.push_back(i);
        m_columnNames << name;
        names << sqldialect::QuoteName(name);
    }
    probe.reset();
    if (m_keyParameter < 0)  // the store's table of that name lacks it
        return fail(QStringLiteral("в таблице базы нет столбца %1; строки не перенесены").arg(key));

    QStringList values;
    for (const QByteArray& p : m_parameter) values << QString::fromLatin1(p);
    m_insert =
        m_db.prepare(QStringLiteral("INSERT INTO ") + schema::TableName(deviceNumber, suffix) +
                         QStringLiteral(" (") + names.join(QStringLiteral(", ")) +
                         QStringLiteral(") VALUES (") + values.join(QStringLiteral(", ")) + u')',
                     &e);
    if (!m_insert) return fail(QStringLiteral("Ошибка БД: ") + e.message);
    // Each parameter's position is looked up once here, so every row binds by index instead of by
    // name.
    for (const QByteArray& p : m_parameter) m_bindIndex.push_back(m_insert->parameterIndex(p));
    return loadExistingKeys();
}

// Reads every key of the target table as a double. The suffix is taken from the target's last two
// characters, which parseDeviceTableName makes upper case.
bool TableCopy::loadExistingKeys() {
    SqlError e;
    const QString key = keyColumnOf(m_result.target.right(2));
    auto keys = m_db.prepare(QStringLiteral("SELECT ") + key + QStringLiteral(" FROM ") +
                                 sqldialect::QuoteName(m_result.target),
                             &e);
    if (!keys) return fail(QStringLiteral("Ошибка БД: ") + e.message);
    while (keys->next()) m_keys.insert(keys->columnDouble(0));
    // A read that stops partway through is caught after the loop, and prepare then fails with the
    // error.
    if (!keys->error().isEmpty()) return fail(QStringLiteral("Ошибка БД: ") + keys->error());
    return true;
}

// Every row goes into a single transaction, so a failure or cancel in any row leaves the table as
// it was before.
bool TableCopy::copy(RowSource& source, const std::function<bool(qint64)>& onRowsDone) {
    if (!m_db.begin()) return fail(QStringLiteral("Ошибка БД: транзакция не начинается"));
    QString rowError;
    bool cancelled = false;
    auto insertRow = [&](const QVariantList& row) {
        ++m_result.read;
        double key = 0;
        const int keyAt = m_sourceIndex[m_keyParameter];
        // A row with no numeric key stops the whole table, not just that row.
        if (keyAt >= row.size() || !numberOf(row.at(keyAt), &key)) {
            rowError = QStringLiteral("строка %1: нет значения ключа").arg(m_result.read);
            return false;
        }
        // insert().second is false for a key seen before. For example, a key already in the store,
        // or one repeated earlier in the file, counts as alreadyThere and is not inserted.
        if (!m_keys.insert(key).second) {
            ++m_result.alreadyThere;
        } else {
            for (size_t p = 0; p < m_sourceIndex.size(); ++p) {
                const int at = m_sourceIndex[p];
                // A row shorter than the column list binds its missing trailing columns as null.
                static const QVariant missing;
                const QVariant& v = at < row.size() ? row.at(at) : missing;
                double number = 0;
                if (v.isNull()) {
                    m_insert->bindNullAt(m_bindIndex[p]);
                } else if (numberOf(v, &number)) {
                    m_insert->bindDoubleAt(m_bindIndex[p], number);
                } else {
                    rowError = QStringLiteral("строка %1, столбец %2: «%3» не число")
                                   .arg(m_result.read)
                                   .arg(m_columnNames[p], v.toString());
                    return false;
                }
            }
            SqlError e;
            if (!m_insert->run(&e)) {
                rowError = QStringLiteral("Ошибка БД: ") + e.message;
                return false;
            }
            ++m_result.inserted;
        }
        // Rows skipped as duplicates also count toward progress. Returning false here makes
        // readRows stop.
        if (m_result.read % kProgressEveryRows == 0 && !onRowsDone(m_result.read)) {
            cancelled = true;
            return false;
        }
        return true;
    };
    QString readError;
    const bool readWhole = source.readRows(m_result.source, insertRow, &readError);
    // The insert statement is released before the transaction is committed or rolled back.
    m_insert.reset();
    // The rollback removes this table's inserted rows, so the counters are zeroed, while read
    // keeps the number of rows seen.
    if (!readWhole || !rowError.isEmpty() || cancelled) {
        m_db.rollback();
        m_result.inserted = 0;
        m_result.alreadyThere = 0;
        // A cancel leaves result.error empty, and ImportDeviceTables uses that to tell a cancel
        // from a failure.
        if (cancelled) return false;
        // If the reader reported a whole read, the error is the one set by insertRow; otherwise it
        // is the reader's error.
        return fail(readWhole ? rowError : readError);
    }
    // After a failed commit only inserted is zeroed; alreadyThere keeps its count.
    if (!m_db.commit()) {
        m_db.rollback();
        m_result.inserted = 0;
        return fail(QStringLiteral("Ошибка БД: изменения не записаны"));
    }
    // The return value is ignored: the data is already committed, and ImportDeviceTables checks
    // for a cancel again after the table.
    onRowsDone(m_result.read);
    return true;
}

// Two devices never share tables: the engines compare table names without regard to letter
// case, so device numbers that differ only in case (whatever the suffix of their tables) would
// mix their archives. The first number seen, in the store or earlier in the file, keeps it.
class DeviceNumberGuard {
public:
    // Collects each distinct device number found among the store's device tables.
    explicit DeviceNumberGuard(const QStringList& storeTables) {
        QString number, suffix;
        for (const QString& table : storeTables)
            if (parseDeviceTableName(table, &number, &suffix) && !m_inStore.contains(number))
                m_inStore << number;
    }
    // Why the tables of `number` cannot come in; empty when they can (the number is then taken).
    QString refusal(const QString& number) {
        // A twin in the store is checked before a twin earlier in the file, so a number with both
        // reports the store's.
        if (const QString twin = twinIn(m_inStore, number); !twin.isEmpty())
            return reason(QStringLiteral("в базе уже есть таблицы прибора %1"), twin);
        if (const QString twin = twinIn(m_inFile, number); !twin.isEmpty())
            return reason(QStringLiteral("в файле выше уже есть таблицы прибора %1"), twin);
        // Only accepted numbers are remembered, so a refused number never causes a later refusal.
        if (!m_inFile.contains(number)) m_inFile << number;
        return QString();
    }

private:
    // An identical number is not a twin: more tables of the same device, or tables the store
    // already has, are let through.
    static QString twinIn(const QStringList& numbers, const QString& number) {
        for (const QString& known : numbers)
            if (known != number && devicenumber::SameTables(known, number)) return known;
        return QString();
    }
    static QString reason(const QString& where, const QString& twin) {
        return where.arg(twin) +
               QStringLiteral(
                   ": номера приборов различаются только регистром букв, а таблицы "
                   "у двух приборов общими быть не могут; строки не перенесены");
    }
    QStringList m_inStore;
    QStringList m_inFile;
};

}  // namespace

bool parseDeviceTableName(const QString& name, QString* deviceNumber, QString* suffix) {
    // The name needs at least one character before "_X", so "_T" is rejected. For example,
    // "1234_t" gives the number "1234" and the suffix "_T".
    if (name.size() < 3 || name[name.size() - 2] != u'_') return false;
    const QChar kind = name.back().toUpper();
    if (kind != u'T' && kind != u'H' && kind != u'D') return false;
    *deviceNumber = name.left(name.size() - 2);
    *suffix = QStringLiteral("_") + kind;
    return true;
}

// False when the import was cancelled or any table is incomplete.
bool ImportResult::complete() const {
    if (cancelled) return false;
    for (const TableResult& t : tables)
        if (!t.complete()) return false;
    return true;
}

ImportResult ImportDeviceTables(RowSource& source, Database& db, const ProgressCallback& progress) {
    ImportResult result;
    struct Planned {
        SourceTable table;
        QString deviceNumber;
        QString suffix;
    };
    std::vector<Planned> planned;
    Progress state;
    for (const SourceTable& t : source.tables()) {
        Planned p{t, {}, {}};
        if (parseDeviceTableName(t.name, &p.deviceNumber, &p.suffix)) {
            planned.push_back(p);
            // The total comes from the declared row counts, before any row is read.
            state.rowsTotal += t.rowCount;
        } else {
            result.otherTables << t.name;
        }
    }
    state.tablesTotal = int(planned.size());
    // Without a callback the import is never cancelled.
    auto report = [&] { return !progress || progress(state); };
    // This first report lets the caller cancel before anything is written.
    if (!report()) {
        result.cancelled = true;
        return result;
    }

    // Read once here; TableCopy::prepare adds each table it creates to this list.
    QStringList storeTables = db.TableNames();
    DeviceNumberGuard numbers(storeTables);
    for (const Planned& p : planned) {
        TableResult table;
        table.source = p.table.name;
        table.target = p.deviceNumber + p.suffix;
        // A refusal sets the error, which skips both prepare and copy for this table.
        table.error = numbers.refusal(p.deviceNumber);
        state.table = table.source;
        const qint64 rowsBefore = state.rowsDone;
        TableCopy copy(db, storeTables, table);
        bool copied = false;
        if (table.error.isEmpty() && copy.prepare(p.deviceNumber, p.suffix, p.table.columns)) {
            copied = copy.copy(source, [&](qint64 rowsOfTable) {
                state.rowsDone = rowsBefore + rowsOfTable;
                return report();
            });
            // A cancelled table is left out of result.tables, and the tables before it stay
            // committed.
            if (!copied && table.error.isEmpty()) {  // cancelled: this table is not reported
                result.cancelled = true;
                return result;
            }
        } else {
            // A table refused or failed in prepare reports 0 rows read.
            table.read = 0;
        }
        // Progress moves by the larger of the declared and actually read counts. For example, 1000
        // declared and 1200 read advance it by 1200, while a skipped table still advances it by
        // its full 1000.
        state.rowsDone = rowsBefore + qMax(p.table.rowCount, table.read);
        ++state.tablesDone;
        result.tables << table;
        if (!report()) {
            result.cancelled = true;
            return result;
        }
    }
    return result;
}

// False only when the file cannot be opened. Failed or cancelled tables are reported through
// `result`, and the function still returns true.
bool ImportAccessFile(const QString& path, int codePage, Database& db,
                      const ProgressCallback& progress, ImportResult* result, QString* error) {
    AccessReader reader;
    if (!reader.open(path, codePage, error)) return false;
    *result = ImportDeviceTables(reader, db, progress);
    return true;
}

// Reads every device table, discarding the rows, and stops at the first read failure. It only
// shows that the tables can be read through to the end.
bool ReadDeviceTablesWhole(RowSource& source, QString* error) {
    QString deviceNumber, suffix;
    for (const SourceTable& t : source.tables()) {
        if (!parseDeviceTableName(t.name, &deviceNumber, &suffix)) continue;
        if (!source.readRows(
                t.name, [](const QVariantList&) { return true; }, error))
            return false;
    }
    return true;
}

// The new name is in the same directory and is stamped to the minute. When that name is taken, -2,
// -3 and so on are appended until a free name is found.
bool MoveAccessDatabaseAside(const QString& databasePath, QString* movedTo, QString* error) {
    const QFileInfo base(databasePath);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd@HH-mm"));
    QString target = base.dir().filePath(QStringLiteral("base-access-") + stamp + ".mdb");
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = base.dir().filePath(QStringLiteral("base-access-%1-%2.mdb").arg(stamp).arg(n));
    if (!QFile::rename(databasePath, target)) {
        if (error)
            *error =
                QStringLiteral("Не удалось переименовать %1 в %2")
                    .arg(QDir::toNativeSeparators(databasePath), QDir::toNativeSeparators(target));
        return false;
    }
    if (movedTo) *movedTo = target;
    return true;
}

// Gives one summary line, then a line for each column left out, and the error line last.
QStringList ResultLines(const TableResult& t) {
    QStringList lines;
    lines << QStringLiteral("%1: прочитано %2, добавлено %3, уже были %4")
                 .arg(t.source)
                 .arg(t.read)
                 .arg(t.inserted)
                 .arg(t.alreadyThere);
    for (const QString& c : t.leftOutColumns)
        lines << QStringLiteral("%1: столбца %2 в базе нет, он не перенесён").arg(t.source, c);
    if (!t.error.isEmpty()) lines << t.source + QStringLiteral(": ") + t.error;
    return lines;
}

// Totals are summed over the reported tables. The last line says the import was cancelled, fully
// complete, or finished with errors.
QStringList ReportLines(const ImportResult& result) {
    QStringList lines;
    qint64 read = 0, inserted = 0, already = 0;
    for (const TableResult& t : result.tables) {
        lines << ResultLines(t);
        read += t.read;
        inserted += t.inserted;
        already += t.alreadyThere;
    }
    if (!result.otherTables.isEmpty())
        lines << QStringLiteral("Таблицы не приборов (не переносятся): ") +
                     result.otherTables.join(QStringLiteral(", "));
    if (result.cancelled)
        lines << QStringLiteral("Перенос данных прерван: перенесены только таблицы выше");
    else if (result.complete())
        lines << QStringLiteral(
                     "Перенос данных завершён: таблиц %1, строк прочитано %2, "
                     "добавлено %3, уже были %4")
                     .arg(result.tables.size())
                     .arg(read)
                     .arg(inserted)
                     .arg(already);
    else
        lines << QStringLiteral("Перенос данных завершён с ошибками: не все строки в базе");
    return lines;
}

}  // namespace accessimport
