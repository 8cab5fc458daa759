#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "devices/TDevItem.h"

class Database;
class DeviceTable;
class LogSink;

// The lock: open with the service code in AssWord, else the password must match exactly.
constexpr const char* kServiceCode = "507948";

// The new metering cycle with polling stopped, beside the main thread: each chosen meter gets
// its integrator reset over a link of the command's own (a modem meter is not dialled) on a
// worker thread, and a current-values row with CycleStart 1 when the reset went through. The log
// lines and the database row are written on the main thread, in the order of the meters, so the
// window keeps painting and answering while a meter that does not answer is waited for.
//
// The meters are copied when the run is made (polling is stopped, so their values stand still);
// a slot deleted meanwhile changes nothing of the run. Cancel ends the run before the next
// meter: a reset already sent is always followed to its end and its row.
class NewCycleRun : public QObject {
    Q_OBJECT
public:
    NewCycleRun(std::vector<TDevItem> meters, Database& db, LogSink& log,
                std::function<QString(int)> portNamer, QObject* parent = nullptr);
    ~NewCycleRun() override;

    void start();
    void cancel() { m_cancel = true; }
    bool finishedRun() const { return m_finished; }
    int total() const { return int(m_meters.size()); }

signals:
    // Before meter `index` (0-based) is visited, and once more with `index` == total() at the end.
    void progress(int index);
    void finished();

private:
    // Worker thread: one meter's reset; reports through queued calls.
    void resetOne(std::size_t index, class Tmod07& link);
    // Main thread.
    void log(const QString& text, int level);
    void storeCycleStart(std::size_t index, const QDateTime& when);

    std::vector<TDevItem> m_meters;
    Database& m_db;
    LogSink& m_log;
    std::function<QString(int)> m_portNamer;
    std::atomic<bool> m_cancel{false};
    bool m_finished = false;
    std::unique_ptr<QThread> m_thread;
};

// The same run, waited for on the calling thread (the tests' and scripts' form); the events of
// the calling thread are served meanwhile.
void ResetIntegratorsNow(const std::vector<int>& targets, DeviceTable& devices, Database& db,
                         LogSink& log, const std::function<QString(int)>& portNamer);
