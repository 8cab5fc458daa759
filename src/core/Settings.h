#pragma once

#include <QHash>
#include <QString>
#include <cstdint>

class IniFile;

// Tb, Tp and N given to a device of one connection type.
struct TimingDefaults {
    int byteTimeout = 0;
    int packetTimeout = 0;
    int tries = 0;
    bool operator==(const TimingDefaults&) const = default;
};

// [Database]: where the measurements are stored. Driver "SQLite" is the file base.mdb in the
// program folder; "PostgreSQL" a server shared by several stations. Empty Host, User and Password
// leave the choice to the client library (its environment variables, ~/.pgpass, the local socket).
struct DatabaseSettings {
    QString driver = QStringLiteral("SQLite");
    QString host;
    int port = 5432;
    QString name = QStringLiteral("ulm12db");
    QString user;
    QString password;

    bool isServer() const { return driver.compare(QStringLiteral("PostgreSQL"), Qt::CaseInsensitive) == 0; }
    // "host:port/name" for messages; the password never appears.
    QString serverText() const;
    void load(const IniFile& ini);
    bool save(IniFile& ini) const;
    bool operator==(const DatabaseSettings&) const = default;
};

// Every setting of the settings file, read once at start-up and held here for the whole run.
// Colours are in the 0x00BBGGRR form of the file.
struct Settings {
    // [Main]
    bool excelEnabled = false;
    bool autoStart = false;
    bool syncTime = false;
    bool debugMode = false;
    bool logAsHtml = false;
    bool readDayStat = false;
    bool minimizeToTray = false;
    bool confirmExit = false;
    int queryTimeout = 5;
    int maxLogLines = 0;
    int logKeepDays = 0;  // saved logs older than this many days are removed; 0 keeps all
    // Lines (serial ports, TCP converters) polled at the same time; 1 is the single poll thread.
    int parallelLines = 1;
    static constexpr int kMaxParallelLines = 512;  // as many lines as there can be meters
    QString assWord;
    QString passWord = QStringLiteral("kvintara");
    int accessCodePage = 1251;  // code page of the texts of Access 97 (Jet 3) files to import
    QString httpListen;  // ADDR:PORT of the metrics and status endpoint; empty = none
    QString stationName;  // this station's name in a shared store; empty = the host name
    // [Web]: the web view on the HTTP listener
    int webSessionHours = 12;
    QString webCertificate;  // PEM files; both set = HTTPS
    QString webPrivateKey;
    // [Recommended]: factory values per connection type
    TimingDefaults recommendedSerial{100, 400, 5};
    TimingDefaults recommendedModem{400, 1500, 5};
    TimingDefaults recommendedEthernet{100, 150, 10};
    // [Serial], [Modem], [Ethernet]: default to the recommended values as read
    TimingDefaults serial{100, 400, 5};
    TimingDefaults modem{400, 1500, 5};
    TimingDefaults ethernet{100, 150, 10};
    // [Colors]
    std::uint32_t colorVplus = 0x008000;
    std::uint32_t colorVminus = 0x0000FF;
    std::uint32_t colorVzero = 0x00FFFF;
    std::uint32_t colorG = 0xFF0000;
    // [Graph]
    int points = 0;
    float mindV = 0.01f;
    float yStep = 0.001f;
    bool autoInterval = false;
    // [Reports]
    bool reportPrint = false;
    bool reportExplore = false;
    // [Ports]: COM<N>=device name
    QHash<int, QString> serialPortNames;
    // [Database]
    DatabaseSettings database;

    // The keys of the sections Main to Graph, in the order of the settings table (Recommended
    // before Serial, Modem and Ethernet), and the port names. AutoInterval and Reports are read by
    // their windows.
    void load(const IniFile& ini);
    void loadAutoInterval(const IniFile& ini);
    void loadReports(const IniFile& ini);

    // Timing defaults of a connection type (0 serial, 1 modem, 2 Ethernet).
    TimingDefaults timingFor(int connType) const;

    // Device name of serial port number N: [Ports] COM<N> when set, else the platform's name.
    QString serialPortName(int port) const;
};
