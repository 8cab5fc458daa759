/*
 * Helpers for moving statements into SQLite's dialect: quoting names in grave accents, rewriting
 * DELETE * and SELECT TOP, reading the table name of a CREATE TABLE, and splitting a script into
 * statements. The last two treat ', ", ` and [ as quote openers, with ] closing [.
 */
#include "store/SqlDialect.h"

#include <sqlite3.h>
#include <QRegularExpression>

namespace sqldialect {

namespace {

bool isQuote(QChar c) {
    return c == u'\'' || c == u'"' || c == u'`' || c == u'[';
}

QChar closingOf(QChar open) {
    return open == u'[' ? QChar(u']') : open;
}

}  // namespace

QString QuoteName(const QString& name) {
    QString escaped = name;
    // A grave accent inside the name is doubled, so a`b becomes `a``b`.
    escaped.replace(u'`', QStringLiteral("``"));
    return u'`' + escaped + u'`';
}

QString Translate(const QString& statement) {
    QString s = statement;
    // DELETE * FROM t  ->  DELETE FROM t
    static const QRegularExpression deleteStar(QStringLiteral("^(\\s*DELETE)\\s*\\*\\s*(FROM\\b)"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Only matched at the start of the statement.
    s.replace(deleteStar, QStringLiteral("\\1 \\2"));

    // SELECT TOP n ...  ->  SELECT ... LIMIT n
    static const QRegularExpression selectTop(QStringLiteral("^(\\s*SELECT\\s+)TOP\\s+(\\d+)\\s+"),
                                              QRegularExpression::CaseInsensitiveOption);
    const auto top = selectTop.match(s);
    if (top.hasMatch()) {
        const QString limit = top.captured(2);
        // Keeps "SELECT " and drops "TOP n ". Trailing blanks and semicolons are then cut so LIMIT
        // comes last: "SELECT TOP 5 a FROM t;" becomes "SELECT a FROM t LIMIT 5".
        s.replace(top.capturedStart(), top.capturedLength(), top.captured(1));
        qsizetype end = s.size();
        while (end > 0 && (s[end - 1].isSpace() || s[end - 1] == u';')) --end;
        s = s.left(end) + QStringLiteral(" LIMIT ") + limit;
    }

    return s;
}

QString CreatedTableName(const QString& statement) {
    static const QRegularExpression create(QStringLiteral("^\\s*CREATE\\s+TABLE\\s+"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto m = create.match(statement);
    if (!m.hasMatch()) return QString();
    qsizetype i = m.capturedEnd();
    if (i >= statement.size()) return QString();
    // Inside quotes a doubled closing character stands for one, except for brackets. An unclosed
    // quote gives an empty name.
    if (isQuote(statement[i])) {
        const QChar close = closingOf(statement[i]);
        QString name;
        ++i;
        while (i < statement.size()) {
            if (statement[i] == close) {
                if (close != u']' && i + 1 < statement.size() && statement[i + 1] == close) {
                    name += close;
                    i += 2;
                    continue;
                }
                return name;
            }
            name += statement[i++];
        }
        return QString();
    }
    QString name;
    // An unquoted name runs over letters, digits and underscores, so "CREATE TABLE t1(x)" gives
    // "t1".
    while (i < statement.size() && (statement[i].isLetterOrNumber() || statement[i] == u'_'))
        name += statement[i++];
    return name;
}

QStringList SplitStatements(const QString& text) {
    QStringList statements;
    QString current;
    bool meaningful = false;  // the current piece holds more than blanks and comments
    auto finish = [&] {
        if (meaningful) statements << current.trimmed();
        current.clear();
        meaningful = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Comments are copied into the piece but do not make it meaningful, so a trailing comment
        // alone yields no statement.
        if (c == u'-' && i + 1 < text.size() && text[i + 1] == u'-') {
            while (i < text.size() && text[i] != u'\n') current += text[i++];
            if (i < text.size()) current += text[i];
            continue;
        }
        if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
            const qsizetype end = text.indexOf(QStringLiteral("*/"), i + 2);
            const qsizetype stop = end < 0 ? text.size() : end + 2;
            current += text.mid(i, stop - i);
            i = stop - 1;
            continue;
        }
        if (isQuote(c)) {
            const QChar close = closingOf(c);
            qsizetype j = i + 1;
            while (j < text.size() && text[j] != close) ++j;
            current += text.mid(i, j + 1 - i);
            meaningful = true;
            i = j;
            continue;
        }
        if (c == u';') {
            // The engine's own judgement, so that a trigger body's semicolons stay inside it.
            if (sqlite3_complete((current + u';').toUtf8().constData())) {
                finish();
                continue;
            }
            current += c;
            continue;
        }
        current += c;
        if (!c.isSpace()) meaningful = true;
    }
    // A last statement without a semicolon is still kept when it is meaningful.
    finish();
    return statements;
}

}  // namespace sqldialect
