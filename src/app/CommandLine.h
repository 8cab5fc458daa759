#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for.
struct CommandLine {
    enum class Mode {
        Window,
        Headless,
        Report,
        Help,
        Version,
        ImportAccess,
        CheckAccess,
        CopyToServer,
        WebUser,
        PrepareServer,
        BuildSummaries
    };
    Mode mode = Mode::Window;
    QString folder;
    int cycles = 0;  // headless: 0 = until stopped
    QString http;    // --http ADDR:PORT: overrides [Main] HttpListen
    // --report
    QString reportKind;  // "daily" or "hourly"
    QStringList devices;
    bool allDevices = false;  // --all-devices: every device of the list, in list order
    QString from;
    QString to;
    bool print = false;
    // --import-access FILE; the program runs itself with --check-access FILE --code-page N to
    // read the file apart first (not for users, so not in the usage text)
    QString accessFile;
    // --prepare-server LOGIN[,LOGIN...]: the stations' logins to let share the server's tables
    QStringList logins;
    int codePage = 0;
    // --web-user add|remove|list [NAME]
    QString webUserAction;
    QString webUserName;

    // Parses the arguments after the program name. On a usage error returns false with a message.
    static bool parse(const QStringList& args, CommandLine* out, QString* error);
    static QString usage();
};
