/*
 * Reads modem replies as Latin-1 text: trims spaces and control characters, drops the echoed dial
 * command, and looks for CONNECT or OK.
 */
#include "polling/ModemText.h"

#include <QRegularExpression>

namespace modemtext {

QString Trimmed(const QByteArray& text) {
    qsizetype from = 0, to = text.size();
    while (from < to && static_cast<unsigned char>(text[from]) <= 32) ++from;
    while (to > from && static_cast<unsigned char>(text[to - 1]) <= 32) --to;
    return QString::fromLatin1(text.constData() + from, to - from);
}

QString DialAnswer(const QByteArray& raw) {
    const QString answer = QString::fromLatin1(raw).toUpper();
    if (!answer.startsWith(QLatin1String("AT"))) return answer;
    // The echo ends at the command's carriage return (or a line feed).
    const qsizetype end = answer.indexOf(QRegularExpression(QStringLiteral("[\\r\\n]")));
    if (end < 0) return QString();
    const QString rest = answer.mid(end);
    // An echo followed only by blanks, such as "ATD123\r\n", counts as no answer; otherwise the
    // rest keeps its leading line break.
    return Trimmed(rest.toLatin1()).isEmpty() ? QString() : rest;
}

bool IsConnect(const QString& answer) {
    return answer.contains(QLatin1String("CONNECT"));
}

bool IsOk(const QByteArray& raw) {
    return QString::fromLatin1(raw).toUpper().contains(QLatin1String("OK"));
}

}  // namespace modemtext
