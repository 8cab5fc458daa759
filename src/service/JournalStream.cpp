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
    const QString prefix = u'<' + QString::number(PriorityOfLevel(level)) + u'>';
    QString text = line;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\n', u'\n' + prefix);
    return prefix + text;
}

QString ForStdout(const QString& line, int level) {
    return Decorate(line, level, StdoutIsJournal());
}

}  // namespace journalstream
