#include "app/CopyCommand.h"

#include <cstdio>

#include "core/IniFile.h"
#include "core/ProgramFolder.h"
#include "core/Settings.h"
#include "store/Database.h"
#include "store/Maintenance.h"
#include "store/ServerStore.h"

namespace {
void printLine(std::FILE* stream, const QString& text) {
    std::fprintf(stream, "%s\n", qUtf8Printable(text));
    std::fflush(stream);
}
}  // namespace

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
    QString error;
    if (!Database::isDatabaseFile(path) || !file.open(path, &error)) {
        printLine(stderr, QStringLiteral("Невозможно открыть базу данных ") + path);
        return 1;
    }
    Database server;
    if (!serverstore::OpenStore(server, programfolder::path(), target, &error)) {
        printLine(stderr, error);
        return 1;
    }
    printLine(stdout, QStringLiteral("Копирование ") + path + QStringLiteral(" на сервер ") +
                          target.serverText());
    const bool complete =
        serverstore::CopyStore(file, server, [](const QString& line) { printLine(stdout, line); });
    if (!complete) printLine(stderr, QStringLiteral("Не все строки скопированы на сервер"));
    return complete ? 0 : 1;
}
