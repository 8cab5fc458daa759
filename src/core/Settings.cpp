/*
 * Fills Settings and DatabaseSettings from an IniFile, using the defaults of a missing key, and
 * writes the database part back. load() reads [Recommended] before [Serial], [Modem] and
 * [Ethernet], because the recommended values just read are the fallbacks for those sections.
 * loadAutoInterval and loadReports each touch only their own fields. timingFor and serialPortName
 * answer from the fields already loaded.
 */
#include "core/Settings.h"

#include <algorithm>

#include "core/IniFile.h"

namespace {

TimingDefaults readTiming(const IniFile& ini, const QString& section, const QString& b,
                          const QString& p, const QString& r, TimingDefaults fallback) {
    // Each of the three keys falls back to the matching field of fallback.
    return {ini.readInteger(section, b, fallback.byteTimeout),
            ini.readInteger(section, p, fallback.packetTimeout),
            ini.readInteger(section, r, fallback.tries)};
}

std::uint32_t readColor(const IniFile& ini, const QString& key, std::uint32_t fallback) {
    // The colour passes through int and back; the conversions keep all 32 bits, so -1 read from
    // the file gives 0xFFFFFFFF.
    return static_cast<std::uint32_t>(
        ini.readInteger(QStringLiteral("Colors"), key, static_cast<int>(fallback)));
}

}  // namespace

QString DatabaseSettings::serverText() const {
    // Only the message shows localhost; the host field itself stays empty.
    const QString where = host.isEmpty() ? QStringLiteral("localhost") : host;
    return where + u':' + QString::number(port) + u'/' + name;
}

void DatabaseSettings::load(const IniFile& ini) {
    const QString section = QStringLiteral("Database");
    driver = ini.readString(section, QStringLiteral("Driver"), QStringLiteral("SQLite")).trimmed();
    // A key that is present but blank also falls back, not only a missing one.
    if (driver.isEmpty()) driver = QStringLiteral("SQLite");
    host = ini.readString(section, QStringLiteral("Host"), QString()).trimmed();
    port = ini.readInteger(section, QStringLiteral("Port"), 5432);
    // A port outside 1 to 65535, such as 70000 or 0, becomes 5432.
    if (port <= 0 || port > 65535) port = 5432;
    name = ini.readString(section, QStringLiteral("Name"), QStringLiteral("ulm12db")).trimmed();
    if (name.isEmpty()) name = QStringLiteral("ulm12db");
    // User and password are kept untrimmed, so blanks around them stay part of the value.
    user = ini.readString(section, QStringLiteral("User"), QString());
    password = ini.readString(section, QStringLiteral("Password"), QString());
}

bool DatabaseSettings::save(IniFile& ini) const {
    const QString section = QStringLiteral("Database");
    // The && chain stops at the first failed write: later keys are not written and the result is
    // false.
    return ini.writeString(section, QStringLiteral("Driver"), driver) &&
           ini.writeString(section, QStringLiteral("Host"), host) &&
           ini.writeInteger(section, QStringLiteral("Port"), port) &&
           ini.writeString(section, QStringLiteral("Name"), name) &&
           ini.writeString(section, QStringLiteral("User"), user) &&
           ini.writeString(section, QStringLiteral("Password"), password);
}

