/*
 * Prints each line as UTF-8 and flushes it at once; PrintedLog ignores the level.
 */
#include "app/ConsoleOutput.h"

void printLine(std::FILE* stream, const QString& text) {
    std::fprintf(stream, "%s\n", qUtf8Printable(text));
    std::fflush(stream);
}

void PrintedLog::AddLogLine(const QString& text, int) {
    printLine(stdout, text);
}
