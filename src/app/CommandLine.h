#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for.
struct CommandLine {
    enum class Mode { Window, Headless, Report, Help, Version, CopyToServer };
    Mode mode = Mode::Window;
    QString folder;
    int cycles = 0;  // headless: 0 = until stopped
    // --report
    QString reportKind;  // "daily" or "hourly"
    QStringList devices;
    QString from;
    QString to;
    bool print = false;

    // Parses the arguments after the program name. On a usage error returns false with a message.
    static bool parse(const QStringList& args, CommandLine* out, QString* error);
    static QString usage();
};
