#pragma once

#include <QString>
#include <cstdio>

#include "core/LogSink.h"

// Lines for the commands that run without a window: UTF-8, one per call, flushed at once so that
// a reader of a pipe sees each line as it is made.
void printLine(std::FILE* stream, const QString& text);

// Log lines of the parts below the commands (opening the database, say), printed to standard
// output beside the command's own lines.
class PrintedLog : public LogSink {
public:
    void AddLogLine(const QString& text, int level) override;
};
