/*
 * Runs the two server commands without a window. Both read [Database] from the settings file in
 * the program folder. They end with exit code 1 and a line on standard error when it names no
 * server or a step fails. Preparing connects with openServer and passes the logins to
 * serverstore::PrepareServer. Copying first opens the local database file, then the server through
 * serverstore::OpenStore, and copies with CopyStore, printing each line it reports on standard
 * output.
 */
#include "app/CopyCommand.h"

#include <cstdio>

#include "app/ConsoleOutput.h"
#include "core/IniFile.h"
#include "core/ProgramFolder.h"
#include "core/Settings.h"
#include "store/Database.h"
#include "store/Maintenance.h"
#include "store/postgres/ServerStore.h"

int RunPrepareServer(const QStringList& logins) {
    DatabaseSettings admin;
    admin.load(IniFile(programfolder::file(programfolder::settingsFileName())));
    if (!admin.isServer()) {
        printLine(stderr, QStringLiteral("В [Database] файла ") +
                              programfolder::file(programfolder::settingsFileName()) +
                              QStringLiteral(" не указан сервер (Driver=PostgreSQL)"));
        return 1;
    }
    // PGUSER replaces the user and the password together. With PGUSER set and PGPASSWORD unset,
    // the password becomes empty rather than the one from the file.
    if (qEnvironmentVariableIsSet("PGUSER")) {
        admin.user = qEnvironmentVariable("PGUSER");
        admin.password = qEnvironmentVariable("PGPASSWORD");
    }
    Database server;
    QString error;
    if (!server.openServer(admin, QString(), &error)) {
        // simplified() folds a multi-line server message onto the one output line.
        printLine(stderr, QStringLiteral("Невозможно подключиться к серверу базы данных ") +
                              admin.serverText() + QStringLiteral(": ") + error.simplified());
        return 1;
    }
    if (!serverstore::PrepareServer(server, logins, &error)) {
        printLine(stderr, QStringLiteral("Не удалось подготовить сервер: ") + error);
        return 1;
    }
    printLine(stdout, QStringLiteral("Сервер ") + admin.serverText() +
                          QStringLiteral(" подготовлен: таблицы принадлежат роли ") +
                          QLatin1String(pgstore::Backend::kStationsRole) +
                          QStringLiteral(", её члены: ") + logins.join(QStringLiteral(", ")));
    return 0;
}

int RunCopyStoreToServer() {
    DatabaseSettings target;
    target.load(IniFile(programfolder::file(programfolder::settingsFileName())));
    if (!target.isServer()) {
        printLine(stderr, QStringLiteral("В [Database] файла ") +
                              programfolder::file(programfolder::settingsFileName()) +
                              QStringLiteral(" не указан сервер (Driver=PostgreSQL)"));
        return 1;
    }
    const QString path = maintenance::DatabasePath(programfolder::path());
    Database file;
    QString error, damage;
    // A damaged file is not copied: what it would give the server cannot be trusted.
    if (!Database::isDatabaseFile(path) || !file.open(path, &error, &damage)) {
        printLine(stderr, QStringLiteral("Невозможно открыть базу данных ") + path +
                              (damage.isEmpty() ? QString() : QStringLiteral(": ") + damage));
        return 1;
    }
    Database server;
    // Lines logged while the server store is opened go to standard output beside the command's own
    // lines.
    PrintedLog log;
    const maintenance::OpenResult opened =
        serverstore::OpenStore(server, programfolder::path(), target, log);
    if (!opened.opened) {
        printLine(stderr, opened.message);
        return 1;
    }
    printLine(stdout, QStringLiteral("Копирование ") + path + QStringLiteral(" на сервер ") +
                          target.serverText());
    // The exit code rests on CopyStore's result alone; its progress lines are printed as they
    // come.
    const bool complete =
        serverstore::CopyStore(file, server, [](const QString& line) { printLine(stdout, line); });
    if (!complete) printLine(stderr, QStringLiteral("Не все строки скопированы на сервер"));
    return complete ? 0 : 1;
}
