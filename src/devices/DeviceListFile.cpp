#include "devices/DeviceListFile.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <climits>
#include <vector>

#include "core/Cp1251.h"
#include "core/DurableFile.h"
#include "core/IniFile.h"
#include "core/NumberText.h"
#include "devices/DeviceNumber.h"
#include "devices/DeviceTable.h"

namespace devicelist {

namespace {

TDevItem readSection(const IniFile& ini, int k) {
    const QString s = QString::number(k);
    auto text = [&](const char* key) { return ini.readString(s, QLatin1String(key), QString()); };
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
    return d;
}

// Section numbers of devices: "1", "2", ... as the writer spells them.
std::vector<int> deviceSectionNumbers(const IniFile& ini) {
    std::vector<int> numbers;
    for (const QString& name : ini.sectionNames()) {
        if (name.isEmpty() || name.front() == u'0') continue;
        bool ok = false;
        const int k = name.toInt(&ok);
        if (ok && k > 0 && QString::number(k) == name) numbers.push_back(k);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Why `item` may not join the devices loaded so far; empty when it may.
QString refusalOf(const TDevItem& item, const DeviceTable& table) {
    if (item.DevNumber.isEmpty()) return QString();
    const QString problem = devicenumber::Problem(item.DevNumber);
    if (!problem.isEmpty()) return problem;
    for (int i = 0; i < DeviceTable::size(); ++i) {
        if (!table[i].InUse || !devicenumber::LookAlike(table[i].DevNumber, item.DevNumber))
            continue;
        return QStringLiteral("номер совпадает с номером прибора ") + table[i].DevNumber +
               (devicenumber::SameTables(table[i].DevNumber, item.DevNumber)
                    ? QStringLiteral(" без учета регистра букв")
                    : QStringLiteral(" без учета регистра букв и пробелов по краям"));
    }
    return QString();
}

// A text as the file has to hold it so that the reader gives it back unchanged.
QString fileValue(const QString& text) {
    const bool outerBlanks = !text.isEmpty() && text.trimmed().size() != text.size();
    const bool enclosed = text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') &&
                          text.back() == text.front();
    return outerBlanks || enclosed ? u'"' + text + u'"' : text;
}

}  // namespace

namespace {
// Whether the list can be read at all (a folder in its place, or no right to read it).
bool readable(const QString& path, QString* why) {
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) return true;
    *why = f.errorString();
    return false;
}
}  // namespace

bool LoadDeviceList(DeviceTable& table, const QString& path, LoadReport* report) {
    if (!QFile::exists(path)) return false;
    LoadReport local;
    LoadReport& r = report ? *report : local;
    r = LoadReport{};
    if (QString why; !readable(path, &why)) {
        r.problems << QDir::toNativeSeparators(path) + QStringLiteral(": файл не читается: ") + why;
        return true;
    }
    const IniFile ini(path);
    table.FreeAll();
    std::vector<TDevItem> setAside;

    const std::vector<int> sections = deviceSectionNumbers(ini);
    int contiguous = 0;
    while (contiguous < int(sections.size()) && sections[contiguous] == contiguous + 1)
        ++contiguous;

    const int items = ini.readInteger(QStringLiteral("Main"), QStringLiteral("Items"), INT_MIN);
    const QString file = QDir::toNativeSeparators(path);
    if (!ini.hasKey(QStringLiteral("Main"), QStringLiteral("Items")))
        r.problems << file + QStringLiteral(": нет ключа Items в разделе [Main]");
    else if (items != contiguous)
        r.problems << file + QStringLiteral(": Items=") +
                          ini.readString(QStringLiteral("Main"), QStringLiteral("Items"), {}) +
                          QStringLiteral(", а разделов приборов подряд: ") +
                          QString::number(contiguous);

    for (int k = 1; k <= contiguous; ++k) {
        TDevItem d = readSection(ini, k);
        const QString refusal = refusalOf(d, table);
        const int slot = table.FindFreeSlot();
        if (!refusal.isEmpty() || slot < 0) {
            r.problems << file + QStringLiteral(": прибор [") + QString::number(k) +
                              QStringLiteral("] (") + d.DevNumber +
                              QStringLiteral(") не загружен: ") +
                              (slot < 0 ? QStringLiteral("в таблице нет свободного места")
                                        : refusal) +
                              QStringLiteral("; он останется в файле");
            setAside.push_back(std::move(d));
            continue;
        }
        table.FillSlot(slot, d);
        ++r.loaded;
    }
    for (std::size_t i = std::size_t(contiguous); i < sections.size(); ++i) {
        r.problems << file + QStringLiteral(": раздел [") + QString::number(sections[i]) +
                          QStringLiteral(
                              "] стоит после пропуска и не загружен; он останется "
                              "в файле");
        setAside.push_back(readSection(ini, sections[i]));
    }
    table.setSetAside(std::move(setAside));
    return true;
}

namespace {

QByteArray listBytes(const DeviceTable& table, bool withLastQuery) {
    QString out;
    out.reserve(600 * (table.UsedCount() + int(table.setAside().size())) + 32);
    int k = 0;
    auto line = [&out](const QString& key, const QString& value) {
        out += key;
        out += u'=';
        out += value;
        out += QLatin1String("\r\n");
    };
    auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
    auto section = [&](const TDevItem& d) {
        out += u'[' + QString::number(++k) + QLatin1String("]\r\n\r\n");
        line(QStringLiteral("DevName"), fileValue(d.DevName));
        line(QStringLiteral("DevNumber"), fileValue(d.DevNumber));
        line(QStringLiteral("DevInfo"), fileValue(d.DevInfo));
        line(QStringLiteral("NetAddr"), QString::number(d.NetAddr));
        line(QStringLiteral("ConnType"), QString::number(d.ConnType));
        line(QStringLiteral("ComPort"), QString::number(d.ComPort));
        line(QStringLiteral("BaudRate"), QString::number(d.BaudRate));
        line(QStringLiteral("PhoneNo"), fileValue(d.PhoneNo));
        line(QStringLiteral("InitStr"), fileValue(d.InitStr));
        line(QStringLiteral("Tone"), flag(d.Tone));
        line(QStringLiteral("SockIP"), fileValue(d.SockIP));
        line(QStringLiteral("SockPort"), QString::number(d.SockPort));
        line(QStringLiteral("NByte"), QString::number(d.NByte));
        line(QStringLiteral("NPacket"), QString::number(d.NPacket));
        line(QStringLiteral("NRepeat"), QString::number(d.NRepeat));
        if (withLastQuery) line(QStringLiteral("LastQuery"), numtext::scientific23(d.LastQuery));
        line(QStringLiteral("SkipStat"), flag(d.SkipStat));
        line(QStringLiteral("Checked"), flag(d.Checked));
        out += QLatin1String("\r\n");
    };
    for (int i = 0; i < DeviceTable::size(); ++i)
        if (table[i].InUse) section(table[i]);
    for (const TDevItem& d : table.setAside()) section(d);
    out += QLatin1String("\r\n[Main]\r\nItems=") + QString::number(k) + QLatin1String("\r\n");
    return cp1251::encode(out);
}

}  // namespace

QByteArray DeviceListBytes(const DeviceTable& table) {
    return listBytes(table, true);
}

QByteArray ConfigurationBytes(const DeviceTable& table) {
    return listBytes(table, false);
}

FileBaseline ReadBaseline(const QString& path) {
    FileBaseline baseline;
    QFile f(path);
    baseline.existed = f.exists();
    baseline.readable = baseline.existed && f.open(QIODevice::ReadOnly);
    if (baseline.readable) baseline.diskBytes = f.readAll();
    return baseline;
}

namespace {

// The file's bytes without the lines polling changes, to compare with ConfigurationBytes.
QByteArray withoutLastQuery(const QByteArray& bytes) {
    QByteArray out;
    out.reserve(bytes.size());
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        end = end < 0 ? bytes.size() : end + 1;
        if (!bytes.mid(start, 10).startsWith("LastQuery=")) out += bytes.mid(start, end - start);
        start = end;
    }
    return out;
}

}  // namespace

SaveOutcome SaveIfChanged(const DeviceTable& table, const QString& path, FileBaseline& baseline,
                          QString* error) {
    const QByteArray own = ConfigurationBytes(table);
    const bool changedHere = own != baseline.ownBytes;
    // A file that is not what the program would write (written by hand or by an older program,
    // set-aside devices among the others, no file at all) is written in the program's form, its
    // old form kept as the .bak.
    const bool fileDiffers = !baseline.readable || own != withoutLastQuery(baseline.diskBytes);
    if (!changedHere && !fileDiffers) return SaveOutcome::Unchanged;
    const FileBaseline now = ReadBaseline(path);
    // A file that appeared, or whose bytes differ from those read, was edited by hand (or
    // written by someone else): the operator's file wins; what only the program changed goes
    // beside it.
    const bool editedOnDisk =
        now.readable && (!baseline.readable || now.diskBytes != baseline.diskBytes);
    if (editedOnDisk && !changedHere) return SaveOutcome::Unchanged;
    if (editedOnDisk) {
        StagedFile beside(path + QStringLiteral(".new"));
        if (!beside.stage(DeviceListBytes(table), error) || !beside.commit(error))
            return SaveOutcome::Failed;
        return SaveOutcome::SavedBeside;
    }
    if (!SaveDeviceList(table, path, error)) return SaveOutcome::Failed;
    baseline = ReadBaseline(path);
    baseline.ownBytes = own;
    return SaveOutcome::Saved;
}

bool SaveDeviceList(const DeviceTable& table, const QString& path, QString* error) {
    // A list that could not be read may hold devices the table never saw: it is not replaced.
    if (QString why; QFile::exists(path) && !readable(path, &why)) {
        if (error) *error = QDir::toNativeSeparators(path) + QStringLiteral(": ") + why;
        return false;
    }
    StagedFile file(path);
    if (!file.stage(DeviceListBytes(table), error)) return false;
    // The new list is complete on disk; keep the old one as the single backup generation
    // before the new one takes its name. Without that copy the old list would be lost, so a
    // failure here fails the save.
    if (QFile::exists(path) && !durablefile::KeepCopy(path, path + QStringLiteral(".bak"), error))
        return false;
    return file.commit(error);
}

}  // namespace devicelist
