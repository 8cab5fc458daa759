/*
 * Keeps the service's Prometheus families in one registry, beside a lock-guarded copy of each
 * device's state for the status document, health and summary line. Per-device series are made
 * lazily by seriesOf on first use and removed by forget, so a scrape shows only devices still in
 * the list. setDevice, the count methods and the setters run on the main thread. metricsText,
 * statusJson, health and summaryLine read from the HTTP thread.
 */
#include "service/ServiceMetrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <vector>

#include "devices/TDevItem.h"
#include "service/ProcessMetrics.h"

using prometheus::Counter;
using prometheus::Gauge;

namespace {

// Label values are passed to prometheus-cpp as UTF-8 std::string.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// Local time with its offset from UTC, e.g. "2026-12-12T18:00:00+03:00".
QString localIsoTime(qint64 secondsSinceEpoch) {
    const QDateTime local = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch);
    // Converting to a fixed offset makes ISODate print the offset as well as the local time.
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

}  // namespace

// The series of one device; the pointers belong to their families.
struct ServiceMetrics::DeviceSeries {
    Gauge* status = nullptr;
    // lastPoll, and flow with both volume series, stay null until setDevice has a value for them.
    // forget tests them to know what to remove.
    Gauge* lastPoll = nullptr;
    Counter* turnsOk = nullptr;
    Counter* turnsError = nullptr;
    Gauge* flow = nullptr;
    Gauge* volumePlus = nullptr;
    Gauge* volumeMinus = nullptr;
    Counter* hourly = nullptr;
    Counter* daily = nullptr;
};

// Each labelled family is held by reference and gets its series per device later. Families without
// labels are added once with an empty label set, and that single series is kept.
ServiceMetrics::ServiceMetrics()
    : m_registry(std::make_shared<prometheus::Registry>()),
      m_status(prometheus::BuildGauge()
                   .Name("ulm12db_device_status")
                   .Help("Device status code: 0 stopped, 1 normal, 2 link error, 3 polling, "
                         "4 waiting")
                   .Register(*m_registry)),
      m_lastPoll(prometheus::BuildGauge()
                     .Name("ulm12db_device_last_poll_timestamp_seconds")
                     .Help("Unix time of the device's last turn that read its values")
                     .Register(*m_registry)),
      m_turns(prometheus::BuildCounter()
                  .Name("ulm12db_device_turns_total")
                  .Help("Poll turns of the device by result")
                  .Register(*m_registry)),
      m_flow(prometheus::BuildGauge()
                 .Name("ulm12db_device_flow_m3h")
                 .Help("Flow rate last read from the device in m3/h, reverse flow negative")
                 .Register(*m_registry)),
      m_volume(prometheus::BuildGauge()
                   .Name("ulm12db_device_volume_m3")
                   .Help("Volume integrators last read from the device in m3 by direction")
                   .Register(*m_registry)),
      m_records(prometheus::BuildCounter()
                    .Name("ulm12db_archive_records_stored_total")
                    .Help("Archive records stored into the database by archive")
                    .Register(*m_registry)),
      m_linkErrors(prometheus::BuildCounter()
                       .Name("ulm12db_link_errors_total")
                       .Help("Link failures reported in the event log by error code")
                       .Register(*m_registry)),
      m_cycles(prometheus::BuildCounter()
                   .Name("ulm12db_cycles_total")
                   .Help("Complete poll cycles over all selected devices")
                   .Register(*m_registry)
                   .Add({})),
      m_cycleDuration(prometheus::BuildGauge()
                          .Name("ulm12db_cycle_duration_seconds")
                          .Help("Duration of the last complete poll cycle, without the pause")
                          .Register(*m_registry)
                          .Add({})),
      m_pollRunning(prometheus::BuildGauge()
                        .Name("ulm12db_polling")
                        .Help("1 while the poll thread runs")
                        .Register(*m_registry)
                        .Add({})),
      m_storeUp(prometheus::BuildGauge()
                    .Name("ulm12db_store_up")
                    .Help("1 while the measurement store takes rows")
                    .Register(*m_registry)
                    .Add({})),
      m_storeWriteFailures(prometheus::BuildCounter()
                               .Name("ulm12db_store_write_failures_total")
                               .Help("Rows the store did not take when they were made (spooled "
                                     "or lost)")
                               .Register(*m_registry)
                               .Add({})) {
    // The store counts as up until setStore says otherwise, matching m_storeIsUp's initial true.
    m_storeUp.Set(1);
    // The counter belongs to its family in the registry; only its address is kept.
    m_droppedConnections =
        &prometheus::BuildCounter()
             .Name("ulm12db_http_connections_dropped_total")
             .Help("HTTP connections closed to make room for newer ones (connection limit)")
             .Register(*m_registry)
             .Add({});
    // Only the registry keeps this series; no member refers to it, and its value never changes.
    prometheus::BuildGauge()
        .Name("ulm12db_build_info")
        .Help("The program's version; the value is always 1")
        .Register(*m_registry)
        .Add({{"version", ULM_VERSION}})
        .Set(1);
}

