/*
 * Manages the web view's users from the command line. It loads the users file from the program
 * folder, then lists the names, removes one, or adds one with a password read from standard input.
 * Failures print the program name and the reason on standard error and return 1 at once; results
 * go to standard output.
 */
#include "app/WebUserCommand.h"

#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

#include "app/CommandLine.h"
#include "core/ProgramFolder.h"
#include "web/WebUsers.h"

namespace {

void say(FILE* stream, const QString& text) {
    std::fputs((text + u'\n').toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

bool stdinIsTerminal() {
#ifdef Q_OS_UNIX
    return ::isatty(STDIN_FILENO) == 1;
#else
    return false;
#endif
}

// One line from standard input, without echo when it is a terminal.
QString readSecretLine(const QString& prompt) {
    const bool terminal = stdinIsTerminal();
#ifdef Q_OS_UNIX
    termios saved{};
    if (terminal) {
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Echo is turned off only for this one read, and the saved settings are put back right
        // after, so the terminal is left as it was found; TCSAFLUSH also drops input typed ahead
        // of the prompt.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
#endif
    std::string line;
    std::getline(std::cin, line);
#ifdef Q_OS_UNIX
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so this newline ends the prompt's line.
        std::fputs("\n", stderr);
    }
#endif
    // A line ending in CR LF, e.g. from a file written on Windows, would otherwise keep the CR in
    // the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return QString::fromLocal8Bit(line.data(), qsizetype(line.size()));
}

}  // namespace

int RunWebUserCommand(const CommandLine& cmd) {
    WebUsers users(programfolder::file(WebUsers::fileName()));
    QString error;
    if (!users.load(&error)) {
        say(stderr, QStringLiteral("ulm12db: ") + error);
        return 1;
    }
    if (cmd.webUserAction == QLatin1String("list")) {
        for (const QString& name : users.names()) say(stdout, name);
        return 0;
    }
    if (cmd.webUserAction == QLatin1String("remove")) {
        if (!users.remove(cmd.webUserName, &error)) {
            say(stderr, QStringLiteral("ulm12db: ") + error);
            return 1;
        }
        say(stdout, QStringLiteral("Пользователь %1 удалён").arg(cmd.webUserName));
        return 0;
    }
    // Any action other than list and remove is taken as add; the name is checked before any
    // password is asked.
    if (!WebUsers::validName(cmd.webUserName)) {
        say(stderr, QStringLiteral("ulm12db: недопустимое имя пользователя \"%1\" (буквы, цифры, "
                                   ". _ -, не длиннее 64)")
                        .arg(cmd.webUserName));
        return 1;
    }
    const QString password = readSecretLine(QStringLiteral("Пароль: "));
    // Confirmation is asked only on a terminal; piped input gives one line, taken as it is.
    if (stdinIsTerminal() && readSecretLine(QStringLiteral("Пароль ещё раз: ")) != password) {
        say(stderr, QStringLiteral("ulm12db: пароли не совпадают, ничего не изменено"));
        return 1;
    }
    if (!users.add(cmd.webUserName, password, &error)) {
        say(stderr, QStringLiteral("ulm12db: ") + error);
        return 1;
    }
    say(stdout, QStringLiteral("Пользователь %1 записан в %2")
                    .arg(cmd.webUserName, programfolder::file(WebUsers::fileName())));
    return 0;
}
