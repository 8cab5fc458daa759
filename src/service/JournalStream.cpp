#include "service/JournalStream.h"

#include <sys/stat.h>

#include <QByteArray>
#include <QList>

#include "core/LogSink.h"

namespace journalstream {

int PriorityOfLevel(int level) {
    switch (level) {
        case LogError:
            return 3;
        case LogInfo:
            return 5;
        default:
            return 6;
    }
}

namespace {

constexpr int kNotice = 5, kInfo = 6;

// Texts of lines written at every turn of a meter or cycle.
const char* const kRoutine[] = {
    "Запись статистики в БД",
    "Восстановление связи (осталось попыток:",
    "Инициализация модема...",
    ">>>Пауза 5 сек перед повтором...",
};

// Texts of events an operator reads, whatever level the log gives them.
const char* const kEvents[] = {
    "-= Запуск опроса приборов =-",
    "-= Останов опроса приборов =-",
    "Связь с сервером базы данных",
    "Связь с прибором восстановлена",
    "перечитан",
};

bool containsAny(const QString& line, const auto& texts) {
    for (const char* text : texts)
        if (line.contains(QString::fromUtf8(text))) return true;
    return false;
}

}  // namespace

int PriorityOf(const QString& line, int level) {
    const int byLevel = PriorityOfLevel(level);
    if (byLevel < kNotice) return byLevel;
    if (containsAny(line, kEvents)) return kNotice;
    if (containsAny(line, kRoutine)) return kInfo;
    return byLevel;
}

namespace {

bool stdoutMatches(const QByteArray& journalStream) {
    const QList<QByteArray> parts = journalStream.split(':');
    if (parts.size() != 2) return false;
    bool okDev = false, okIno = false;
    const qulonglong dev = parts[0].toULongLong(&okDev);
    const qulonglong ino = parts[1].toULongLong(&okIno);
    struct stat st {};
    if (!okDev || !okIno || fstat(1, &st) != 0) return false;
    return qulonglong(st.st_dev) == dev && qulonglong(st.st_ino) == ino;
}

}  // namespace

bool StdoutIsJournal() {
    static const bool journal = stdoutMatches(qgetenv("JOURNAL_STREAM"));
    return journal;
}

QString Decorate(const QString& line, int level, bool journal) {
    if (!journal) return line;
    // The journal makes an entry of each line: every piece of a text with line breaks keeps the
    // priority.
    const QString prefix = u'<' + QString::number(PriorityOf(line, level)) + u'>';
    QString text = line;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\n', u'\n' + prefix);
    return prefix + text;
}

QString ForStdout(const QString& line, int level) {
    return Decorate(line, level, StdoutIsJournal());
}

}  // namespace journalstream
