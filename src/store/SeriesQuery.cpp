/*
 * Answers a series request from either the raw _T rows or the hourly summaries. Query takes the
 * caller's Choice or calls Choose, then fills the Series through queryRaw or queryHourly. Both map
 * each requested Value through partsOf onto one summarised column or a difference of two, so the
 * Series columns follow the request's order. queryHourly merges stored hours into points of one or
 * several hours. It takes the still-open hour from summaries::OpenHour instead of the summary
 * table, so that hour is counted once.
 */
#include "store/SeriesQuery.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>

#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"
#include "store/postgres/PgSummaries.h"
#include "store/sqlite/SqliteSummaries.h"

namespace series {

namespace {

// The summarised columns a value is made of: itself, or the minuend and the subtrahend.
std::pair<int, int> partsOf(Value value) {
    switch (value) {
        case Value::Gplus:
            return {summaries::Gplus, -1};
        case Value::Gminus:
            return {summaries::Gminus, -1};
        case Value::Vplus:
            return {summaries::Vplus, -1};
        case Value::Vminus:
            return {summaries::Vminus, -1};
        case Value::G:
            return {summaries::Gplus, summaries::Gminus};
        case Value::V:
            return {summaries::Vplus, summaries::Vminus};
    }
    // A value outside the enumerators falls back to column 0 alone.
    return {0, -1};
}

void queryRaw(Database& db, const Request& r, Series* s) {
    // The TOP n form is the one sqldialect::Translate rewrites into a trailing LIMIT n; with
    // rawLimit 0 no limit is written and every row of the interval comes back.
    const QString limit =
        r.rawLimit > 0 ? QStringLiteral("TOP ") + QString::number(r.rawLimit) + u' ' : QString();
    SqlError e;
    auto cursor = db.prepare(QStringLiteral("SELECT ") + limit +
                                 QStringLiteral("QueryDate, Gplus, Gminus, Vplus, Vminus FROM ") +
                                 schema::TableName(r.device, QStringLiteral("_T")) +
                                 QStringLiteral(" WHERE QueryDate BETWEEN :FromDate AND :ToDate "
                                                "ORDER BY QueryDate ASC"),
                             &e);
    if (!cursor) {
        s->error = e.message;
        return;
    }
    cursor->bindDouble(":FromDate", r.from);
    cursor->bindDouble(":ToDate", r.to);
    // Indexed by summaries value index, filled from result columns 1 to kValues after QueryDate in
    // column 0.
    std::array<double, summaries::kValues> row{};
    while (cursor->next()) {
        s->stamps.push_back(cursor->columnDouble(0));
        for (int v = 0; v < summaries::kValues; ++v)
            row[std::size_t(v)] = cursor->columnDouble(v + 1);
        for (std::size_t k = 0; k < r.values.size(); ++k) {
            const auto [a, b] = partsOf(r.values[k]);
            // A single value has b = -1 and subtracts nothing; for G a row with Gplus 5 and Gminus
            // 2 gives 3.
            const double x = row[std::size_t(a)] - (b >= 0 ? row[std::size_t(b)] : 0.0);
            Series::Column& c = s->columns[k];
            c.min.push_back(x);
            c.max.push_back(x);
            c.mean.push_back(x);
        }
    }
    if (!cursor->error().isEmpty()) s->error = cursor->error();
    // With rawLimit 500 and 500 rows back, the cut may have hidden more rows, so the true count is
    // unknown and rowsInInterval becomes -1.
    s->limited = r.rawLimit > 0 && s->stamps.size() >= std::size_t(r.rawLimit);
    s->rowsInInterval = s->limited ? -1 : std::int64_t(s->stamps.size());
}

void queryHourly(Database& db, const Request& r, Series* s) {
    // The hour that holds `from` starts before it and still has rows inside the interval.
    const double first = summaries::HourStart(r.from);
    // From the start of the first hour to `to`, never less than one hour, so a short interval
    // still gives one point.
    const double hours = std::max(1.0, (r.to - first) * 24);
    const int width = std::max(r.width, 1);
    // For example, 10 days after the first hour is 240 hours; at width 50 that is 240 / (2 * 50) =
    // 2.4, rounded up to 3 hours per point.
    const int perPoint = std::max(1, int(std::ceil(hours / (kRawRowsPerPoint * double(width)))));
    s->hoursPerPoint = perPoint;
    // Only the columns the values are made of, in the order of summaries::Value; several hours
    // a point are grouped by the store, which then sends only the points.
    // The server groups them itself and sends only the points; the file reads its hours in
    // order, which is cheaper than the engine's sort of a GROUP BY, and they are grouped here.
    const bool grouped = perPoint > 1 && db.server();
    QStringList columns{grouped ? (db.server() ? pgstore::HourGroupExpression(perPoint)
                                               : sqlitestore::HourGroupExpression(perPoint)) +
                                      QStringLiteral(" AS Point")
                                : QStringLiteral("HourStart AS Point"),
                        grouped ? QStringLiteral("SUM(RowCount)") : QStringLiteral("RowCount")};
    for (int v = 0; v < summaries::kValues; ++v) {
        const QString name = QLatin1String(summaries::ValueName(v));
        for (const char* part : {"Min", "Max", "Sum"}) {
            const QString column = name + QLatin1String(part);
            // The second letter tells the parts apart: 'i' in Min merges with MIN, 'a' in Max with
            // MAX, and Sum with SUM.
            const char* merge = part[1] == 'i' ? "MIN" : part[1] == 'a' ? "MAX" : "SUM";
            columns << (grouped ? QLatin1String(merge) + u'(' + column + u')' : column);
        }
    }
    summaries::Hour open;
    QString error;
    // Without the open hour the stored rows could not be separated from it, so no points are
    // returned.
    if (!summaries::OpenHour(db, r.device, &open, &error)) {
        s->error = error;
        return;
    }
    // The open hour counts only when it has rows and starts within [first, to].
    const bool openInside = open.rows > 0 && open.start >= first && open.start <= r.to;
    SqlError e;
    auto cursor =
        db.prepare(QStringLiteral("SELECT ") + columns.join(u',') + QStringLiteral(" FROM ") +
                       summaries::SummaryTable(r.device) +
                       QStringLiteral(" WHERE HourStart BETWEEN :FromDate AND :ToDate") +
                       (open.rows > 0 ? QStringLiteral(" AND HourStart < :Open") : QString()) +
                       (grouped ? QStringLiteral(" GROUP BY Point ORDER BY Point")
                                : QStringLiteral(" ORDER BY HourStart")),
                   &e);
    if (!cursor) {
        s->error = e.message;
        return;
    }
    cursor->bindDouble(":FromDate", first);
    cursor->bindDouble(":ToDate", r.to);
    if (open.rows > 0) cursor->bindDouble(":Open", open.start);
    if (grouped) cursor->bindDouble(":First", first);
    // Days per point; 3 hours per point gives 0.125.
    const double span = perPoint / 24.0;
    std::int64_t total = 0, rows = 0;
    std::int64_t point = -1;
    std::array<std::array<double, 3>, summaries::kValues> x{};  // min, max, sum
    // Emits the accumulated point. For a difference a-b, the lowest is min(a)-max(b) and the
    // highest max(a)-min(b). With Gplus 4..6 summing to 50, Gminus 1..2 summing to 15 and 10 rows,
    // G gets min 2, max 5 and mean 3.5.
    auto flush = [&] {
        if (rows <= 0) return;
        s->rows.push_back(rows);
        for (std::size_t k = 0; k < r.values.size(); ++k) {
            const auto [a, b] = partsOf(r.values[k]);
            const auto& p = x[std::size_t(a)];
            Series::Column& c = s->columns[k];
            if (b < 0) {
                c.min.push_back(p[0]);
                c.max.push_back(p[1]);
                c.mean.push_back(p[2] / double(rows));
            } else {
                const auto& q = x[std::size_t(b)];
                c.min.push_back(p[0] - q[1]);
                c.max.push_back(p[1] - q[0]);
                c.mean.push_back((p[2] - q[2]) / double(rows));
            }
        }
        rows = 0;
    };
    // One hour, or one group of hours from the server (`at` is then the group's number).
    auto take = [&](double at, bool isGroup, std::int64_t hourRows,
                    const std::array<std::array<double, 3>, summaries::kValues>& hour) {
        // Hours without rows give no point and no stamp.
        if (hourRows <= 0) return;
        total += hourRows;
        // Local hours are grouped here. An hour starting 7 hours after `first` at 3 hours per
        // point falls in group floor(7/3) = 2. The 1e-6 keeps an exact 6 hours from landing in
        // group 1 through rounding. With one hour per point the group is -1, and every hour stands
        // alone.
        const std::int64_t group = isGroup ? std::llround(at)
                                   : perPoint > 1
                                       ? std::int64_t((at - first) * 24.0 / perPoint + 1e-6)
                                       : -1;
        // Only a point that already has rows is joined, so the first hour always opens a point
        // stamped first + group * span, or at its own start.
        const bool joins = perPoint > 1 && rows > 0 && group == point;
        if (!joins) {
            flush();
            point = group;
            s->stamps.push_back(perPoint > 1 ? first + double(group) * span : at);
        }
        for (int v = 0; v < summaries::kValues; ++v) {
            auto& into = x[std::size_t(v)];
            const auto& [mn, mx, sum] = hour[std::size_t(v)];
            if (!joins) {
                into = {mn, mx, sum};
            } else {
                into[0] = std::min(into[0], mn);
                into[1] = std::max(into[1], mx);
                into[2] += sum;
            }
        }
        rows += hourRows;
    };
    std::array<std::array<double, 3>, summaries::kValues> hour{};
    while (cursor->next()) {
        for (int v = 0; v < summaries::kValues; ++v)
            hour[std::size_t(v)] = {cursor->columnDouble(2 + 3 * v),
                                    cursor->columnDouble(3 + 3 * v),
                                    cursor->columnDouble(4 + 3 * v)};
        take(cursor->columnDouble(0), grouped, cursor->columnInt(1), hour);
    }
    // The open hour starts after every stored hour selected, so it comes last. It may still join
    // the final group when it falls into that group.
    if (openInside) {
        for (int v = 0; v < summaries::kValues; ++v) {
            const summaries::ValueSummary& o = open.values[std::size_t(v)];
            hour[std::size_t(v)] = {o.min, o.max, o.sum};
        }
        take(open.start, false, open.rows, hour);
    }
    flush();
    // Replaces the possibly bounded count from Choose with the rows of every hour taken.
    s->rowsInInterval = total;
    if (!cursor->error().isEmpty()) s->error = cursor->error();
}

}  // namespace

Resolution ResolutionFor(std::int64_t rows, int width) {
    // Width 1000 gives a threshold of 2000, so 1999 rows stay raw and 2000 go hourly. A width of 0
    // or less counts as 1.
    return rows < std::int64_t(kRawRowsPerPoint) * std::max(width, 1) ? Resolution::Raw
                                                                      : Resolution::Hourly;
}

Choice Choose(Database& db, const Request& request) {
    Choice c;
    // Without complete summaries the default Raw choice with rows -1 is returned and nothing is
    // counted.
    if (summaries::StateOf(db, request.device) != summaries::State::Complete) return c;
    const std::int64_t threshold = std::int64_t(kRawRowsPerPoint) * std::max(request.width, 1);
    // Counting may stop at the threshold. A negative count leaves the answer Raw.
    c.rows = summaries::CountRows(db, request.device, summaries::HourStart(request.from),
                                  request.to, threshold);
    if (c.rows >= 0) c.resolution = ResolutionFor(c.rows, request.width);
    return c;
}

Series Query(Database& db, const Request& request) {
    Series s;
    s.columns.resize(request.values.size());
    // A choice made earlier by the caller skips the counting.
    const Choice choice = request.resolution ? *request.resolution : Choose(db, request);
    s.resolution = choice.resolution;
    // Both query paths overwrite this once their statement has been prepared.
    s.rowsInInterval = choice.rows;
    if (s.resolution == Resolution::Hourly)
        queryHourly(db, request, &s);
    else
        queryRaw(db, request, &s);
    return s;
}

}  // namespace series
