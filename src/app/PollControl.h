#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "polling/PollHost.h"

class AppCore;
class LineScheduler;
class LinkClock;
class TQueryThread;

// Starting and stopping the poll thread, and the engine's host on the main thread. The window
// and the headless mode share it; they follow its signals for their views.
class PollControl : public QObject, public PollHost {
    Q_OBJECT
public:
    // Stopping: the previous poll thread is still ending; there is never a second one.
    enum class StartResult { Started, AlreadyRunning, NoDevices, Stopping };

    explicit PollControl(AppCore& core, QObject* parent = nullptr);
    ~PollControl() override;

    // Prepares the tables of every device and starts the poll thread.
    StartResult Start();
    // Asks the thread to end and waits for it, serving its calls (and other events) meanwhile.
    // Nothing when stopped. A Stop entered from an event served during another Stop's wait (a
    // close of the window during a stop) also returns only once the thread has ended, so what
    // follows it runs after the stop is complete.
    void Stop();
    bool Stopping() const { return m_thread && m_stopDepth > 0; }
    // Asks the thread to end without waiting (safe inside the engine's own calls).
    void RequestStop();
    // Lets the turns under way end and begins no new one; then, with every line between turns,
    // stops polling, runs `whileStopped` and starts polling again. The cut cycle is not counted
    // as one. When polling does not run, `whileStopped` runs at once. A Stop meanwhile drops it.
    void RestartBetweenTurns(std::function<void()> whileStopped);
    bool PollRunning() const { return m_running; }
    // Modem answer waits in seconds (tests shorten them).
    void setAnswerWait(int seconds) { m_answerWait = seconds; }
    // The clock of the next poll threads' waits (tests watch them); the steady clock by default.
    void setClock(LinkClock* clock) { m_clock = clock; }

    // PollHost, on the main thread.
    DeviceTable& devices() override;
    Database& database() override;
    const Settings& settings() override;
    LogSink& log() override;
    bool slotSelected(int slot) override;
    void setActivity(int picture) override;
    void refreshRow(int slot) override;
    void pollStarted() override;
    void pollStopped() override;
    void cycleCompleted() override;
    void archivesStored(const QString& deviceNumber, int hourly, int daily) override;

signals:
    void activityChanged(int picture);
    void rowChanged(int slot);
    void cycleFinished(int cycles);
    // A turn's storage step committed new archive records of the device.
    void archiveRecordsStored(const QString& deviceNumber, int hourly, int daily);
    // The thread has ended by itself or on request (queued: emitted after the engine's call).
    void pollingEnded();
    // With several lines polled at once: the lines being polled now (empty between cycles).
    void busyLinesChanged(const QStringList& lines);

private:
    StartResult startLines();
    void restartNow();

    AppCore& m_core;
    std::unique_ptr<TQueryThread> m_thread;
    std::unique_ptr<LineScheduler> m_lines;  // instead of m_thread when ParallelLines > 1
    bool m_running = false;
    int m_stopDepth = 0;
    // While stopping, the main thread waits this long for the thread's end between serving its
    // calls.
    static constexpr int kStopServeMs = 5;
    int m_cycles = 0;
    int m_answerWait = 60;
    LinkClock* m_clock = nullptr;
    std::function<void()> m_whileStopped;  // a restart waits for the turns under way
    bool m_holdTurns = false;              // no new turn begins
    bool m_betweenCycles = false;          // every line has finished its cycle's turns
    bool m_restarting = false;
};