void Settings::load(const IniFile& ini) {
    database.load(ini);
    const QString main = QStringLiteral("Main");
    excelEnabled = ini.readBool(main, QStringLiteral("ExcelEnabled"), false);
    autoStart = ini.readBool(main, QStringLiteral("AutoStart"), false);
    syncTime = ini.readBool(main, QStringLiteral("SyncTime"), false);
    debugMode = ini.readBool(main, QStringLiteral("DebugMode"), false);
    logAsHtml = ini.readBool(main, QStringLiteral("LogAsHtml"), false);
    readDayStat = ini.readBool(main, QStringLiteral("ReadDayStat"), false);
    minimizeToTray = ini.readBool(main, QStringLiteral("MinimizeToTray"), false);
    confirmExit = ini.readBool(main, QStringLiteral("ConfirmExit"), false);
    queryTimeout = ini.readInteger(main, QStringLiteral("QueryTimeout"), 5);
    maxLogLines = ini.readInteger(main, QStringLiteral("MaxLogLines"), 0);
    logKeepDays = ini.readInteger(main, QStringLiteral("LogKeepDays"), 0);
    // The value is held between 1 and 512: 0 gives 1, 1000 gives 512.
    parallelLines =
        std::clamp(ini.readInteger(main, QStringLiteral("ParallelLines"), 1), 1, kMaxParallelLines);
    assWord = ini.readString(main, QStringLiteral("AssWord"), QString());
    passWord = ini.readString(main, QStringLiteral("PassWord"), QStringLiteral("kvintara"));
    accessCodePage = ini.readInteger(main, QStringLiteral("AccessCodePage"), 1251);
    httpListen = ini.readString(main, QStringLiteral("HttpListen"), QString()).trimmed();
    stationName = ini.readString(main, QStringLiteral("StationName"), QString()).trimmed();
    const QString web = QStringLiteral("Web");
    // Sessions last 1 hour to 8784 hours (366 days).
    webSessionHours =
        std::clamp(ini.readInteger(web, QStringLiteral("SessionHours"), 12), 1, 24 * 366);
    webCertificate = ini.readString(web, QStringLiteral("Certificate"), QString()).trimmed();
    webPrivateKey = ini.readString(web, QStringLiteral("PrivateKey"), QString()).trimmed();

    const QString rec = QStringLiteral("Recommended");
    recommendedSerial = readTiming(ini, rec, QStringLiteral("ComB"), QStringLiteral("ComP"),
                                   QStringLiteral("ComR"), {100, 400, 5});
    recommendedModem = readTiming(ini, rec, QStringLiteral("ModemB"), QStringLiteral("ModemP"),
                                  QStringLiteral("ModemR"), {400, 1500, 5});
    recommendedEthernet = readTiming(ini, rec, QStringLiteral("XPortB"), QStringLiteral("XPortP"),
                                     QStringLiteral("XPortR"), {100, 150, 10});
    const QString b = QStringLiteral("ByteConst"), p = QStringLiteral("PacketConst"),
                  r = QStringLiteral("PacketRetry");
    // If [Recommended] has ComB=200 and [Serial] has no ByteConst, serial.byteTimeout becomes 200,
    // not 100.
    serial = readTiming(ini, QStringLiteral("Serial"), b, p, r, recommendedSerial);
    modem = readTiming(ini, QStringLiteral("Modem"), b, p, r, recommendedModem);
    ethernet = readTiming(ini, QStringLiteral("Ethernet"), b, p, r, recommendedEthernet);

    colorVplus = readColor(ini, QStringLiteral("Vplus"), 0x008000);
    colorVminus = readColor(ini, QStringLiteral("Vminus"), 0x0000FF);
    colorVzero = readColor(ini, QStringLiteral("Vzero"), 0x00FFFF);
    colorG = readColor(ini, QStringLiteral("G"), 0xFF0000);

    const QString graph = QStringLiteral("Graph");
    points = ini.readInteger(graph, QStringLiteral("Points"), 0);
    // readFloat's double is narrowed to float here.
    mindV = static_cast<float>(ini.readFloat(graph, QStringLiteral("MindV"), 0.01));
    yStep = static_cast<float>(ini.readFloat(graph, QStringLiteral("YStep"), 0.001));

    // The names are cleared first, so a port removed from the file does not survive a second load.
    serialPortNames.clear();
    // Only COM1 to COM255 are looked up, and empty values are skipped.
    for (int port = 1; port <= 255; ++port) {
        const QString name =
            ini.readString(QStringLiteral("Ports"), QStringLiteral("COM%1").arg(port), QString());
        if (!name.isEmpty()) serialPortNames.insert(port, name);
    }
}

void Settings::loadAutoInterval(const IniFile& ini) {
    autoInterval = ini.readBool(QStringLiteral("Graph"), QStringLiteral("AutoInterval"), false);
}

void Settings::loadReports(const IniFile& ini) {
    reportPrint = ini.readBool(QStringLiteral("Reports"), QStringLiteral("Print"), false);
    reportExplore = ini.readBool(QStringLiteral("Reports"), QStringLiteral("Explore"), false);
}

TimingDefaults Settings::timingFor(int connType) const {
    // Any type other than 1 or 2, including out-of-range values, gets the serial timing.
    switch (connType) {
        case 1:
            return modem;
        case 2:
            return ethernet;
        default:
            return serial;
    }
}

QString Settings::serialPortName(int port) const {
    // A [Ports] name wins over the platform's name.
    if (const auto it = serialPortNames.constFind(port); it != serialPortNames.constEnd())
        return *it;
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(port);
#else
    // Port numbers count from 1 and ttyS devices from 0, so COM1 maps to /dev/ttyS0.
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
#endif
}
