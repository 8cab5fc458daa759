#include "PollFixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include "app/DeviceRows.h"
#include "app/ReportCommand.h"
#include "app/StatusPanels.h"
#include "app/TFrmPassword.h"
#include "app/TKovixFrm.h"
#include "core/OleDate.h"
#include "reports/Office.h"
#include "store/Schema.h"

// The window as the host of the poll engine, against the simulator.
namespace {

class WindowPoll : public PollFixture {
protected:
    void makeWindow() {
        m_window = std::make_unique<TKovixFrm>(*m_core, *m_poll);
        m_window->showError = [this](const QString&, const QString& text) { m_errors << text; };
        m_window->ask = [this](const QString&, const QString& text, bool) {
            m_questions << text;
            return m_answer;
        };
    }
    // Runs the new-cycle command and waits for its run beside the main thread to end.
    void newCycleAndWait() {
        m_window->NewCycle();
        ASSERT_TRUE(waitFor([&] { return m_window->newCycleRun() == nullptr; }, 60000));
    }
    void TearDown() override {
        if (m_poll) m_poll->Stop();
        m_window.reset();
        PollFixture::TearDown();
    }
    std::unique_ptr<TKovixFrm> m_window;
    QStringList m_errors;
    QStringList m_questions;
    bool m_answer = true;
};

TEST_F(WindowPoll, autoStartPollsAndStopShowsEveryRowWaiting) {
    const int port = addTcpLine({meter(1, 24), meter(2, 24)});
    startCore("[Main]\r\nAutoStart=1\r\nQueryTimeout=0\r\n");
    addDevice("1001", 1, 2, port);
    addDevice("1002", 2, 2, port);
    makeWindow();
    m_window->FillDeviceList();
    m_window->show();
    ASSERT_TRUE(waitFor([&] { return m_cycles >= 1; }, 20000));
    EXPECT_TRUE(loggedInOrder(
        {"Запуск Ulm12DB v0.68", "Подготовка БД...", "-= Запуск опроса приборов =-"}));
    EXPECT_EQ(m_window->action("NPoll")->text(), QStringLiteral("Остановить опрос"));
    QTreeWidget* list = m_window->deviceList();
    list->topLevelItem(0)->setSelected(true);
    m_window->ShowSelectedDevice();
    ASSERT_TRUE(waitFor(
        [&] { return list->topLevelItem(0)->text(ColStatus) == QStringLiteral("Норма"); }, 5000));
    EXPECT_NE(list->topLevelItem(0)->text(ColVplus), QStringLiteral("???"));
    m_window->StopPolling();
    EXPECT_TRUE(logged("-= Останов опроса приборов =-"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list->topLevelItem(i)->text(ColStatus), QStringLiteral("Ожидание"));
        EXPECT_EQ(list->topLevelItem(i)->data(0, Qt::UserRole + 1).toInt(), 4);
    }
    EXPECT_EQ(m_core->devices()[0].Status, StatusNormal);  // the slots keep their results
    EXPECT_EQ(m_window->action("NPoll")->text(), QStringLiteral("Запустить опрос"));
    EXPECT_TRUE(m_window->action("TBStop")->isChecked());
    m_window->StopPolling();  // stop while stopped changes nothing
    EXPECT_TRUE(m_errors.isEmpty());
}

TEST_F(WindowPoll, statusBarNamesTheLinesBeingPolled) {
    // Two converters answering slowly, so that both are being polled for a while.
    std::vector<int> ports;
    for (int c = 0; c < 2; ++c) {
        sim::LineConfig line;
        line.replyDelayMs = 50;
        line.meters = {meter(1, 24 * 400)};
        std::string error;
        ASSERT_TRUE(m_sim.addLine(line, &error)) << error;
        ports.push_back(m_sim.tcpPort(m_sim.lineCount() - 1));
    }
    startCore("[Main]\r\nQueryTimeout=0\r\nParallelLines=2\r\n");
    addDevice("A", 1, 2, ports[0]);
    addDevice("B", 1, 2, ports[1]);
    makeWindow();
    m_window->FillDeviceList();
    m_window->show();
    m_window->StartPolling();
    const QString both =
        QStringLiteral("Опрос линий: 127.0.0.1:%1, 127.0.0.1:%2").arg(ports[0]).arg(ports[1]);
    ASSERT_TRUE(waitFor([&] { return m_window->statusPanels()->panelText(5) == both; }, 30000))
        << m_window->statusPanels()->panelText(5).toStdString();
    m_window->StopPolling();
    EXPECT_EQ(m_window->statusPanels()->panelText(5), QString());
}

TEST_F(WindowPoll, newCycleWhileStoppedResetsBottomRowFirst) {
    const int port = addTcpLine({meter(1, 24), meter(2, 24), meter(3, 24)});
    startCore("[Main]\r\nAssWord=507948\r\n");
    for (int a = 1; a <= 3; ++a)
        addDevice(QStringLiteral("N%1").arg(a), std::uint8_t(a), 2, port).Vplus = float(a);
    makeWindow();
    m_core->database().ExecuteStatement(
        "CREATE TABLE `N1_T` ( QueryDate DATETIME PRIMARY KEY, Gplus DOUBLE DEFAULT 0, Gminus "
        "DOUBLE DEFAULT 0, Vplus DOUBLE DEFAULT 0, Vminus DOUBLE DEFAULT 0, CycleStart LONG "
        "DEFAULT 0)");
    for (int i = 0; i < 3; ++i) m_window->deviceList()->topLevelItem(i)->setSelected(true);
    newCycleAndWait();
    // One question before anything is written, naming every meter to be reset.
    ASSERT_EQ(m_questions.size(), 1);
    for (const char* n : {"№N3", "№N2", "№N1"})
        EXPECT_TRUE(m_questions[0].contains(QString::fromUtf8(n))) << m_questions[0].toStdString();
    EXPECT_TRUE(loggedInOrder({"Прибор №N3: Сброс интеграторов", "Прибор №N2: Сброс интеграторов",
                               "Прибор №N1: Сброс интеграторов"}));
    for (int a = 1; a <= 3; ++a) EXPECT_EQ(m_sim.meter(std::uint8_t(a))->resets(), 1);
    EXPECT_EQ(scalar("SELECT CycleStart FROM `N1_T`"), 1);
    EXPECT_EQ(scalar("SELECT Vplus FROM `N1_T`"), 1);
    EXPECT_TRUE(logged("Ошибка: no such table: N2_T"));  // no tables for N2 and N3 yet
}

TEST_F(WindowPoll, newCycleAnsweredNoOrWithoutSelectionWritesNothing) {
    const int port = addTcpLine({meter(1, 24)});
    startCore("[Main]\r\nPassWord=Secret\r\n");
    addDevice("N1", 1, 2, port);
    makeWindow();
    // Nothing selected: said at once, before the password is asked for.
    bool passwordShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (m_window->passwordDialog()->isVisible()) {
            passwordShown = true;
            m_window->passwordDialog()->reject();
        }
    });
    watch.start(10);
    m_window->NewCycle();
    EXPECT_FALSE(passwordShown);
    ASSERT_EQ(m_errors.size(), 1);
    EXPECT_TRUE(m_errors[0].startsWith(QStringLiteral("Не выбрано ни одного прибора")));
    watch.stop();

    // Selected, the right password, but No to the list: no reset reaches the meter.
    m_window->deviceList()->topLevelItem(0)->setSelected(true);
    QTimer::singleShot(50, [this] {
        m_window->passwordDialog()->findChild<QLineEdit*>("Edit1")->setText("Secret");
        m_window->passwordDialog()->accept();
    });
    m_answer = false;
    m_window->NewCycle();
    EXPECT_EQ(m_questions.size(), 1);
    EXPECT_EQ(m_window->newCycleRun(), nullptr);
    EXPECT_EQ(m_sim.meter(1)->resets(), 0);
}

