/*
 * A Google Test base class that runs the real poll engine, with its real database, against
 * simulator meters over loopback TCP and pseudo-terminals. Tests add simulator lines first,
 * because their ports and pty paths go into the settings file and the device entries. Then they
 * call startCore, then add devices, since addDevice needs the running core. runCycles or a direct
 * Start drives the engine while waitFor pumps the main thread's events. The log helpers read the
 * core's log lines, and TearDown prints them when a test has failed.
 */
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "Simulator.h"
#include "app/AppCore.h"
#include "app/PollControl.h"
#include "core/ProgramFolder.h"
#include "store/Database.h"

// The real poll engine with a real database file in a temporary program folder, polling meters
// of the simulator over loopback TCP and pseudo-terminals.
class PollFixture : public ::testing::Test {
protected:
    // The program folder is pointed at the temporary directory before any test runs, and startCore
    // writes the settings file there.
    void SetUp() override { programfolder::set(m_dir.path()); }
    void TearDown() override {
        if (HasFailure() && m_core)
            for (const LogLine& l : m_core->log().lines())
                std::printf("  log %d: %s\n", l.level, qUtf8Printable(l.text));
        // The engine is stopped before the simulator, so the simulator's lines still exist while
        // the poll thread ends.
        if (m_poll) m_poll->Stop();
        m_sim.stop();
    }

    // Writes the settings file and starts the program's core on it.
    void startCore(const QByteArray& ini) {
        QFile f(m_dir.filePath("ulm12db.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        m_core = std::make_unique<AppCore>();
        QString error;
        ASSERT_TRUE(m_core->Startup(&error)) << error.toStdString();
        m_poll = std::make_unique<PollControl>(*m_core);
        // m_answerWait defaults to 60, so a test that wants another value must set it before
        // calling startCore.
        m_poll->setAnswerWait(m_answerWait);
        // m_cycles keeps the latest cycle number the engine reported; runCycles resets it to 0 and
        // compares against it.
        QObject::connect(m_poll.get(), &PollControl::cycleFinished,
                         [this](int n) { m_cycles = n; });
    }

    int addTcpLine(std::vector<sim::MeterConfig> meters) {
        sim::LineConfig line;
        line.meters = std::move(meters);
        std::string error;
        EXPECT_TRUE(m_sim.addLine(line, &error)) << error;
        // The line just added has index lineCount() - 1.
        return m_sim.tcpPort(m_sim.lineCount() - 1);
    }
    QString addPtyLine(std::vector<sim::MeterConfig> meters, sim::ModemConfig modem = {}) {
        sim::LineConfig line;
        line.tcp = false;
        line.modem = modem;
        line.meters = std::move(meters);
        std::string error;
        EXPECT_TRUE(m_sim.addLine(line, &error)) << error;
        return QString::fromStdString(m_sim.ptyPath(m_sim.lineCount() - 1));
    }
    static sim::MeterConfig meter(std::uint8_t address, int historyHours = 24 * 400,
                                  double speed = 0) {
        sim::MeterConfig m;
        m.address = address;
        m.historyHours = historyHours;
        m.speed = speed;
        return m;
    }

    TDevItem& addDevice(const QString& number, std::uint8_t address, std::uint8_t connType,
                        int portOrTcp) {
        TDevItem d;
        d.InUse = true;
        d.Checked = true;
        d.DevName = QStringLiteral("УЛМ-12.03С");
        d.DevNumber = number;
        d.NetAddr = address;
        d.ConnType = connType;
        // With ConnType 2 (TCP), portOrTcp becomes SockPort and ComPort is fixed at 1. Otherwise
        // portOrTcp is the COM number, so 8 pairs with a "COM8=" entry under [Ports].
        d.ComPort = connType == 2 ? 1 : std::uint8_t(portOrTcp);
        d.BaudRate = 9600;
        d.SockIP = QStringLiteral("127.0.0.1");
        d.SockPort = connType == 2 ? std::uint16_t(portOrTcp) : 0;
        d.NByte = 100;
        d.NPacket = 200;
        d.NRepeat = 3;
        d.Tone = true;
        d.PhoneNo = QStringLiteral("123");
        // The returned reference points into the core's device table, so a test can still change
        // the new entry's fields.
        const int slot = m_core->devices().FindFreeSlot();
        m_core->devices().FillSlot(slot, d);
        return m_core->devices()[slot];
    }

    // Runs until `done` holds or the time is up; the main thread keeps serving the engine.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        // done() is checked before the clock, so a condition that already holds returns true even
        // with a zero timeout.
        while (!done()) {
            if (t.elapsed() > timeoutMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        return true;
    }
    bool runCycles(int cycles, int timeoutMs = 60000) {
        m_cycles = 0;
        // If Start is refused, the result is false at once, with no wait.
        if (m_poll->Start() != PollControl::StartResult::Started) return false;
        const bool ok = waitFor([&] { return m_cycles >= cycles; }, timeoutMs);
        // Stop runs even after a timeout, so no poll thread outlives the call.
        m_poll->Stop();
        return ok;
    }

    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const LogLine& l : m_core->log().lines()) out.push_back(l.text);
        return out;
    }
    int levelOf(const QString& text) const {
        for (const LogLine& l : m_core->log().lines())
            if (l.text == text) return l.level;
        // The level of the first line with exactly this text, or -1 if no line matches.
        return -1;
    }
    bool logged(const QString& text) const {
        const auto t = texts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // Whether `expected` appear in this order (not necessarily next to each other).
    bool loggedInOrder(const std::vector<QString>& expected) const {
        std::size_t k = 0;
        for (const QString& t : texts())
            if (k < expected.size() && t == expected[k]) ++k;
        return k == expected.size();
    }
    double scalar(const QString& sql) {
        auto c = m_core->database().prepare(sql);
        // The result is -1 when the statement fails to prepare or yields no row.
        return c && c->next() ? c->columnDouble(0) : -1;
    }

    QTemporaryDir m_dir;
    sim::Simulator m_sim;
    std::unique_ptr<AppCore> m_core;
    std::unique_ptr<PollControl> m_poll;
    int m_cycles = 0;
    int m_answerWait = 60;
};
