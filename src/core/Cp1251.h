#pragma once

#include <QByteArray>
#include <QString>

// Windows-1251 is the code page of every text file the program writes (device list, settings,
// logs), so that files from existing installations keep working. The table is our own rather than
// a system codec: it behaves the same on every platform and needs no ICU.
namespace cp1251 {

QString decode(const QByteArray& bytes);
// Characters the code page cannot hold become '?'.
QByteArray encode(const QString& text);
// Whether every character of `text` has a place in the code page.
bool canEncode(const QString& text);

}  // namespace cp1251
