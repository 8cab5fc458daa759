/*
 * Keeps the event log in memory and writes it to stamped files. AddLogLine numbers each line from
 * the list's size and emits lineAdded. Once the list passes the automatic-save limit, it calls
 * SaveAndClearLog. That goes through SaveToLogFolder to SaveLogHtml or SaveLogText, and finally to
 * writeFile, which encodes the text as Windows-1251 and stages it before the commit. m_saving
 * marks a save under way, so the lines the save itself adds cannot start a nested one. A daily
 * timer made by setKeepDays runs RemoveOldLogFiles.
 */
#include "app/EventLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/Cp1251.h"
#include "core/DurableFile.h"
#include "core/OleDate.h"
#include "core/ProgramFolder.h"

EventLog::EventLog(QObject* parent) : QObject(parent) {}

QString EventLog::nowText() const {
    // A clock set by setClock replaces the system time entirely.
    if (m_clock) return m_clock();
    const QDateTime now = QDateTime::currentDateTime();
    return oledate::dateText(now) + u' ' + oledate::timeText(now);
}

// Example: MaxLogLines 500 gives 500; 0 or -3 gives 100000; 200000 is capped to 100000.
std::size_t EventLog::autoSaveLimit() const {
    // 0 (no automatic save) and values that make no sense still keep memory bounded.
    if (m_maxLogLines <= 0) return kMemoryCeiling;
    return std::min(static_cast<std::size_t>(m_maxLogLines), kMemoryCeiling);
}

void EventLog::AddLogLine(const QString& text, int level) {
    // Numbers restart at 1 after each Clear, since they come from the list's size.
    LogLine line{QString::number(m_lines.size() + 1), level, nowText(), text};
    m_lines.push_back(line);
    emit lineAdded(m_lines.back());
    if (!m_saving && m_lines.size() > autoSaveLimit() && m_lines.size() > m_nextAutoSave)
        SaveAndClearLog();
}

void EventLog::Clear() {
    m_lines.clear();
    emit cleared();
}

QString EventLog::LogFileBaseName() {
    const QDateTime now = QDateTime::currentDateTime();
    return programfolder::file(QStringLiteral("Logs/logfile-")) +
           now.toString(QStringLiteral("yyyy-MM-dd@HH-mm"));
}

// Both extensions are checked, so a text log and an HTML log never share a name. Example: with the
// stamped .txt present, the stamp plus "-2" is tried, then "-3", until neither file exists.
QString EventLog::FreeLogFileBaseName() {
    const QString stamped = LogFileBaseName();
    QString base = stamped;
    for (int n = 2; QFile::exists(base + QStringLiteral(".txt")) ||
                    QFile::exists(base + QStringLiteral(".htm"));
         ++n)
        base = stamped + u'-' + QString::number(n);
    return base;
}

QString EventLog::SaveToLogFolder(bool* saved) {
    const QString base = FreeLogFileBaseName();
    const QString path = base + (m_logAsHtml ? QStringLiteral(".htm") : QStringLiteral(".txt"));
    QString error;
    const bool ok = m_logAsHtml ? SaveLogHtml(path, &error) : SaveLogText(path, &error);
    if (saved) *saved = ok;
    if (!ok) {
        // Said where it cannot be missed: on standard error, and as the log's next line (so
        // the next save that works carries it).
        const QString line = QStringLiteral("Не удалось сохранить протокол в файл ") +
                             QDir::toNativeSeparators(path) + QStringLiteral(": ") + error;
        std::fprintf(stderr, "%s\n", qUtf8Printable(line));
        std::fflush(stderr);
        // m_saving is raised so the error line cannot itself start another save. It is then put
        // back as it was, since SaveAndClearLog may already hold it.
        const bool wasSaving = std::exchange(m_saving, true);
        AddLogLine(line, LogError);
        m_saving = wasSaving;
    }
    return path;
}

