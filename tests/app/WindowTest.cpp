#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "about/TAboutForm.h"
#include "app/AppCore.h"
#include "app/DevicePanel.h"
#include "app/PollControl.h"
#include "app/StatusPanels.h"
#include "app/TDevParForm.h"
#include "app/TKovixFrm.h"
#include "app/TSettingsFrm.h"
#include "app/TSqlTestFrm.h"
#include "core/IniFile.h"
#include "core/OleDate.h"
#include "core/ProgramFolder.h"
#include "store/Schema.h"

namespace {

TDevItem polled(const QString& number, int status) {
    TDevItem d;
    d.InUse = true;
    d.Checked = true;
    d.DevName = QStringLiteral("УЛМ-12.03С");
    d.DevNumber = number;
    d.Status = status;
    return d;
}

TEST(PanelTest, panelCases) {
    EXPECT_FALSE(ComputePanel(nullptr).selected);

    TDevItem waiting = polled("1", StatusWaiting);
    waiting.Vplus = 5;
    PanelView v = ComputePanel(&waiting);
    EXPECT_EQ(v.dateTime, QStringLiteral("Неизвестно"));
    EXPECT_EQ(v.gcurr, QStringLiteral("???"));
    EXPECT_EQ(v.twork, QStringLiteral("???"));
    EXPECT_FALSE(v.chartVisible);

    TDevItem added = polled("2", StatusStopped);
    v = ComputePanel(&added);
    EXPECT_EQ(v.dateTime, QStringLiteral("Неизвестно"));
    EXPECT_EQ(v.gcurr, QStringLiteral("0.0000 м3/ч"));
    EXPECT_EQ(v.vminus, QStringLiteral("0.0000 м3"));
    EXPECT_FALSE(v.chartVisible);  // no history

    TDevItem history = polled("3", StatusNormal);
    history.HistoryValid = true;
    history.Gplus = 2.5f;
    history.Twork = 3725;
    history.LastQuery = oledate::fromParts(2024, 3, 5, 7, 8, 9);
    for (int i = 0; i < kFlowHistorySize; ++i)
        history.FlowHistory[std::size_t(i)] = float(-3 + (i % 6));
    v = ComputePanel(&history);
    EXPECT_TRUE(v.chartVisible);
    EXPECT_DOUBLE_EQ(v.scale, 3);
    EXPECT_EQ(v.maxText, QStringLiteral("3.0000"));
    EXPECT_EQ(v.minText, QStringLiteral("-3.0000"));
    EXPECT_EQ(v.twork, QStringLiteral("1:02:05"));
    EXPECT_EQ(v.dateTime, QStringLiteral("05.03.2024 в 07:08:09"));
    EXPECT_EQ(v.gcurr, QStringLiteral("2.5000 м3/ч"));

    TDevItem zeros = polled("4", StatusNormal);
    zeros.HistoryValid = true;
    v = ComputePanel(&zeros);
    EXPECT_DOUBLE_EQ(v.scale, 0);
    EXPECT_EQ(v.maxText, QStringLiteral("0.0000"));
    EXPECT_EQ(v.minText, QStringLiteral("-0.0000"));

    DevicePanel panel;
    panel.show(ComputePanel(nullptr));
    EXPECT_FALSE(panel.findChild<QLabel*>("LNotSel")->isHidden());
    EXPECT_TRUE(panel.findChild<QLabel*>("LGcurr")->isHidden());
    panel.show(ComputePanel(&history));
    EXPECT_TRUE(panel.findChild<QLabel*>("LNotSel")->isHidden());
    EXPECT_EQ(panel.findChild<QLabel*>("LDevNumber")->text(), QStringLiteral("3"));
    EXPECT_FALSE(panel.findChild<QWidget*>("DGG")->isHidden());
}

TEST(StatusTest, countsAndRowColours) {
    DeviceTable devices;
    const int statuses[] = {StatusNormal,  StatusNormal,  StatusLinkError,
                            StatusWaiting, StatusStopped, StatusPolling};
    for (int i = 0; i < 6; ++i) devices.FillSlot(i * 3, polled(QString::number(i), statuses[i]));
    StatusPanels panels;
    panels.setCounts(CountStatuses(devices));
    EXPECT_EQ(panels.panelText(1), QStringLiteral("Всего: 6"));
    EXPECT_EQ(panels.panelText(2), QStringLiteral("Норма: 2"));
    EXPECT_EQ(panels.panelText(3), QStringLiteral("Ошибка: 1"));
    EXPECT_EQ(panels.panelText(4), QStringLiteral("Остан.: 1"));  // status 4 only, not 0
    EXPECT_EQ(panels.panelText(5), QString());
    panels.setBusyLines({"COM3", "192.168.0.7:4001"});
    EXPECT_EQ(panels.panelText(5), QStringLiteral("Опрос линий: COM3, 192.168.0.7:4001"));
    EXPECT_EQ(panels.toolTip(), panels.panelText(5));
    panels.setBusyLines({});
    EXPECT_EQ(panels.panelText(5), QString());

    struct Case {
        int icon;
        QColor color;
    };
    for (const Case& c :
         {Case{0, QColor("#FFFAED")}, Case{4, QColor("#FFFAED")}, Case{1, QColor("#E7FEE7")},
          Case{2, QColor("#FEE7E7")}, Case{3, QColor("#EDFAFF")}, Case{5, QColor()}})
        EXPECT_EQ(TKovixFrm::RowColor(c.icon), c.color) << c.icon;

    panels.SetActivityIcon(40, false);
    EXPECT_EQ(panels.activityIcon(), 7);  // out of range: ignored
    panels.SetActivityIcon(29, true);
    EXPECT_EQ(panels.activityIcon(), 29);
    EXPECT_TRUE(panels.flashing());
}

class DeviceDialogTest : public ::testing::Test {
public:
    Settings settings;
    DeviceTable devices;
    TDevParForm dialog{settings, devices};
    template <typename T>
    T* c(const char* name) {
        return dialog.findChild<T*>(name);
    }
};

TEST_F(DeviceDialogTest, checksAndMessages) {
    devices.FillSlot(0, polled("ABC", StatusWaiting));
    struct Case {
        const char* name;
        std::function<void(DeviceDialogTest&)> edit;
        QString message;
    };
    const std::vector<Case> cases = {
        {"empty number", [](DeviceDialogTest&) {}, "Не задан номер прибора"},
        {"number differing only in case",
         [](DeviceDialogTest& t) { t.c<QLineEdit>("EDevNum")->setText("abc"); },
         "Прибор с таким номером уже есть в списке"},
        {"modem without phone",
         [](DeviceDialogTest& t) {
             t.c<QLineEdit>("EDevNum")->setText("X1");
             t.c<QRadioButton>("RBModem")->click();
         },
         "Не задан номер телефона"},
        {"serial without speed",
         [](DeviceDialogTest& t) {
             t.c<QLineEdit>("EDevNum")->setText("X1");
             t.c<QComboBox>("CBBaud")->setCurrentIndex(-1);
         },
         "Не задана скорость передачи по последовательному порту"},
        {"serial without port",
         [](DeviceDialogTest& t) {
             t.c<QLineEdit>("EDevNum")->setText("X1");
             t.c<QComboBox>("CBPort")->setCurrentIndex(-1);
         },
         "Не задан номер последовательного порта"},
        {"Ethernet with an empty address is accepted",
         [](DeviceDialogTest& t) {
             t.c<QLineEdit>("EDevNum")->setText("X1");
             t.c<QRadioButton>("RBWinsock")->click();
         },
         ""},
    };
    for (const Case& k : cases) {
        dialog.record() = TDevItem{};
        dialog.prepareShow();
        k.edit(*this);
        EXPECT_EQ(dialog.validateAndStore(), k.message) << k.name;
    }
    EXPECT_EQ(dialog.record().ConnType, 2);
    EXPECT_EQ(dialog.record().SockPort, 10001);
    EXPECT_EQ(dialog.record().DevName, QStringLiteral("УЛМ-12.03С"));
}

TEST_F(DeviceDialogTest, timingDefaultsFollowTheConnectionType) {
    dialog.record() = TDevItem{};
    dialog.prepareShow();
    EXPECT_EQ(c<QSpinBox>("UDSerialByte")->value(), 100);
    EXPECT_EQ(c<QSpinBox>("UDSerialPacket")->value(), 400);
    EXPECT_EQ(c<QSpinBox>("UDSerialRepeat")->value(), 5);
    c<QRadioButton>("RBModem")->click();
    EXPECT_EQ(c<QSpinBox>("UDSerialByte")->value(), 400);
    EXPECT_EQ(c<QSpinBox>("UDSerialPacket")->value(), 1500);

    // Editing a device read with 4800 baud: no speed selected, OK refused.
    TDevItem odd = polled("Z", StatusWaiting);
    odd.BaudRate = 4800;
    odd.ComPort = 2;
    odd.NByte = 120;
    odd.NPacket = 300;
    odd.NRepeat = 2;
    dialog.record() = odd;
    dialog.prepareShow();
    EXPECT_EQ(c<QComboBox>("CBBaud")->currentIndex(), -1);
    EXPECT_EQ(c<QSpinBox>("UDSerialByte")->value(), 120);  // the device's own values
    EXPECT_EQ(dialog.validateAndStore(),
              QStringLiteral("Не задана скорость передачи по последовательному порту"));
    // Editing may take another device's number (only adding is checked).
    devices.FillSlot(1, polled("ABC", StatusWaiting));
    c<QComboBox>("CBBaud")->setCurrentIndex(1);
    c<QLineEdit>("EDevNum")->setText("ABC");
    EXPECT_EQ(dialog.validateAndStore(), QString());
    EXPECT_EQ(dialog.record().BaudRate, 19200);
    EXPECT_EQ(dialog.record().ComPort, 2);
}

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override {
        programfolder::set(m_dir.path());
        if (!m_ini.isEmpty()) {
            QFile f(m_dir.filePath("ulm12db.ini"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(m_ini);
        }
        QString error;
        ASSERT_TRUE(m_core.Startup(&error));
    }
    QTemporaryDir m_dir;
    QByteArray m_ini;
    AppCore m_core;
};

class SettingsDialogTest : public ProgramFixture {
protected:
    SettingsDialogTest() {
        m_ini =
            "[Serial]\r\nPacketRetry=150\r\n[Main]\r\nMaxLogLines=0\r\n[Graph]\r\nPoints=77\r\n";
    }
};

TEST_F(SettingsDialogTest, clampsStoresAndCancelKeeps) {
    TSettingsFrm dialog(m_core.settings(), m_core.settingsFile());
    dialog.prepareShow();
    EXPECT_EQ(dialog.findChild<QSpinBox*>("UDSerialRepeat")->value(),
              100);  // 150 shown as the range's end
    dialog.store();
    const IniFile reread(m_dir.filePath("ulm12db.ini"));
    EXPECT_EQ(reread.readInteger("Serial", "PacketRetry", 0), 100);
    EXPECT_EQ(reread.readInteger("Graph", "Points", 0), 1000);  // the field's own value
    EXPECT_EQ(reread.readInteger("Main", "MaxLogLines", -1), 0);
    EXPECT_EQ(reread.readInteger("Main", "QueryTimeout", -1), 5);

    // Cancel: nothing stored, but the dialog keeps what it holds.
    const QByteArray before = [&] {
        QFile f(m_dir.filePath("ulm12db.ini"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    dialog.findChild<QSpinBox*>("UDMaxPoints")->setValue(500);
    dialog.findChild<QSpinBox*>("UDPause")->setValue(99);
    dialog.reject();
    QFile f(m_dir.filePath("ulm12db.ini"));
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(m_core.settings().queryTimeout, 5);
    dialog.prepareShow();
    EXPECT_EQ(dialog.findChild<QSpinBox*>("UDMaxPoints")->value(), 500);
    EXPECT_EQ(dialog.findChild<QSpinBox*>("UDPause")->value(), 5);
}

TEST_F(SettingsDialogTest, parallelLinesIsWrittenOnlyOnceChanged) {
    TSettingsFrm dialog(m_core.settings(), m_core.settingsFile());
    dialog.prepareShow();
    auto* lines = dialog.findChild<QSpinBox*>("UDParallelLines");
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->value(), 1);
    dialog.store();
    EXPECT_FALSE(IniFile(m_dir.filePath("ulm12db.ini")).hasKey("Main", "ParallelLines"));
    dialog.prepareShow();
    lines->setValue(8);
    dialog.store();
    EXPECT_EQ(m_core.settings().parallelLines, 8);
    EXPECT_EQ(IniFile(m_dir.filePath("ulm12db.ini")).readInteger("Main", "ParallelLines", 0), 8);
    // Once in the file, the value is written back as it stands, 1 included.
    dialog.prepareShow();
    lines->setValue(1);
    dialog.store();
    EXPECT_EQ(IniFile(m_dir.filePath("ulm12db.ini")).readInteger("Main", "ParallelLines", 0), 1);
}

TEST(AboutTest, clickCountSurvivesClosing) {
    TAboutForm about;
    about.show();
    for (int i = 0; i < 5; ++i) about.iconClicked();
    about.close();
    EXPECT_EQ(about.clickCount(), 5u);
    about.show();
    EXPECT_FALSE(about.picture()->isVisible());
    about.iconClicked();
    EXPECT_TRUE(about.running());
    EXPECT_TRUE(about.picture()->isVisible());
    about.iconClicked();  // a seventh click changes nothing
    EXPECT_EQ(about.clickCount(), 6u);
    for (int i = 0; i < 335; ++i) about.tick();
    EXPECT_EQ(about.picture()->x(), 343);
    about.tick();
    EXPECT_FALSE(about.running());
    EXPECT_FALSE(about.picture()->isVisible());
    EXPECT_EQ(about.clickCount(), 0u);
}

class WindowTest : public ProgramFixture {
protected:
    void addTables(const QString& n) {
        m_core.database().ExecuteStatement(schema::CreateCurrentTable(n));
        m_core.database().ExecuteStatement(schema::CreateHourlyTable(n));
        m_core.database().ExecuteStatement("INSERT INTO `" + n + "_T` (QueryDate) VALUES (1)");
    }
    double count(const QString& table) {
        auto c = m_core.database().prepare("SELECT count(*) FROM `" + table + "`");
        return c && c->next() ? c->columnDouble(0) : -1;
    }
};

TEST_F(WindowTest, startWithoutDevicesIsRefused) {
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    QString shown;
    window.showError = [&](const QString&, const QString& text) { shown = text; };
    window.StartPolling();
    EXPECT_EQ(shown, QStringLiteral("Невозможно запустить опрос - в списке нет ни одного прибора"));
    EXPECT_FALSE(poll.PollRunning());
    EXPECT_TRUE(window.action("TBStop")->isChecked());
    EXPECT_EQ(window.action("NPoll")->text(), QStringLiteral("Запустить опрос"));
    EXPECT_EQ(window.action("TBReport"), nullptr);  // ExcelEnabled off
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ulm12DB v0.68"));
}

TEST_F(WindowTest, deleteEraseAndClear) {
    for (const char* n : {"0815", "12 34", "x"}) {
        m_core.devices().FillSlot(m_core.devices().FindFreeSlot(), polled(n, StatusWaiting));
        addTables(n);
    }
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    QTreeWidget* list = window.deviceList();
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("Ожидание"));
    EXPECT_EQ(list->topLevelItem(0)->text(3), QStringLiteral("???"));

    // Erase: rows go, tables stay.
    bool asked = false;
    window.ask = [&](const QString& caption, const QString&, bool warning) {
        asked = true;
        EXPECT_EQ(caption, QStringLiteral("Предупреждение"));
        EXPECT_TRUE(warning);
        return true;
    };
    list->topLevelItem(2)->setSelected(true);
    window.EraseDeviceData();
    EXPECT_TRUE(asked);
    EXPECT_EQ(count("x_T"), 0);
    EXPECT_EQ(count("0815_T"), 1);

    // Delete the first two: their tables dropped, the third row keeps its number.
    list->clearSelection();
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(1)->setSelected(true);
    window.DeleteDevices();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("3"));
    EXPECT_EQ(m_core.database().TableNames(), QStringList({"x_H", "x_T"}));
    EXPECT_EQ(m_core.devices().UsedCount(), 1);
    EXPECT_FALSE(window.panel()->findChild<QLabel*>("LNotSel")->isHidden());

    // Clear, answered No, then Yes.
    window.ask = [](const QString&, const QString&, bool) { return false; };
    window.ClearDeviceList();
    EXPECT_EQ(m_core.devices().UsedCount(), 1);
    window.ask = [](const QString&, const QString&, bool) { return true; };
    window.ClearDeviceList();
    EXPECT_EQ(m_core.devices().UsedCount(), 0);
    EXPECT_EQ(list->topLevelItemCount(), 0);
    EXPECT_TRUE(m_core.database().TableNames().isEmpty());
}

TEST_F(WindowTest, checkBoxIsTheDevicesCheckedField) {
    m_core.devices().FillSlot(0, polled("a", StatusWaiting));
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    window.deviceList()->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(m_core.devices()[0].Checked);
    EXPECT_FALSE(poll.slotSelected(0));
}

TEST_F(WindowTest, sqlConsoleShowsOnlyErrors) {
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    addTables("d");
    TSqlTestFrm* console = window.sqlConsole();
    auto* statement = console->findChild<QPlainTextEdit*>("Memo1");
    auto* errors = console->findChild<QPlainTextEdit*>("Memo2");
    console->run();
    EXPECT_TRUE(errors->toPlainText().startsWith("ERROR: "));
    statement->setPlainText("DELETE * FROM `d_T`\nWHERE QueryDate = 1");
    console->run();
    EXPECT_TRUE(errors->toPlainText().isEmpty());
    EXPECT_EQ(count("d_T"), 0);
    statement->setPlainText("SELECT * FROM `d_H`");
    console->run();
    EXPECT_TRUE(errors->toPlainText().isEmpty());
    statement->setPlainText("SELECT * FROM nowhere");
    console->run();
    EXPECT_EQ(errors->toPlainText(), QStringLiteral("ERROR: no such table: nowhere"));
}

}  // namespace