ServiceMetrics::~ServiceMetrics() = default;

ServiceMetrics::DeviceSeries& ServiceMetrics::seriesOf(const QString& device) {
    // operator[] inserts an empty slot for a new number, and it is filled at once. So every slot
    // in m_series holds the series that each device always has.
    std::unique_ptr<DeviceSeries>& slot = m_series[device];
    if (!slot) {
        slot = std::make_unique<DeviceSeries>();
        const std::string d = utf8(device);
        slot->status = &m_status.Add({{"device", d}});
        slot->turnsOk = &m_turns.Add({{"device", d}, {"result", "ok"}});
        slot->turnsError = &m_turns.Add({{"device", d}, {"result", "error"}});
        slot->hourly = &m_records.Add({{"device", d}, {"archive", "hourly"}});
        slot->daily = &m_records.Add({{"device", d}, {"archive", "daily"}});
    }
    return *slot;
}

void ServiceMetrics::setDevice(const DeviceState& device) {
    DeviceSeries& s = seriesOf(device.number);
    const std::string d = utf8(device.number);
    s.status->Set(device.status);
    // Series without a value yet stay absent rather than claim a zero.
    if (device.lastPollSeconds > 0) {
        // Created on the first positive time and then reused; a later 0 leaves the last value in
        // place.
        if (!s.lastPoll) s.lastPoll = &m_lastPoll.Add({{"device", d}});
        s.lastPoll->Set(double(device.lastPollSeconds));
    }
    if (device.hasValues) {
        // flow stands for the three value series, which are always made and removed together.
        if (!s.flow) {
            s.flow = &m_flow.Add({{"device", d}});
            s.volumePlus = &m_volume.Add({{"device", d}, {"direction", "plus"}});
            s.volumeMinus = &m_volume.Add({{"device", d}, {"direction", "minus"}});
        }
        s.flow->Set(device.flow);
        s.volumePlus->Set(device.volumePlus);
        s.volumeMinus->Set(device.volumeMinus);
    }
    // Only the copy for the status document needs the lock; the series pointers are main-thread
    // state.
    std::lock_guard lock(m_stateMutex);
    m_devices[device.number] = device;
}

void ServiceMetrics::forget(const QString& device) {
    auto it = m_series.find(device);
    if (it == m_series.end()) return;
    DeviceSeries& s = *it->second;
    // Removing a series drops it from the next scrape. Its pointer is dead afterwards, so the slot
    // is erased too.
    m_status.Remove(s.status);
    if (s.lastPoll) m_lastPoll.Remove(s.lastPoll);
    m_turns.Remove(s.turnsOk);
    m_turns.Remove(s.turnsError);
    if (s.flow) {
        m_flow.Remove(s.flow);
        m_volume.Remove(s.volumePlus);
        m_volume.Remove(s.volumeMinus);
    }
    m_records.Remove(s.hourly);
    m_records.Remove(s.daily);
    m_series.erase(it);
    std::lock_guard lock(m_stateMutex);
    m_devices.erase(device);
}

void ServiceMetrics::keepOnly(const QStringList& numbers) {
    // Names are gathered first because forget erases from m_series, which would break the loop's
    // iterator.
    std::vector<QString> gone;
    for (const auto& [number, series] : m_series)
        if (!numbers.contains(number)) gone.push_back(number);
    for (const QString& number : gone) forget(number);
}

void ServiceMetrics::countTurn(const QString& device, bool ok) {
    DeviceSeries& s = seriesOf(device);
    (ok ? s.turnsOk : s.turnsError)->Increment();
}

void ServiceMetrics::countStoredRecords(const QString& device, ArchiveKind archive, int records) {
    // Zero or negative counts neither create a series nor change one.
    if (records <= 0) return;
    DeviceSeries& s = seriesOf(device);
    (archive == ArchiveKind::Hourly ? s.hourly : s.daily)->Increment(records);
}

void ServiceMetrics::countLinkError(int code) {
    // Add returns the existing series for the same labels, so a repeated code 5 keeps counting on
    // one "code=5" series.
    m_linkErrors.Add({{"code", std::to_string(code)}}).Increment();
}

void ServiceMetrics::cycleCompleted(double durationSeconds) {
    m_cycles.Increment();
    m_cycleDuration.Set(durationSeconds);
    std::lock_guard lock(m_stateMutex);
    // Twin of the counter for the status document, read under the lock.
    ++m_cycleCount;
}

void ServiceMetrics::setPollRunning(bool running) {
    m_pollRunning.Set(running ? 1 : 0);
    std::lock_guard lock(m_stateMutex);
    m_running = running;
}

