#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "core/LogSink.h"

class QTimer;

// One line of the event log.
struct LogLine {
    QString number;
    int level = 0;
    QString dateTime;
    QString text;
};

// The event log: numbered, dated lines with a level. The list is the only store of the log; it
// is saved to "Logs/" as HTML or text by command, automatically past MaxLogLines (and past
// kMemoryCeiling lines whatever MaxLogLines says, so a long run without automatic saves keeps
// its memory flat and loses nothing), and at close. Saved files never replace each other.
// Lives on the main thread; views observe it through its signals.
class EventLog : public QObject, public LogSink {
    Q_OBJECT
public:
    explicit EventLog(QObject* parent = nullptr);

    // The most lines held in memory: past it the log is saved and cleared as past MaxLogLines.
    static constexpr std::size_t kMemoryCeiling = 100000;

    void AddLogLine(const QString& text, int level) override;
    void Clear();

    // Saves to Logs/logfile-<stamp>.htm or .txt, empties the list and starts it again with the
    // "Протокол сохранен в файл" line.
    void SaveAndClearLog();
    // Saves without clearing, as the close of the program does; returns the file's name. A
    // save that fails is said on standard error and as the next log line.
    QString SaveToLogFolder(bool* saved = nullptr);

    // Each writes the whole file or nothing; false with the reason.
    bool SaveLogHtml(const QString& path, QString* error = nullptr) const;
    bool SaveLogText(const QString& path, QString* error = nullptr) const;

    // The text file's line for one log line (also the headless mode's standard output line).
    static QString TextLine(const LogLine& line);
    static QString TextPrefix(int level);
    static QString HtmlColor(int level);  // empty for none
    // ProgramFolder + "Logs/logfile-YYYY-MM-DD@hh-mm", without extension.
    static QString LogFileBaseName();
    // LogFileBaseName, with "-2", "-3", ... added while a saved log (.txt or .htm) of that name
    // exists.
    static QString FreeLogFileBaseName();

    // Saved logs older than `days` days (by the stamp in their names) are removed at
    // RemoveOldLogFiles and then once a day; 0 keeps all.
    void setKeepDays(int days);
    // Removes the saved logs in Logs/ older than the kept days before `now`; a line says how
    // many when any were. Returns how many were removed.
    int RemoveOldLogFiles(const QDateTime& now = QDateTime::currentDateTime());

    const std::vector<LogLine>& lines() const { return m_lines; }
    void setMaxLogLines(int value) { m_maxLogLines = value; }
    void setLogAsHtml(bool value) { m_logAsHtml = value; }
    bool logAsHtml() const { return m_logAsHtml; }
    // The clock of the date-time column; tests fix it.
    void setClock(std::function<QString()> clock) { m_clock = std::move(clock); }

signals:
    void lineAdded(const LogLine& line);
    void cleared();

private:
    QString nowText() const;
    std::size_t autoSaveLimit() const;

    std::vector<LogLine> m_lines;
    int m_maxLogLines = 0;
    bool m_logAsHtml = false;
    std::function<QString()> m_clock;
    bool m_saving = false;           // a save is under way: no automatic save inside it
    std::size_t m_nextAutoSave = 0;  // after a failed save, no new try below this many lines
    int m_keepDays = 0;
    QTimer* m_retentionTimer = nullptr;
};
