#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class Database;
struct SqlError;

// Hourly summaries of a meter's current values, so that a year or a decade of a meter is read
// as one row per hour instead of one per cycle.
//
// Each meter has its own table <N>_S beside <N>_T, <N>_H and <N>_D: one row per hour that holds
// rows, with the number of rows, the first and last stamp and, for each of Gplus, Gminus, Vplus
// and Vminus, the minimum, maximum, first, last value and the sum (for the mean). The store keeps
// it itself, so every writer (the poll's storage step, the spool replay after an outage, the
// Access import, the copy to a server, a station of an older version) keeps it without knowing
// of it: insert triggers on <N>_T summarise an hour from its rows, in the same transaction as
// the row, once the hour is closed, that is when a row of a later hour comes in; a late row that
// comes into a closed hour is added to its stored row. The open hour, the one that holds the newest
// row, has no stored row that readers trust: they summarise its rows (60 at one-minute cycles) when
// they read. A row in order so costs the store two steps down the key's index, not a rewrite of its
// hour's row.
//
// Hours summarised before the trigger existed are built by Build(); the table HourSummaryBuilds
// says per meter how far that went. Readers use a meter's summaries only when they are complete.
namespace summaries {

// The four summarised values, in the order of their columns.
enum Value { Gplus = 0, Gminus = 1, Vplus = 2, Vminus = 3 };
constexpr int kValues = 4;
const char* ValueName(int value);  // "Gplus", ...

QString SummaryTable(const QString& deviceNumber);  // `<N>_S`, quoted
QString BuildTable();                               // HourSummaryBuilds

// The start of the hour that holds an OLE date-time, with the arithmetic of the trigger of the
// file store (so a build and the trigger agree to the bit on the hour of a row).
double HourStart(double oleStamp);

struct ValueSummary {
    double min = 0, max = 0, first = 0, last = 0, sum = 0;
    bool operator==(const ValueSummary&) const = default;
};
struct Hour {
    double start = 0;  // HourStart of its rows
    std::int64_t rows = 0;
    double firstDate = 0, lastDate = 0;
    std::array<ValueSummary, kValues> values{};
    // Adds one row (stamp and the four values, in Value order).
    void add(double stamp, const std::array<double, kValues>& row);
    bool operator==(const Hour&) const = default;
};

enum class State { Missing, Partial, Complete };
// Whether the meter's summaries exist and cover every row of its _T table.
State StateOf(Database& db, const QString& deviceNumber);

// Creates the meter's summary table and its trigger when they are missing, in one transaction.
// When _T holds no rows yet the summaries are complete from the start; otherwise the rows
// stored so far wait for Build(). False with `error` when a statement fails.
bool Prepare(Database& db, const QString& deviceNumber, SqlError* error = nullptr);

// Device numbers that have a _T table, sorted, and those of them whose summaries are not
// complete.
QStringList MetersWithCurrentValues(Database& db);
QStringList MetersWithoutSummaries(Database& db);

struct BuildResult {
    bool ok = true;
    bool cancelled = false;
    bool alreadyComplete = false;
    std::int64_t rows = 0;   // rows of _T read by this run
    std::int64_t hours = 0;  // hours written by this run
    QString error;
};
// Builds the summaries of the meter's rows that no trigger has seen: from where the last build
// stopped, a month of rows per transaction, each hour computed again from the raw rows. A build
// that is stopped (killed, or `progress` returns false) keeps every finished month, and the next
// one goes on from there; once complete, a build changes nothing. `progress` gets the rows read
// so far after every month.
BuildResult Build(Database& db, const QString& deviceNumber,
                  const std::function<bool(std::int64_t rows)>& progress = {});
// Forgets how far the build came, so that the next Build() computes every hour again from the
// raw rows (after rows came in by a path that bypassed the trigger).
bool Reset(Database& db, const QString& deviceNumber, SqlError* error = nullptr);

// The summaries of the hours that start in [from, to], in time order: the stored ones, and the
// open hour from its rows.
bool ReadHours(Database& db, const QString& deviceNumber, double from, double to,
               std::vector<Hour>* hours, QString* error = nullptr);
// The number of raw rows of the hours that start in [from, to] (from the summaries); with
// `firstHours`, of the first that many stored hours only (a bounded read that still tells
// whether there are at least that many rows, as every stored hour holds one). -1 on a failure.
std::int64_t CountRows(Database& db, const QString& deviceNumber, double from, double to,
                       std::int64_t firstHours = 0);

// The open hour: the one that holds the meter's newest row, summarised from its rows (rows 0
// when the meter has none). False with `error` when the store cannot say.
bool OpenHour(Database& db, const QString& deviceNumber, Hour* hour, QString* error = nullptr);

// The two statements that summarise one hour again from the raw rows and store it: `hour` is
// an expression of its HourStart, `rowsOfHour` the condition on <N>_T that selects its rows.
// For the backends' triggers.
QStringList CloseHourStatements(const QString& deviceNumber, const QString& hour,
                                const QString& rowsOfHour);

// The statement that adds the row NEW to its closed hour's stored summary (or stores the hour
// with it alone): exact, as a closed hour's row is, and far cheaper than summarising the hour
// again for each of many late rows (an old archive imported beside newer rows, say). `hour` is
// the expression of NEW's HourStart. For the backends' triggers.
QString MergeRowStatement(const QString& deviceNumber, const QString& hour, bool onServer);

// Removal of a meter: its summary table, trigger and build state.
void Drop(Database& db, const QString& deviceNumber);

}  // namespace summaries
