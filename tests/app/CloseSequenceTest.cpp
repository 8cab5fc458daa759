#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <csignal>
#include <vector>

#include "FileBytes.h"
#include "app/AppCore.h"
#include "app/DeviceRows.h"
#include "app/PollControl.h"
#include "app/TKovixFrm.h"
#include "core/Cp1251.h"
#include "core/ProgramFolder.h"

// Every way out of the window program runs the close sequence: devices.lst, the log file and the
// window placement are written before the process ends.
namespace {

const QString kProgram = QStringLiteral(ULM_BINARY_DIR "/ulm12db");

// The window placement is written by the close sequence only.
bool IniFileHasPlacement(const QString& path) {
    const QByteArray ini = readAll(path);
    return ini.contains("[MainFrm]") && ini.contains("NormPos=");
}

class CloseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        programfolder::set(m_dir.path());
        QString error;
        ASSERT_TRUE(m_core.Startup(&error));
        m_poll = std::make_unique<PollControl>(m_core);
        m_window = std::make_unique<TKovixFrm>(m_core, *m_poll);
    }
    void TearDown() override {
        m_window.reset();
        m_poll.reset();
    }
    QStringList logTexts() const {
        QStringList texts;
        for (int i = 0; i < m_window->logList()->topLevelItemCount(); ++i)
            texts << m_window->logList()->topLevelItem(i)->text(2);
        return texts;
    }
    QTemporaryDir m_dir;
    AppCore m_core;
    std::unique_ptr<PollControl> m_poll;
    std::unique_ptr<TKovixFrm> m_window;
};

// The main window sits in the tray (hidden) while another window of the program is the last one
// on screen; closing that one must not end the program behind the close sequence's back.
TEST_F(CloseFixture, closingTheLastVisibleWindowDoesNotEndTheProgram) {
    QWidget graphs;
    bool stillRunningAfterGraphsClosed = false;
    QTimer::singleShot(0, [&] {
        m_window->show();
        graphs.show();
        QCoreApplication::processEvents();
        m_window->hide();  // what minimising to the tray does
        QCoreApplication::processEvents();
        graphs.close();
        // A timer, not a posted call: a quit asked for by the close ends the loop before it fires.
        QTimer::singleShot(50, [&] {
            stillRunningAfterGraphsClosed = true;
            m_window->close();  // the tray menu's "Выход"
        });
    });
    QTimer guard;  // against a hang only; a passing run never waits for it
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(60000);
    const int rc = QApplication::exec();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(stillRunningAfterGraphsClosed);
    EXPECT_TRUE(QFile::exists(m_dir.filePath("devices.lst")));
    EXPECT_EQ(QDir(m_dir.filePath("Logs")).entryList({"logfile-*"}).size(), 1);
}

TEST_F(CloseFixture, withoutATrayMinimisingKeepsTheWindowAndSaysWhyOnce) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
    m_core.settings().minimizeToTray = true;
    m_window->show();
    for (int i = 0; i < 2; ++i) {
        m_window->showMinimized();
        QCoreApplication::processEvents();
        EXPECT_TRUE(m_window->isVisible()) << "minimise " << i;
        m_window->showNormal();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(logTexts().filter(QStringLiteral("Область уведомлений недоступна")).size(), 1)
        << logTexts().join('\n').toStdString();
}

TEST_F(CloseFixture, aRefusedCloseShowsPollingAsStopped) {
    TDevItem d;
    d.InUse = true;
    d.Checked = true;
    d.DevNumber = QStringLiteral("77");
    d.ConnType = 2;
    d.SockIP = QStringLiteral("127.0.0.1");
    d.SockPort = 1;  // nothing listens
    m_core.devices().FillSlot(0, d);
    m_window->FillDeviceList();
    QString shown;
    m_window->showError = [&](const QString&, const QString& text) { shown = text; };
    // A folder where devices.lst should be: the list cannot be written.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("devices.lst/x")));
    m_window->StartPolling();
    ASSERT_TRUE(m_poll->PollRunning());
    EXPECT_FALSE(m_window->close());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Не удалось записать список приборов")))
        << shown.toStdString();
    EXPECT_FALSE(m_poll->PollRunning());
    EXPECT_TRUE(m_window->action("TBStop")->isChecked());
    EXPECT_FALSE(m_window->action("TBStart")->isChecked());
    EXPECT_EQ(m_window->action("NPoll")->text(), QStringLiteral("Запустить опрос"));
    EXPECT_EQ(m_window->deviceList()->topLevelItem(0)->text(ColStatus), QStringLiteral("Ожидание"));
}

// systemd hears "stopping" when the close begins, not after the wait for the poll thread.
TEST_F(CloseFixture, theCloseSequenceSaysItBeginsWhilePollingStillRuns) {
    TDevItem d;
    d.InUse = true;
    d.Checked = true;
    d.DevNumber = QStringLiteral("78");
    d.ConnType = 2;
    d.SockIP = QStringLiteral("127.0.0.1");
    d.SockPort = 1;  // nothing listens
    m_core.devices().FillSlot(0, d);
    m_window->FillDeviceList();
    std::vector<bool> pollingAtStart;
    QObject::connect(m_window.get(), &TKovixFrm::closeStarted,
                     [&] { pollingAtStart.push_back(m_poll->PollRunning()); });
    m_window->show();
    m_window->StartPolling();
    ASSERT_TRUE(m_poll->PollRunning());
    m_window->CloseWithoutAsking();
    EXPECT_EQ(pollingAtStart, std::vector<bool>{true});
    EXPECT_FALSE(m_poll->PollRunning());
}

// The window program under the offscreen platform, ended by a signal.
class SignalCase : public ::testing::TestWithParam<int> {};

TEST_P(SignalCase, runsTheCloseSequenceWithoutAskingAndExitsZero) {
    QTemporaryDir dir;
    // ConfirmExit would ask; a signal is not a person at the keyboard.
    QFile ini(dir.filePath("ulm12db.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Main]\r\nConfirmExit=1\r\n");
    ini.close();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(kProgram, {"--folder", dir.path()});
    ASSERT_TRUE(p.waitForStarted(10000));
    // The signal handlers are in place before the folders are made.
    for (int i = 0; i < 300 && !QDir(dir.filePath("Reports")).exists(); ++i) p.waitForFinished(100);
    ASSERT_TRUE(QDir(dir.filePath("Reports")).exists());
    ::kill(pid_t(p.processId()), GetParam());
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
    EXPECT_EQ(readAll(dir.filePath("devices.lst")), QByteArray("\r\n[Main]\r\nItems=0\r\n"));
    const QStringList logs = QDir(dir.filePath("Logs")).entryList({"logfile-*.txt"});
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(cp1251::decode(readAll(dir.filePath("Logs/" + logs[0])))
                    .contains(QStringLiteral("Запуск Ulm12DB v0.68")));
    EXPECT_TRUE(IniFileHasPlacement(dir.filePath("ulm12db.ini")));
    EXPECT_FALSE(QFile::exists(dir.filePath("base.mdb-wal")));
}

INSTANTIATE_TEST_SUITE_P(Window, SignalCase, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM  ? std::string("SIGTERM")
                                    : info.param == SIGHUP ? std::string("SIGHUP")
                                                           : std::string("SIGINT");
                         });

}  // namespace
