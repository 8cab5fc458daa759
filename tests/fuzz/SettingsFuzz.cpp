// libFuzzer target: the settings file. The input is the file's bytes; the INI reader and every
// settings section are read from it. Whatever it holds, reading ends, and a key written
// afterwards reads back as written while the rest of the file reads as before.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "core/IniFile.h"
#include "core/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    IniFile ini;
    ini.setBytes(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    Settings settings;
    settings.load(ini);
    settings.loadAutoInterval(ini);
    settings.loadReports(ini);
    for (int type = 0; type < 3; ++type) (void)settings.timingFor(type);
    (void)settings.serialPortName(3);

    const int before = ini.readInteger(QStringLiteral("Main"), QStringLiteral("QueryTimeout"), -7);
    ini.writeString(QStringLiteral("FuzzCheck"), QStringLiteral("Value"), QStringLiteral("x=1"));
    if (ini.readString(QStringLiteral("FuzzCheck"), QStringLiteral("Value"), QString()) !=
        QStringLiteral("x=1"))
        __builtin_trap();
    if (ini.readInteger(QStringLiteral("Main"), QStringLiteral("QueryTimeout"), -7) != before)
        __builtin_trap();
    IniFile again;
    again.setBytes(ini.bytes());
    if (again.readString(QStringLiteral("FuzzCheck"), QStringLiteral("Value"), QString()) !=
        QStringLiteral("x=1"))
        __builtin_trap();
    return 0;
}
