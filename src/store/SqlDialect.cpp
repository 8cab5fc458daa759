#include "store/SqlDialect.h"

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
    escaped.replace(u'`', QStringLiteral("``"));
    return u'`' + escaped + u'`';
}

QString Translate(const QString& statement) {
    QString s = statement;
    // DELETE * FROM t  ->  DELETE FROM t
    static const QRegularExpression deleteStar(QStringLiteral("^(\\s*DELETE)\\s*\\*\\s*(FROM\\b)"),
                                               QRegularExpression::CaseInsensitiveOption);
    s.replace(deleteStar, QStringLiteral("\\1 \\2"));

    // SELECT TOP n ...  ->  SELECT ... LIMIT n
    static const QRegularExpression selectTop(QStringLiteral("^(\\s*SELECT\\s+)TOP\\s+(\\d+)\\s+"),
                                              QRegularExpression::CaseInsensitiveOption);
    const auto top = selectTop.match(s);
    if (top.hasMatch()) {
        const QString limit = top.captured(2);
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
    while (i < statement.size() && (statement[i].isLetterOrNumber() || statement[i] == u'_'))
        name += statement[i++];
    return name;
}

}  // namespace sqldialect