void EventLog::SaveAndClearLog() {
    if (m_saving) return;
    m_saving = true;
    bool saved = false;
    const QString path = SaveToLogFolder(&saved);
    if (!saved) {
        // The lines stay; the next try waits until as many lines again have come.
        m_nextAutoSave = m_lines.size() + autoSaveLimit();
        m_saving = false;
        return;
    }
    // The message names the file without its extension.
    const QString base = path.left(path.lastIndexOf(u'.'));
    Clear();
    m_nextAutoSave = 0;
    m_saving = false;
    AddLogLine(QStringLiteral("Протокол сохранен в файл ") + base, LogInfo);
}

void EventLog::setKeepDays(int days) {
    // Negative days count as 0, which deletes the timer. A timer already running is kept, and only
    // the day count changes.
    m_keepDays = std::max(0, days);
    if (m_keepDays == 0) {
        delete std::exchange(m_retentionTimer, nullptr);
        return;
    }
    if (m_retentionTimer) return;
    m_retentionTimer = new QTimer(this);
    // One day in milliseconds: 86,400,000.
    m_retentionTimer->setInterval(24 * 60 * 60 * 1000);
    connect(m_retentionTimer, &QTimer::timeout, this, [this] { RemoveOldLogFiles(); });
    m_retentionTimer->start();
}

int EventLog::RemoveOldLogFiles(const QDateTime& now) {
    if (m_keepDays <= 0) return 0;
    // Only the program's own saved logs: their names carry the time of the save.
    static const QRegularExpression kSavedLog(
        QStringLiteral("^logfile-(\\d{4}-\\d{2}-\\d{2}@\\d{2}-\\d{2})(-\\d+)?\\.(txt|htm)$"));
    // Stamps carry only minutes. A file stamped exactly keepDays before now is kept, since only
    // older ones go.
    const QDateTime oldest = now.addDays(-m_keepDays);
    QDir folder(programfolder::file(QStringLiteral("Logs")));
    int removed = 0;
    for (const QString& name : folder.entryList(QDir::Files)) {
        const QRegularExpressionMatch m = kSavedLog.match(name);
        if (!m.hasMatch()) continue;
        const QDateTime saved =
            QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd@HH-mm"));
        // A stamp that does not form a valid date-time keeps its file, and only removals that
        // succeed are counted.
        if (saved.isValid() && saved < oldest && folder.remove(name)) ++removed;
    }
    // Nothing is logged when no file went.
    if (removed > 0)
        AddLogLine(QStringLiteral("Удалено файлов протокола старше ") +
                       QString::number(m_keepDays) + QStringLiteral(" дн.: ") +
                       QString::number(removed),
                   LogInfo);
    return removed;
}

QString EventLog::TextPrefix(int level) {
    // Each known prefix is two characters wide, so the date column lines up; plain and spare lines
    // share the blank one.
    switch (level) {
        case LogPlain:
            return QStringLiteral("  ");
        case LogSuccess:
            return QStringLiteral("v ");
        case LogError:
            return QStringLiteral("! ");
        case LogAction:
            return QStringLiteral("> ");
        case LogSpare:
            return QStringLiteral("  ");
        case LogInfo:
            return QStringLiteral("i ");
        default:
            return QString();
    }
}

QString EventLog::HtmlColor(int level) {
    // Success and spare lines, like unknown levels, get no colour, and their rows carry no bgcolor
    // attribute.
    switch (level) {
        case LogPlain:
            return QStringLiteral("#e7fee7");
        case LogError:
            return QStringLiteral("#fee7e7");
        case LogAction:
            return QStringLiteral("#edfaff");
        case LogInfo:
            return QStringLiteral("#e7e7fe");
        default:
            return QString();
    }
}

QString EventLog::TextLine(const LogLine& line) {
    return line.number.rightJustified(5, u' ') + u' ' + TextPrefix(line.level) + line.dateTime +
           u' ' + line.text + u' ';
}