void ServiceMetrics::setStore(const QString& kind, bool up) {
    m_storeUp.Set(up ? 1 : 0);
    std::lock_guard lock(m_stateMutex);
    m_storeKind = kind;
    m_storeIsUp = up;
}

void ServiceMetrics::countDroppedConnection() {
    m_droppedConnections->Increment();
}

void ServiceMetrics::setStoreWriteFailures(qint64 total) {
    // The argument is a running total, so only the growth is added. With seen 3, a total of 7 adds
    // 4; a later total of 2 adds nothing and seen stays 7, so the counter never goes back.
    if (total > m_storeWriteFailuresSeen)
        m_storeWriteFailures.Increment(double(total - m_storeWriteFailuresSeen));
    m_storeWriteFailuresSeen = std::max(m_storeWriteFailuresSeen, total);
}

std::string ServiceMetrics::metricsText() const {
    std::vector<prometheus::MetricFamily> families = m_registry->Collect();
    // The process families are collected fresh at each call and appended after the registry's own.
    for (prometheus::MetricFamily& f : processmetrics::Collect()) families.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(families);
}

QByteArray ServiceMetrics::Health::text() const {
    // Unhealthy text is each reason on its own line with a closing newline, e.g. "polling
    // stopped\nstore away (sqlite)\n".
    return ok ? QByteArrayLiteral("ok\n") : (reasons.join(u'\n') + u'\n').toUtf8();
}

ServiceMetrics::Health ServiceMetrics::health() const {
    Health h;
    std::lock_guard lock(m_stateMutex);
    // The three checks are independent, so every failing one is listed; ok holds only when none
    // failed.
    if (m_devices.empty()) h.reasons << QStringLiteral("no meters in the device list");
    if (!m_running) h.reasons << QStringLiteral("polling stopped");
    if (!m_storeIsUp) h.reasons << QStringLiteral("store away (%1)").arg(m_storeKind);
    h.ok = h.reasons.isEmpty();
    return h;
}

QString ServiceMetrics::summaryLine() const {
    std::lock_guard lock(m_stateMutex);
    // A std::map keeps the counts in ascending status code: statuses 1, 1, 2 give "<text of 1> 2,
    // <text of 2> 1".
    std::map<int, int> byStatus;
    for (const auto& [number, state] : m_devices) ++byStatus[state.status];
    QStringList counts;
    for (const auto& [status, count] : byStatus)
        counts << QStringLiteral("%1 %2").arg(StatusText(status)).arg(count);
    QString line = m_running ? QStringLiteral("Опрос идёт") : QStringLiteral("Опрос остановлен");
    line += QStringLiteral("; приборов %1").arg(m_devices.size());
    // With no devices the colon and the counts are left out.
    if (!counts.isEmpty()) line += QStringLiteral(": ") + counts.join(QStringLiteral(", "));
    line += QStringLiteral("; база %1 %2")
                .arg(m_storeKind,
                     m_storeIsUp ? QStringLiteral("доступна") : QStringLiteral("недоступна"));
    return line;
}

QByteArray ServiceMetrics::statusJson() const {
    // Devices are copied under the lock and the JSON is built after it, so a scrape holds the lock
    // only for the copy.
    std::vector<DeviceState> devices;
    QJsonObject doc;
    {
        std::lock_guard lock(m_stateMutex);
        for (const auto& [number, state] : m_devices) devices.push_back(state);
        doc[QStringLiteral("polling")] = m_running;
        doc[QStringLiteral("cycles")] = double(m_cycleCount);
        doc[QStringLiteral("store")] =
            QJsonObject{{QStringLiteral("kind"), m_storeKind}, {QStringLiteral("up"), m_storeIsUp}};
    }
    // m_devices is ordered by number, so the list is sorted again by slot to follow the device
    // list.
    std::sort(devices.begin(), devices.end(),
              [](const DeviceState& a, const DeviceState& b) { return a.slot < b.slot; });
    QJsonArray list;
    for (const DeviceState& d : devices) {
        QJsonObject o;
        o[QStringLiteral("number")] = d.number;
        o[QStringLiteral("name")] = d.name;
        o[QStringLiteral("status")] = d.status;
        o[QStringLiteral("statusText")] = StatusText(d.status);
        o[QStringLiteral("lastPoll")] =
            d.lastPollSeconds > 0 ? QJsonValue(localIsoTime(d.lastPollSeconds)) : QJsonValue();
        // Value fields are left out entirely until the device has read values in this run.
        if (d.hasValues) {
            o[QStringLiteral("flow_m3h")] = d.flow;
            o[QStringLiteral("volumePlus_m3")] = d.volumePlus;
            o[QStringLiteral("volumeMinus_m3")] = d.volumeMinus;
        }
        list.append(o);
    }
    doc[QStringLiteral("devices")] = list;
    return QJsonDocument(doc).toJson(QJsonDocument::Indented);
}
