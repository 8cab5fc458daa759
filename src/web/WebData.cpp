/*
 * Reads meter data for the web view through a Database, turning the store's OLE date keys into
 * wall-clock seconds and back. ReadMeters finds meters by their _T tables. ReadSeries first asks
 * the hourly summaries through series::Choose and series::Query, and when they do not answer it
 * buckets raw current rows itself. ReadArchivePage and WriteCsv page or stream one table over an
 * interval, and ReadSpan joins the extremes of all three tables. Interval queries bind :FromDate
 * and :ToDate through bindInterval, and failed turns a missing cursor or a cursor error into the
 * caller's error text.
 */
#include "web/WebData.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/OleDate.h"
#include "store/Database.h"
#include "store/Schema.h"
#include "store/SeriesQuery.h"

namespace webdata {

namespace {
constexpr double kOleUnixEpoch = 25569.0;  // 01.01.1970 as an OLE date
constexpr double kDaySeconds = 86400.0;

// The current-values table is keyed by QueryDate and both archives by StatDate, so every interval,
// ordering and MIN/MAX goes through this column.
QString keyColumn(Archive archive) {
    return archive == Archive::Current ? QStringLiteral("QueryDate") : QStringLiteral("StatDate");
}

// BETWEEN includes both ends, so a row stamped exactly at toSeconds is returned too.
QString intervalCondition(Archive archive) {
    return QStringLiteral(" WHERE ") + keyColumn(archive) +
           QStringLiteral(" BETWEEN :FromDate AND :ToDate");
}

// Binds OLE days, not seconds: 129600 seconds becomes 129600 / 86400 + 25569 = 25570.5.
bool bindInterval(SqlCursor& cursor, double fromSeconds, double toSeconds) {
    return cursor.bindDouble(":FromDate", oleFromSeconds(fromSeconds)) &&
           cursor.bindDouble(":ToDate", oleFromSeconds(toSeconds));
}

// Column 0 is always the key, which callers turn into a time; the rest are read as doubles.
// Archive tables have no G columns but carry EVENTS.
QStringList columnsOf(Archive archive) {
    if (archive == Archive::Current)
        return {QStringLiteral("QueryDate"), QStringLiteral("Gplus"),  QStringLiteral("Gminus"),
                QStringLiteral("Vplus"),     QStringLiteral("Vminus"), QStringLiteral("Twork"),
                QStringLiteral("Tmin"),      QStringLiteral("Tmax"),   QStringLiteral("Ttn"),
                QStringLiteral("CycleStart")};
    return {QStringLiteral("StatDate"), QStringLiteral("Vplus"), QStringLiteral("Vminus"),
            QStringLiteral("Twork"),    QStringLiteral("Tmin"),  QStringLiteral("Tmax"),
            QStringLiteral("Ttn"),      QStringLiteral("EVENTS")};
}

// A null cursor means prepare failed and the reason is in e; otherwise the cursor's own error
// covers stepping. error is left untouched when this returns false.
bool failed(const std::unique_ptr<SqlCursor>& cursor, const SqlError& e, QString* error) {
    if (!cursor) {
        *error = e.message;
        return true;
    }
    if (!cursor->error().isEmpty()) {
        *error = cursor->error();
        return true;
    }
    return false;
}
}  // namespace

const char* const kValueNames[kValues] = {"Gplus", "Gminus", "Vplus", "Vminus"};

double secondsFromOle(double ole) {
    // Rounded to whole seconds so that float error in the day fraction does not leave stamps off
    // by a fraction: 25570.5 gives exactly 129600.
    return std::round((ole - kOleUnixEpoch) * kDaySeconds);
}
double oleFromSeconds(double seconds) {
    return seconds / kDaySeconds + kOleUnixEpoch;
}

QString TableSuffix(Archive archive) {
    switch (archive) {
        case Archive::Current:
            return QStringLiteral("_T");
        case Archive::Hourly:
            return QStringLiteral("_H");
        case Archive::Daily:
            return QStringLiteral("_D");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

bool ReadMeters(Database& db, std::vector<StoredMeter>* meters, QString* error) {
    meters->clear();
    SqlError e;
    const QStringList tables = db.TableNames(&e);
    if (!e.message.isEmpty()) {
        *error = e.message;
        return false;
    }
    for (const QString& table : tables) {
        // Any table ending in _T with at least one character before it counts as a meter; its
        // number is the name without the suffix.
        if (!table.endsWith(QLatin1String("_T")) || table.size() < 3) continue;
        StoredMeter meter;
        meter.number = table.chopped(2);
        auto cursor = db.prepare(
            QStringLiteral("SELECT TOP 1 QueryDate, Gplus, Gminus, Vplus, Vminus FROM ") +
                schema::TableName(meter.number, QStringLiteral("_T")) +
                QStringLiteral(" ORDER BY QueryDate DESC"),
            &e);
        // A meter whose table is empty is still listed, with hasRow false and zero values.
        if (cursor && cursor->next()) {
            meter.hasRow = true;
            meter.lastSeconds = secondsFromOle(cursor->columnDouble(0));
            meter.gplus = cursor->columnDouble(1);
            meter.gminus = cursor->columnDouble(2);
            meter.vplus = cursor->columnDouble(3);
            meter.vminus = cursor->columnDouble(4);
        }
        // Checked after next(), so an error while stepping also ends the listing; meters collected
        // so far stay in *meters.
        if (failed(cursor, e, error)) return false;
        meters->push_back(meter);
    }
    return true;
}

namespace {
// The hourly answer of the summaries; false when the interval gets raw rows.
bool readSummaries(Database& db, const QString& device, double fromSeconds, double toSeconds,
                   int points, Series* out, QString* error) {
    series::Request request;
    request.device = device;
    request.values = {series::Value::Gplus, series::Value::Gminus, series::Value::Vplus,
                      series::Value::Vminus};
    request.from = oleFromSeconds(fromSeconds);
    request.to = oleFromSeconds(toSeconds);
    request.width = points;
    // series::Choose picks the resolution for this width; anything other than Hourly leaves the
    // caller to bucket raw rows.
    request.resolution = series::Choose(db, request);
    if (request.resolution->resolution != series::Resolution::Hourly) return false;
    const series::Series hourly = series::Query(db, request);
    // Returning true with error set keeps ReadSeries from falling back to raw rows; it then
    // reports the failure.
    if (!hourly.error.isEmpty()) {
        *error = hourly.error;
        return true;
    }
    out->aggregated = true;
    out->fromSummaries = true;
    // Each column covers hoursPerPoint whole hours, so 3 gives 10800-second buckets.
    out->bucketSeconds = 3600.0 * hourly.hoursPerPoint;
    out->rows = hourly.rowsInInterval;
    for (double stamp : hourly.stamps) out->t.push_back(secondsFromOle(stamp));
    // Copies only as many columns as both sides have, in the order of request.values.
    for (int k = 0; k < kValues && k < int(hourly.columns.size()); ++k) {
        out->value[k] = hourly.columns[size_t(k)].mean;
        out->min[k] = hourly.columns[size_t(k)].min;
        out->max[k] = hourly.columns[size_t(k)].max;
    }
    return true;
}
}  // namespace

bool ReadSeries(Database& db, const QString& device, double fromSeconds, double toSeconds,
                int points, Series* series, QString* error) {
    *series = Series();
    // At least one point, so the bucket division and points - 1 in the clamp stay valid.
    points = std::max(points, 1);
    error->clear();
    // Once the summaries answer, their result stands whether or not it failed; the error decides
    // the return.
    if (readSummaries(db, device, fromSeconds, toSeconds, points, series, error))
        return error->isEmpty();
    SqlError e;
    auto cursor = db.prepare(
        QStringLiteral("SELECT QueryDate, Gplus, Gminus, Vplus, Vminus FROM ") +
            schema::TableName(device, QStringLiteral("_T")) + intervalCondition(Archive::Current) +
            QStringLiteral(" ORDER BY QueryDate ASC"),
        &e);
    if (!cursor) {
        *error = e.message;
        return false;
    }
    bindInterval(*cursor, fromSeconds, toSeconds);
    // Up to two raw rows per point go out as they are; the next row switches the whole series to
    // buckets.
    const size_t rawLimit = size_t(points) * 2;
    // Bucket width in whole seconds, at least one: a 3600-second interval over 500 points gives
    // ceil(7.2) = 8.
    const double bucket = std::max(1.0, std::ceil((toSeconds - fromSeconds) / points));
    std::array<std::vector<double>, kValues> sums;
    auto bucketOf = [&](double t) {
        // Clamped into 0..points-1, so a row at exactly toSeconds, which BETWEEN admits, joins the
        // last bucket.
        return std::clamp(int((t - fromSeconds) / bucket), 0, points - 1);
    };
    // Rows go into their bucket once there are too many to send one by one.
    auto aggregate = [&](double t, const std::array<double, kValues>& v) {
        const int b = bucketOf(t);
        const double start = fromSeconds + b * bucket;
        // Rows arrive in ascending QueryDate, so a bucket is new exactly when its start differs
        // from the last one pushed; its first row seeds min and max.
        if (series->t.empty() || series->t.back() != start) {
            series->t.push_back(start);
            for (int k = 0; k < kValues; ++k) {
                series->min[k].push_back(v[k]);
                series->max[k].push_back(v[k]);
                sums[k].push_back(0);
                series->value[k].push_back(0);  // the count, until the means are made
            }
        }
        for (int k = 0; k < kValues; ++k) {
            series->min[k].back() = std::min(series->min[k].back(), v[k]);
            series->max[k].back() = std::max(series->max[k].back(), v[k]);
            sums[k].back() += v[k];
            series->value[k].back() += 1;
        }
    };
    while (cursor->next()) {
        ++series->rows;
        const double t = secondsFromOle(cursor->columnDouble(0));
        std::array<double, kValues> v;
        for (int k = 0; k < kValues; ++k) v[k] = cursor->columnDouble(k + 1);
        if (!series->aggregated && series->t.size() < rawLimit) {
            series->t.push_back(t);
            for (int k = 0; k < kValues; ++k) series->value[k].push_back(v[k]);
            continue;
        }
        if (!series->aggregated) {
            // On the first row past the limit, the raw rows are moved out and replayed through
            // aggregate before this row joins them; rows keeps the count of every row read.
            Series raw = std::move(*series);
            *series = Series();
            series->aggregated = true;
            series->bucketSeconds = bucket;
            series->rows = raw.rows;
            for (size_t i = 0; i < raw.t.size(); ++i)
                aggregate(raw.t[i],
                          {raw.value[0][i], raw.value[1][i], raw.value[2][i], raw.value[3][i]});
        }
        aggregate(t, v);
    }
    if (!cursor->error().isEmpty()) {
        *error = cursor->error();
        return false;
    }
    // Turns the count kept in value into the mean: a sum of 30 over 4 rows gives 7.5. Every bucket
    // holds at least one row, so the count is never zero.
    if (series->aggregated)
        for (int k = 0; k < kValues; ++k)
            for (size_t i = 0; i < series->t.size(); ++i)
                series->value[k][i] = sums[k][i] / series->value[k][i];
    return true;
}

bool ReadArchivePage(Database& db, const QString& device, Archive archive, double fromSeconds,
                     double toSeconds, qint64 offset, int limit, ArchivePage* page,
                     QString* error) {
    *page = ArchivePage();
    page->columns = columnsOf(archive);
    const QString table = schema::TableName(device, TableSuffix(archive));
    SqlError e;
    // Two queries over the same interval: COUNT(*) for total, then one page newest first.
    auto count = db.prepare(
        QStringLiteral("SELECT COUNT(*) FROM ") + table + intervalCondition(archive), &e);
    if (!count) {
        *error = e.message;
        return false;
    }
    bindInterval(*count, fromSeconds, toSeconds);
    // total stays 0 when the count yields no row.
    if (count->next()) page->total = count->columnInt(0);
    if (failed(count, e, error)) return false;
    // limit and offset are written into the SQL text while the interval is bound.
    auto cursor = db.prepare(QStringLiteral("SELECT ") + page->columns.join(QStringLiteral(", ")) +
                                 QStringLiteral(" FROM ") + table + intervalCondition(archive) +
                                 QStringLiteral(" ORDER BY ") + keyColumn(archive) +
                                 QStringLiteral(" DESC LIMIT %1 OFFSET %2").arg(limit).arg(offset),
                             &e);
    if (!cursor) {
        *error = e.message;
        return false;
    }
    bindInterval(*cursor, fromSeconds, toSeconds);
    while (cursor->next()) {
        std::vector<double> row;
        // Column 0 is the key in seconds; NULL elsewhere becomes NaN, so each row has one entry
        // per column.
        row.push_back(secondsFromOle(cursor->columnDouble(0)));
        for (int c = 1; c < page->columns.size(); ++c)
            row.push_back(cursor->columnIsNull(c) ? std::numeric_limits<double>::quiet_NaN()
                                                  : cursor->columnDouble(c));
        page->rows.push_back(std::move(row));
    }
    return !failed(cursor, e, error);
}

bool WriteCsv(Database& db, const QString& device, Archive archive, double fromSeconds,
              double toSeconds, const std::function<bool(const QByteArray&)>& sink,
              QString* error) {
    const QStringList columns = columnsOf(archive);
    SqlError e;
    auto cursor = db.prepare(
        QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
            schema::TableName(device, TableSuffix(archive)) + intervalCondition(archive) +
            QStringLiteral(" ORDER BY ") + keyColumn(archive) + QStringLiteral(" ASC"),
        &e);
    if (!cursor) {
        *error = e.message;
        return false;
    }
    bindInterval(*cursor, fromSeconds, toSeconds);
    // The header is the column names; fields are separated by semicolons and lines end in CRLF.
    QByteArray chunk = columns.join(u';').toUtf8() + "\r\n";
    while (cursor->next()) {
        // The key goes out as the stored local date-time text, not as seconds.
        chunk += oledate::dateTimeText(cursor->columnDouble(0)).toUtf8();
        for (int c = 1; c < columns.size(); ++c) {
            chunk += ';';
            // NULL leaves the field empty; other values keep 15 significant digits.
            if (!cursor->columnIsNull(c))
                chunk += QByteArray::number(cursor->columnDouble(c), 'g', 15);
        }
        chunk += "\r\n";
        // Flushes once the buffer passes 64 KiB, so memory stays near one chunk; a sink returning
        // false ends the write at once.
        if (chunk.size() > 64 * 1024) {
            if (!sink(chunk)) return false;
            chunk.clear();
        }
    }
    if (failed(cursor, e, error)) return false;
    // The remainder goes out at the end; with no rows the chunk still holds the header, so the
    // sink receives at least that.
    return chunk.isEmpty() || sink(chunk);
}

bool ReadSpan(Database& db, const QString& device, double* firstSeconds, double* lastSeconds,
              QString* error) {
    SqlError e;
    const QStringList tables = db.TableNames(&e);
    if (!e.message.isEmpty()) {
        *error = e.message;
        return false;
    }
    bool any = false;
    // The current values and both archives: "everything" is whatever any of them holds.
    for (const Archive archive : {Archive::Current, Archive::Hourly, Archive::Daily}) {
        // Only tables in the store's list are queried, so a meter without an hourly or daily
        // archive is skipped instead of failing.
        if (!tables.contains(device + TableSuffix(archive), Qt::CaseSensitive)) continue;
        auto cursor = db.prepare(QStringLiteral("SELECT MIN(") + keyColumn(archive) +
                                     QStringLiteral("), MAX(") + keyColumn(archive) +
                                     QStringLiteral(") FROM ") +
                                     schema::TableName(device, TableSuffix(archive)),
                                 &e);
        // MIN over an empty table is NULL, which marks it as holding nothing.
        const bool found = cursor && cursor->next() && !cursor->columnIsNull(0);
        if (failed(cursor, e, error)) return false;
        if (!found) continue;
        const double first = secondsFromOle(cursor->columnDouble(0));
        const double last = secondsFromOle(cursor->columnDouble(1));
        *firstSeconds = any ? std::min(*firstSeconds, first) : first;
        *lastSeconds = any ? std::max(*lastSeconds, last) : last;
        any = true;
    }
    // False both on failure and when no table has rows, in which case error is untouched.
    return any;
}

}  // namespace webdata
