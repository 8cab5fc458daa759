#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace prometheus {
class Counter;
class Gauge;
template <typename T>
class Family;
class Registry;
}  // namespace prometheus

// What the service shows of one device: the slot's status and latest values as the host sees them.
struct DeviceState {
    int slot = 0;  // its place in the device list, the order of the status document
    QString number;
    QString name;
    int status = 0;
    qint64 lastPollSeconds = 0;  // Unix time of the last turn that read values; 0 = never
    bool hasValues = false;      // flow and volumes were read in this run
    double flow = 0;             // m3/h, signed: reverse flow below zero
    double volumePlus = 0;       // m3
    double volumeMinus = 0;      // m3
};

enum class ArchiveKind { Hourly, Daily };

// The metric families and the status document the service serves. Changed on the main thread
// (from the host's events), read on the HTTP thread: the metric values are prometheus-cpp's own
// atomics and the status document is a copy under a lock, so a scrape never waits for polling and
// polling never waits for a scrape.
class ServiceMetrics {
public:
    ServiceMetrics();
    ~ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // Main thread.
    void setDevice(const DeviceState& device);
    // Forgets every device not named in `numbers` (deleted from the list).
    void keepOnly(const QStringList& numbers);
    void countTurn(const QString& device, bool ok);
    void countStoredRecords(const QString& device, ArchiveKind archive, int records);
    void countLinkError(int code);
    void cycleCompleted(double durationSeconds);
    void setPollRunning(bool running);
    void setStore(const QString& kind, bool up);
    // Rows the store did not take when they were made, since the start (a running total).
    void setStoreWriteFailures(qint64 total);

    // Any thread (the HTTP thread): a connection closed to make room for a newer one.
    void countDroppedConnection();

    // Whether the collector does its work: polling runs, the store takes rows and the list has
    // meters; otherwise what is wrong, one reason a line.
    struct Health {
        bool ok = true;
        QStringList reasons;
        QByteArray text() const;
    };

    // Any thread.
    // The Prometheus text exposition (format 0.0.4) of every family.
    std::string metricsText() const;
    // The status document: devices with number, status text, last poll time and values; whether
    // polling runs; the store's state.
    QByteArray statusJson() const;
    Health health() const;
    // One line for the service manager: polling or not, meters in each status, the store.
    QString summaryLine() const;

private:
    struct DeviceSeries;
    DeviceSeries& seriesOf(const QString& device);
    void forget(const QString& device);

    std::shared_ptr<prometheus::Registry> m_registry;
    prometheus::Family<prometheus::Gauge>& m_status;
    prometheus::Family<prometheus::Gauge>& m_lastPoll;
    prometheus::Family<prometheus::Counter>& m_turns;
    prometheus::Family<prometheus::Gauge>& m_flow;
    prometheus::Family<prometheus::Gauge>& m_volume;
    prometheus::Family<prometheus::Counter>& m_records;
    prometheus::Family<prometheus::Counter>& m_linkErrors;
    prometheus::Counter& m_cycles;
    prometheus::Gauge& m_cycleDuration;
    prometheus::Gauge& m_pollRunning;
    prometheus::Gauge& m_storeUp;
    prometheus::Counter& m_storeWriteFailures;
    qint64 m_storeWriteFailuresSeen = 0;

    // Main thread only.
    std::map<QString, std::unique_ptr<DeviceSeries>> m_series;

    // The status document's state, shared with the HTTP thread.
    mutable std::mutex m_stateMutex;
    std::map<QString, DeviceState> m_devices;
    bool m_running = false;
    QString m_storeKind = QStringLiteral("sqlite");
    bool m_storeIsUp = true;
    qint64 m_cycleCount = 0;

    prometheus::Counter* m_droppedConnections = nullptr;  // the family's; counted on any thread
};
