#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

class Database;

// One question every reader of a meter's current values asks (the graphs window, reports, the
// web view): the values of an interval, as many as a view `width` points wide can show. An
// interval that holds fewer than two rows per point comes as the raw rows; a longer one as the
// hourly summaries (minimum, maximum and mean per hour, so no peak or dip is lost), when the
// meter's summaries are complete. The answer says which it is.
namespace series {

// The summarised columns and the two differences the graphs draw.
enum class Value { Gplus, Gminus, Vplus, Vminus, G /* Gplus - Gminus */, V /* Vplus - Vminus */ };

enum class Resolution { Raw, Hourly };

// The resolution an interval gets, and the raw rows it holds as the summaries count them (-1
// when the meter has no complete summaries, which means raw rows). The count reads no more
// hours than the threshold needs: for an hourly answer it may be only a lower bound.
struct Choice {
    Resolution resolution = Resolution::Raw;
    std::int64_t rows = -1;
};

struct Request {
    QString device;
    std::vector<Value> values;
    double from = 0, to = 0;           // OLE date-times, both ends included
    int width = 1000;                  // points the reader can show
    int rawLimit = 0;                  // raw rows: at most this many, the earliest (0: all)
    std::optional<Choice> resolution;  // chosen already (by Choose); else Query chooses
};

// Rows per point below which the raw rows are returned.
constexpr int kRawRowsPerPoint = 2;

struct Series {
    Resolution resolution = Resolution::Raw;
    // Raw: the stamp of each row. Hourly: the start of each hour.
    std::vector<double> stamps;
    // Per requested value, one entry per stamp. Raw: the row's value in `mean`, equal `min` and
    // `max`. Hourly: the hour's minimum, maximum and mean (for a difference the minimum and
    // maximum bound every raw difference of the hour).
    struct Column {
        std::vector<double> min, max, mean;
    };
    std::vector<Column> columns;
    std::vector<std::int64_t> rows;  // hourly: raw rows of each point
    // Hourly: the hours each point stands for. An interval of more hours than two per point
    // comes in points of several whole hours each (their minimum, maximum and mean).
    int hoursPerPoint = 1;
    // Raw rows of the interval: counted from the summaries for an hourly answer; for a raw one
    // the rows returned (-1 when the summaries could not tell and the rows were cut).
    std::int64_t rowsInInterval = -1;
    bool limited = false;  // raw rows stopped at rawLimit
    QString error;         // the store's message when a query failed
};

// The resolution an interval of `rows` rows gets at `width` points.
Resolution ResolutionFor(std::int64_t rows, int width);

Choice Choose(Database& db, const Request& request);
Series Query(Database& db, const Request& request);

}  // namespace series
