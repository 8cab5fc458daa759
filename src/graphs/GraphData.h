#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

class Database;

// What the graphs load and show, apart from widgets.
namespace graphs {

enum DataKind { KindCurrent = 0, KindHourly = 1, KindDaily = 2 };

// The query of a load: rows of one table over [begin, end], the earliest `points` when set.
QString GraphQuery(const QString& deviceText, int kind, int points);

struct LoadResult {
    enum class Outcome { Skipped, DatabaseError, NoData, Loaded } outcome = Outcome::Skipped;
    QString status;          // the status bar text (empty when skipped)
    std::vector<double> xs;  // date-times of the points (the first row gives none)
    std::vector<double> g;   // G of each point, kind 0 only
    std::vector<double> v;   // V of each point
    double maxVplus = -10000000;
    double maxVminus = -10000000;
    double valueLimit = 0;            // the value axis runs from -limit to +limit
    double timeFrom = 0, timeTo = 0;  // the time axis
    std::size_t rows = 0;
    // A long interval of current values comes from the hourly summaries: xs are the middles of
    // the hours, g and v the hours' means, and these their minima and maxima.
    bool hourly = false;
    int hoursPerPoint = 1;  // a long period comes in points of several whole hours
    std::vector<double> gMin, gMax, vMin, vMax;
};

// Loads a graph: nothing for an empty device text or begin >= end; the database's message on a
// failed query; "no data" for fewer than two rows; otherwise the series, maxima and axis ranges.
// With a chart `width` points wide, current values of an interval that holds at least two rows
// per point come from the hourly summaries (when the meter's are complete), without the limit
// of `points`.
LoadResult LoadGraph(Database& db, const QString& deviceText, int kind, int points, double begin,
                     double end, int width = 0);

// The readout of an hourly graph at X: the minimum and maximum of the hour (or of the hours of
// the point) under it.
QString HourReadoutText(const LoadResult& data, double x);
// The info panel's note on a graph drawn from the summaries.
extern const char* const kHourlyNote;  // "по часовым сводкам"

// Colour of each point of V from the step that ends at it: idle below `mindV` (32-bit float),
// else forward or reverse. Point 0 has no step and gets `own`.
std::vector<std::uint32_t> ColorVPoints(const std::vector<double>& v, float mindV,
                                        std::uint32_t vplus, std::uint32_t vminus,
                                        std::uint32_t vzero, std::uint32_t own);

// The segment [c, c+1] that holds X: 15 coarse probes, then a forward scan. None when X lies
// outside the points or there are fewer than two.
std::optional<std::size_t> ReadoutSegment(const std::vector<double>& xs, double x);

// "Значения в точке: ..." for the readout at X.
QString ReadoutText(int kind, const std::vector<double>& xs, const std::vector<double>& g,
                    const std::vector<double>& v, double x);

// The bottom axis label format of a date-time: "dd.MM.yy hh:mm:ss".
QString AxisTimeText(double value);

// Windows colour value 0x00BBGGRR to a QColor.
QColor ColorOf(std::uint32_t bgr);

// The info panel and the printed header share their texts.
QString PeriodText(double begin, double end);  // "За период с ... по ..."
QString Fixed3(double value);
extern const char* const kLegend[5];  // "G, м3/ч", "V, м3", "Приход", "Расход", "Простой"

// The printed page's layout for a printable area of pw x ph dots and a scale k (printer dots
// per window pixel), as 32-bit float arithmetic truncated towards zero.
struct PrintLayout {
    int margin = 0, column = 0;
    QRect chart;
    QRect headerFrame;
    int framePen = 0, textPen = 0;
    int legendTop = 0, legendBottom = 0;
    int legendTextDx = 0, legendSquare = 0, legendStripe = 0;
    int titleY = 0, titleHeight = 0, textHeight = 0;
    int totalsTop = 0, totalsBottom = 0;
    int scaled(double v) const;
    float k = 1;
};
PrintLayout ComputePrintLayout(int pw, int ph, float k);

}  // namespace graphs
