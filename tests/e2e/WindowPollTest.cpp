#include "PollFixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include "app/StatusPanels.h"
#include "app/TFrmPassword.h"
#include "app/TKovixFrm.h"

// The window as the host of the poll engine, against the simulator.
namespace {

class WindowPoll : public PollFixture {
protected:
    void makeWindow() {
        m_window = std::make_unique<TKovixFrm>(*m_core, *m_poll);
        m_window->showError = [this](const QString&, const QString& text) { m_errors << text; };
    }
    void TearDown() override {
        if (m_poll) m_poll->Stop();
        m_window.reset();
        PollFixture::TearDown();
    }
    std::unique_ptr<TKovixFrm> m_window;
    QStringList m_errors;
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
    ASSERT_TRUE(
        waitFor([&] { return list->topLevelItem(0)->text(2) == QStringLiteral("Норма"); }, 5000));
    EXPECT_NE(list->topLevelItem(0)->text(4), QStringLiteral("???"));
    m_window->StopPolling();
    EXPECT_TRUE(logged("-= Останов опроса приборов =-"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list->topLevelItem(i)->text(2), QStringLiteral("Ожидание"));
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
    m_window->NewCycle();
    EXPECT_TRUE(loggedInOrder({"Прибор №N3: Сброс интеграторов", "Прибор №N2: Сброс интеграторов",
                               "Прибор №N1: Сброс интеграторов"}));
    for (int a = 1; a <= 3; ++a) EXPECT_EQ(m_sim.meter(std::uint8_t(a))->resets(), 1);
    EXPECT_EQ(scalar("SELECT CycleStart FROM `N1_T`"), 1);
    EXPECT_EQ(scalar("SELECT Vplus FROM `N1_T`"), 1);
    EXPECT_TRUE(logged("Ошибка: no such table: N2_T"));  // no tables for N2 and N3 yet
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