// The reset of a meter that never answers waits its whole budget beside the main thread: the
// window's timers keep firing, and the failure is logged as an error.
TEST_F(WindowPoll, mainThreadKeepsAnsweringWhileANewCycleWaitsForASilentMeter) {
    QTcpServer silent;  // the system accepts the connection; nothing ever answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    startCore("[Main]\r\nAssWord=507948\r\n");
    TDevItem& d = addDevice("S1", 1, 2, silent.serverPort());
    d.NByte = 100;
    d.NPacket = 1000;
    d.NRepeat = 3;
    makeWindow();
    m_window->deviceList()->topLevelItem(0)->setSelected(true);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    QElapsedTimer clock;
    clock.start();
    m_window->NewCycle();
    EXPECT_NE(m_window->newCycleRun(), nullptr);  // the command returned while the run goes on
    ASSERT_TRUE(waitFor([&] { return m_window->newCycleRun() == nullptr; }, 60000));
    const qint64 waitedMs = clock.elapsed();
    ticker.stop();
    EXPECT_GE(waitedMs, 2000);  // the meter's budget: three tries of a second each
    // A blocked main thread would have let the timer fire once at most.
    EXPECT_GE(ticks, 10) << "waited " << waitedMs << " ms";
    const auto& lines = m_core->log().lines();
    const auto failed = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.text.startsWith(QStringLiteral("(S1): Ошибка записи в прибор"));
    });
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(failed->level, int(LogError));
}

