#include "import/AccessFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace accessfile {

namespace {

// Page 0 of every Jet file: page type 0, then "Standard Jet DB" (Jet 3 and 4) or
// "Standard ACE DB" (Access 2007 and later), and the version byte at 0x14.
constexpr int kHeaderSize = 0x15;
constexpr char kJetMagic[] = "\x00\x01\x00\x00Standard Jet DB";
constexpr char kAceMagic[] = "\x00\x01\x00\x00Standard ACE DB";
constexpr int kMagicSize = 4 + 15;
constexpr int kVersionOffset = 0x14;
// The system catalog's definition lies on page 2, so a database has at least three pages.
constexpr qint64 kMinimumPages = 3;

JetFormat formatOfHeader(const QByteArray& head) {
    if (head.size() < kHeaderSize) return JetFormat::None;
    const bool jet = head.startsWith(QByteArray(kJetMagic, kMagicSize));
    const bool ace = head.startsWith(QByteArray(kAceMagic, kMagicSize));
    if (!jet && !ace) return JetFormat::None;
    const auto version = static_cast<unsigned char>(head[kVersionOffset]);
    if (version == 0) return jet ? JetFormat::Jet3 : JetFormat::None;
    if (version == 1) return jet ? JetFormat::Jet4 : JetFormat::None;
    // Versions 2 to 6 are Access 2007 to 2019; later ones keep the same page layout so far.
    if (version <= 0x10) return JetFormat::Ace;
    return JetFormat::None;
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

}  // namespace

JetFormat jetFormatOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return JetFormat::None;
    return formatOfHeader(f.read(kHeaderSize));
}

bool isJetFile(const QString& path) {
    return jetFormatOf(path) != JetFormat::None;
}

QString formatName(JetFormat format) {
    switch (format) {
        case JetFormat::Jet3:
            return QStringLiteral("Jet 3");
        case JetFormat::Jet4:
            return QStringLiteral("Jet 4");
        case JetFormat::Ace:
            return QStringLiteral("ACE");
        case JetFormat::None:
            break;
    }
    return QString();
}

int pageSize(JetFormat format) {
    return format == JetFormat::Jet3 ? 2048 : 4096;
}

bool checkJetFile(const QString& path, JetFormat* format, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = native(path) + QStringLiteral(": ") + why;
        return false;
    };
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return fail(f.errorString());
    const qint64 size = f.size();
    if (size == 0) return fail(QStringLiteral("файл пуст"));
    const JetFormat found = formatOfHeader(f.read(kHeaderSize));
    if (found == JetFormat::None)
        return fail(QStringLiteral("это не база данных Access (нет подписи Jet или ACE)"));
    if (format) *format = found;
    const qint64 page = pageSize(found);
    if (size % page != 0 || size < kMinimumPages * page)
        return fail(QStringLiteral("файл базы данных Access (%1) обрезан: %2 байт при страницах "
                                   "по %3 байт")
                        .arg(formatName(found))
                        .arg(size)
                        .arg(page));
    return true;
}

}  // namespace accessfile
