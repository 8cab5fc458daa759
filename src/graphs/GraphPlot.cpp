/*
 * Draws the volume series as coloured segments read straight from three vectors the owner keeps
 * alive, and labels the time axis with OLE date-times. setData stores only pointers, so the
 * vectors must outlive the plottable and hold the same number of elements, because draw reads
 * colors[i] for every index it reads from xs and ys. draw first narrows the work to the points
 * inside the key range plus one neighbour on each side. It then draws either one polyline per run
 * of a colour or one stroke per pixel column. The ticker picks a step from a fixed ladder of
 * minutes and lays its ticks from the range's lower end.
 */
#include "graphs/GraphPlot.h"

#include <algorithm>
#include <cmath>

#include "core/OleDate.h"
#include "graphs/GraphData.h"

VSegmentsPlottable::VSegmentsPlottable(QCPAxis* keyAxis, QCPAxis* valueAxis)
    : QCPAbstractPlottable(keyAxis, valueAxis) {}

// Nothing is copied: after the caller replaces or reallocates these vectors it must call this
// again, or draw reads stale memory.
void VSegmentsPlottable::setData(const std::vector<double>* xs, const std::vector<double>* ys,
                                 const std::vector<std::uint32_t>* colors) {
    m_xs = xs;
    m_ys = ys;
    m_colors = colors;
}

// Taking front and back as the ends assumes xs is sorted ascending.
QCPRange VSegmentsPlottable::getKeyRange(bool& found, QCP::SignDomain) const {
    found = m_xs && !m_xs->empty();
    return found ? QCPRange(m_xs->front(), m_xs->back()) : QCPRange();
}

QCPRange VSegmentsPlottable::getValueRange(bool& found, QCP::SignDomain, const QCPRange&) const {
    found = m_ys && !m_ys->empty();
    if (!found) return QCPRange();
    // The value range covers every value, not only those in the visible key range.
    const auto [lo, hi] = std::minmax_element(m_ys->begin(), m_ys->end());
    return QCPRange(*lo, *hi);
}

