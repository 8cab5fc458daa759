/*
 * Keeps a summary of every hour of each meter's raw table (_T) in a second table (_S): the row
 * count, the first and last stamps, and the min, max, first, last and sum of four values. Stamps
 * are days with fractions, so an hour is 1/24. Prepare makes the summary table, the build-state
 * table and the statements that summarise new rows, and records whether older rows still need
 * summarising. Build then fills in the older hours in chunks, each chunk in one transaction
 * together with the point it reached, so a stopped build resumes there. Readers combine the stored
 * closed hours with the newest (open) hour, which is always computed from the raw rows.
 */
#include "store/HourSummaries.h"

#include <QStringList>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "store/Database.h"
#include "store/Schema.h"
#include "store/SqlDialect.h"
#include "store/postgres/PgSummaries.h"
#include "store/sqlite/SqliteSummaries.h"

namespace summaries {

namespace {

// The order of Hour::values; each summary column is one of these names followed by one of kParts.
const char* const kValueNames[kValues] = {"Gplus", "Gminus", "Vplus", "Vminus"};
// The same order as the fields of ValueSummary, which insertHours binds and ReadHours reads in
// this order.
const char* const kParts[] = {"Min", "Max", "First", "Last", "Sum"};

// A month of hours per build transaction: small enough that a stop loses little, large enough
// that the per-transaction cost vanishes beside the rows.
constexpr std::int64_t kBuildHours = 720;
// Rows this far below a chunk's first hour are read too: a stamp a hair under a whole hour
// belongs to the hour it rounds to.
constexpr double kOneSecond = 1.0 / 86400.0;

// Makes a SQL text literal by doubling each single quote: a'b becomes 'a''b'.
QString quotedText(const QString& text) {
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

QString currentTable(const QString& n) {
    return schema::TableName(n, QStringLiteral("_T"));
}

// Every column of a summary row after HourStart, in the order of Hour.
QStringList summaryColumns() {
    // 3 columns plus 4 values × 5 parts gives 23. This order must match the binding in insertHours
    // and the reading in ReadHours.
    QStringList columns{QStringLiteral("RowCount"), QStringLiteral("FirstDate"),
                        QStringLiteral("LastDate")};
    for (const char* value : kValueNames)
        for (const char* part : kParts) columns << QLatin1String(value) + QLatin1String(part);
    return columns;
}

QString createSummaryTable(const QString& n, bool onServer) {
    // HourStart is the primary key, so there is one row per hour. The ON CONFLICT (HourStart) of
    // MergeRowStatement depends on this.
    QStringList columns{QStringLiteral("HourStart DATETIME PRIMARY KEY"),
                        QStringLiteral("RowCount LONG DEFAULT 0"),
                        QStringLiteral("FirstDate DATETIME"), QStringLiteral("LastDate DATETIME")};
    for (const char* value : kValueNames)
        for (const char* part : kParts)
            columns << QLatin1String(value) + QLatin1String(part) + QStringLiteral(" DOUBLE");
    // The file keeps the rows in the order of their hour, so that a period is one sequential
    // read (the server has no such table option and reads its index).
    return QStringLiteral("CREATE TABLE ") + SummaryTable(n) + QStringLiteral(" (") +
           columns.join(QStringLiteral(", ")) +
           (onServer ? QStringLiteral(")") : QStringLiteral(") WITHOUT ROWID"));
}

// Compares exact letter case. ensureBuildTable and StateOf ignore case.
bool hasTable(const QStringList& names, const QString& table) {
    return names.contains(table, Qt::CaseSensitive);
}

// Looks in a name list taken by the caller and creates the build table only when no name matches,
// ignoring letter case.
bool ensureBuildTable(Database& db, const QStringList& names, SqlError* error) {
    for (const QString& name : names)
        if (name.compare(BuildTable(), Qt::CaseInsensitive) == 0) return true;
    return db.ExecuteStatement(QStringLiteral("CREATE TABLE `") + BuildTable() +
                                   QStringLiteral("` (DevNumber TEXT NOT NULL PRIMARY KEY, "
                                                  "BuiltBelow DOUBLE, Complete LONG DEFAULT 0)"),
                               error);
}

// known: the meter has a row in the build table. A missing row, or a query that fails, leaves
// every field false, which counts as not complete and not started.
struct BuildState {
    bool known = false;
    bool complete = false;
    bool started = false;  // BuiltBelow holds where the build goes on
    double builtBelow = 0;
};

BuildState loadState(Database& db, const QString& n) {
    BuildState s;
    auto cursor = db.prepare(QStringLiteral("SELECT BuiltBelow, Complete FROM `") + BuildTable() +
                             QStringLiteral("` WHERE DevNumber = ") + quotedText(n));
    if (cursor && cursor->next()) {
        s.known = true;
        s.started = !cursor->columnIsNull(0);
        s.builtBelow = cursor->columnDouble(0);
        s.complete = cursor->columnInt(1) != 0;
    }
    return s;
}

// Deletes and then inserts, so the same code works whether or not a row exists. Build calls it
// inside the chunk's transaction, so the state and the summaries commit or roll back together.
bool saveState(Database& db, const QString& n, const BuildState& s, SqlError* error) {
    if (!db.ExecuteStatement(QStringLiteral("DELETE FROM `") + BuildTable() +
                                 QStringLiteral("` WHERE DevNumber = ") + quotedText(n),
                             error))
        return false;
    auto insert =
        db.prepare(QStringLiteral("INSERT INTO `") + BuildTable() +
                       QStringLiteral("` (DevNumber, BuiltBelow, Complete) VALUES (:DevNumber, "
                                      ":BuiltBelow, :Complete)"),
                   error);
    if (!insert) return false;
    insert->bindText(":DevNumber", n);
    if (s.started)
        insert->bindDouble(":BuiltBelow", s.builtBelow);
    else
        insert->bindNull(":BuiltBelow");
    insert->bindInt(":Complete", s.complete ? 1 : 0);
    return insert->run(error);
}

// The first stamp of _T at or after `from` (all of them without `from`); false when none.
bool firstStamp(Database& db, const QString& n, const double* from, double* stamp, QString* error) {
    // When no stamp is found, `error` is left untouched. The caller tells an exhausted table
    // (false with an empty error) from a failure (false with a message).
    SqlError e;
    auto cursor =
        db.prepare(QStringLiteral("SELECT MIN(QueryDate) FROM ") + currentTable(n) +
                       (from ? QStringLiteral(" WHERE QueryDate >= :FromDate") : QString()),
                   &e);
    if (!cursor) {
        *error = e.message;
        return false;
    }
    if (from) cursor->bindDouble(":FromDate", *from);
    if (!cursor->next()) {
        *error = cursor->error();
        return false;
    }
    // MIN over no rows is NULL: there is no stamp at or after `from`.
    if (cursor->columnIsNull(0)) return false;
    *stamp = cursor->columnDouble(0);
    return true;
}

bool insertHours(Database& db, const QString& n, const std::map<double, Hour>& hours,
                 QString* error) {
    if (hours.empty()) return true;
    const QStringList columns = summaryColumns();
    QStringList parameters{QStringLiteral(":HourStart")};
    for (const QString& c : columns) parameters << u':' + c;
    SqlError e;
    auto insert =
        db.prepare(QStringLiteral("INSERT INTO ") + SummaryTable(n) +
                       QStringLiteral(" (HourStart, ") + columns.join(u',') +
                       QStringLiteral(") VALUES (") + parameters.join(u',') + QStringLiteral(")"),
                   &e);
    if (!insert) {
        *error = e.message;
        return false;
    }
    // Parameter positions are looked up once, so the loop binds by index instead of by name for
    // every hour.
    std::vector<int> at;
    for (const QString& p : parameters)
        at.push_back(insert->parameterIndex(p.toUtf8().constData()));
    // The map gives the hours in ascending order. k walks the parameters as HourStart, RowCount,
    // FirstDate, LastDate, then the 20 value parts.
    for (const auto& [start, h] : hours) {
        int k = 0;
        insert->bindDoubleAt(at[k++], start);
        insert->bindDoubleAt(at[k++], double(h.rows));
        insert->bindDoubleAt(at[k++], h.firstDate);
        insert->bindDoubleAt(at[k++], h.lastDate);
        for (const ValueSummary& v : h.values)
            for (double x : {v.min, v.max, v.first, v.last, v.sum})
                insert->bindDoubleAt(at[k++], x);
        insert->queue();
    }
    // The first row that fails makes the whole chunk fail; Build then rolls back its transaction.
    for (const SqlError& outcome : insert->settle())
        if (!outcome.message.isEmpty()) {
            *error = outcome.message;
            return false;
        }
    return true;
}

// The hours in [a, b) as the raw rows give them (a of minus infinity: every hour below b);
// `rows` counts the rows read.
bool rawHours(Database& db, const QString& n, double a, double b, std::map<double, Hour>* into,
              std::int64_t* rows, QString* error) {
    const bool bounded = std::isfinite(a);
    SqlError e;
    auto cursor =
        db.prepare(QStringLiteral("SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM ") +
                       currentTable(n) + QStringLiteral(" WHERE QueryDate < :ToDate") +
                       (bounded ? QStringLiteral(" AND QueryDate >= :FromDate") : QString()),
                   &e);
    if (!cursor) {
        *error = e.message;
        return false;
    }
    cursor->bindDouble(":ToDate", b);
    // Reads from one second below `a`. HourStart adds a tolerance of 1e-7 hour, so a stamp just
    // under `a` belongs to hour `a` and is counted here. Rows that round to an earlier hour are
    // dropped below.
    if (bounded) cursor->bindDouble(":FromDate", a - kOneSecond);
    std::array<double, kValues> row{};
    // Pointers into a std::map stay valid when other keys are inserted, so this cache is safe to
    // keep while new hours are added.
    Hour* current = nullptr;  // rows mostly come in time order: the hour of the last one
    while (cursor->next()) {
        if (cursor->columnIsNull(0)) continue;
        const double stamp = cursor->columnDouble(0);
        const double hour = HourStart(stamp);
        // A row read only because of the one-second margin, whose hour lies below `a`, belongs to
        // the previous chunk.
        if (hour >= b || (bounded && hour < a)) continue;  // read with the neighbouring chunk
        for (int v = 0; v < kValues; ++v) row[std::size_t(v)] = cursor->columnDouble(v + 1);
        // A row from a different hour, including one out of time order, is looked up in the map;
        // the lookup creates the hour when it is absent.
        if (!current || current->start != hour) {
            current = &(*into)[hour];
            current->start = hour;
        }
        current->add(stamp, row);
        ++*rows;
    }
    // next() returns false both at the end and on an error; only error() tells the two apart.
    if (!cursor->error().isEmpty()) {
        *error = cursor->error();
        return false;
    }
    return true;
}

// Computes the hours in [a, b) again from the raw rows and replaces what is stored for them
// (a of minus infinity: every hour below b). Inside the caller's transaction.
bool rebuildChunk(Database& db, const QString& n, double a, double b, std::int64_t* rows,
                  std::int64_t* hoursWritten, QString* error) {
    // Existing summary rows in the range are deleted first. Rebuilding a chunk twice, or over rows
    // the per-row statements already wrote, therefore never leaves duplicates behind.
    const bool bounded = std::isfinite(a);
    SqlError e;
    auto removal =
        db.prepare(QStringLiteral("DELETE FROM ") + SummaryTable(n) +
                       QStringLiteral(" WHERE HourStart < :ToDate") +
                       (bounded ? QStringLiteral(" AND HourStart >= :FromDate") : QString()),
                   &e);
    if (!removal) {
        *error = e.message;
        return false;
    }
    removal->bindDouble(":ToDate", b);
    if (bounded) removal->bindDouble(":FromDate", a);
    if (!removal->run(&e)) {
        *error = e.message;
        return false;
    }
    std::map<double, Hour> hours;
    if (!rawHours(db, n, a, b, &hours, rows, error)) return false;
    *hoursWritten += std::int64_t(hours.size());
    return insertHours(db, n, hours, error);
}

}  // namespace

// Returns two statements that recompute one hour. The first deletes its stored row. The second
// inserts the aggregate over `rowsOfHour`, joined to the rows at the first and last stamps to take
// their values. `hour` and `rowsOfHour` are SQL expressions pasted in as they are.
QStringList CloseHourStatements(const QString& n, const QString& hour, const QString& rowsOfHour) {
    const QString table = currentTable(n);
    QStringList computed{QStringLiteral("count(*) AS n"), QStringLiteral("min(QueryDate) AS fd"),
                         QStringLiteral("max(QueryDate) AS ld")};
    QStringList picked{u'(' + hour + u')', QStringLiteral("a.n"), QStringLiteral("a.fd"),
                       QStringLiteral("a.ld")};
    for (const char* name : kValueNames) {
        const QString v = QLatin1String(name);
        // A NULL value counts as 0, as it does in MergeRowStatement.
        const QString value = QStringLiteral("coalesce(%1, 0)").arg(v);
        computed << QStringLiteral("min(%1) AS %2Min").arg(value, v)
                 << QStringLiteral("max(%1) AS %2Max").arg(value, v)
                 << QStringLiteral("sum(%1) AS %2Sum").arg(value, v);
        picked << QStringLiteral("a.%1Min").arg(v) << QStringLiteral("a.%1Max").arg(v)
               << QStringLiteral("coalesce(f.%1, 0)").arg(v)
               << QStringLiteral("coalesce(l.%1, 0)").arg(v) << QStringLiteral("a.%1Sum").arg(v);
    }
    // An hour without rows gives no first and last row to join, and so no summary row.
    return {QStringLiteral("DELETE FROM ") + SummaryTable(n) +
                QStringLiteral(" WHERE HourStart = (") + hour + u')',
            QStringLiteral("INSERT INTO ") + SummaryTable(n) + QStringLiteral(" (HourStart, ") +
                summaryColumns().join(u',') + QStringLiteral(") SELECT ") + picked.join(u',') +
                QStringLiteral(" FROM (SELECT ") + computed.join(u',') + QStringLiteral(" FROM ") +
                table + QStringLiteral(" WHERE ") + rowsOfHour + QStringLiteral(") AS a JOIN ") +
                table + QStringLiteral(" AS f ON f.QueryDate = a.fd JOIN ") + table +
                QStringLiteral(" AS l ON l.QueryDate = a.ld")};
}

// Returns an upsert that adds one new row (NEW) to the summary of its hour. With no stored row it
// inserts RowCount 1, with all five parts equal to the value. Otherwise it merges the two: a
// stored GplusMin of 3 and a new Gplus of 1 give 1, and a stored GplusSum of 10 gives 11.
QString MergeRowStatement(const QString& n, const QString& hour, bool onServer) {
    // The server names the stored row through an alias; min() and max() of two values are
    // least() and greatest() there.
    const QString was = onServer ? QStringLiteral("s.") : QString();
    const QString lower = onServer ? QStringLiteral("least") : QStringLiteral("min");
    const QString upper = onServer ? QStringLiteral("greatest") : QStringLiteral("max");
    QStringList columns{QStringLiteral("HourStart"), QStringLiteral("RowCount"),
                        QStringLiteral("FirstDate"), QStringLiteral("LastDate")};
    QStringList values{hour, QStringLiteral("1"), QStringLiteral("NEW.QueryDate"),
                       QStringLiteral("NEW.QueryDate")};
    QStringList updates{QStringLiteral("RowCount = ") + was + QStringLiteral("RowCount + 1")};
    for (const char* name : kValueNames) {
        const QString v = QLatin1String(name);
        for (const char* part : kParts) {
            columns << v + QLatin1String(part);
            values << QStringLiteral("coalesce(NEW.") + v + QStringLiteral(", 0)");
        }
        // mine is the stored row; theirs is the row the insert proposed.
        const QString mine = was + v, theirs = QStringLiteral("excluded.") + v;
        updates << v + QStringLiteral("Min = ") + lower + u'(' + mine + QStringLiteral("Min, ") +
                       theirs + QStringLiteral("Min)")
                << v + QStringLiteral("Max = ") + upper + u'(' + mine + QStringLiteral("Max, ") +
                       theirs + QStringLiteral("Max)")
                << v + QStringLiteral("First = CASE WHEN excluded.FirstDate < ") + was +
                       QStringLiteral("FirstDate THEN ") + theirs + QStringLiteral("First ELSE ") +
                       mine + QStringLiteral("First END")
                << v + QStringLiteral("Last = CASE WHEN excluded.LastDate >= ") + was +
                       QStringLiteral("LastDate THEN ") + theirs + QStringLiteral("Last ELSE ") +
                       mine + QStringLiteral("Last END")
                << v + QStringLiteral("Sum = ") + mine + QStringLiteral("Sum + ") + theirs +
                       QStringLiteral("Sum");
    }
    // The stamps last: every SET term sees the row as it was before this update.
    updates << QStringLiteral("FirstDate = ") + lower + u'(' + was +
                   QStringLiteral("FirstDate, excluded.FirstDate)")
            << QStringLiteral("LastDate = ") + upper + u'(' + was +
                   QStringLiteral("LastDate, excluded.LastDate)");
    // Only the server form names the stored row with the alias s; the file form refers to the
    // stored columns by bare name.
    return QStringLiteral("INSERT INTO ") + SummaryTable(n) +
           (onServer ? QStringLiteral(" AS s (") : QStringLiteral(" (")) + columns.join(u',') +
           QStringLiteral(") VALUES (") + values.join(u',') +
           QStringLiteral(") ON CONFLICT (HourStart) DO UPDATE SET ") + updates.join(u',');
}

// Does no range check: `value` must lie in 0 .. kValues−1.
const char* ValueName(int value) {
    return kValueNames[value];
}

QString SummaryTable(const QString& n) {
    return schema::TableName(n, QStringLiteral("_S"));
}

QString BuildTable() {
    return QStringLiteral("HourSummaryBuilds");
}

// Truncates to whole hours, with 1e-7 hour of tolerance: 1.5 (12:00) gives 36/24 = 1.5, and a
// stamp a hair under 1.5 also gives 1.5. For a negative stamp the fraction is measured from its
// whole day: −1.3 gives day −1, then 0.3 × 24 = 7.2 → 7, so the result is −1 − 7/24.
double HourStart(double q) {
    if (q >= 0) return double(std::int64_t(q * 24 + 1e-7)) / 24.0;
    const double day = double(std::int64_t(q));
    return day - double(std::int64_t((day - q) * 24 + 1e-7)) / 24.0;
}

// The first row sets every part. After that, First changes only for a strictly earlier stamp and
// Last for an equal or later one. Both compare against firstDate and lastDate as they were, which
// is why the stamps are updated after the loop.
void Hour::add(double stamp, const std::array<double, kValues>& row) {
    const bool firstRow = rows == 0;
    ++rows;
    for (int v = 0; v < kValues; ++v) {
        ValueSummary& s = values[std::size_t(v)];
        const double x = row[std::size_t(v)];
        if (firstRow) {
            s = {x, x, x, x, x};
            continue;
        }
        s.min = std::min(s.min, x);
        s.max = std::max(s.max, x);
        if (stamp < firstDate) s.first = x;
        if (stamp >= lastDate) s.last = x;
        s.sum += x;
    }
    if (firstRow) {
        firstDate = lastDate = stamp;
    } else {
        firstDate = std::min(firstDate, stamp);
        lastDate = std::max(lastDate, stamp);
    }
}

// Database::hasTable ignores letter case. A meter whose summary table exists but that has no build
// row counts as Partial.
State StateOf(Database& db, const QString& n) {
    // Meters whose numbers differ only in letter case never share a store, so the catalog's
    // own comparison will do.
    if (!db.hasTable(n + QStringLiteral("_S"))) return State::Missing;
    return loadState(db, n).complete ? State::Complete : State::Partial;
}

// Creates the build table, the summary table and the per-row statements in one transaction. If _T
// has no rows, the meter is recorded as Complete at once; otherwise it is recorded as not started.
// A summary table that already exists under the exact name is left as it is.
bool Prepare(Database& db, const QString& n, SqlError* error) {
    const QStringList names = db.TableNames(error);
    if (hasTable(names, n + QStringLiteral("_S"))) return true;
    if (!db.begin()) {
        if (error) *error = {QStringLiteral("cannot begin a transaction"), false};
        return false;
    }
    // Rolling back removes the tables and triggers made so far, so a failure leaves no half-made
    // summary.
    auto failed = [&] {
        db.rollback();
        return false;
    };
    if (!ensureBuildTable(db, names, error) ||
        !db.ExecuteStatement(createSummaryTable(n, db.server() != nullptr), error))
        return failed();
    // The trigger comes before the look at _T: a row stored from now on is summarised by it, a
    // row stored before is seen below (on the server the trigger's lock waits for those). One
    // left without its table (dropped by hand, or made by another station a moment ago) is
    // made again.
    const QStringList keep =
        db.server() ? QStringList{pgstore::CreateSummaryFunction(n), pgstore::DropSummaryTrigger(n),
                                  pgstore::CreateSummaryTrigger(n)}
                    : sqlitestore::DropSummaryTriggers(n) + sqlitestore::CreateSummaryTriggers(n);
    for (const QString& statement : keep)
        if (!db.ExecuteStatement(statement, error)) return failed();
    SqlError e;
    // Only whether _T holds any row at all is needed.
    auto any = db.prepare(QStringLiteral("SELECT TOP 1 QueryDate FROM ") + currentTable(n), &e);
    if (!any) {
        if (error) *error = e;
        return failed();
    }
    BuildState state;
    state.complete = !any->next();
    if (!any->error().isEmpty()) {
        if (error) *error = {any->error(), false};
        return failed();
    }
    any.reset();
    if (!saveState(db, n, state, error)) return failed();
    if (!db.commit()) {
        if (error) *error = {QStringLiteral("commit failed"), false};
        return failed();
    }
    return true;
}

// Table names ending in _T with at least one letter before the suffix, without that suffix,
// sorted.
QStringList MetersWithCurrentValues(Database& db) {
    QStringList meters;
    for (const QString& table : db.TableNames())
        if (table.size() > 2 && table.endsWith(QLatin1String("_T"))) meters << table.chopped(2);
    meters.sort();
    return meters;
}

QStringList MetersWithoutSummaries(Database& db) {
    QStringList missing;
    const QStringList names = db.TableNames();
    for (const QString& n : MetersWithCurrentValues(db))
        if (!hasTable(names, n + QStringLiteral("_S")) || !loadState(db, n).complete) missing << n;
    return missing;
}

// Each turn of the loop summarises the next 720 hours above builtBelow, commits them and reports
// the running row count. The loop ends when no raw row is left at or above builtBelow, when
// something fails, or when `progress` returns false.
BuildResult Build(Database& db, const QString& n,
                  const std::function<bool(std::int64_t rows)>& progress) {
    BuildResult result;
    auto fail = [&](const QString& message) {
        result.ok = false;
        result.error = message;
        return result;
    };
    const QStringList names = db.TableNames();
    const bool existed = hasTable(names, n + QStringLiteral("_S"));
    SqlError e;
    if (!existed && !Prepare(db, n, &e)) return fail(e.message);
    if (existed && !ensureBuildTable(db, names, &e)) return fail(e.message);
    BuildState state = loadState(db, n);
    if (state.complete) {
        // true only when the summary table existed before this call. When Prepare has just found
        // _T empty, the build is complete but this stays false.
        result.alreadyComplete = existed;
        return result;
    }
    for (;;) {
        double next = 0;
        QString error;
        // Searches from one second below builtBelow, for the same rounding reason as in rawHours.
        const double from = state.builtBelow - kOneSecond;
        if (!firstStamp(db, n, state.started ? &from : nullptr, &next, &error)) {
            if (!error.isEmpty()) return fail(error);
            // The final state is saved outside any transaction.
            state.complete = true;  // every row is summarised
            if (!saveState(db, n, state, &e)) return fail(e.message);
            return result;
        }
        // Before a build has started and while the earliest stamp is negative, a single chunk (−∞,
        // 0) takes every negative hour. The next turn then starts at 0.
        double a = -std::numeric_limits<double>::infinity(), b = 0;
        if (next >= 0 || state.started) {
            a = HourStart(next);
            // The max() keeps a stamp found in the one-second margin, which rounds to the hour
            // below builtBelow, from rebuilding an hour already built.
            if (state.started) a = std::max(a, state.builtBelow);
            // Adds 720 whole hours, rounded: a = 100.0 gives llround(2400) + 720 = 3120, so b =
            // 130.0.
            b = double(std::int64_t(std::llround(a * 24)) + kBuildHours) / 24.0;
        }
        if (!db.begin()) return fail(QStringLiteral("cannot begin a transaction"));
        std::int64_t rows = 0, hours = 0;
        state.started = true;
        state.builtBelow = b;
        if (!rebuildChunk(db, n, a, b, &rows, &hours, &error) || !saveState(db, n, state, &e)) {
            db.rollback();
            return fail(error.isEmpty() ? e.message : error);
        }
        if (!db.commit()) {
            db.rollback();
            return fail(QStringLiteral("commit failed"));
        }
        result.rows += rows;
        result.hours += hours;
        // Cancelling comes after the commit, so the saved builtBelow lets the next Build go on
        // from here.
        if (progress && !progress(result.rows)) {
            result.cancelled = true;
            return result;
        }
    }
}

// Saves a blank state (not started, not complete), so the next Build recomputes every hour from
// the earliest raw row. The stored hours stay until each chunk replaces them.
bool Reset(Database& db, const QString& n, SqlError* error) {
    if (!hasTable(db.TableNames(), n + QStringLiteral("_S"))) return Prepare(db, n, error);
    return saveState(db, n, BuildState{}, error);
}

// Computes the hour of the newest raw row from the raw rows. An empty _T gives an Hour with 0 rows
// and true. `error` may be null here.
bool OpenHour(Database& db, const QString& n, Hour* hour, QString* error) {
    *hour = Hour{};
    SqlError e;
    auto newest = db.prepare(QStringLiteral("SELECT MAX(QueryDate) FROM ") + currentTable(n), &e);
    if (!newest || !newest->next()) {
        if (error) *error = newest ? newest->error() : e.message;
        return false;
    }
    if (newest->columnIsNull(0)) return true;
    const double start = HourStart(newest->columnDouble(0));
    newest.reset();
    std::map<double, Hour> hours;
    std::int64_t rows = 0;
    QString why;
    // The upper bound is one whole hour above the start, rounded to whole hours. The range
    // therefore holds at most one hour.
    if (!rawHours(db, n, start, double(std::llround(start * 24) + 1) / 24.0, &hours, &rows, &why)) {
        if (error) *error = why;
        return false;
    }
    if (!hours.empty()) *hour = hours.begin()->second;
    return true;
}

namespace {
// The stored hours that start in [from, to] below the open hour, which the store has not
// summarised (or not for its newest rows): `select` is followed by the table and the condition.
std::unique_ptr<SqlCursor> closedHours(Database& db, const QString& n, const QString& select,
                                       const QString& after, double from, double to,
                                       const Hour& open, SqlError* error) {
    // When there is an open hour, its stored row is left out: callers use the one computed from
    // the raw rows instead.
    auto cursor = db.prepare(
        select + SummaryTable(n) +
            QStringLiteral(" WHERE HourStart BETWEEN :FromDate AND :ToDate") +
            (open.rows > 0 ? QStringLiteral(" AND HourStart < :Open") : QString()) + after,
        error);
    if (!cursor) return nullptr;
    cursor->bindDouble(":FromDate", from);
    cursor->bindDouble(":ToDate", to);
    if (open.rows > 0) cursor->bindDouble(":Open", open.start);
    return cursor;
}

// Inclusive at both ends, like the BETWEEN in closedHours.
bool holds(const Hour& open, double from, double to) {
    return open.rows > 0 && open.start >= from && open.start <= to;
}
}  // namespace

bool ReadHours(Database& db, const QString& n, double from, double to, std::vector<Hour>* hours,
               QString* error) {
    // The open hour lies above every closed hour read here, so appending it last keeps the list in
    // ascending order.
    hours->clear();
    Hour open;
    if (!OpenHour(db, n, &open, error)) return false;
    SqlError e;
    auto cursor = closedHours(db, n,
                              QStringLiteral("SELECT HourStart, ") + summaryColumns().join(u',') +
                                  QStringLiteral(" FROM "),
                              QStringLiteral(" ORDER BY HourStart"), from, to, open, &e);
    if (!cursor) {
        if (error) *error = e.message;
        return false;
    }
    while (cursor->next()) {
        Hour h;
        int k = 0;
        h.start = cursor->columnDouble(k++);
        h.rows = cursor->columnInt(k++);
        h.firstDate = cursor->columnDouble(k++);
        h.lastDate = cursor->columnDouble(k++);
        for (ValueSummary& v : h.values)
            for (double* x : {&v.min, &v.max, &v.first, &v.last, &v.sum})
                *x = cursor->columnDouble(k++);
        hours->push_back(h);
    }
    if (!cursor->error().isEmpty()) {
        if (error) *error = cursor->error();
        return false;
    }
    if (holds(open, from, to)) hours->push_back(open);
    return true;
}

// Returns −1 on any failure. With firstHours > 0 only the earliest firstHours closed hours in the
// range are summed. The open hour's rows are added whenever the open hour lies in the range.
std::int64_t CountRows(Database& db, const QString& n, double from, double to,
                       std::int64_t firstHours) {
    Hour open;
    if (!OpenHour(db, n, &open)) return -1;
    auto cursor =
        firstHours > 0
            ? closedHours(db, n, QStringLiteral("SELECT SUM(RowCount) FROM (SELECT RowCount FROM "),
                          QStringLiteral(" ORDER BY HourStart LIMIT ") +
                              QString::number(firstHours) + QStringLiteral(") AS probe"),
                          from, to, open, nullptr)
            : closedHours(db, n, QStringLiteral("SELECT SUM(RowCount) FROM "), QString(), from, to,
                          open, nullptr);
    if (!cursor || !cursor->next()) return -1;
    // SUM over no rows is NULL, which counts as 0 here.
    const std::int64_t closed = cursor->columnIsNull(0) ? 0 : cursor->columnInt(0);
    return closed + (holds(open, from, to) ? open.rows : 0);
}

// Failures are not reported. The per-row statements go first, then the table, then the build row,
// so that StateOf afterwards reports Missing.
void Drop(Database& db, const QString& n) {
    if (db.server())
        db.ExecuteStatement(pgstore::DropSummaryFunction(n));
    else
        for (const QString& statement : sqlitestore::DropSummaryTriggers(n))
            db.ExecuteStatement(statement);
    db.ExecuteStatement(QStringLiteral("DROP TABLE ") + SummaryTable(n));
    db.ExecuteStatement(QStringLiteral("DELETE FROM `") + BuildTable() +
                        QStringLiteral("` WHERE DevNumber = ") + quotedText(n));
}

}  // namespace summaries
