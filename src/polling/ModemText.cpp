#include "polling/ModemText.h"

namespace modemtext {

QString Trimmed(const QByteArray& text) {
    qsizetype from = 0, to = text.size();
    while (from < to && static_cast<unsigned char>(text[from]) <= 32) ++from;
    while (to > from && static_cast<unsigned char>(text[to - 1]) <= 32) --to;
    return QString::fromLatin1(text.constData() + from, to - from);
}

QString DialAnswer(const QByteArray& raw) {
    const QString answer = QString::fromLatin1(raw).toUpper();
    return answer.startsWith(QLatin1String("AT")) ? QString() : answer;
}

bool IsConnect(const QString& answer) {
    return answer.contains(QLatin1String("CONNECT"));
}

bool IsOk(const QByteArray& raw) {
    return QString::fromLatin1(raw).toUpper().contains(QLatin1String("OK"));
}

}  // namespace modemtext