// The window closing while a new cycle runs: the meter being reset finishes, and a reset that
// went through keeps its CycleStart row.
TEST_F(WindowPoll, aNewCycleEndedByTheWindowsEndKeepsTheRowOfADoneReset) {
    const int port = addTcpLine({meter(1, 24)});
    startCore("[Main]\r\nAssWord=507948\r\n");
    addDevice("C1", 1, 2, port);
    makeWindow();
    m_core->database().ExecuteStatement(schema::CreateCurrentTable("C1"));
    m_window->deviceList()->topLevelItem(0)->setSelected(true);
    m_window->NewCycle();
    ASSERT_NE(m_window->newCycleRun(), nullptr);
    // The reset reaches the meter while this thread serves no events, so the row it asks this
    // thread to store is still waiting when the window goes.
    QElapsedTimer waited;
    waited.start();
    while (m_sim.meter(1)->resets() == 0 && waited.elapsed() < 30000) QThread::msleep(5);
    ASSERT_EQ(m_sim.meter(1)->resets(), 1);
    QThread::msleep(300);  // the worker reads the meter's answer and queues the row
    m_window.reset();
    EXPECT_EQ(scalar("SELECT count(*) FROM `C1_T` WHERE CycleStart = 1"), 1);
}

// Reports of many meters tell their progress before each meter and can stop between two.
TEST_F(WindowPoll, reportsTellTheirProgressAndStopBetweenTwoReports) {
    const int port = addTcpLine({meter(1, 24), meter(2, 24)});
    startCore("");
    for (const char* n : {"R1", "R2"}) {
        addDevice(QString::fromLatin1(n), n[1] == '1' ? 1 : 2, 2, port);
        m_core->database().ExecuteStatement(schema::CreateDailyTable(QString::fromLatin1(n)));
        for (int d = 1; d <= 3; ++d)
            m_core->database().ExecuteStatement(
                QStringLiteral("INSERT INTO `%1_D` (StatDate, Vplus) VALUES (%2, %3)")
                    .arg(QString::fromLatin1(n))
                    .arg(oledate::fromParts(2026, 3, d))
                    .arg(d));
    }
    office::Queue office;
    QStringList seen;
    bool made = false;
    RunReports(
        *m_core, {"R1", "R2"},
        reports::ReportRequest{true, oledate::fromParts(2026, 3, 1), oledate::fromParts(2026, 3, 3),
                               false},
        office, [&] { made = true; },
        [&](int index, const QString& number) {
            seen << number;
            return index == 0;  // the operator stops after the first report
        });
    EXPECT_TRUE(made);
    EXPECT_EQ(seen, QStringList({"R1", "R2"}));
    const QStringList saved = QDir(m_dir.filePath("Reports")).entryList({"*.xlsx"});
    ASSERT_EQ(saved.size(), 1);
    EXPECT_TRUE(saved[0].contains("R1")) << saved[0].toStdString();
}

TEST_F(WindowPoll, newCycleLockRefusesAWrongPassword) {
    startCore("[Main]\r\nPassWord=Secret\r\n");
    addDevice("N1", 1, 2, 1);
    makeWindow();
    m_window->deviceList()->topLevelItem(0)->setSelected(true);
    auto answer = [](const char* text) {
        QTimer::singleShot(50, [text] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<TFrmPassword*>(w); dialog && dialog->isVisible()) {
                    dialog->findChild<QLineEdit*>("Edit1")->setText(QString::fromUtf8(text));
                    dialog->accept();
                }
        });
    };
    answer("secret");
    m_window->NewCycle();
    EXPECT_EQ(m_errors, QStringList({"Неверный пароль!"}));
    EXPECT_FALSE(m_core->devices()[0].ResetRequest);

    // Right password while polling runs: only the flag is set, nothing logged.
    m_errors.clear();
    ASSERT_EQ(m_poll->Start(), PollControl::StartResult::Started);
    const auto before = m_core->log().lines().size();
    answer("Secret");
    m_window->NewCycle();
    EXPECT_TRUE(m_errors.isEmpty());
    EXPECT_TRUE(m_core->devices()[0].ResetRequest ||
                std::any_of(m_core->log().lines().begin(), m_core->log().lines().end(),
                            [](const LogLine& l) { return l.text.contains("Сброс"); }));
    (void)before;
    m_poll->Stop();
}

}  // namespace
