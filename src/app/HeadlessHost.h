#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class AppCore;
class PollControl;
class SignalWatcher;

// The program without windows: the same start-up, polling started at once, every log line also
// on standard output, and the close sequence on SIGINT, SIGTERM or after --cycles cycles. SIGHUP
// reads the settings and the device list again once the turns under way have ended, and polling
// goes on with them.
class HeadlessHost : public QObject {
    Q_OBJECT
public:
    HeadlessHost(AppCore& core, PollControl& poll, SignalWatcher& signalWatcher, int cycles,
                 QObject* parent = nullptr);
    // Returns the process exit code once the host has finished.
    int run();

signals:
    // Start-up is done and polling was asked to start; the close sequence begins.
    void started();
    void closing();

private:
    void closeProgram();
    void reload();
    void startPolling();
    void noteRecovery(int slot);

    AppCore& m_core;
    PollControl& m_poll;
    SignalWatcher& m_signals;
    int m_cycles;
    int m_exitCode = 0;
    bool m_closing = false;
    QSet<QString> m_failing;  // meters whose last turn ended with a link error
};
