/*
 * Loads a meter's graph series from the database and turns them into readouts, colors and print
 * geometry. LoadGraph first tries the hourly summaries for current-value graphs and otherwise
 * reads raw rows through the query GraphQuery builds; both paths end in finishLoaded, which sets
 * the axis ranges. ReadoutText and HourReadoutText interpret a cursor position against the loaded
 * series. ColorVPoints colors volume points by their change, and ComputePrintLayout scales a fixed
 * page design to the printer.
 */
#include "graphs/GraphData.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/OleDate.h"
#include "devices/ValueDecoding.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/SeriesQuery.h"

namespace graphs {

// The legend has five entries, the same count ComputePrintLayout divides the header width by.
const char* const kLegend[5] = {"G, м3/ч", "V, м3", "Приход", "Расход", "Простой"};
const char* const kHourlyNote = "по часовым сводкам";

namespace {

// The axis ranges and the status of a loaded graph, from its series.
void finishLoaded(LoadResult& r, double begin, double end) {
    // Example: a largest |y| of 3.2 gives valueLimit 3.52; all-zero series get 0.1, so the axis
    // never has zero height (valueLimit 0.11).
    double limit = 0;
    for (const auto* s : {&r.g, &r.v, &r.gMin, &r.gMax, &r.vMin, &r.vMax})
        for (double y : *s) limit = std::max(limit, std::fabs(y));
    if (limit == 0) limit = 0.1;
    r.valueLimit = 1.1 * limit;
    // The time axis is padded by 5% of the interval on each side. Example: begin 0 and end 10 give
    // -0.5..10.5.
    const double span = std::fabs(end - begin);
    r.timeFrom = begin - 0.05 * span;
    r.timeTo = end + 0.05 * span;
    r.outcome = LoadResult::Outcome::Loaded;
    r.status = QStringLiteral("Для увеличения фрагмента выделите его мышью слева направо.");
}

// The hours of [begin, end] from the summaries; skipped (outcome Skipped) when the interval is
// short enough for raw rows or the meter has no complete summaries.
LoadResult loadHours(Database& db, const QString& device, double begin, double end, int width) {
    LoadResult r;
    series::Request request{
        device,
        {series::Value::G, series::Value::V, series::Value::Vplus, series::Value::Vminus},
        begin,
        end,
        width};
    // Choose picks the resolution from the interval and the width; any choice but Hourly returns r
    // untouched, so LoadGraph falls back to raw rows.
    const series::Choice choice = series::Choose(db, request);
    if (choice.resolution != series::Resolution::Hourly) return r;
    request.resolution = choice;
    const series::Series s = series::Query(db, request);
    if (!s.error.isEmpty()) {
        r.outcome = LoadResult::Outcome::DatabaseError;
        r.status = QStringLiteral("Ошибка БД: ") + s.error;
        return r;
    }
    r.hourly = true;
    r.hoursPerPoint = s.hoursPerPoint;
    // Each summary point covers hoursPerPoint hours, and half of that span in days is
    // hoursPerPoint/48, so points sit at the middle of their span. Example: one hour per point
    // gives 1/48 day, which is 30 minutes after the stamp.
    const double half = s.hoursPerPoint / 48.0;
    // A negative row count from the query is clamped to zero.
    r.rows = std::size_t(std::max<std::int64_t>(s.rowsInInterval, 0));
    const auto &g = s.columns[0], &v = s.columns[1], &vplus = s.columns[2], &vminus = s.columns[3];
    for (std::size_t k = 0; k < s.stamps.size(); ++k) {
        // The totals take the largest per-point maximum, not the mean.
        r.maxVplus = std::max(r.maxVplus, vplus.max[k]);
        r.maxVminus = std::max(r.maxVminus, vminus.max[k]);
        r.xs.push_back(s.stamps[k] + half);
        r.g.push_back(g.mean[k]);
        r.gMin.push_back(g.min[k]);
        r.gMax.push_back(g.max[k]);
        r.v.push_back(v.mean[k]);
        r.vMin.push_back(v.min[k]);
        r.vMax.push_back(v.max[k]);
    }
    // Fewer than two points cannot draw a line, so the whole result is reset, totals included.
    if (r.xs.size() < 2) {
        r = LoadResult();
        r.outcome = LoadResult::Outcome::NoData;
        r.status = QStringLiteral("Не найдено данных за заданный период");
        return r;
    }
    finishLoaded(r, begin, end);
    return r;
}

}  // namespace

// Example: device 1001, KindHourly and 100 points give SELECT TOP 100 * FROM `1001_H` WHERE
// StatDate BETWEEN :FromDate AND :ToDate ORDER BY StatDate ASC. Zero points drops the TOP clause,
// and any kind other than current or hourly reads _D.
QString GraphQuery(const QString& deviceText, int kind, int points) {
    const QString limit =
        points != 0 ? QStringLiteral("TOP ") + QString::number(points) + u' ' : QString();
    const char* suffix = kind == KindCurrent ? "_T`" : kind == KindHourly ? "_H`" : "_D`";
    const QString condition =
        kind == KindCurrent
            ? QStringLiteral(
                  " WHERE QueryDate BETWEEN :FromDate AND :ToDate ORDER BY QueryDate ASC")
            : QStringLiteral(" WHERE StatDate BETWEEN :FromDate AND :ToDate ORDER BY StatDate ASC");
    // The device text goes in as typed, between grave accents: an accent inside is doubled so
    // that it can only ever name a table.
    QString device = deviceText;
    device.replace(u'`', QStringLiteral("``"));
    return QStringLiteral("SELECT ") + limit + QStringLiteral("* FROM `") + device +
           QLatin1String(suffix) + condition;
}

LoadResult LoadGraph(Database& db, const QString& deviceText, int kind, int points, double begin,
                     double end, int width) {
    LoadResult r;
    // Empty device text, or an empty or reversed interval, returns the default result without
    // touching the database.
    if (deviceText.isEmpty() || begin >= end) return r;
    // Only current-value graphs with a known pixel width try the hourly summaries. An error or
    // no-data result from them is returned as it is.
    if (kind == KindCurrent && width > 0) {
        LoadResult hours = loadHours(db, deviceText, begin, end, width);
        if (hours.outcome != LoadResult::Outcome::Skipped) return hours;
    }
    SqlError error;
    auto cursor = db.prepare(GraphQuery(deviceText, kind, points), &error);
    if (!cursor) {
        r.outcome = LoadResult::Outcome::DatabaseError;
        r.status = QStringLiteral("Ошибка БД: ") + error.message;
        return r;
    }
    cursor->bindDouble(":FromDate", begin);
    cursor->bindDouble(":ToDate", end);
    const QString keyName =
        kind == KindCurrent ? QStringLiteral("QueryDate") : QStringLiteral("StatDate");
    const int key = cursor->columnIndex(keyName), vp = cursor->columnIndex(QStringLiteral("Vplus")),
              vm = cursor->columnIndex(QStringLiteral("Vminus")),
              gp = cursor->columnIndex(QStringLiteral("Gplus")),
              gm = cursor->columnIndex(QStringLiteral("Gminus"));
    // The G columns are required only for current values; other tables are read for V only.
    if (key < 0 || vp < 0 || vm < 0 || (kind == KindCurrent && (gp < 0 || gm < 0))) {
        r.outcome = LoadResult::Outcome::DatabaseError;
        r.status = QStringLiteral("Ошибка БД: no such column");
        return r;
    }
    // The first row counts towards rows and the Vplus/Vminus maxima but is not plotted, so n rows
    // give n-1 points.
    bool first = true;
    while (cursor->next()) {
        ++r.rows;
        const double vplus = cursor->columnDouble(vp), vminus = cursor->columnDouble(vm);
        r.maxVplus = std::max(r.maxVplus, vplus);
        r.maxVminus = std::max(r.maxVminus, vminus);
        if (first) {
            first = false;
            continue;
        }
        r.xs.push_back(cursor->columnDouble(key));
        // Plotted values are net values: forward minus reverse.
        r.v.push_back(vplus - vminus);
        if (kind == KindCurrent) r.g.push_back(cursor->columnDouble(gp) - cursor->columnDouble(gm));
    }
    // The cursor's error is checked after the loop, so a read failure is reported as a database
    // error rather than as loaded data or no data.
    if (!cursor->error().isEmpty()) {
        r.outcome = LoadResult::Outcome::DatabaseError;
        r.status = QStringLiteral("Ошибка БД: ") + cursor->error();
        return r;
    }
    // Fewer than two rows leave at most one point. The series are cleared, but rows and the maxima
    // stay.
    if (r.rows < 2) {
        r.outcome = LoadResult::Outcome::NoData;
        r.status = QStringLiteral("Не найдено данных за заданный период");
        r.xs.clear();
        r.g.clear();
        r.v.clear();
        return r;
    }
    finishLoaded(r, begin, end);
    return r;
}

// The first point keeps the own color, and each later point is colored by its change from the one
// before. Example: with mindV 0.01, V going from 5.000 to 5.005 gives vzero, 5.000 to 5.020 gives
// vplus, and 5.020 to 5.000 gives vminus.
std::vector<std::uint32_t> ColorVPoints(const std::vector<double>& v, float mindV,
                                        std::uint32_t vplus, std::uint32_t vminus,
                                        std::uint32_t vzero, std::uint32_t own) {
    std::vector<std::uint32_t> colors(v.size(), own);
    const double t = double(mindV);
    for (std::size_t i = 1; i < v.size(); ++i) {
        const double d = v[i] - v[i - 1];
        colors[i] = std::fabs(d) < t ? vzero : d > 0 ? vplus : vminus;
    }
    return colors;
}

// xs must be ascending. Fifteen probes at multiples of n/16 find the last probe not beyond x, and
// the linear scan starts there. Example: n 160 gives step 10, and an x between xs[73] and xs[74]
// starts the scan at 70 and returns 73. Below 16 points the step is 0 and the scan starts at 0; an
// x outside the series gives nothing.
std::optional<std::size_t> ReadoutSegment(const std::vector<double>& xs, double x) {
    const std::size_t n = xs.size();
    const std::size_t step = n / 16;
    std::size_t start = 0;
    for (std::size_t probe = 0; probe < 15; ++probe)
        if (probe * step < n && xs[probe * step] <= x) start = probe * step;
    for (std::size_t c = start; c + 1 < n; ++c)
        if (xs[c] <= x && x <= xs[c + 1]) return c;
    return std::nullopt;
}

QString Fixed3(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return QString::fromLatin1(buf);
}

QString AxisTimeText(double value) {
    return oledate::toDateTime(value).toString(QStringLiteral("dd.MM.yy hh:mm:ss"));
}

QString ReadoutText(int kind, const std::vector<double>& xs, const std::vector<double>& g,
                    const std::vector<double>& v, double x) {
    // G and V share their x values, so either series finds the same segment.
    const auto c = ReadoutSegment(xs, x);
    if (!c) return QString();
    // f runs from 0 at xs[c] to 1 at xs[c+1], and both series are interpolated with the same f.
    const double f = (x - xs[*c]) / (xs[*c + 1] - xs[*c]);
    const double vv = v[*c] + (v[*c + 1] - v[*c]) * f;
    // G is shown only when it has a value for each x, which LoadGraph gives to current graphs
    // only.
    if (kind == KindCurrent && g.size() == xs.size()) {
        const double gg = g[*c] + (g[*c + 1] - g[*c]) * f;
        return QStringLiteral("Значения в точке: G=") + Fixed3(gg) + QStringLiteral("м3/ч; V=") +
               Fixed3(vv) + QStringLiteral("м3 на ") + AxisTimeText(x);
    }
    return QStringLiteral("Значения в точке: V=") + Fixed3(vv) + QStringLiteral("м3 на ") +
           AxisTimeText(x);
}

QString HourReadoutText(const LoadResult& data, double x) {
    if (!data.hourly || data.xs.empty()) return QString();
    const double half = data.hoursPerPoint / 48.0;
    // xs holds point centers, so the first center at or after x-half is the only point whose span
    // can contain x. If that point's start lies beyond x, then x falls between points.
    const auto at = std::lower_bound(data.xs.begin(), data.xs.end(), x - half);
    if (at == data.xs.end() || *at - half > x) return QString();
    const std::size_t k = std::size_t(at - data.xs.begin());
    // Example with hoursPerPoint 1: a center at 10:30 reads as the hour starting 10:00.
    const QString hours = data.hoursPerPoint == 1
                              ? QStringLiteral("Час с ") + AxisTimeText(data.xs[k] - half)
                              : QStringLiteral("Часы с ") + AxisTimeText(data.xs[k] - half) +
                                    QStringLiteral(" по ") + AxisTimeText(data.xs[k] + half);
    return hours + QStringLiteral(": G от ") + Fixed3(data.gMin[k]) + QStringLiteral(" до ") +
           Fixed3(data.gMax[k]) + QStringLiteral("м3/ч; V от ") + Fixed3(data.vMin[k]) +
           QStringLiteral(" до ") + Fixed3(data.vMax[k]) + QStringLiteral("м3");
}

QColor ColorOf(std::uint32_t bgr) {
    // Red is packed in the low byte and blue in bits 16..23, so 0x0000FF is pure red.
    return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

QString PeriodText(double begin, double end) {
    return QStringLiteral("За период с ") + DateTimeToShortText(begin) + QStringLiteral(" по ") +
           DateTimeToShortText(end);
}

int PrintLayout::scaled(double v) const {
    // Rounds to float and then truncates toward zero, the same as the T used in
    // ComputePrintLayout.
    return int(std::trunc(float(v) * k));
}

PrintLayout ComputePrintLayout(int pw, int ph, float k) {
    PrintLayout l;
    l.k = k;
    auto T = [k](double v) { return int(std::trunc(float(v) * k)); };
    // Design units are scaled by k and truncated. Example: pw 1000 gives a margin of 150 on each
    // side and columns of 140; with k 2.5 the chart starts at T(64) = 160, and the frame pen is
    // 2*2 = 4 because k is truncated before doubling.
    l.margin = int(std::trunc(double(pw) * 15 / 100));
    l.column = (pw - 2 * l.margin) / 5;
    l.chart = QRect(QPoint(0, T(64)), QPoint(pw - 1, ph - 1));
    l.framePen = 2 * int(std::trunc(k));
    l.textPen = int(std::trunc(k));
    l.headerFrame =
        QRect(QPoint(l.margin - T(5), T(31)), QPoint(pw - l.margin + T(5) - 1, T(72) - 1));
    l.legendTop = T(35);
    l.legendBottom = T(49);
    l.legendSquare = T(14);
    l.legendStripe = T(1);
    l.legendTextDx = T(18);
    l.titleY = T(5);
    l.titleHeight = T(16);
    l.textHeight = T(8);
    l.totalsTop = T(52);
    l.totalsBottom = T(66);
    return l;
}

}  // namespace graphs
