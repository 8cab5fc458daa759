#pragma once

#include <QString>
#include <functional>
#include <map>

class DeviceTable;
class ServiceMetrics;

// Turns what the host sees of polling into the service's metrics: list rows refreshed by the
// engine, completed cycles, the end of polling and the event log's lines. It reads the device
// table only when told that a row changed, on the main thread, and never reaches into the engine.
//
// A turn starts when a device's row shows "polling"; it ends when the next turn of the same line
// starts (lines are polled at the same time when ParallelLines is above 1, each its meters one
// after another), the cycle completes or polling ends, and its result is the status the row
// shows then (normal = ok).
class HostObserver {
public:
    // Milliseconds since the Unix epoch; tests fix it.
    using Clock = std::function<qint64()>;

    HostObserver(const DeviceTable& devices, ServiceMetrics& metrics, Clock clock = {});

    // Every used slot again, and devices no longer in the list forgotten (start, list edits).
    void syncAll();
    void rowRefreshed(int slot);
    void cycleCompleted();
    void pollingEnded();
    // Whether polling runs; while it does not, no device is shown busy.
    void setPollRunning(bool running);
    // Link failures are counted by their code, from the lines that end with the link's error text
    // ("... Дополнительная информация: <text> [<code>]").
    void logLine(const QString& text, int level);
    // Rows committed into a device's archive table.
    void recordsStored(const QString& device, bool hourly, int rows);

    // The link error code of a log line, or -1 when the line reports none.
    static int LinkErrorCode(const QString& text, int level);

private:
    struct Turn {
        int slot = -1;
        QString device;
    };
    void publish(int slot);
    void finishTurn(const Turn& turn);
    void finishAllTurns();
    qint64 now() const;

    const DeviceTable& m_devices;
    ServiceMetrics& m_metrics;
    Clock m_clock;
    bool m_running = false;
    std::map<QString, Turn> m_turns;  // line -> the turn running on it
    qint64 m_cycleStartMs = -1;
    std::map<QString, qint64> m_lastPollMs;  // device -> when its values were last read
};
