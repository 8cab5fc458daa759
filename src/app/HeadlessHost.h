#pragma once

#include <QObject>

class AppCore;
class PollControl;

// The program without windows: the same start-up, polling started at once, every log line also
// on standard output, and the close sequence on SIGINT, SIGTERM or after --cycles cycles.
class HeadlessHost : public QObject {
    Q_OBJECT
public:
    HeadlessHost(AppCore& core, PollControl& poll, int cycles, QObject* parent = nullptr);
    // Returns the process exit code once the host has finished.
    int run();

signals:
    // Start-up is done and polling was asked to start; the close sequence begins.
    void started();
    void closing();

private:
    void closeProgram();

    AppCore& m_core;
    PollControl& m_poll;
    int m_cycles;
    int m_exitCode = 0;
    bool m_closing = false;
};
