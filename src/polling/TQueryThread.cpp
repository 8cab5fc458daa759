#include "polling/TQueryThread.h"

#include <QDateTime>
#include <QEventLoop>
#include <QMetaObject>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/LogSink.h"
#include "core/OleDate.h"
#include "core/PollHeartbeat.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "devices/ValueDecoding.h"
#include "polling/LineCycle.h"
#include "polling/LinkSetup.h"
#include "polling/ModemText.h"
#include "polling/PollHost.h"
#include "polling/PollLine.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"

namespace {
constexpr int kActivityIdentify = 3, kActivityRead = 30, kActivityClock = 31, kActivityError = 29,
              kActivityWait = 28, kActivityStore = 0;
const QString kUlmIdentity = QStringLiteral("ULM-312");

// Passes a turn's lines on with the device prefix where they lack it (an empty prefix changes
// nothing).
class PrefixingLog final : public LogSink {
public:
    PrefixingLog(LogSink& out, QString prefix) : m_out(out), m_prefix(std::move(prefix)) {}
    void AddLogLine(const QString& text, int level) override {
        m_out.AddLogLine(m_prefix.isEmpty() || text.startsWith(m_prefix) ? text : m_prefix + text,
                         level);
    }

private:
    LogSink& m_out;
    QString m_prefix;
};
}  // namespace

TQueryThread::TQueryThread(PollHost& host, QObject* mainContext, LinkClock& clock)
    : m_host(host),
      m_mainContext(mainContext),
      m_clock(clock),
      m_archiveImage(kArchiveImageSize, 0) {}

TQueryThread::~TQueryThread() {
    if (isRunning()) StopAndWait();
}

