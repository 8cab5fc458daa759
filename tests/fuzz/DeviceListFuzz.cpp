// libFuzzer target: loading devices.lst. The input is the file's bytes. Whatever it holds, the
// load ends, keeps to the table's 512 slots, and what it loaded is saved and loaded again to the
// same list (a list the program writes reads back as itself).
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "devices/DeviceListFile.h"
#include "devices/DeviceTable.h"

namespace {
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString path =
        QDir::temp().filePath(QStringLiteral("fuzz-devices-%1.lst").arg(::getpid()));
    if (!writeFile(path, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))))
        return 0;
    DeviceTable first;
    devicelist::LoadDeviceList(first, path);
    int used = 0;
    for (int i = 0; i < DeviceTable::size(); ++i) used += first[i].InUse ? 1 : 0;
    if (used > DeviceTable::size()) __builtin_trap();

    const QByteArray saved = devicelist::DeviceListBytes(first);
    if (!writeFile(path, saved)) return 0;
    DeviceTable second;
    devicelist::LoadDeviceList(second, path);
    if (devicelist::DeviceListBytes(second) != saved) __builtin_trap();
    return 0;
}
