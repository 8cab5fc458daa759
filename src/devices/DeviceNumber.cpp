/*
 * Checks device numbers against what their tables, files and list line can hold, and compares two
 * numbers as table names. Problem applies the rules every number must meet, and DialogProblem adds
 * the rule for typed numbers. SameTables and LookAlike decide whether two numbers collide.
 */
#include "devices/DeviceNumber.h"

#include "core/Cp1251.h"

namespace devicenumber {

namespace {

// C0 controls, DEL and the C1 range 0x80..0x9F count as control characters.
bool isControl(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0);
}

}  // namespace

QString Problem(const QString& number) {
    // The rules are tried in a fixed order (control characters, then encodability, then the
    // sqlite_ prefix), and only the first broken one is reported.
    for (QChar c : number)
        if (isControl(c)) return QStringLiteral("Номер прибора содержит управляющие символы");
    if (!cp1251::canEncode(number))
        return QStringLiteral(
            "Номер прибора содержит символы, которые нельзя записать в список приборов");
    // The engine keeps these names for itself and refuses to create such tables.
    if (number.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive))
        return QStringLiteral("Номер прибора не может начинаться с sqlite_");
    return QString();
}

bool SameTables(const QString& a, const QString& b) {
    // Either test matching is enough to treat the two numbers as one set of tables.
    return a.compare(b, Qt::CaseInsensitive) == 0 || a.toCaseFolded() == b.toCaseFolded();
}

bool LookAlike(const QString& a, const QString& b) {
    return SameTables(a, b) || SameTables(a.trimmed(), b.trimmed());
}

QString DialogProblem(const QString& number) {
    // The blank check comes before Problem(), so a number with outer blanks gets this message even
    // if it also breaks another rule.
    if (number.trimmed().size() != number.size())
        return QStringLiteral("Номер прибора не может начинаться или заканчиваться пробелом");
    return Problem(number);
}

}  // namespace devicenumber
