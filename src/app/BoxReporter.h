#pragma once

#include <QString>
#include <functional>

#include "core/LogSink.h"
#include "store/Maintenance.h"

class QWidget;

// What the maintenance commands say, shown in message boxes over `owner`; their log lines go to
// `logLine` (the event log, or the notes held for the log that starts after a restore at
// start-up).
class BoxReporter : public MaintenanceReporter {
public:
    using LogLine = std::function<void(const QString& text, int level)>;
    BoxReporter(QWidget* owner, LogLine logLine) : m_owner(owner), m_logLine(std::move(logLine)) {}
    BoxReporter(QWidget* owner, LogSink& log)
        : BoxReporter(owner,
                      [&log](const QString& text, int level) { log.AddLogLine(text, level); }) {}
    void messageBox(Box icon, const QString& caption, const QString& text) override;
    void logLine(const QString& text, int level) override { m_logLine(text, level); }

private:
    QWidget* m_owner;
    LogLine m_logLine;
};
