/*
 * Builds a temporary program folder for an end-to-end test and runs the program in it. The
 * constructor writes a CP1251-encoded device list that sends every meter to one local TCP port,
 * and a settings file that points the store at a PostgreSQL server. `start` then launches the
 * program on that folder. Standard output collects in one buffer that `output`, `count`,
 * `waitFor`, `httpPort` and `scrapeUntil` read from, so text already read stays visible to later
 * checks. `finish` waits for the exit and captures standard error.
 */
#pragma once

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <vector>

#include "core/Cp1251.h"
#include "core/Settings.h"
#include "service/HttpClient.h"

// A station for the end-to-end tests of a shared server: its own program folder with a device
// list of simulator meters and a settings file that points the store at a server, and the
// program running in it.
class ServerStation {
public:
    struct Meter {
        QString number;
        int address;
        QString info;
    };
    struct Options {
        int queryTimeout = 0;
        QString stationName;  // [Main] StationName, the host's name when empty
    };

    ServerStation(const DatabaseSettings& store, int tcpPort, const std::vector<Meter>& meters,
                  const Options& options) {
        // Sections are numbered from 1 and Items holds the meter count, so two meters give Items=2
        // with sections [1] and [2]. A meter with empty info gets no DevInfo line.
        QByteArray list = "[Main]\r\nItems=" + QByteArray::number(int(meters.size())) + "\r\n";
        for (std::size_t k = 0; k < meters.size(); ++k)
            list +=
                "[" + QByteArray::number(int(k) + 1) +
                "]\r\nDevNumber=" + cp1251::encode(meters[k].number) +
                (meters[k].info.isEmpty() ? QByteArray()
                                          : "\r\nDevInfo=" + cp1251::encode(meters[k].info)) +
                "\r\nNetAddr=" + QByteArray::number(meters[k].address) +
                "\r\nConnType=2\r\nSockIP=127.0.0.1\r\nSockPort=" + QByteArray::number(tcpPort) +
                "\r\n";
        write("devices.lst", list);
        // QueryTimeout is always written and StationName only when given. The database fields go
        // out as UTF-8, not CP1251.
        write("ulm12db.ini",
              "[Main]\r\nQueryTimeout=" + QByteArray::number(options.queryTimeout) +
                  (options.stationName.isEmpty()
                       ? QByteArray()
                       : "\r\nStationName=" + cp1251::encode(options.stationName)) +
                  "\r\n[Database]\r\nDriver=PostgreSQL\r\nHost=" + store.host.toUtf8() +
                  "\r\nPort=" + QByteArray::number(store.port) + "\r\nName=" + store.name.toUtf8() +
                  "\r\nUser=" + store.user.toUtf8() + "\r\n");
    }
    // Meters by number and address only.
    ServerStation(const DatabaseSettings& store, int tcpPort, const std::vector<QString>& numbers,
                  const std::vector<int>& addresses, int queryTimeout = 0)
        : ServerStation(store, tcpPort, metersOf(numbers, addresses), {queryTimeout, {}}) {}
    ~ServerStation() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            // The process gets up to a minute to end after terminate, then it is killed, with up
            // to ten more seconds for the kill to take hold.
            if (!m_process.waitForFinished(60000)) m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    ServerStation(const ServerStation&) = delete;
    ServerStation& operator=(const ServerStation&) = delete;

    void write(const QString& name, const QByteArray& bytes) {
        QFile f(m_dir.filePath(name));
        // A failed open records a fatal failure but returns only from write, so the caller carries
        // on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // `ulm12db --web-user add`, the password given on standard input.
    int addWebUser(const QString& user, const QString& password) {
        QProcess p;
        p.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
                {"--folder", m_dir.path(), "--web-user", "add", user});
        p.write(password.toUtf8() + '\n');
        // Closing the channel ends standard input after the single password line.
        p.closeWriteChannel();
        p.waitForFinished(120000);
        // A normal exit gives its exit code and a crash gives -1.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    void start(const QStringList& extra) {
        // Standard error stays apart from the output buffer and is read only by finish.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(ULM_BINARY_DIR "/ulm12db"),
                        QStringList{"--folder", m_dir.path()} + extra);
    }
    // Output so far, collected while waiting.
    const QString& output() {
        // Reading drains the process's pending output, so the text is appended to keep everything
        // seen so far.
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }
    // Counts over all output since start, including text seen by earlier calls.
    int count(const QString& text) { return int(output().count(text)); }
    bool waitFor(const std::function<bool()>& done, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        // Done is tested before the clock, so a condition that already holds returns true even
        // with a zero timeout.
        while (!done()) {
            if (t.elapsed() > timeoutMs) return false;
            m_process.waitForReadyRead(50);
        }
        return true;
    }
    int finish(int timeoutMs = 120000) {
        m_process.waitForFinished(timeoutMs);
        output();
        // Standard error is read only here, once the wait has ended.
        m_error = QString::fromUtf8(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    const QString& errorOutput() const { return m_error; }
    // The port of the HTTP listener, from the program's line about it (0 when none yet).
    quint16 httpPort() {
        static const QRegularExpression kListening(
            QStringLiteral("HTTP: http://127\\.0\\.0\\.1:(\\d+)/"));
        // With no match yet, the empty capture converts to 0.
        return quint16(kListening.match(output()).captured(1).toUInt());
    }
    // Scrapes the metrics until `done` holds for them, at most 600 times, 100 ms apart.
    QByteArray scrapeUntil(quint16 port, const std::function<bool(const QByteArray&)>& done) {
        QByteArray text;
        // At most about a minute of sleeps, plus the time each request takes.
        for (int i = 0; i < 600; ++i) {
            text = httpGet(port, "/metrics").body;
            if (done(text)) return text;
            QThread::msleep(100);
            // Keeps the output buffer current, since no waitFor runs during the scrapes.
            output();
        }
        // The failure is non-fatal, and the last body is still returned.
        ADD_FAILURE() << "metrics never got there:\n" << text.constData();
        return text;
    }
    QString folder() const { return m_dir.path(); }
    void terminate() { m_process.terminate(); }

private:
    static std::vector<Meter> metersOf(const std::vector<QString>& numbers,
                                       const std::vector<int>& addresses) {
        std::vector<Meter> meters;
        for (std::size_t k = 0; k < numbers.size(); ++k)
            meters.push_back({numbers[k], addresses[k], {}});
        return meters;
    }

    // Declared before the process, so the folder outlives it during destruction.
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_output, m_error;
};
