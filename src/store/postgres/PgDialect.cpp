/*
 * Turns statements in the program's dialect into PostgreSQL text by one pass over the characters:
 * literals are copied unchanged, quoted or bracketed names are requoted, :Name parameters are
 * numbered, and each word is checked for a DateValue or TimeValue call and, in CREATE or ALTER
 * statements, for a desktop column type. It also converts day-count date-times to the server's
 * timestamp text, and the server's binary microseconds back to day counts.
 */
#include "store/postgres/PgDialect.h"

#include <QDate>
#include <QRegularExpression>
#include <cmath>

#include "core/OleDate.h"
#include "store/SqlDialect.h"

namespace pgdialect {

namespace {

const QDate kOleEpoch(1899, 12, 30);
constexpr long long kMsPerDay = 86400000LL;
constexpr long long kUsPerDay = 86400000000LL;
// Days from kOleEpoch to the server's epoch, added to the server's day count in
// OleFromServerMicroseconds.
constexpr int kServerEpochOle = 36526;  // 1 January 2000

bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_';
}

// The column types of the desktop engine's definitions and the server's equivalents.
QString serverType(const QString& word) {
    const QString w = word.toUpper();
    if (w == QLatin1String("DATETIME")) return QStringLiteral("timestamp");
    if (w == QLatin1String("DOUBLE")) return QStringLiteral("double precision");
    if (w == QLatin1String("LONG")) return QStringLiteral("integer");
    if (w == QLatin1String("BYTE")) return QStringLiteral("smallint");
    return QString();
}

// Reads a single-quoted literal starting at `i` (at the quote); returns its value and moves `i`
// past it, or returns false when it does not close.
bool readLiteral(const QString& s, qsizetype* i, QString* value) {
    // Starts just after the opening quote; a doubled quote adds one quote to the value and
    // scanning goes on. On failure `*i` is left unchanged.
    qsizetype k = *i + 1;
    value->clear();
    while (k < s.size()) {
        if (s[k] == u'\'') {
            if (k + 1 < s.size() && s[k + 1] == u'\'') {
                *value += u'\'';
                k += 2;
                continue;
            }
            *i = k + 1;
            return true;
        }
        *value += s[k++];
    }
    return false;
}

QString quotedLiteral(const QString& value) {
    QString v = value;
    v.replace(u'\'', QStringLiteral("''"));
    return u'\'' + v + u'\'';
}

// DateValue('...') or TimeValue('...') at `i`: the server's literal, moving `i` past the call.
// Anything else (a column as argument, a text that is no date) is left to the server, which
// then refuses it with its own message.
bool translateDateCall(const QString& s, qsizetype* i, QString* out) {
    // \G with AnchorAtOffsetMatchOption makes the call start exactly at `*i`; the match ends just
    // after the opening quote of the argument.
    static const QRegularExpression call(QStringLiteral("\\G(DateValue|TimeValue)\\s*\\(\\s*'"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto m = call.match(s, *i, QRegularExpression::NormalMatch,
                              QRegularExpression::AnchorAtOffsetMatchOption);
    if (!m.hasMatch()) return false;
    // Steps back onto the quote, where readLiteral expects to begin.
    qsizetype k = m.capturedEnd() - 1;
    QString text;
    if (!readLiteral(s, &k, &text)) return false;
    while (k < s.size() && s[k].isSpace()) ++k;
    // Only a lone literal argument is translated; on any other text `*i` stays put and the caller
    // copies the word as it is.
    if (k >= s.size() || s[k] != u')') return false;
    const bool isDate = m.captured(1).compare(QLatin1String("DateValue"), Qt::CaseInsensitive) == 0;
    double v = 0;
    // A parsed date keeps only the 'yyyy-MM-dd' part of TimestampText; an unparsed one goes to
    // to_timestamp, so the server judges it.
    if (isDate) {
        *out = oledate::parseDate(text, &v)
                   ? QStringLiteral("TIMESTAMP '") + TimestampText(v).left(10) + u'\''
                   : QStringLiteral("to_timestamp(") + quotedLiteral(text) +
                         QStringLiteral(", 'DD.MM.YYYY')::timestamp");
    } else {
        if (oledate::parseTime(text, &v)) {
            // A time is a fraction of a day: 0.5 gives 43200000, so INTERVAL '43200000
            // milliseconds'.
            const long long ms = std::llround(v * double(kMsPerDay));
            *out = QStringLiteral("INTERVAL '%1 milliseconds'").arg(ms);
        } else {
            *out = QStringLiteral("(") + quotedLiteral(text) +
                   QStringLiteral("::time - TIME '00:00')");
        }
    }
    *i = k + 1;
    return true;
}

}  // namespace

QString QuoteIdentifier(const QString& name) {
    // For example a"b becomes "a""b".
    QString escaped = name;
    escaped.replace(u'"', QStringLiteral("\"\""));
    return u'"' + escaped + u'"';
}

QString TimestampText(double ole) {
    // A non-finite value is written as day 0, 1899-12-30 00:00:00.000.
    if (!std::isfinite(ole)) ole = 0;
    // Rounding to whole milliseconds first lets a value close to midnight carry into the next day
    // instead of showing 24:00.
    const long long totalMs = std::llround(ole * double(kMsPerDay));
    long long days = totalMs / kMsPerDay, ms = totalMs % kMsPerDay;
    // Division truncates toward zero, so a negative remainder is borrowed from the day: -0.25
    // gives days 0 and ms -21600000, then days -1 and ms 64800000, 1899-12-29 18:00:00.000.
    if (ms < 0) {
        ms += kMsPerDay;
        --days;
    }
    const QDate d = kOleEpoch.addDays(days);
    return QStringLiteral("%1-%2-%3 %4:%5:%6.%7")
        .arg(d.year(), 4, 10, QChar(u'0'))
        .arg(d.month(), 2, 10, QChar(u'0'))
        .arg(d.day(), 2, 10, QChar(u'0'))
        .arg(ms / 3600000, 2, 10, QChar(u'0'))
        .arg(ms / 60000 % 60, 2, 10, QChar(u'0'))
        .arg(ms / 1000 % 60, 2, 10, QChar(u'0'))
        .arg(ms % 1000, 3, 10, QChar(u'0'));
}

double OleFromServerMicroseconds(long long us) {
    // Same floor division as TimestampText, for times before 2000.
    long long days = us / kUsPerDay, rest = us % kUsPerDay;
    if (rest < 0) {
        rest += kUsPerDay;
        --days;
    }
    // For example us 1500000 gives 1 whole second and 500 ms: 36526 + 1/86400 + 500/86400000.
    const long long wholeSeconds = rest / 1000000;
    const double subSecond = double(rest % 1000000) / 1000.0;  // milliseconds
    return double(days + kServerEpochOle) + double(wholeSeconds) / 86400.0 +
           subSecond / double(kMsPerDay);
}

Translation Translate(const QString& statement) {
    Translation t;
    // Shared rewrites are done first, so this pass sees their output.
    const QString s = sqldialect::Translate(statement);  // DELETE * and TOP, shared with the file
    static const QRegularExpression definition(QStringLiteral("^\\s*(CREATE|ALTER)\\b"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Type words are replaced only in definitions, so a column named Long or Double in other
    // statements keeps its name.
    const bool isDefinition = definition.match(s).hasMatch();
    QString& out = t.text;
    out.reserve(s.size() + 32);
    auto identifier = [&](const QString& name) {
        // The limit counts UTF-8 bytes; only the first error is kept, and the name is still
        // written out.
        if (name.toUtf8().size() > kMaxIdentifierBytes && t.error.isEmpty())
            t.error = QStringLiteral("имя длиннее %1 байт: %2").arg(kMaxIdentifierBytes).arg(name);
        out += QuoteIdentifier(name);
    };
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        if (c == u'\'') {  // a literal goes over as it is
            QString value;
            qsizetype k = i;
            // An unclosed literal is copied to the end of the statement.
            if (!readLiteral(s, &k, &value)) k = s.size();
            out += s.mid(i, k - i);
            i = k;
        } else if (c == u'`' || c == u'"' || c == u'[') {
            // Inside brackets nothing is doubled; inside accents or double quotes a doubled
            // closing sign stands for one.
            const QChar close = c == u'[' ? QChar(u']') : c;
            QString name;
            qsizetype k = i + 1;
            bool closed = false;
            while (k < s.size()) {
                if (s[k] == close) {
                    if (close != u']' && k + 1 < s.size() && s[k + 1] == close) {
                        name += close;
                        k += 2;
                        continue;
                    }
                    closed = true;
                    ++k;
                    break;
                }
                name += s[k++];
            }
            if (!closed && t.error.isEmpty()) t.error = QStringLiteral("имя не закрыто: ") + name;
            identifier(name);
            i = k;
        } else if (c == u':' && i + 1 < s.size() && (s[i + 1].isLetter() || s[i + 1] == u'_') &&
                   (i == 0 || s[i - 1] != u':')) {
            // Reached only for a colon before a letter or underscore that does not follow another
            // colon, so a '::type' cast stays as written.
            qsizetype k = i + 1;
            while (k < s.size() && isWordChar(s[k])) ++k;
            const QString name = s.mid(i + 1, k - i - 1);
            // A repeated name reuses its number: ':A + :B + :A' becomes '$1 + $2 + $1'.
            qsizetype index = t.parameters.indexOf(name);
            if (index < 0) {
                t.parameters << name;
                index = t.parameters.size() - 1;
            }
            out += u'$' + QString::number(index + 1);
            i = k;
        } else if (isWordChar(c) && (i == 0 || !isWordChar(s[i - 1]))) {
            // Only at the start of a word; the first letter is tested before trying the regular
            // expression.
            QString call;
            if ((c == u'D' || c == u'd' || c == u'T' || c == u't') &&
                translateDateCall(s, &i, &call)) {
                out += call;
                // translateDateCall has already moved `i` past the call.
                continue;
            }
            qsizetype k = i;
            while (k < s.size() && isWordChar(s[k])) ++k;
            const QString word = s.mid(i, k - i);
            const QString type = isDefinition ? serverType(word) : QString();
            out += type.isEmpty() ? word : type;
            i = k;
        } else {
            out += c;
            ++i;
        }
    }

    // One VALUES list, possibly with one level of nested parentheses, up to the end; a multi-row
    // VALUES or INSERT ... SELECT does not match.
    static const QRegularExpression oneRowInsert(
        QStringLiteral(
            "^\\s*INSERT\\s+INTO\\s.*\\bVALUES\\s*\\([^()]*(\\([^()]*\\)[^()]*)*\\)\\s*;?\\s*$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression onConflict(QStringLiteral("\\bON\\s+CONFLICT\\b"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (oneRowInsert.match(out).hasMatch() && !onConflict.match(out).hasMatch()) {
        qsizetype end = out.size();
        while (end > 0 && (out[end - 1].isSpace() || out[end - 1] == u';')) --end;
        out.truncate(end);
        out += QStringLiteral(" ON CONFLICT DO NOTHING");
        t.conflictSkipped = true;
    }
    return t;
}

}  // namespace pgdialect
