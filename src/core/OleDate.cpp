#include "core/OleDate.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace oledate {
namespace {
const QDate kEpoch(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
constexpr double kFirstDay = -657434.0;         // 1 January 100
constexpr double kLastDay = 2958465.999988426;  // 31 December 9999, 23:59:59
}  // namespace

double fromParts(int year, int month, int day, int hour, int minute, int second, int msec) {
    const double days = double(kEpoch.daysTo(QDate(year, month, day)));
    // Whole seconds first, the same arithmetic as TimeValue, so equal times compare equal.
    const double seconds = (hour * 60.0 + minute) * 60.0 + second;
    return days + seconds / 86400.0 + msec / kMsPerDay;
}

double fromDateTime(const QDateTime& dt) {
    const QDate d = dt.date();
    const QTime t = dt.time();
    return fromParts(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec());
}

double fromDate(const QDate& date) {
    return double(kEpoch.daysTo(date));
}

QDateTime toDateTime(double value) {
    // Values from a database may be anything; outside the calendar's years 100 to 9999 they
    // are held at its ends (the conversion below would overflow long before).
    if (!std::isfinite(value)) value = 0;
    value = std::clamp(value, kFirstDay, kLastDay);
    double days = std::trunc(value);
    qint64 ms = qint64(std::llround(std::fabs(value - days) * kMsPerDay));
    if (ms >= qint64(kMsPerDay)) {
        ms -= qint64(kMsPerDay);
        days += value < 0 ? -1 : 1;
    }
    const QDate date = kEpoch.addDays(qint64(days));
    // A meter's stamps are calendar values: held without a zone, so that an hour the local
    // clock skips (or repeats) is as good as any other.
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(ms)), Qt::UTC);
}

double now() {
    return fromDateTime(QDateTime::currentDateTime());
}

QString dateText(const QDateTime& dt) {
    return dt.toString(QStringLiteral("dd.MM.yyyy"));
}
QString timeText(const QDateTime& dt) {
    return dt.toString(QStringLiteral("HH:mm:ss"));
}
QString dateText(double value) {
    return dateText(toDateTime(value));
}
QString timeText(double value) {
    return timeText(toDateTime(value));
}
QString dateTimeText(double value) {
    const QDateTime dt = toDateTime(value);
    return dateText(dt) + u' ' + timeText(dt);
}

bool parseDate(const QString& text, double* value) {
    static const QRegularExpression re(
        QStringLiteral("^\\s*(\\d{1,2})\\.(\\d{1,2})\\.(\\d{4})\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return false;
    const QDate d(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
    if (!d.isValid()) return false;
    *value = fromDate(d);
    return true;
}

bool parseTime(const QString& text, double* fraction) {
    static const QRegularExpression re(
        QStringLiteral("^\\s*(\\d{1,2}):(\\d{2})(?::(\\d{2}))?\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return false;
    const int h = m.captured(1).toInt(), mi = m.captured(2).toInt();
    const int s = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    if (h > 23 || mi > 59 || s > 59) return false;
    *fraction = ((h * 60.0 + mi) * 60.0 + s) / 86400.0;
    return true;
}

}  // namespace oledate
