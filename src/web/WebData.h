#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <vector>

class Database;

// What the web view reads from the store, on a reader's connection. Times are "wall-clock
// seconds": the store's local date-time counted as if it were UTC, so that a browser shows the
// time the meter recorded whatever its own zone.
namespace webdata {

double secondsFromOle(double ole);
double oleFromSeconds(double seconds);

struct StoredMeter {
    QString number;
    bool hasRow = false;
    double lastSeconds = 0;  // newest current-values row
    double gplus = 0, gminus = 0, vplus = 0, vminus = 0;
};
// Every meter that has a current-values table, with its newest row. False with the reason.
bool ReadMeters(Database& db, std::vector<StoredMeter>* meters, QString* error);

// The values of a series: G+, G−, V+, V−.
constexpr int kValues = 4;
extern const char* const kValueNames[kValues];

// A series of one meter over an interval, never more than about `points` columns: the rows
// themselves when the interval holds at most two per point, otherwise the minimum, maximum and
// mean of each value per hour (or several whole hours) from the meter's summaries, so that no
// peak or dip is lost; a meter whose summaries are not complete yet gets the same per time
// bucket from its rows.
struct Series {
    bool aggregated = false;
    bool fromSummaries = false;  // the meter's hourly summaries, else buckets of the rows
    double bucketSeconds = 0;
    std::vector<double> t;
    std::array<std::vector<double>, kValues> value;  // raw value, or the bucket's mean
    std::array<std::vector<double>, kValues> min, max;
    qint64 rows = 0;
};
bool ReadSeries(Database& db, const QString& device, double fromSeconds, double toSeconds,
                int points, Series* series, QString* error);

enum class Archive { Current, Hourly, Daily };
QString TableSuffix(Archive archive);

struct ArchivePage {
    QStringList columns;
    std::vector<std::vector<double>> rows;  // the first column is the time (wall-clock seconds)
    qint64 total = 0;
};
bool ReadArchivePage(Database& db, const QString& device, Archive archive, double fromSeconds,
                     double toSeconds, qint64 offset, int limit, ArchivePage* page, QString* error);

// The rows of an interval as CSV (semicolon-separated, dates as dd.MM.yyyy HH:mm:ss, a decimal
// point), written in pieces to `sink` so that a long interval is never held whole; the sink
// returns false to stop (then this returns false with `error` untouched).
bool WriteCsv(Database& db, const QString& device, Archive archive, double fromSeconds,
              double toSeconds, const std::function<bool(const QByteArray&)>& sink, QString* error);

// The times of a meter's first and last current-values rows; false when it has none.
bool ReadSpan(Database& db, const QString& device, double* firstSeconds, double* lastSeconds,
              QString* error);

}  // namespace webdata
