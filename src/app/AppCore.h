#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/EventLog.h"
#include "core/IniFile.h"
#include "core/Settings.h"
#include "devices/DeviceListFile.h"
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
    // cannot be opened or is damaged (databaseDamaged()); the program then ends without saving
    // anything, unless the window restores the database and calls FinishStartup.
    bool Startup(QString* error);
    bool databaseDamaged() const { return m_databaseDamaged; }
    // The steps after the database: settings, device table, devices.lst.
    void FinishStartup();
    // The first line of the log, written when the program is first shown (or starts headless),
    // followed by what start-up found worth saying (a new database, a damaged device list).
    void AnnounceStart();
    // A line for the log that AnnounceStart writes after the start line.
    void AddStartupNote(const QString& text, int level) {
        m_startupNotes.emplace_back(text, level);
    }
    // Close steps after polling has stopped: devices.lst with its .bak when the program's copy
    // changed (beside it as devices.lst.new when the file was edited on disk meanwhile), then the
    // log file. Returns false with a message when the device list could not be written (the log
    // says so and is saved all the same); the caller then keeps running.
    bool SaveOnClose(QString* error);
    // Reads ulm12db.ini and devices.lst again, with polling stopped (the service's reload). A
    // file that cannot be read, or a damaged list, is said at level 2 and what runs is kept;
    // the store and the metrics address stay as started. Meters that stay keep their state.
    void ReloadConfiguration();

    Settings& settings() { return m_settings; }
    IniFile& settingsFile() { return *m_settingsFile; }
    DeviceTable& devices() { return m_devices; }
    EventLog& log() { return m_log; }
    Database& database() { return m_database; }
    // Also told when the server store goes away (false) and is back (true), after the log line;
    // main thread.
    void onStoreAvailability(std::function<void(bool available)> listener) {
        m_storeListeners.push_back(std::move(listener));
    }
    QString deviceListPath() const;

private:
    bool OpenStore(LogSink& notes, QString* error);
    void applySettings();
    bool reloadSettings();
    bool reloadDeviceList();

    Database m_database;
    Settings m_settings;
    std::unique_ptr<IniFile> m_settingsFile;
    DeviceTable m_devices;
    EventLog m_log;
    bool m_databaseDamaged = false;
    devicelist::FileBaseline m_listBaseline;  // devices.lst as read or last written
    std::vector<std::function<void(bool)>> m_storeListeners;
    std::vector<std::pair<QString, int>> m_startupNotes;  // log lines held until AnnounceStart
};
