/*
 * Converts doubles to and from the number texts the program writes and reads. Formatting goes
 * through std::to_chars or snprintf into a stack buffer and then into a QString. Parsing checks
 * every character itself before handing the text to std::from_chars, which reads the point the
 * same way in any locale. The functions share no state, so they can be called in any order.
 */
#include "core/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace numtext {

QString fixed4(double value) {
    // The widest fixed form of a double is about 309 integer digits plus a sign, a point and 4
    // decimals, so 400 bytes always fit and r.ptr needs no error check.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
    return QString::fromLatin1(buf, r.ptr - buf);
}

double roundedFixed4(double value) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
    double v = 0;
    // Reading the rounded text back gives the double nearest to it, e.g. 1.23456 gives "1.2346"
    // and then 1.2346.
    std::from_chars(buf, r.ptr, v);
    return v;
}

QString general15(double value) {
    if (!std::isfinite(value)) return QStringLiteral("0");
    if (value == 0) return QStringLiteral("0");
    char buf[64];
    // This gives 15 significant digits, and the exponent is read after rounding, so
    // 99999.9999999999999 becomes 1.00000000000000e+05 and the exponent 5 is used.
    std::snprintf(buf, sizeof buf, "%.14e", value);  // d.ddddddddddddddde±xx
    std::string s(buf);
    const auto ePos = s.find('e');
    const int exponent = std::atoi(s.c_str() + ePos + 1);
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-5 && exponent < 15) {
        // 14 - exponent decimals keep 15 significant digits: 0.01 has exponent -2, giving 16
        // decimals, "0.0100000000000000", which is trimmed to "0.01"; 300 gives
        // "300.000000000000", trimmed to "300".
        std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 14 - exponent), value);
        std::string fixed(buf);
        // Trailing zeros are cut only when there is a point, so a whole number such as "100" keeps
        // its zeros.
        if (fixed.find('.') != std::string::npos) {
            while (!fixed.empty() && fixed.back() == '0') fixed.pop_back();
            if (!fixed.empty() && fixed.back() == '.') fixed.pop_back();
        }
        return QString::fromStdString(fixed);
    }
    // Small or huge values keep the trimmed mantissa, and std::to_string adds no plus sign or
    // padding: 1e-6 gives "1E-6", 2.5e20 gives "2.5E20".
    std::string mantissa = s.substr(0, ePos);
    if (mantissa.find('.') != std::string::npos) {
        while (mantissa.back() == '0') mantissa.pop_back();
        if (mantissa.back() == '.') mantissa.pop_back();
    }
    return QString::fromStdString(mantissa + "E" + std::to_string(exponent));
}

QString scientific23(double value) {
    char buf[64];
    // The magnitude is formatted so that the sign can take its own first place.
    std::snprintf(buf, sizeof buf, "%.14E", std::fabs(value));  // d.ddddddddddddddE±xx
    std::string s(buf);
    const auto ePos = s.find('E');
    const char sign = s[ePos + 1];
    int exponent = std::abs(std::atoi(s.c_str() + ePos + 2));
    char expText[16];
    // The exponent is zero-padded to 4 digits: 45000.5 gives " 4.50005000000000E+0004", 23
    // characters.
    std::snprintf(expText, sizeof expText, "%c%04d", sign, exponent);
    std::string out;
    // Zero, including -0.0, gets the blank sign place.
    out += (value < 0 || std::signbit(value)) && value != 0 ? '-' : ' ';
    out += s.substr(0, ePos);
    out += 'E';
    out += expText;
    return QString::fromStdString(out);
}

std::optional<std::int32_t> parseInteger(QStringView text) {
    text = text.trimmed();
    if (text.isEmpty()) return std::nullopt;
    bool negative = false;
    qsizetype i = 0;
    if (text[0] == u'-' || text[0] == u'+') {
        negative = text[0] == u'-';
        ++i;
    }
    // The hexadecimal form needs at least one digit after "0x", so "0x" alone takes the decimal
    // path and fails at the 'x'.
    const bool hex =
        text.size() - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X');
    if (hex) i += 2;
    // A lone sign is rejected here.
    if (i >= text.size()) return std::nullopt;
    std::uint64_t acc = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        acc = acc * (hex ? 16 : 10) + digit;
        // The check runs after each digit, so acc stays within 32 bits times 16 plus 15 and cannot
        // overflow 64 bits.
        if (acc > 0xFFFFFFFFull) return std::nullopt;
    }
    if (hex) {
        // Hexadecimal values wrap into 32 bits: "0xFFFFFFFF" gives -1.
        std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
        return negative ? -v : v;
    }
    if (negative) {
        // The negative range reaches 2147483648, which the 64-bit negation turns into INT_MIN.
        if (acc > 0x80000000ull) return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(acc));
    }
    if (acc > 0x7FFFFFFFull) return std::nullopt;
    return static_cast<std::int32_t>(acc);
}

std::optional<double> parseFloat(QStringView text) {
    const QString t = text.trimmed().toString();
    if (t.isEmpty()) return std::nullopt;
    // Only the point is a decimal separator; reject anything strtod would read differently.
    for (QChar c : t) {
        // Only digits, the point, signs and the exponent letters pass, so a comma, inner blanks,
        // "inf" and "nan" are all rejected.
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || u == u'.' || u == u'-' || u == u'+' || u == u'e' ||
              u == u'E'))
            return std::nullopt;
    }
    std::string s = t.toStdString();
    // std::from_chars does not take a leading '+', so one is dropped; "++1" still fails below.
    if (s[0] == '+') s.erase(0, 1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, and an out-of-range value such as "1e400" sets ec, so
    // either gives nullopt.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace numtext
