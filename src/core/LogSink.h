#pragma once

#include <QString>

// Log levels of the event log.
enum LogLevel : int {
    LogPlain = 0,
    LogSuccess = 1,
    LogError = 2,
    LogAction = 3,
    LogSpare = 4,
    LogInfo = 5,
};

// Where the subsystems below the window report: the event log of the main window, or standard
// output in headless mode. Called on the main thread only.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void AddLogLine(const QString& text, int level) = 0;
};