void VSegmentsPlottable::draw(QCPPainter* painter) {
    if (!m_xs || m_xs->size() < 2 || !m_ys || !m_colors) return;
    QCPAxis* key = keyAxis();
    QCPAxis* value = valueAxis();
    const auto& xs = *m_xs;
    const auto& ys = *m_ys;
    const auto& colors = *m_colors;
    const QCPRange range = key->range();
    // lower_bound and upper_bound need xs sorted. One extra point on each side keeps the segments
    // that cross the axis edges. Example: range 10..20 with xs 0, 5, 15, 25 gives from 2 and to 3,
    // widened to 1 and 4, so the line runs 5..25.
    std::size_t from =
        std::size_t(std::lower_bound(xs.begin(), xs.end(), range.lower) - xs.begin());
    std::size_t to = std::size_t(std::upper_bound(xs.begin(), xs.end(), range.upper) - xs.begin());
    from = from > 0 ? from - 1 : 0;
    to = std::min(to + 1, xs.size());
    // Fewer than two points leave no segment to draw.
    if (to - from < 2) return;
    painter->setBrush(Qt::NoBrush);
    QPen pen;
    pen.setWidthF(2);
    pen.setCapStyle(Qt::FlatCap);
    auto point = [&](std::size_t i) {
        return QPointF(key->coordToPixel(xs[i]), value->coordToPixel(ys[i]));
    };
    const double pixels =
        std::fabs(key->coordToPixel(range.upper) - key->coordToPixel(range.lower));
    // At most about two points per pixel column counts as sparse. Example: 1000 points over 600
    // pixels gives 1000 <= 1200, so polylines are used.
    if (double(to - from) <= 2 * pixels) {
        // Runs of one colour go out as one polyline.
        QPolygonF run;
        // A segment takes its end point's colour, so the first run's colour is that of point
        // from+1; point from only starts the line.
        std::uint32_t runColor = colors[from + 1];
        run << point(from);
        for (std::size_t i = from + 1; i < to; ++i) {
            if (colors[i] != runColor) {
                pen.setColor(graphs::ColorOf(runColor));
                painter->setPen(pen);
                painter->drawPolyline(run);
                // The new run starts at the old run's last point, so runs of different colours
                // stay joined.
                const QPointF last = run.back();
                run.clear();
                run << last;
                runColor = colors[i];
            }
            run << point(i);
        }
        pen.setColor(graphs::ColorOf(runColor));
        painter->setPen(pen);
        painter->drawPolyline(run);
        return;
    }
    // Dense: one stroke per pixel column from its lowest to its highest value, joined to the next.
    std::size_t i = from + 1;
    QPointF previous = point(from);
    while (i < to) {
        // Points whose pixel position truncates to the same integer column are merged into one
        // stroke.
        const int column = int(key->coordToPixel(xs[i]));
        double lo = ys[i], hi = ys[i], biggest = -1;
        std::uint32_t color = colors[i];
        std::size_t j = i;
        for (; j < to && int(key->coordToPixel(xs[j])) == column; ++j) {
            lo = std::min(lo, ys[j]);
            hi = std::max(hi, ys[j]);
            // j starts at from+1 or later, so j-1 is always a valid index.
            const double step = std::fabs(ys[j] - ys[j - 1]);
            // biggest starts at -1, so the first point always sets the colour; later steps must be
            // strictly larger, so a tie keeps the earlier colour.
            if (step > biggest) {
                biggest = step;
                color = colors[j];
            }
        }
        pen.setColor(graphs::ColorOf(color));
        painter->setPen(pen);
        const QPointF first(column, value->coordToPixel(ys[i]));
        // Joins the previous column's last value to this column's first value.
        painter->drawLine(previous, first);
        painter->drawLine(QPointF(column, value->coordToPixel(lo)),
                          QPointF(column, value->coordToPixel(hi)));
        // The next column's join starts from this column's last point, not from its extremes.
        previous = QPointF(column, value->coordToPixel(ys[j - 1]));
        i = j;
    }
}

OleDateTicker::OleDateTicker() {
    setTickCount(8);
}

// Takes the smallest ladder step, in minutes, that is at least the range divided by the tick
// count. Example: a one-day range with 8 ticks wants 0.125 day, which is 180 minutes, so the step
// is 180 minutes. A range wider than the top rung falls back to 525600 minutes.
double OleDateTicker::getTickStep(const QCPRange& range) {
    static const double kMinute = 1.0 / 1440;
    static const double kSteps[] = {1,   2,   5,    10,   15,    30,    60,    120,   180,
                                    360, 720, 1440, 2880, 10080, 20160, 43200, 86400, 525600};
    const double wanted = range.size() / std::max(1, tickCount());
    for (double s : kSteps)
        if (s * kMinute >= wanted) return s * kMinute;
    return kSteps[std::size(kSteps) - 1] * kMinute;
}

QVector<double> OleDateTicker::createTickVector(double tickStep, const QCPRange& range) {
    QVector<double> ticks;
    if (!(tickStep > 0) || !(range.size() > 0)) return ticks;
    // The 1e-9 keeps the end tick when the division lands just below a whole number. Example: one
    // day at 180-minute steps gives 8 + 1 = 9 ticks. Ticks start at range.lower, not at round
    // multiples of the step.
    const auto count = qsizetype(std::floor(range.size() / tickStep + 1e-9)) + 1;
    ticks.reserve(count);
    for (qsizetype i = 0; i < count; ++i) ticks.append(range.lower + double(i) * tickStep);
    return ticks;
}

QString OleDateTicker::getTickLabel(double tick, const QLocale&, QChar, int) {
    // Putting the date and the time on two lines keeps the rotated labels short.
    return graphs::AxisTimeText(tick).replace(u' ', u'\n');
}
