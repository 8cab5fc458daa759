/*
 * Resets the integrators of a fixed list of meters on a worker thread while the main thread stays
 * responsive. The worker opens each meter over its own link, sends the reset, and reports back
 * only through queued calls to this object. Those calls carry the log lines, the progress signal
 * and the database write, so the log and the database are touched only on the main thread, in the
 * order the meters were visited. A final queued call joins the thread and emits finished.
 * ResetIntegratorsNow wraps the same run in a local event loop for callers that need to block.
 */
#include "app/NewCycle.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>

#include "core/LogSink.h"
#include "devices/DeviceTable.h"
#include "link/Tmod07.h"
#include "polling/LinkSetup.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"

NewCycleRun::NewCycleRun(std::vector<TDevItem> meters, Database& db, LogSink& log,
                         std::function<QString(int)> portNamer, QObject* parent)
    : QObject(parent),
      m_meters(std::move(meters)),
      m_db(db),
      m_log(log),
      m_portNamer(std::move(portNamer)) {}

// A run that was never started has no thread and nothing to stop. Otherwise the cancel flag makes
// the worker stop before its next meter, and the wait blocks until the meter under way has
// finished.
NewCycleRun::~NewCycleRun() {
    if (!m_thread) return;
    m_cancel = true;
    m_thread->wait();
    // A reset that went through before the stop still gets its log lines and its CycleStart row:
    // they wait as queued calls to this object.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void NewCycleRun::start() {
    // The link is created on the worker thread and used only there. The cancel flag is read before
    // each meter, so a cancel never cuts a reset short.
    m_thread.reset(QThread::create([this] {
        Tmod07 link;
        link.SetPortNamer(m_portNamer);
        for (std::size_t i = 0; i < m_meters.size() && !m_cancel; ++i) {
            QMetaObject::invokeMethod(
                this, [this, i] { emit progress(int(i)); }, Qt::QueuedConnection);
            resetOne(i, link);
        }
        link.Close();
        // The last thing the worker does is post this call. By the time it runs, the thread is at
        // most returning, so the wait is short. It guarantees that the thread is over before
        // finished is emitted and the run is deleted.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_thread->wait();
                m_finished = true;
                emit progress(total());
                emit finished();
            },
            Qt::QueuedConnection);
    }));
    m_thread->start();
}

void NewCycleRun::resetOne(std::size_t index, Tmod07& link) {
    const TDevItem& d = m_meters[index];
    const QString n = d.DevNumber;
    auto say = [this](const QString& text, int level) {
        QMetaObject::invokeMethod(
            this, [this, text, level] { log(text, level); }, Qt::QueuedConnection);
    };
    linksetup::Configure(link, d);
    if (!link.Open(d.ComPort, d.BaudRate)) {
        say(linksetup::OpenFailureText(d, link), LogError);
        return;
    }
    say(QStringLiteral("Прибор №") + n + QStringLiteral(": Сброс интеграторов"), LogInfo);
    link.ResetIntegrators(d.NetAddr);
    if (link.ErrorCode() != 0) {
        // A reset that failed is an error, never shown in the colour of success.
        say(u'(' + n + QStringLiteral("): Ошибка записи в прибор. Дополнительная информация: ") +
                link.ErrorText(),
            LogError);
    } else {
        // The time is taken on the worker right after a successful reset, so the row records when
        // the reset happened and not when the main thread got round to storing it.
        const QDateTime when = QDateTime::currentDateTime();
        QMetaObject::invokeMethod(
            this, [this, index, when] { storeCycleStart(index, when); }, Qt::QueuedConnection);
    }
    link.Close();
}

void NewCycleRun::log(const QString& text, int level) {
    m_log.AddLogLine(text, level);
}

// Runs on the main thread from a queued call. A failed insert is only logged; the reset itself is
// not undone or retried.
void NewCycleRun::storeCycleStart(std::size_t index, const QDateTime& when) {
    const TDevItem& d = m_meters[index];
    SqlError error;
    const QString statement = storage::CurrentValuesStatement(d.DevNumber, d.Gplus, d.Gminus,
                                                              d.Vplus, d.Vminus, true, when);
    if (!m_db.ExecuteStatement(statement, &error))
        m_log.AddLogLine(QStringLiteral("Ошибка: ") + error.message, LogError);
}

// Copies the chosen slots into a new run. The nested loop serves events until finished, and the
// run's destructor then joins the already-ended thread.
void ResetIntegratorsNow(const std::vector<int>& targets, DeviceTable& devices, Database& db,
                         LogSink& log, const std::function<QString(int)>& portNamer) {
    std::vector<TDevItem> meters;
    for (int slot : targets) meters.push_back(devices[slot]);
    NewCycleRun run(std::move(meters), db, log, portNamer);
    QEventLoop loop;
    QObject::connect(&run, &NewCycleRun::finished, &loop, &QEventLoop::quit);
    run.start();
    loop.exec();
}
