#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

class QProcess;

// What only a spreadsheet program can do for the reports: printing a workbook and turning an old
// .xls template into .xlsx. Both go through LibreOffice in headless mode when it is installed.
namespace office {

QString SofficePath();  // empty when LibreOffice is not installed
// Prints on the default printer and waits for it; false with the line to log. For the command
// line, where nothing else has to go on meanwhile.
bool Print(const QString& workbook, QString* message);
bool ConvertToXlsx(const QString& xls, const QString& folder, QString* message);

// LibreOffice runs in the background, one command after another (a second headless LibreOffice
// started while one runs would hand its work over to the first). No call waits: the window and
// the poll thread's calls into it go on while a print runs. Each command ends with `done`, on
// the main thread, after at most `timeoutMs`. Lives on the main thread.
class Queue : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(bool ok, const QString& message)>;
    explicit Queue(QObject* parent = nullptr);
    ~Queue() override;

    void print(const QString& workbook, Done done);
    void convertToXlsx(const QString& xls, const QString& folder, Done done);
    // A command is running or waiting.
    bool busy() const { return m_running || !m_waiting.empty(); }
    void setTimeout(int ms) { m_timeoutMs = ms; }

private:
    struct Command {
        QStringList args;
        Done done;
    };
    void enqueue(QStringList args, Done done);
    void startNext();
    void finish(bool ok, const QString& message);

    std::deque<Command> m_waiting;
    Done m_current;
    QProcess* m_process = nullptr;
    bool m_running = false;
    QTimer m_timeout;
    int m_timeoutMs = 120000;
};

}  // namespace office
