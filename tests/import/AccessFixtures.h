#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// The real Access files of tests/fixtures/access: DateTestDatabase.mdb (Jet 4, one table of
// dates, including the year 9999 and years before 1900) and nwind.mdb (Jet 3, Windows-1252,
// nine tables, one named "Umsätze").
namespace accessfixtures {

inline QString path(const char* name) {
    return QStringLiteral(ULM_FIXTURES "/access/") + QLatin1String(name);
}
inline QString jet4() {
    return path("DateTestDatabase.mdb");
}
inline QString jet3() {
    return path("nwind.mdb");
}

inline QByteArray bytesOf(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace accessfixtures
