#pragma once

#include <QString>

class Database;
class DeviceTable;
class LogSink;
struct Settings;

// What the poll engine needs of the program around it: the window, or the headless mode. Every
// method is called on the main thread (the engine reaches it through blocking queued calls), so
// the device table, the database and the widgets are only ever touched there.
class PollHost {
public:
    virtual ~PollHost() = default;

    virtual DeviceTable& devices() = 0;
    virtual Database& database() = 0;
    virtual const Settings& settings() = 0;
    virtual LogSink& log() = 0;

    // Whether a used slot is to be polled: it has no list row, or its row's check box is ticked.
    virtual bool slotSelected(int slot) = 0;
    // The status-bar activity picture, flashing.
    virtual void setActivity(int picture) = 0;
    // The slot's list row shows its status and values again; the selected-device panel and the
    // status counts follow.
    virtual void refreshRow(int slot) = 0;
    // Polling began; polling ended (every way out of the engine ends here once).
    virtual void pollStarted() = 0;
    virtual void pollStopped() = 0;
    // A cycle over all slots is complete (before the pause).
    virtual void cycleCompleted() {}
    // A worker of several lines polled at once finished its pass over one line's meters.
    virtual void linePassEnded() {}
    // A turn's storage step committed this many new archive records of the device.
    virtual void archivesStored(const QString& /*deviceNumber*/, int /*hourly*/, int /*daily*/) {}
};