void TQueryThread::StopAndWait() {
    RequestStop();
    QEventLoop loop;
    connect(this, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (isRunning()) loop.exec();
    wait();
}

void TQueryThread::onMain(const std::function<void()>& fn) {
    pollheartbeat::beat();
    if (QThread::currentThread() == m_mainContext->thread()) {
        fn();
        return;
    }
    // The hand-over is guarded by a mutex of our own as well as by the event queue, so every
    // write of the main thread is seen by this thread afterwards (and race checkers can see it).
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    QMetaObject::invokeMethod(
        m_mainContext,
        [&] {
            fn();
            std::lock_guard lock(mutex);
            done = true;
            finished.notify_one();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
}

// Log lines and activity pictures carry everything they need, so the thread posts them and goes
// on; they run on the main thread in the order posted, before any later blocking call, so the
// log reads exactly as if each had been waited for.
void TQueryThread::postToMain(std::function<void()> fn) {
    pollheartbeat::beat();
    if (QThread::currentThread() == m_mainContext->thread()) {
        fn();
        return;
    }
    {
        std::lock_guard lock(m_posts->mutex);
        m_posts->items.push_back(std::move(fn));
    }
    // One queued call per item keeps the items in order with the blocking calls.
    std::shared_ptr<PostQueue> posts = m_posts;
    QMetaObject::invokeMethod(
        m_mainContext,
        [posts] {
            std::function<void()> item;
            {
                std::lock_guard lock(posts->mutex);
                if (posts->items.empty()) return;
                item = std::move(posts->items.front());
                posts->items.pop_front();
            }
            item();
        },
        Qt::QueuedConnection);
}

void TQueryThread::Log(const QString& text, int level) {
    if (text.isEmpty()) return;
    PollHost* host = &m_host;
    postToMain([host, text, level] { host->log().AddLogLine(text, level); });
}

void TQueryThread::SetActivity(int picture) {
    PollHost* host = &m_host;
    postToMain([host, picture] { host->setActivity(picture); });
}

void TQueryThread::publish(const std::function<void(TDevItem&)>& fn, bool refresh) {
    onMain([&] {
        DeviceTable& devices = m_host.devices();
        if (devices.generation(m_slot) != m_generation || !devices[m_slot].InUse) return;
        fn(devices[m_slot]);
        if (refresh) m_host.refreshRow(m_slot);
    });
}

void TQueryThread::RefreshRow() {
    publish([](TDevItem&) {});
}

void TQueryThread::run() {
    ++s_live;
    m_link = std::make_unique<Tmod07>(m_clock);
    if (m_portNamer) m_link->SetPortNamer(m_portNamer);
    m_link->SetCancelFlag(&m_stop);
    onMain([&] { m_host.pollStarted(); });
    try {
        for (;;) cycle();
    } catch (const StopThread&) {
    }
    m_link->Close();
    onMain([&] { m_host.pollStopped(); });
    m_link.reset();
    --s_live;
}

void TQueryThread::sleep(WaitKind kind, int ms) {
    m_clock.waitBegins(kind, ms);
    m_clock.sleepMs(ms);
    // Every wait of the engine is a sign of life for the service watchdog.
    pollheartbeat::beat();
}

void TQueryThread::stopIfRequested() {
    if (!StopRequested()) return;
    m_link->Close();
    throw StopThread{};
}

void TQueryThread::cycle() {
    if (!m_lineCycle) {
        pass();
        onMain([&] { m_host.cycleCompleted(); });
        pause(true);
        return;
    }
    while (const std::optional<QString> line =
               m_lineCycle->TakeLine([&] { return linesNow(); }, m_stop)) {
        m_line = *line;
        m_attempts = m_lineCycle->Attempts(m_line);
        pass();
        m_lineCycle->SetAttempts(m_line, m_attempts);
        // A worker holds no line it is not polling: the next line may be anywhere.
        m_link->Close();
        onMain([&] { m_host.linePassEnded(); });
    }
    stopIfRequested();
    // The worker that ends the cycle announces it and the one pause.
    const LineCycle::PassEnd passEnd = m_lineCycle->EndPass(m_stop);
    if (passEnd == LineCycle::PassEnd::Stopped) throw StopThread{};
    if (passEnd == LineCycle::PassEnd::Last) onMain([&] { m_host.cycleCompleted(); });
    pause(passEnd == LineCycle::PassEnd::Last);
}

void TQueryThread::pass() {
    // The slots are walked in index order; each step asks the main thread for the next slot to
    // visit from here, so a device added, removed or unticked during the cycle counts at once.
    for (int i = 0; i < kDeviceSlots; ++i) {
        stopIfRequested();
        onMain([&] {
            while (i < kDeviceSlots && !(m_host.devices()[i].InUse && m_host.slotSelected(i) &&
                                         (m_line.isEmpty() || lineOf(i) == m_line)))
                ++i;
        });
        if (i < kDeviceSlots) turn(i);
    }
}

QString TQueryThread::lineOf(int slot) {
    return PollLineKey(m_host.devices()[slot], m_portNamer);
}

std::vector<QString> TQueryThread::linesNow() {
    std::vector<QString> lines;
    onMain([&] {
        for (int i = 0; i < kDeviceSlots; ++i) {
            if (!m_host.devices()[i].InUse || !m_host.slotSelected(i)) continue;
            const QString line = lineOf(i);
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        }
    });
    return lines;
}

void TQueryThread::pause(bool announce) {
    if (announce && m_queryTimeout > 0) {
        Log(QStringLiteral("Ожидание ") + QString::number(m_queryTimeout) + QStringLiteral("с..."),
            LogPlain);
        SetActivity(kActivityWait);
    }
    for (std::uint64_t step = 0; step < 10ull * m_queryTimeout + 1; ++step) {
        sleep(WaitKind::EngineStep, 100);
        stopIfRequested();
    }
    stopIfRequested();
}

bool TQueryThread::severalLinesAtOnce() const {
    return m_lineCycle && m_lineCycle->SeveralAtOnce();
}

void TQueryThread::TurnLog(const QString& text, int level) {
    if (text.isEmpty()) return;
    Log(severalLinesAtOnce() && !text.startsWith(prefix()) ? prefix() + text : text, level);
}

void TQueryThread::endTurnWithLinkError() {
    publish([](TDevItem& d) { d.Status = StatusLinkError; });
}

void TQueryThread::turn(int slot) {
    m_slot = slot;
    TDevItem cfg;
    onMain([&] {
        DeviceTable& devices = m_host.devices();
        cfg = devices[slot];
        m_generation = devices.generation(slot);
        devices[slot].Status = StatusPolling;
        m_host.refreshRow(slot);
        // The settings a turn follows are read at each turn, so a change counts from the next.
        const Settings& s = m_host.settings();
        m_syncTime = s.syncTime;
        m_readDayStat = s.readDayStat;
        m_debugMode = s.debugMode;
    });
    m_devNumber = cfg.DevNumber;
    m_workImage.fill(0);
    std::fill(m_archiveImage.begin(), m_archiveImage.end(), 0);
    m_resetSent = false;
    m_walkStarted = false;

    linksetup::Configure(*m_link, cfg);
    m_address = cfg.NetAddr;
    m_serialPort = cfg.ComPort;
    m_baudRate = cfg.BaudRate;
    m_connMode = cfg.ConnType;
    m_phone = cfg.PhoneNo;
    m_pulseDial = !cfg.Tone;

    if (!m_link->Open(m_serialPort, m_baudRate)) {
        stopIfRequested();  // a connect given up for a stop is no failure of the meter
        Log(linksetup::OpenFailureText(cfg, *m_link), LogError);
        endTurnWithLinkError();
        return;
    }
    // A modem that cannot be reached is this meter's failure alone: the meters after it are
    // polled as usual, and the next cycle dials again.
    if (m_connMode == 1 && !Dial()) {
        stopIfRequested();
        m_link->Close();
        SetActivity(kActivityError);
        endTurnWithLinkError();
        return;
    }

    Log(prefix() + QStringLiteral("Определение типа устройства..."), LogAction);
    SetActivity(kActivityIdentify);
    const QString identity = m_link->Identify(m_address);
    stopIfRequested();
    if (!identity.contains(kUlmIdentity)) {
        Log(prefix() + QStringLiteral("Ошибка идентификации прибора. Дополнительная информация: ") +
                m_link->ErrorText(),
            LogError);
        SetActivity(kActivityError);
        HangUp();
        m_link->Close();
        endTurnWithLinkError();
        return;
    }
    const QDateTime start = QDateTime::currentDateTime();

    if (!cfg.ConfigRead) {
        Log(prefix() + QStringLiteral("Чтение конфигурации..."), LogAction);
        SetActivity(kActivityRead);
        for (int k = 0; k < 8; ++k)
            if (!request([&] {
                    m_link->ReadRegisters(m_address, std::uint8_t(16 * k), 16,
                                          &m_workImage[16 * k]);
                })) {
                endTurnWithLinkError();
                return;
            }
        for (int k = 0; k < 32; ++k)
            if (!request([&] {
                    m_link->ReadSettings(m_address, std::uint16_t(16 * k), 16,
                                         &m_workImage[512 + 16 * k]);
                })) {
                endTurnWithLinkError();
                return;
            }
        publish(
            [&](TDevItem& d) {
                d.MemImage = m_workImage;
                d.ConfigRead = true;
            },
            false);
    }

    // The request is looked at now, not when the turn began: one that came during the open,
    // dial, identification or configuration is carried out in this turn.
    bool resetWanted = false;
    publish([&](TDevItem& d) { resetWanted = d.ResetRequest; }, false);
    if (resetWanted) {
        Log(prefix() + QStringLiteral("Сброс интеграторов"), LogInfo);
        m_link->ResetIntegrators(m_address);
        stopIfRequested();
        m_resetSent = true;
        if (m_link->ErrorCode() != 0) {
            Log(prefix() + QStringLiteral("Ошибка записи в прибор. Дополнительная информация: ") +
                    m_link->ErrorText(),
                LogPlain);
            SetActivity(kActivityError);
        }
    }

    Log(prefix() + QStringLiteral("Чтение текущих значений..."), LogAction);
    const std::function<void()> currentReads[] = {
        [&] { m_link->ReadMeasurements(m_address, 180, 4, &m_workImage[436]); },
        [&] { m_link->ReadRegisters(m_address, 8, 16, &m_workImage[8]); },
        [&] { m_link->ReadRegisters(m_address, 16, 8, &m_workImage[16]); },
        [&] { m_link->ReadRegisters(m_address, 22, 8, &m_workImage[22]); },
        [&] { m_link->ReadRegisters(m_address, 28, 4, &m_workImage[28]); },
    };
    for (const auto& read : currentReads)
        if (!request(read)) {
            endTurnWithLinkError();
            return;
        }

    if (m_syncTime) {
        Log(prefix() + QStringLiteral("Синхронизация времени..."), LogAction);
        SetActivity(kActivityClock);
        m_link->SetClock(m_address);
        stopIfRequested();
        if (m_link->ErrorCode() != 0)
            Log(prefix() + QStringLiteral("Ошибка записи в прибор. Дополнительная информация: ") +
                    m_link->ErrorText(),
                LogPlain);
    }
    SetActivity(kActivityRead);

    const float flow = FlowFromBytes(&m_workImage[436]);
    float gplus = 0, gminus = 0;
    SplitFlow(flow, &gplus, &gminus);
    const std::uint32_t twork = BigEndian24(&m_workImage[28]);
    const float vplus = float(double(ReadBigEndian(m_workImage.data(), 16, 6)) / 1000000.0);
    const float vminus = float(double(ReadBigEndian(m_workImage.data(), 22, 6)) / 1000000.0);
    // The values go into the slot, its row shows them, and they are stored: one call.
    publish(
        [&](TDevItem& d) {
            std::copy(m_workImage.begin(), m_workImage.begin() + 512, d.MemImage.begin());
            d.Gplus = gplus;
            d.Gminus = gminus;
            std::copy_backward(d.FlowHistory.begin(), d.FlowHistory.end() - 1, d.FlowHistory.end());
            d.FlowHistory[0] = flow;
            d.HistoryValid = true;
            d.Twork = twork;
            d.Vplus = vplus;
            d.Vminus = vminus;
            d.Status = StatusNormal;
            m_host.refreshRow(m_slot);
            // The spool speaks to the host's own log, which outlives this turn's wrapper.
            m_host.database().collectWith(m_host.log());
            PrefixingLog log(m_host.log(), severalLinesAtOnce() ? prefix() : QString());
            storage::StoreCurrentValues(m_host.database(), d, log, QDateTime::currentDateTime(),
                                        m_resetSent);
        },
        false);

    if (cfg.SkipStat) {
        // The turn is over: its line is not held open (nor a modem line up) until the next one.
        HangUp();
        m_link->Close();
        return;
    }

    if (!ReadArchives()) {
        endTurnWithLinkError();
        return;
    }
    const qint64 seconds = start.secsTo(QDateTime::currentDateTime());
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2lld:%.2lld", seconds / 60, seconds % 60);
    Log(prefix() + QStringLiteral("Чтение данных успешно завершено (") + QLatin1String(elapsed) +
            u')',
        LogSuccess);
    HangUp();
    m_link->Close();
    StoreArchives();
    publish([](TDevItem& d) {
        d.Status = StatusNormal;
        d.LastQuery = oledate::now();
    });
}

bool TQueryThread::request(const std::function<void()>& send) {
    for (;;) {
        send();
        stopIfRequested();
        if (m_link->ErrorCode() == 0) return true;
        if (!Reconnect(prefix() +
                       QStringLiteral("Ошибка чтения из прибора. Дополнительная информация: ") +
                       m_link->ErrorText()))
            return false;
    }
}

bool TQueryThread::Reconnect(const QString& errorText) {
    auto attemptLine = [&] {
        TurnLog(QStringLiteral("Восстановление связи (осталось попыток:") +
                    QString::number(m_attempts) + u')',
                LogInfo);
    };
    m_clock.waitBegins(WaitKind::Reconnect, 0);
    if (m_connMode == 1) {
        HangUp();
        while (m_attempts > 0) {
            stopIfRequested();
            --m_attempts;
            attemptLine();
            if (Dial()) return true;
            if (StopRequested()) {
                ++m_attempts;  // a dial given up for a stop is no failed attempt
                stopIfRequested();
            }
        }
        HangUp();
    } else {
        while (m_attempts > 0) {
            stopIfRequested();
            --m_attempts;
            attemptLine();
            m_link->Close();
            if (m_link->Open(m_serialPort, m_baudRate)) return true;
        }
        stopIfRequested();
    }
    m_link->Close();
    Log(errorText, LogError);
    SetActivity(kActivityError);
    StoreArchives();
    return false;
}

void TQueryThread::StoreArchives() {
    const storage::WalkGaps* gaps = m_walkStarted ? &m_gapsAfter : nullptr;
    onMain([&] {
        if (m_host.devices().generation(m_slot) != m_generation) return;
        m_host.setActivity(kActivityStore);
        storage::StoredRecords stored;
        PrefixingLog log(m_host.log(), severalLinesAtOnce() ? prefix() : QString());
        storage::StoreArchives(m_host.database(), m_devNumber, m_archiveImage.data(), m_readDayStat,
                               log, gaps, &stored);
        if (stored.hourly > 0 || stored.daily > 0)
            m_host.archivesStored(m_devNumber, stored.hourly, stored.daily);
    });
}

bool TQueryThread::ReadArchives() {
    double lastHourly = 0, lastDaily = 0;
    bool current = false;
    onMain([&] {
        DeviceTable& devices = m_host.devices();
        if (devices.generation(m_slot) != m_generation) return;
        current = true;
        PrefixingLog log(m_host.log(), severalLinesAtOnce() ? prefix() : QString());
        storage::FindResumePoints(m_host.database(), devices[m_slot], m_readDayStat, m_debugMode,
                                  log);
        lastHourly = devices[m_slot].LastHourly;
        lastDaily = devices[m_slot].LastDaily;
        m_gaps = storage::LoadWalkGaps(m_host.database(), m_devNumber);
    });
    if (!current) m_gaps = {};
    m_gapsAfter = m_gaps;
    auto stopStampOf = [](double when) {
        return oledate::toDateTime(when).date().year() >= 2000 ? DateTimeToBcdStamp(when) : 0u;
    };
    const std::uint32_t hourlyStop = stopStampOf(lastHourly);
    const std::uint32_t dailyStop = stopStampOf(lastDaily);

    if (!request([&] { m_link->ReadRegisters(m_address, 40, 12, &m_workImage[40]); })) return false;
    const auto hourlyPointer = std::uint16_t(m_workImage[40] * 256 + m_workImage[41]);
    const auto dailyPointer = std::uint16_t(m_workImage[42] * 256 + m_workImage[43]);
    m_walkStarted = true;

    Log(prefix() + QStringLiteral("Чтение часового архива..."), LogAction);
    int count = 0;
    bool ok = walkRing({kHourlyRingFirst, kHourlyRingLast, kHourlyRecords}, hourlyPointer,
                       hourlyStop, m_gaps.hourly, &m_gapsAfter.hourly, &count);
    if (m_debugMode) TurnLog(QStringLiteral("DEBUG: h:") + QString::number(count), LogSuccess);
    if (!ok) return false;

    if (m_readDayStat) {
        Log(prefix() + QStringLiteral("Чтение суточного архива..."), LogAction);
        count = 0;
        ok = walkRing({kDailyRingFirst, kDailyRingLast, kDailyRecords}, dailyPointer, dailyStop,
                      m_gaps.daily, &m_gapsAfter.daily, &count);
        if (m_debugMode) TurnLog(QStringLiteral("DEBUG: d:") + QString::number(count), LogSuccess);
        if (!ok) return false;
    }
    return true;
}

bool TQueryThread::readRecord(std::uint32_t p, bool* sound, std::uint32_t* stamp) {
    *sound = false;
    if (!request([&] { m_link->ReadArchive(m_address, std::uint16_t(p), 16, &m_archiveImage[p]); }))
        return false;
    *stamp = BcdStampAt(&m_archiveImage[p]);
    if (!BcdStampValid(*stamp)) return true;
    if (!request([&] {
            m_link->ReadArchive(m_address, std::uint16_t(p + 16), 16, &m_archiveImage[p + 16]);
        }))
        return false;
    *sound = ArchiveRecordOk(m_archiveImage.data(), p);
    return true;
}

bool TQueryThread::walkRing(const Ring& ring, std::uint16_t pointer, std::uint32_t stopStamp,
                            const storage::WalkGap& gap, storage::WalkGap* gapAfter, int* count) {
    auto previous = [&](std::uint32_t p) { return p >= ring.first + 32 ? p - 32 : ring.last; };
    // From the newest record back to the first sound one older than the newest stored.
    *gapAfter = gap;
    std::uint32_t oldestRead = 0;
    bool reachedStop = false;
    std::uint32_t p = previous(pointer);
    for (;;) {
        if (oldestRead != 0)  // should this read break off, the walk goes on here next time
            *gapAfter = {true, std::uint16_t(p), gap.open ? gap.floor : stopStamp, oldestRead};
        bool sound = false;
        std::uint32_t stamp = 0;
        if (!readRecord(p, &sound, &stamp)) return false;
        if (sound && stamp < stopStamp) {
            reachedStop = true;
            break;
        }
        if (sound) oldestRead = stamp;
        ++*count;
        p = previous(p);
        if (*count >= ring.records) break;
    }
    // A walk over the whole ring, or one with no gap left from before, leaves no gap behind; so
    // does a stored gap that names no record position of this ring (a damaged row).
    *gapAfter = {};
    const bool gapInRing =
        gap.next >= ring.first && gap.next <= ring.last && (gap.next - ring.first) % 32 == 0;
    if (!reachedStop || !gap.open || !gapInRing) return true;

    // On through the gap of the walk that broke off, as far as the meter still holds it.
    p = gap.next;
    std::uint32_t oldestInGap = gap.top;
    for (int walked = 0; walked < ring.records; ++walked) {
        *gapAfter = {true, std::uint16_t(p), gap.floor, oldestInGap};
        bool sound = false;
        std::uint32_t stamp = 0;
        if (!readRecord(p, &sound, &stamp)) return false;
        ++*count;
        if (sound && (stamp < gap.floor || stamp > gap.top)) break;  // done, or written over
        if (sound) oldestInGap = std::min(oldestInGap, stamp);
        p = previous(p);
    }
    *gapAfter = {};
    return true;
}

bool TQueryThread::waitSteps(int steps) {
    for (int i = 0; i < steps; ++i) {
        sleep(WaitKind::EngineStep, 100);
        if (StopRequested()) {
            TurnLog(QStringLiteral("!!!Прервано пользователем"), LogInfo);
            if (m_lineMayBeUp) HangUp();
            return false;
        }
    }
    return true;
}

bool TQueryThread::Dial() {
    if (m_connMode != 1) return true;
    TurnLog(QStringLiteral("Инициализация модема..."), LogInfo);
    TurnLog(QStringLiteral(">>>ATZ"), LogPlain);
    m_link->WriteText("ATZ", Tmod07::kTextEndingCr);
    if (!waitSteps(25)) return false;
    const QByteArray init = m_link->ReadText();
    if (!modemtext::IsOk(init)) {
        TurnLog(QStringLiteral("!!!ОШИБКА: Модем не отвечает."), LogError);
        return false;
    }
    TurnLog(modemtext::Trimmed(init.toUpper()), LogPlain);
    if (m_phone.isEmpty()) {
        TurnLog(QStringLiteral("!!!ОШИБКА: Отсутствует номер телефона."), LogError);
        return false;
    }
    // A dial is only a success when the modem connected: with the budget used up by
    // reconnections it still dials once.
    const int total = std::max<int>(1, m_attempts);
    const QString unreachable =
        QStringLiteral("!!!ОШИБКА: Невозможно дозвониться по номеру ") + m_phone;
    for (int k = 1; k <= total; ++k) {
        TurnLog(QStringLiteral("-=[Попытка дозвона %1 из %2]=-").arg(k).arg(total), LogPlain);
        const QString command =
            (m_pulseDial ? QStringLiteral("ATDP") : QStringLiteral("ATDT")) + m_phone;
        TurnLog(QStringLiteral(">>>") + command, LogPlain);
        m_lineMayBeUp = true;
        m_link->WriteText(command.toLatin1(), Tmod07::kTextEndingCr);
        QString answer;
        int w = 0;
        do {
            if (!waitSteps(10)) return false;
            answer = modemtext::DialAnswer(m_link->ReadText());
            ++w;
        } while (w < m_answerWait && answer.isEmpty());
        if (answer.isEmpty()) {
            TurnLog(QStringLiteral("!!!ОШИБКА: Модем не отвечает."), LogError);
            HangUp();
            if (k == total) {
                TurnLog(unreachable, LogError);
                return false;
            }
        } else if (modemtext::IsConnect(answer)) {
            TurnLog(modemtext::Trimmed(answer.toLatin1()), LogPlain);
            return true;
        }
        TurnLog(QStringLiteral("!!!ОШИБКА: ") + modemtext::Trimmed(answer.toLatin1()), LogError);
        if (!waitSteps(20)) return false;
        HangUp();
        if (k == total) {
            TurnLog(unreachable, LogError);
            return false;
        }
        TurnLog(QStringLiteral(">>>Пауза 5 сек перед повтором..."), LogInfo);
        if (!waitSteps(52)) return false;
    }
    return false;
}

void TQueryThread::HangUp() {
    if (m_connMode != 1) return;
    TurnLog(QStringLiteral(">>>+++ATH0"), LogPlain);
    // The guard times around the escape sequence are what a modem needs; they run to their end,
    // also after a stop (a hang-up is the one wait a stop does not cut short).
    sleep(WaitKind::HangUp, 500);
    m_link->WriteText("+++", Tmod07::kTextEndingNone);
    sleep(WaitKind::HangUp, 1500);
    m_link->WriteText("ATH0", Tmod07::kTextEndingCr);
    sleep(WaitKind::HangUp, 500);
    m_link->WriteText("ATZ", Tmod07::kTextEndingCr);
    sleep(WaitKind::HangUp, 500);
    m_link->SetCancelFlag(nullptr);  // the hang-up runs to its end, also after a stop
    TurnLog(modemtext::Trimmed(m_link->ReadText()), LogPlain);
    m_link->SetCancelFlag(&m_stop);
    m_lineMayBeUp = false;
}
