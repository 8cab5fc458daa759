/*
 * Converts between Windows-1251 bytes and UTF-16 text with a built-in table. Bytes below 0x80 pass
 * unchanged, the top quarter maps by arithmetic onto one contiguous block, and the rest come from
 * the table. Encoding looks characters up in a reverse map built from the same decoding, so encode
 * and decode agree.
 */
#include "core/Cp1251.h"

#include <array>
#include <unordered_map>

namespace cp1251 {
namespace {

// Upper half of the code page, 0x80 .. 0xBF; 0xC0 .. 0xFF are U+0410 .. U+044F.
constexpr std::array<char16_t, 64> kUpper = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

char16_t toUnicode(unsigned char b) {
    if (b < 0x80) return b;
    // E.g. byte 0xC5 gives 0x0410 + (0xC5 - 0xC0) = U+0415.
    if (b >= 0xC0) return char16_t(0x0410 + (b - 0xC0));
    return kUpper[b - 0x80];
}

const std::unordered_map<char16_t, char>& reverseTable() {
    // Built once on first use; C++ runs a function-local static's initialiser only once, even with
    // several threads.
    static const auto table = [] {
        std::unordered_map<char16_t, char> t;
        for (int b = 0x80; b < 0x100; ++b)
            t.emplace(toUnicode(static_cast<unsigned char>(b)), char(b));
        return t;
    }();
    return table;
}

}  // namespace

QString decode(const QByteArray& bytes) {
    QString out;
    // Each byte yields exactly one UTF-16 unit, so the string is sized up front and filled in
    // place.
    out.resize(bytes.size());
    QChar* dst = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        dst[i] = QChar(toUnicode(static_cast<unsigned char>(bytes[i])));
    return out;
}

QByteArray encode(const QString& text) {
    QByteArray out;
    out.reserve(text.size());
    const auto& reverse = reverseTable();
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            out.append(char(u));
        } else if (auto it = reverse.find(u); it != reverse.end()) {
            out.append(it->second);
        } else {
            out.append('?');
        }
    }
    return out;
}

bool canEncode(const QString& text) {
    const auto& reverse = reverseTable();
    for (QChar c : text)
        if (c.unicode() >= 0x80 && !reverse.count(c.unicode())) return false;
    return true;
}

}  // namespace cp1251