namespace {

// The file appears whole or not at all: a full disk never leaves a log cut short.
bool writeFile(const QString& path, const QString& text, QString* error) {
    const QString folder = QFileInfo(path).absolutePath();
    // The Logs folder is made on the first save. When that fails, the error names the folder, not
    // the file.
    if (!QDir().mkpath(folder)) {
        if (error)
            *error =
                QDir::toNativeSeparators(folder) + QStringLiteral(": cannot create the folder");
        return false;
    }
    StagedFile file(path);
    // The commit runs only after staging succeeded.
    return file.stage(cp1251::encode(text), error) && file.commit(error);
}

// Message texts may hold device numbers and engine messages: "<" or "&" in them must not turn
// into markup.
QString htmlEscaped(const QString& text) {
    return text.toHtmlEscaped();
}

}  // namespace

bool EventLog::SaveLogHtml(const QString& path, QString* error) const {
    const QString crlf = QStringLiteral("\r\n");
    const QString stamp = nowText();
    QString out;
    out += QStringLiteral("<html>") + crlf + QStringLiteral("<head>") + crlf;
    // The file is Windows-1251; without saying so a browser shows the Russian text as garbage.
    out += QStringLiteral(
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">") +
           crlf;
    out += QStringLiteral("<style>") + crlf;
    // Each selector is padded to 13 characters so the style block lines up.
    for (const char* selector :
         {"a:active", "a:link", "a:visited", "body", "li", "ol", "table", "td"})
        out += QString::fromLatin1(selector).leftJustified(13, u' ') +
               QStringLiteral("{  font-family: Verdana; font-size: 14px}") + crlf;
    out += QStringLiteral("P \t\t\t\t\t { text-indent: 0.25in}") + crlf;
    out += QStringLiteral("</style>") + crlf;
    out += QStringLiteral("<title>Файл протокола от ") + stamp + QStringLiteral("</title>") + crlf;
    out += QStringLiteral("</head>") + crlf;
    out += QStringLiteral("<h3><center>Файл протокола от ") + stamp +
           QStringLiteral("</center></h3><br><br>") + crlf;
    out += QStringLiteral("<table border=\"1\" bordercolor=\"#000000\">") + crlf;
    out += QStringLiteral("<tr>") + crlf;
    // The captions are UTF-8 byte literals, hence fromUtf8 rather than fromLatin1.
    for (const char* caption : {"№", "Дата/время", "Событие"})
        out += QStringLiteral("<td><b><center>") + QString::fromUtf8(caption) +
               QStringLiteral("</center></b></td>") + crlf;
    out += QStringLiteral("</tr>") + crlf;
    auto cell = [](const QString& text) {
        // An empty date or text shows "-" instead of an empty cell.
        return text.isEmpty()
                   ? QStringLiteral("<td>-</td>")
                   : QStringLiteral("<td>") + htmlEscaped(text) + QStringLiteral("</td>");
    };
    for (const LogLine& line : m_lines) {
        const QString color = HtmlColor(line.level);
        out += QStringLiteral("<tr") +
               (color.isEmpty() ? QString() : QStringLiteral(" bgcolor=\"") + color + u'"') + u'>' +
               crlf;
        out += QStringLiteral("<td>") + line.number + QStringLiteral("</td>") + crlf;
        out += cell(line.dateTime) + cell(line.text) + QStringLiteral("</tr>");
    }
    out += QStringLiteral("</table>") + crlf + QStringLiteral("</html>") + crlf;
    return writeFile(path, out, error);
}

bool EventLog::SaveLogText(const QString& path, QString* error) const {
    const QString crlf = QStringLiteral("\r\n");
    QString out = QStringLiteral("Файл протокола от ") + nowText() + crlf + crlf;
    // Layout: a heading line, a blank line, one TextLine per entry and a closing blank line, all
    // with CRLF endings.
    for (const LogLine& line : m_lines) out += TextLine(line) + crlf;
    out += crlf;
    return writeFile(path, out, error);
}
