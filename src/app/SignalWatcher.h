#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM (and SIGHUP, which would otherwise end the process without its close
// sequence) into Qt signals on the main thread, through a self-pipe, the only safe way out of a
// signal handler.
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);
    // SIGHUP: the service manager's reload (the headless program reads its files again; the
    // window program closes as on SIGTERM).
    void reloadRequested();

private:
    void onReadable();
    QSocketNotifier* m_notifier = nullptr;
};
