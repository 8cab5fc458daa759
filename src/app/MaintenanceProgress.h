#pragma once

#include <QString>

#include "store/Maintenance.h"

class QWidget;

// Runs a maintenance command of the store with its long part beside the main thread: the work on
// a thread of its own, a progress dialog over `owner` (with Cancel when the command may stop),
// the store's turns and every report on the main thread, whose events (timers, the poll engine's
// calls, painting) go on throughout. Message boxes come only once the dialog is gone.
class MaintenanceProgress {
public:
    MaintenanceProgress(QWidget* owner, const QString& title, const QString& text);
    MaintenanceProgress(const MaintenanceProgress&) = delete;
    MaintenanceProgress& operator=(const MaintenanceProgress&) = delete;

    // Returns when the command has ended: the job's programGoesOn().
    bool run(maintenance::Job& job, MaintenanceReporter& report);
    // Stops the work where it may stop (the program is closing, say); any time, main thread.
    void cancel();

private:
    QWidget* m_owner;
    QString m_title, m_text;
    maintenance::WorkControl* m_control = nullptr;
};
