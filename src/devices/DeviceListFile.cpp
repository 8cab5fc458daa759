#include "devices/DeviceListFile.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>

#include "core/Cp1251.h"
#include "core/IniFile.h"
#include "core/NumberText.h"
#include "devices/DeviceTable.h"

namespace devicelist {

bool LoadDeviceList(DeviceTable& table, const QString& path) {
    if (!QFile::exists(path)) return false;
    const IniFile ini(path);
    table.FreeAll();
    const int items =
        std::clamp(ini.readInteger(QStringLiteral("Main"), QStringLiteral("Items"), 0), 0,
                   DeviceTable::size());
    for (int k = 1; k <= items; ++k) {
        const QString s = QString::number(k);
        auto text = [&](const char* key) {
            return ini.readString(s, QLatin1String(key), QString());
        };
        auto integer = [&](const char* key, int fallback) {
            return ini.readInteger(s, QLatin1String(key), fallback);
        };
        TDevItem d;
        d.InUse = true;
        d.DevName = text("DevName");
        d.DevNumber = text("DevNumber");
        d.DevInfo = text("DevInfo");
        d.NetAddr = static_cast<std::uint8_t>(integer("NetAddr", 0));
        d.ConnType = static_cast<std::uint8_t>(integer("ConnType", 0));
        d.ComPort = static_cast<std::uint8_t>(integer("ComPort", 1));
        d.BaudRate = integer("BaudRate", 9600);
        d.PhoneNo = text("PhoneNo");
        d.InitStr = text("InitStr");
        d.Tone = integer("Tone", 1) != 0;
        d.SockIP = text("SockIP");
        d.SockPort = static_cast<std::uint16_t>(integer("SockPort", 10001));
        d.NByte = integer("NByte", 100);
        d.NPacket = integer("NPacket", 200);
        d.NRepeat = integer("NRepeat", 3);
        d.SkipStat = integer("SkipStat", 0) != 0;
        d.Checked = integer("Checked", 1) != 0;
        d.Status = StatusWaiting;
        table.FillSlot(k - 1, d);
    }
    return true;
}

QByteArray DeviceListBytes(const DeviceTable& table) {
    QString out;
    out.reserve(600 * table.UsedCount() + 32);
    int k = 0;
    auto line = [&out](const QString& key, const QString& value) {
        out += key;
        out += u'=';
        out += value;
        out += QLatin1String("\r\n");
    };
    auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
    for (int i = 0; i < DeviceTable::size(); ++i) {
        const TDevItem& d = table[i];
        if (!d.InUse) continue;
        out += u'[' + QString::number(++k) + QLatin1String("]\r\n\r\n");
        line(QStringLiteral("DevName"), d.DevName);
        line(QStringLiteral("DevNumber"), d.DevNumber);
        line(QStringLiteral("DevInfo"), d.DevInfo);
        line(QStringLiteral("NetAddr"), QString::number(d.NetAddr));
        line(QStringLiteral("ConnType"), QString::number(d.ConnType));
        line(QStringLiteral("ComPort"), QString::number(d.ComPort));
        line(QStringLiteral("BaudRate"), QString::number(d.BaudRate));
        line(QStringLiteral("PhoneNo"), d.PhoneNo);
        line(QStringLiteral("InitStr"), d.InitStr);
        line(QStringLiteral("Tone"), flag(d.Tone));
        line(QStringLiteral("SockIP"), d.SockIP);
        line(QStringLiteral("SockPort"), QString::number(d.SockPort));
        line(QStringLiteral("NByte"), QString::number(d.NByte));
        line(QStringLiteral("NPacket"), QString::number(d.NPacket));
        line(QStringLiteral("NRepeat"), QString::number(d.NRepeat));
        line(QStringLiteral("LastQuery"), numtext::scientific23(d.LastQuery));
        line(QStringLiteral("SkipStat"), flag(d.SkipStat));
        line(QStringLiteral("Checked"), flag(d.Checked));
        out += QLatin1String("\r\n");
    }
    out += QLatin1String("\r\n[Main]\r\nItems=") + QString::number(k) + QLatin1String("\r\n");
    return cp1251::encode(out);
}

bool SaveDeviceList(const DeviceTable& table, const QString& path, QString* error) {
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    const QByteArray bytes = DeviceListBytes(table);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        if (error) *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    // The new list is complete in its temporary file; keep the old one as the single backup
    // generation before the new one takes its name.
    if (QFile::exists(path)) {
        const QString bak = path + QStringLiteral(".bak");
        QFile::remove(bak);
        QFile::copy(path, bak);
    }
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace devicelist
