#pragma once

#include <QString>
#include <memory>

#include "app/EventLog.h"
#include "core/IniFile.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "store/Database.h"

// The state that the window and the headless mode share: settings, device table, event log.
// Start-up and close run here in the program's order, so both hosts behave the same.
// Lives on the main thread.
class AppCore {
public:
    AppCore();
    ~AppCore();

    // Start-up in order: the folders "Logs" and "Reports", the database, the settings, the
    // device table and devices.lst. Returns false with the message to show when the database
    // cannot be opened; the program then ends without saving anything.
    bool Startup(QString* error);
    // The first line of the log, written when the program is first shown (or starts headless).
    void AnnounceStart();
    // Close steps after polling has stopped: devices.lst with its .bak, then the log file.
    // Returns false with a message when the device list could not be written; the log is then
    // not saved and the caller keeps running.
    bool SaveOnClose(QString* error);

    Settings& settings() { return m_settings; }
    IniFile& settingsFile() { return *m_settingsFile; }
    DeviceTable& devices() { return m_devices; }
    EventLog& log() { return m_log; }
    Database& database() { return m_database; }
    QString deviceListPath() const;

private:
    bool OpenStore(QString* error);

    Database m_database;
    Settings m_settings;
    std::unique_ptr<IniFile> m_settingsFile;
    DeviceTable m_devices;
    EventLog m_log;
};
