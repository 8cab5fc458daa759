/*
 * Runs LibreOffice without a window to print a workbook or to turn an .xls file into .xlsx, in one
 * of two ways. Print and ConvertToXlsx block through run, while Queue starts one process at a time
 * and reports back through signals. Both ways build the same command lines from printArgs,
 * convertArgs and headless. In Queue, enqueue adds a command and starts it when nothing is
 * running. The process's finished or errorOccurred signal, or the single-shot timer, then calls
 * finish, which drops the process, calls `done` and starts the next command.
 */
#include "reports/Office.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace office {

namespace {
const QString kMissing = QStringLiteral(
    "LibreOffice не установлен: печать отчетов и преобразование шаблонов .xls недоступны");
// The blocking limit of 120 s, the same as Queue's default m_timeoutMs.
constexpr int kWaitMs = 120000;

QStringList headless(const QStringList& args) {
    return QStringList{QStringLiteral("--headless"), QStringLiteral("--norestore")} + args;
}

QStringList printArgs(const QString& workbook) {
    return {QStringLiteral("-p"), workbook};
}

QStringList convertArgs(const QString& xls, const QString& folder) {
    return {QStringLiteral("--convert-to"), QStringLiteral("xlsx"), QStringLiteral("--outdir"),
            folder, xls};
}

QString failureText(QProcess& p) {
    const QString err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    return QStringLiteral("Ошибка LibreOffice: ") +
           (err.isEmpty() ? QStringLiteral("код завершения %1").arg(p.exitCode()) : err);
}

// Writes `*message` only on failure. A timeout, a crash or a nonzero exit code all kill the
// process and take the text from its stderr, or from the exit code when stderr is empty.
bool run(const QStringList& args, QString* message) {
    const QString soffice = SofficePath();
    if (soffice.isEmpty()) {
        *message = kMissing;
        return false;
    }
    QProcess p;
    p.start(soffice, headless(args));
    if (!p.waitForFinished(kWaitMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        p.kill();
        p.waitForFinished(1000);
        *message = failureText(p);
        return false;
    }
    return true;
}
}  // namespace

QString SofficePath() {
    // The first name found on the PATH wins, so "soffice" is preferred over "libreoffice".
    for (const char* name : {"soffice", "libreoffice"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty()) return path;
    }
    return QString();
}

bool Print(const QString& workbook, QString* message) {
    return run(printArgs(workbook), message);
}

bool ConvertToXlsx(const QString& xls, const QString& folder, QString* message) {
    return run(convertArgs(xls, folder), message);
}

Queue::Queue(QObject* parent) : QObject(parent) {
    m_timeout.setSingleShot(true);
    // Disconnecting before kill keeps the finished signal of the killed process from calling
    // finish a second time.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        if (!m_process) return;
        m_process->disconnect(this);
        m_process->kill();
        finish(false,
               QStringLiteral("Ошибка LibreOffice: нет ответа за %1 с").arg(m_timeoutMs / 1000));
    });
}

// Disconnecting keeps the process's signals from reaching this object while it is being destroyed.
// The `done` of the running command and of any waiting one is not called.
Queue::~Queue() {
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void Queue::print(const QString& workbook, Done done) {
    enqueue(printArgs(workbook), std::move(done));
}

void Queue::convertToXlsx(const QString& xls, const QString& folder, Done done) {
    enqueue(convertArgs(xls, folder), std::move(done));
}

// While a command runs, the new one only waits; finish starts it later.
void Queue::enqueue(QStringList args, Done done) {
    m_waiting.push_back({std::move(args), std::move(done)});
    if (!m_running) startNext();
}

void Queue::startNext() {
    // Without LibreOffice each waiting command ends at once with kMissing, and the loop goes on to
    // the next, so the whole queue empties in one call.
    while (!m_running && !m_waiting.empty()) {
        Command c = std::move(m_waiting.front());
        m_waiting.pop_front();
        const QString soffice = SofficePath();
        if (soffice.isEmpty()) {
            if (c.done) c.done(false, kMissing);
            continue;
        }
        m_running = true;
        m_current = std::move(c.done);
        m_process = new QProcess(this);
        connect(m_process, &QProcess::finished, this,
                [this](int code, QProcess::ExitStatus status) {
                    const bool ok = status == QProcess::NormalExit && code == 0;
                    finish(ok, ok ? QString() : failureText(*m_process));
                });
        // Only a failure to start ends the command here. Other errors are left to the finished
        // signal or the timer.
        connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                finish(false, QStringLiteral("Ошибка LibreOffice: ") + m_process->errorString());
        });
        m_timeout.start(m_timeoutMs);
        m_process->start(soffice, headless(c.args));
    }
}

// The process is cleared and m_running reset before `done` is called, so a `done` that enqueues a
// new command sees an idle queue. deleteLater is used because finish can run inside the process's
// own signal.
void Queue::finish(bool ok, const QString& message) {
    m_timeout.stop();
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_running = false;
    Done done = std::move(m_current);
    m_current = nullptr;
    if (done) done(ok, message);
    startNext();
}

}  // namespace office
