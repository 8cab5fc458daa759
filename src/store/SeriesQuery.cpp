#include "store/SeriesQuery.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>

#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"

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
    return {0, -1};
}

void queryRaw(Database& db, const Request& r, Series* s) {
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
    std::array<double, summaries::kValues> row{};
    while (cursor->next()) {
        s->stamps.push_back(cursor->columnDouble(0));
        for (int v = 0; v < summaries::kValues; ++v)
            row[std::size_t(v)] = cursor->columnDouble(v + 1);
        for (std::size_t k = 0; k < r.values.size(); ++k) {
            const auto [a, b] = partsOf(r.values[k]);
            const double x = row[std::size_t(a)] - (b >= 0 ? row[std::size_t(b)] : 0.0);
            Series::Column& c = s->columns[k];
            c.min.push_back(x);
            c.max.push_back(x);
            c.mean.push_back(x);
        }
    }
    if (!cursor->error().isEmpty()) s->error = cursor->error();
    s->limited = r.rawLimit > 0 && s->stamps.size() >= std::size_t(r.rawLimit);
}

void queryHourly(Database& db, const Request& r, Series* s) {
    // Only the columns the values are made of, in the order of summaries::Value.
    QStringList columns{QStringLiteral("HourStart"), QStringLiteral("RowCount")};
    for (int v = 0; v < summaries::kValues; ++v)
        for (const char* part : {"Min", "Max", "Sum"})
            columns << QLatin1String(summaries::ValueName(v)) + QLatin1String(part);
    SqlError e;
    auto cursor = db.prepare(QStringLiteral("SELECT ") + columns.join(u',') +
                                 QStringLiteral(" FROM ") + summaries::SummaryTable(r.device) +
                                 QStringLiteral(" WHERE HourStart BETWEEN :FromDate AND :ToDate "
                                                "ORDER BY HourStart"),
                             &e);
    if (!cursor) {
        s->error = e.message;
        return;
    }
    // The hour that holds `from` starts before it and still has rows inside the interval.
    const double first = summaries::HourStart(r.from);
    cursor->bindDouble(":FromDate", first);
    cursor->bindDouble(":ToDate", r.to);
    const double hours = std::max(1.0, (r.to - first) * 24);
    const int width = std::max(r.width, 1);
    s->hoursPerPoint = std::max(1, int(std::ceil(hours / (kRawRowsPerPoint * double(width)))));
    const double span = s->hoursPerPoint / 24.0;
    struct Range {
        double min, max, sum;
    };
    std::array<Range, summaries::kValues> acc{};
    std::int64_t accRows = 0;
    double accStart = 0;
    auto flush = [&] {
        if (accRows <= 0) return;
        s->stamps.push_back(accStart);
        s->rows.push_back(accRows);
        for (std::size_t k = 0; k < r.values.size(); ++k) {
            const auto [a, b] = partsOf(r.values[k]);
            const Range& x = acc[std::size_t(a)];
            Series::Column& c = s->columns[k];
            if (b < 0) {
                c.min.push_back(x.min);
                c.max.push_back(x.max);
                c.mean.push_back(x.sum / double(accRows));
            } else {
                const Range& y = acc[std::size_t(b)];
                c.min.push_back(x.min - y.max);
                c.max.push_back(x.max - y.min);
                c.mean.push_back((x.sum - y.sum) / double(accRows));
            }
        }
        accRows = 0;
    };
    while (cursor->next()) {
        const double hour = cursor->columnDouble(0);
        const std::int64_t rows = cursor->columnInt(1);
        if (rows <= 0) continue;
        // One hour a point: its own start; several: the start of their group.
        const double pointStart =
            s->hoursPerPoint == 1 ? hour : first + std::floor((hour - first) / span + 1e-9) * span;
        if (accRows > 0 && pointStart != accStart) flush();
        const bool fresh = accRows == 0;
        if (fresh) accStart = pointStart;
        for (int v = 0; v < summaries::kValues; ++v) {
            const Range x{cursor->columnDouble(2 + 3 * v), cursor->columnDouble(3 + 3 * v),
                          cursor->columnDouble(4 + 3 * v)};
            Range& into = acc[std::size_t(v)];
            if (fresh) {
                into = x;
            } else {
                into.min = std::min(into.min, x.min);
                into.max = std::max(into.max, x.max);
                into.sum += x.sum;
            }
        }
        accRows += rows;
    }
    flush();
    if (!cursor->error().isEmpty()) s->error = cursor->error();
}

}  // namespace

Resolution ResolutionFor(std::int64_t rows, int width) {
    return rows < std::int64_t(kRawRowsPerPoint) * std::max(width, 1) ? Resolution::Raw
                                                                      : Resolution::Hourly;
}

Choice Choose(Database& db, const Request& request) {
    Choice c;
    if (summaries::StateOf(db, request.device) != summaries::State::Complete) return c;
    c.rows =
        summaries::CountRows(db, request.device, summaries::HourStart(request.from), request.to);
    if (c.rows >= 0) c.resolution = ResolutionFor(c.rows, request.width);
    return c;
}

Series Query(Database& db, const Request& request) {
    Series s;
    s.columns.resize(request.values.size());
    const Choice choice = request.resolution ? *request.resolution : Choose(db, request);
    s.resolution = choice.resolution;
    s.rowsInInterval = choice.rows;
    if (s.resolution == Resolution::Hourly)
        queryHourly(db, request, &s);
    else
        queryRaw(db, request, &s);
    return s;
}

}  // namespace series
