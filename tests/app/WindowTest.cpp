/*
 * Tests the main window and the dialogs inside the test process, without starting the program: the
 * ComputePanel and CountStatuses functions with the widgets that show their results, the device
 * and settings dialogs through prepareShow, edits and validateAndStore or store, the about box
 * animation, and TKovixFrm's device-list commands. Controls are found by object name, so the names
 * here must follow the forms. ProgramFixture points the program folder at a temporary directory,
 * may write an ulm12db.ini first, and starts an AppCore whose settings, device table, database and
 * log the window tests read back. Where the code would open a modal message box, the tests either
 * replace the window's ask and showError hooks or close the box from a timer.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "about/TAboutForm.h"
#include "app/AppCore.h"
#include "app/DamagedDatabase.h"
#include "app/DevicePanel.h"
#include "app/DeviceRows.h"
#include "app/GridLineDelegate.h"
#include "app/PollControl.h"
#include "app/ScreenFit.h"
#include "app/StatusPanels.h"
#include "app/TDevParForm.h"
#include "app/TFrmPassword.h"
#include "app/TKovixFrm.h"
#include "app/TSettingsFrm.h"
#include "app/TSqlTestFrm.h"
#include "core/IniFile.h"
#include "core/OleDate.h"
#include "core/ProgramFolder.h"
#include "graphs/TFrmGraphParams.h"
#include "reports/TFrmDateSel.h"
#include "store/Schema.h"

namespace {

// A device as the list holds it: in use, checked, with the default model name and the given number
// and status.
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
    // With no device, ComputePanel reports nothing selected.
    EXPECT_FALSE(ComputePanel(nullptr).selected);

    TDevItem waiting = polled("1", StatusWaiting);
    waiting.Vplus = 5;
    // A waiting device shows placeholders whatever its counters hold, Vplus set here included.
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
    // Values cycle through -3..2; the scale is the largest magnitude, 3, and the labels show plus
    // and minus that scale, so the top label reads 3.0000 though no value exceeds 2.
    for (int i = 0; i < kFlowHistorySize; ++i)
        history.FlowHistory[std::size_t(i)] = float(-3 + (i % 6));
    v = ComputePanel(&history);
    EXPECT_TRUE(v.chartVisible);
    EXPECT_DOUBLE_EQ(v.scale, 3);
    EXPECT_EQ(v.maxText, QStringLiteral("3.0000"));
    EXPECT_EQ(v.minText, QStringLiteral("-3.0000"));
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds.
    EXPECT_EQ(v.twork, QStringLiteral("1:02:05"));
    EXPECT_EQ(v.dateTime, QStringLiteral("05.03.2024 в 07:08:09"));
    EXPECT_EQ(v.gcurr, QStringLiteral("2.5000 м3/ч"));

    TDevItem zeros = polled("4", StatusNormal);
    zeros.HistoryValid = true;
    v = ComputePanel(&zeros);
    // An all-zero history gives scale 0, and the minimum label is the negated scale, hence
    // -0.0000.
    EXPECT_DOUBLE_EQ(v.scale, 0);
    EXPECT_EQ(v.maxText, QStringLiteral("0.0000"));
    EXPECT_EQ(v.minText, QStringLiteral("-0.0000"));

    DevicePanel panel;
    // Without a device only the not-selected label shows; with one, the value labels and the chart
    // take its place.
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
    // Slots 0, 3, 6, 9, 12 and 15: the counts must skip the empty slots between them.
    for (int i = 0; i < 6; ++i) devices.FillSlot(i * 3, polled(QString::number(i), statuses[i]));
    StatusPanels panels;
    panels.setCounts(CountStatuses(devices));
    // Waiting and polling devices count only in the total, not in panels 2 to 4.
    EXPECT_EQ(panels.panelText(1), QStringLiteral("Всего: 6"));
    EXPECT_EQ(panels.panelText(2), QStringLiteral("Норма: 2"));
    EXPECT_EQ(panels.panelText(3), QStringLiteral("Ошибка: 1"));
    EXPECT_EQ(panels.panelText(4), QStringLiteral("Остан.: 1"));  // status 4 only, not 0
    // Panel 5 lists the lines being polled and is empty when there are none; the panels' tool tip
    // repeats it.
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
    // Icons 0 and 4 share one colour; icon 5, outside 0..4, gives an invalid QColor, meaning no
    // row colour.
    for (const Case& c :
         {Case{0, QColor("#FFFAED")}, Case{4, QColor("#FFFAED")}, Case{1, QColor("#E7FEE7")},
          Case{2, QColor("#FEE7E7")}, Case{3, QColor("#EDFAFF")}, Case{5, QColor()}})
        EXPECT_EQ(TKovixFrm::RowColor(c.icon), c.color) << c.icon;

    panels.SetActivityIcon(40, false);
    // The starting icon is 7; 40 lies outside the accepted range, so the call leaves it.
    EXPECT_EQ(panels.activityIcon(), 7);  // out of range: ignored
    panels.SetActivityIcon(29, true);
    EXPECT_EQ(panels.activityIcon(), 29);
    EXPECT_TRUE(panels.flashing());
}

class DeviceDialogTest : public ::testing::Test {
public:
    // Members are initialised in declaration order, so settings and devices exist before the
    // dialog's constructor receives them.
    Settings settings;
    DeviceTable devices;
    TDevParForm dialog{settings, devices};
    template <typename T>
    T* c(const char* name) {
        return dialog.findChild<T*>(name);
    }
};

TEST_F(DeviceDialogTest, checksAndMessages) {
    // ABC in slot 0 is the number the case-insensitive check collides with.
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
        // Each case starts from an empty record, so edits from the previous case do not carry
        // over; prepareShow fills the controls from it.
        dialog.record() = TDevItem{};
        dialog.prepareShow();
        k.edit(*this);
        EXPECT_EQ(dialog.validateAndStore(), k.message) << k.name;
    }
    // The record holds the last case's stored values: Ethernet as ConnType 2, the default socket
    // port and the default model name.
    EXPECT_EQ(dialog.record().ConnType, 2);
    EXPECT_EQ(dialog.record().SockPort, 10001);
    EXPECT_EQ(dialog.record().DevName, QStringLiteral("УЛМ-12.03С"));
}

// Numbers are checked on edit as on add: two devices never share tables.
TEST_F(DeviceDialogTest, numbersThatCannotNameTablesOfTheirOwnAreRefused) {
    devices.FillSlot(0, polled("ABC", StatusWaiting));
    devices.FillSlot(1, polled(QStringLiteral("Я"), StatusWaiting));
    devices.FillSlot(2, polled("X2", StatusWaiting));
    devices.FillSlot(3, polled(QStringLiteral(" 1001 "), StatusWaiting));  // from an old list
    const QString taken = QStringLiteral("Прибор с таким номером уже есть в списке");
    const QString blanks =
        QStringLiteral("Номер прибора не может начинаться или заканчиваться пробелом");
    struct Case {
        const char* name;
        int editedSlot;  // -1: adding
        QString number;
        QString message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"Cyrillic case twin when adding", -1, QStringLiteral("я"), taken},
        {"case twin when editing another device", 2, "abc", taken},
        {"Cyrillic case twin when editing", 2, QStringLiteral("я"), taken},
        {"own number in other letter case", 0, "abc", ""},
        {"own number unchanged", 2, "X2", ""},
        {"engine prefix", -1, "sqlite_1",
         QStringLiteral("Номер прибора не может начинаться с sqlite_")},
        {"control character", 2, QStringLiteral("a\tb"),
         QStringLiteral("Номер прибора содержит управляющие символы")},
        {"outside the list file's code page", -1, QStringLiteral("a\u4e2d"),
         QStringLiteral("Номер прибора содержит символы, которые нельзя записать в список "
                        "приборов")},
        {"quotes survive the list file", -1, QStringLiteral("\"Q7\""), ""},
        {"blank at the end", -1, QStringLiteral("1001 "), blanks},
        {"blank at the start when editing", 2, QStringLiteral(" X2"), blanks},
        {"the twin of a loaded number with blanks", -1, QStringLiteral("1001"), taken},
        {"a loaded number with blanks kept when editing", 3, QStringLiteral(" 1001 "), ""},
    };
    for (const Case& k : cases) {
        // Editing starts from the device's own record, so its number counts as its own and not a
        // twin; adding starts empty.
        dialog.record() = k.editedSlot < 0 ? TDevItem{} : devices[k.editedSlot];
        dialog.prepareShow();
        c<QLineEdit>("EDevNum")->setText(k.number);
        // Ethernet is chosen in every case so that only the number checks can refuse.
        c<QRadioButton>("RBWinsock")->click();
        EXPECT_EQ(dialog.validateAndStore(), k.message) << k.name;
    }
}

// Numbers with a unit show it; a value typed outside the range becomes its nearest end; the TCP
// port takes every port TCP allows.
TEST_F(DeviceDialogTest, numbersShowUnitsAndTakeTheNearestEndOfTheirRange) {
    dialog.record() = TDevItem{};
    dialog.prepareShow();
    auto* byte = c<QSpinBox>("UDSerialByte");
    EXPECT_EQ(byte->suffix(), QStringLiteral(" мс"));
    EXPECT_TRUE(byte->toolTip().contains(QStringLiteral("от 10 до 10000 мс")))
        << byte->toolTip().toStdString();
    struct Case {
        const char* field;
        const char* typed;
        int value;
    };
    // (A number past the top cannot be typed at all: the field takes no key that would make it.)
    for (const Case& k : {Case{"UDSerialByte", "5", 10}, Case{"UDSerialRepeat", "0", 1},
                          Case{"UDPort", "65000", 65000}, Case{"UDPort", "0", 1}}) {
        auto* field = c<QSpinBox>(k.field);
        // Moving off the minimum and selecting all makes the typed digits replace the text rather
        // than append to it.
        field->setValue(field->minimum() + 1);
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(k.typed));
        // Enter commits the text; a value under the minimum becomes the minimum, so 5 ms gives 10
        // and port 0 gives 1.
        QTest::keyClick(field, Qt::Key_Enter);
        EXPECT_EQ(field->value(), k.value) << k.field << " " << k.typed;
    }
}

TEST_F(DeviceDialogTest, timingDefaultsFollowTheConnectionType) {
    dialog.record() = TDevItem{};
    dialog.prepareShow();
    // Serial defaults; switching to a modem raises the byte and packet timings.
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
    // 4800 is not one of the listed speeds, so nothing is selected and OK is refused until a speed
    // is chosen.
    EXPECT_EQ(c<QComboBox>("CBBaud")->currentIndex(), -1);
    EXPECT_EQ(c<QSpinBox>("UDSerialByte")->value(), 120);  // the device's own values
    EXPECT_EQ(dialog.validateAndStore(),
              QStringLiteral("Не задана скорость передачи по последовательному порту"));
    // Editing may not take another device's number: the two would share tables.
    devices.FillSlot(1, polled("ABC", StatusWaiting));
    // A second device numbered ABC now sits in slot 1 while Z is edited; index 1 is 19200, as the
    // stored record shows below.
    c<QComboBox>("CBBaud")->setCurrentIndex(1);
    c<QLineEdit>("EDevNum")->setText("ABC");
    EXPECT_EQ(dialog.validateAndStore(),
              QStringLiteral("Прибор с таким номером уже есть в списке"));
    c<QLineEdit>("EDevNum")->setText("ABD");
    EXPECT_EQ(dialog.validateAndStore(), QString());
    EXPECT_EQ(dialog.record().BaudRate, 19200);
    EXPECT_EQ(dialog.record().ComPort, 2);
}

class ProgramFixture : public ::testing::Test {
protected:
    // Runs after the derived constructor, so an m_ini set there is written before Startup reads
    // the folder.
    void SetUp() override {
        programfolder::set(m_dir.path());
        // An empty m_ini leaves no settings file in the folder.
        if (!m_ini.isEmpty()) {
            QFile f(m_dir.filePath("ulm12db.ini"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(m_ini);
        }
        QString error;
        ASSERT_TRUE(m_core.Startup(&error));
    }
    // Declared first, so the folder outlives m_core, which is destroyed before it.
    QTemporaryDir m_dir;
    QByteArray m_ini;
    AppCore m_core;
};

class SettingsDialogTest : public ProgramFixture {
protected:
    SettingsDialogTest() {
        // PacketRetry 150 lies above the dialog's range, MaxLogLines 0 means no limit, and Points
        // 77 is a value that must be kept.
        m_ini =
            "[Serial]\r\nPacketRetry=150\r\n[Main]\r\nMaxLogLines=0\r\n[Graph]\r\nPoints=77\r\n";
    }
};

TEST_F(SettingsDialogTest, httpListenIsCheckedAndWrittenOnlyWhenChanged) {
    TSettingsFrm dialog(m_core.settings(), m_core.settingsFile());
    dialog.prepareShow();
    auto* field = dialog.findChild<QLineEdit*>("EHttpListen");
    ASSERT_TRUE(field);
    // Storing with the field untouched and empty writes no HttpListen key.
    EXPECT_TRUE(dialog.store());
    EXPECT_EQ(IniFile(m_dir.filePath("ulm12db.ini")).readString("Main", "HttpListen", "absent"),
              QStringLiteral("absent"));

    // A host name is refused with a message box (closed here), and nothing is stored.
    field->setText(QStringLiteral("localhost:9712"));
    QTimer closer;
    // store() opens a modal box and blocks; this timer fires inside that box's event loop every 10
    // ms and closes the active modal widget so store() can return false.
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    closer.start(10);
    EXPECT_FALSE(dialog.store());
    closer.stop();
    EXPECT_TRUE(m_core.settings().httpListen.isEmpty());

    // Surrounding blanks are trimmed before the address is parsed and stored.
    field->setText(QStringLiteral(" 127.0.0.1:9712 "));
    EXPECT_TRUE(dialog.store());
    EXPECT_EQ(m_core.settings().httpListen, QStringLiteral("127.0.0.1:9712"));
    EXPECT_EQ(IniFile(m_dir.filePath("ulm12db.ini")).readString("Main", "HttpListen", ""),
              QStringLiteral("127.0.0.1:9712"));
}

TEST_F(SettingsDialogTest, clampsStoresAndCancelKeeps) {
    TSettingsFrm dialog(m_core.settings(), m_core.settingsFile());
    dialog.prepareShow();
    EXPECT_EQ(dialog.findChild<QSpinBox*>("UDSerialRepeat")->value(),
              100);  // 150 shown as the range's end
    // store() writes the clamped 100 and also keys the ini lacked, such as QueryTimeout with 5.
    dialog.store();
    const IniFile reread(m_dir.filePath("ulm12db.ini"));
    EXPECT_EQ(reread.readInteger("Serial", "PacketRetry", 0), 100);
    EXPECT_EQ(reread.readInteger("Graph", "Points", 0), 77);  // the setting, shown and kept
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
    // reject() is the Cancel path: the file's bytes and the settings must stay as they were.
    dialog.reject();
    QFile f(m_dir.filePath("ulm12db.ini"));
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(m_core.settings().queryTimeout, 5);
    // prepareShow reloads the controls from the settings, dropping the 500 and 99 typed before
    // Cancel.
    dialog.prepareShow();
    EXPECT_EQ(dialog.findChild<QSpinBox*>("UDMaxPoints")->value(), 77);  // the settings again
    EXPECT_EQ(dialog.findChild<QSpinBox*>("UDPause")->value(), 5);
}

// A cleared limit box means no limit: OK stores 0, whatever the number beside it says; the boxes
// show the settings at every opening.
TEST_F(SettingsDialogTest, clearedLimitBoxesStoreZero) {
    TSettingsFrm dialog(m_core.settings(), m_core.settingsFile());
    struct Case {
        const char* box;
        const char* field;
        const char* section;
        const char* key;
        // A pointer to the int member lets one loop check points and maxLogLines alike.
        int Settings::*value;
    };
    const Case cases[] = {
        {"CBLimit", "UDMaxPoints", "Graph", "Points", &Settings::points},
        {"CBLogLines", "UDLogLines", "Main", "MaxLogLines", &Settings::maxLogLines}};
    for (const Case& k : cases) {
        auto* box = dialog.findChild<QCheckBox*>(k.box);
        auto* field = dialog.findChild<QSpinBox*>(k.field);
        dialog.prepareShow();
        box->setChecked(true);
        field->setValue(500);
        ASSERT_TRUE(dialog.store());
        EXPECT_EQ(m_core.settings().*k.value, 500) << k.key;
        EXPECT_EQ(IniFile(m_dir.filePath("ulm12db.ini")).readInteger(k.section, k.key, -1), 500);

        // Reopening must show the stored 500 with its box checked and its field enabled.
        dialog.prepareShow();
        EXPECT_TRUE(box->isChecked()) << k.box;
        EXPECT_TRUE(field->isEnabled()) << k.field;
        // Unchecking disables the field; it still holds 500, yet store writes 0.
        box->setChecked(false);
        EXPECT_FALSE(field->isEnabled()) << k.field;
        ASSERT_TRUE(dialog.store());
        EXPECT_EQ(m_core.settings().*k.value, 0) << k.key;
        EXPECT_EQ(IniFile(m_dir.filePath("ulm12db.ini")).readInteger(k.section, k.key, -1), 0);
        dialog.prepareShow();
        EXPECT_FALSE(box->isChecked()) << k.box;
    }
}

TEST_F(SettingsDialogTest, parallelLinesIsWrittenOnlyOnceChanged) {
    TSettingsFrm dialog(m_core.settings(), m_core.settingsFile());
    dialog.prepareShow();
    auto* lines = dialog.findChild<QSpinBox*>("UDParallelLines");
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->value(), 1);
    dialog.store();
    // The unchanged value 1 is not written to the file.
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
    // Five clicks, then close: the count survives the closing.
    for (int i = 0; i < 5; ++i) about.iconClicked();
    about.close();
    EXPECT_EQ(about.clickCount(), 5u);
    about.show();
    EXPECT_FALSE(about.picture()->isVisible());
    // The sixth click starts the animation and shows the picture.
    about.iconClicked();
    EXPECT_TRUE(about.running());
    EXPECT_TRUE(about.picture()->isVisible());
    about.iconClicked();  // a seventh click changes nothing
    EXPECT_EQ(about.clickCount(), 6u);
    // After 335 ticks the picture stands at x 343; the next tick ends the run, hides the picture
    // and resets the count to 0.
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
        // Creates both tables for the number and one row in its _T table, so erase and delete have
        // something to remove; backticks quote numbers with spaces such as "12 34".
        m_core.database().ExecuteStatement(schema::CreateCurrentTable(n));
        m_core.database().ExecuteStatement(schema::CreateHourlyTable(n));
        m_core.database().ExecuteStatement("INSERT INTO `" + n + "_T` (QueryDate) VALUES (1)");
    }
    double count(const QString& table) {
        auto c = m_core.database().prepare("SELECT count(*) FROM `" + table + "`");
        // -1 when the statement cannot be prepared or yields no row; the count comes back as a
        // double through columnDouble.
        return c && c->next() ? c->columnDouble(0) : -1;
    }
};

TEST_F(WindowTest, startWithoutDevicesIsRefused) {
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    QString shown;
    // Replacing the showError hook captures the text instead of opening a message box.
    window.showError = [&](const QString&, const QString& text) { shown = text; };
    window.StartPolling();
    EXPECT_EQ(shown, QStringLiteral("Невозможно запустить опрос - в списке нет ни одного прибора"));
    EXPECT_FALSE(poll.PollRunning());
    // The stop button stays checked and the menu item still offers to start polling.
    EXPECT_TRUE(window.action("TBStop")->isChecked());
    EXPECT_EQ(window.action("NPoll")->text(), QStringLiteral("Запустить опрос"));
    EXPECT_EQ(window.action("TBReport"), nullptr);  // ExcelEnabled off
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ulm12DB v0.68"));
}

TEST_F(WindowTest, deleteEraseAndClear) {
    for (const char* n : {"0815", "12 34", "x"}) {
        // FindFreeSlot gives each device its own slot; the numbers include a space and a letter,
        // which the backtick quoting must handle.
        m_core.devices().FillSlot(m_core.devices().FindFreeSlot(), polled(n, StatusWaiting));
        addTables(n);
    }
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    QTreeWidget* list = window.deviceList();
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->topLevelItem(0)->text(ColStatus), QStringLiteral("Ожидание"));
    EXPECT_EQ(list->topLevelItem(0)->text(ColG), QStringLiteral("???"));

    // Erase: rows go, tables stay.
    bool asked = false;
    // ask replaces the confirmation box; returning true answers Yes.
    window.ask = [&](const QString& caption, const QString&, bool warning) {
        asked = true;
        EXPECT_EQ(caption, QStringLiteral("Предупреждение"));
        EXPECT_TRUE(warning);
        return true;
    };
    list->topLevelItem(2)->setSelected(true);
    window.EraseDeviceData();
    EXPECT_TRUE(asked);
    // Erasing empties the selected device's rows but leaves its tables and the other devices'
    // rows.
    EXPECT_EQ(count("x_T"), 0);
    EXPECT_EQ(count("0815_T"), 1);

    // Delete asks first, naming the meters and their stored rows; No keeps everything.
    list->clearSelection();
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(1)->setSelected(true);
    QString question;
    window.ask = [&](const QString& caption, const QString& text, bool warning) {
        question = text;
        EXPECT_EQ(caption, QStringLiteral("Предупреждение"));
        EXPECT_TRUE(warning);
        return false;
    };
    window.DeleteDevices();
    EXPECT_TRUE(question.contains(QStringLiteral("№0815 (УЛМ-12.03С)"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("№12 34"))) << question.toStdString();
    // Two rows: the one inserted for each of the two selected devices.
    EXPECT_TRUE(question.contains(QStringLiteral("удалены из базы данных (записей: 2)")))
        << question.toStdString();
    EXPECT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(count("0815_T"), 1);

    // Yes: their tables dropped and each deletion logged in red; the third row keeps its number.
    window.ask = [](const QString&, const QString&, bool) { return true; };
    window.DeleteDevices();
    // The last log line is the one for 0815, at LogError level.
    const LogLine& logged = m_core.log().lines().back();
    EXPECT_EQ(logged.text,
              QStringLiteral("Прибор №0815 удален из списка, удалено записей из базы данных: 1"));
    EXPECT_EQ(logged.level, int(LogError));
    EXPECT_EQ(window.statusPanels()->panelText(1), QStringLiteral("Всего: 1"));
    ASSERT_EQ(list->topLevelItemCount(), 1);
    // Column 0 holds the row number, which stays 3 after rows 1 and 2 go.
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("3"));
    EXPECT_EQ(m_core.database().TableNames(), QStringList({"x_H", "x_T"}));
    EXPECT_EQ(m_core.devices().UsedCount(), 1);
    // With its selected rows gone, the panel shows no device.
    EXPECT_FALSE(window.panel()->findChild<QLabel*>("LNotSel")->isHidden());

    // Clear, answered No, then Yes; the question says the archives go too.
    window.ask = [&](const QString&, const QString& text, bool) {
        question = text;
        return false;
    };
    window.ClearDeviceList();
    EXPECT_TRUE(question.contains(
        QStringLiteral("Сохраненные показания всех приборов будут удалены из базы данных")));
    EXPECT_EQ(m_core.devices().UsedCount(), 1);
    window.ask = [](const QString&, const QString&, bool) { return true; };
    // Yes empties the device table, the list and every table in the database.
    window.ClearDeviceList();
    EXPECT_EQ(m_core.devices().UsedCount(), 0);
    EXPECT_EQ(list->topLevelItemCount(), 0);
    EXPECT_TRUE(m_core.database().TableNames().isEmpty());
}

TEST_F(WindowTest, checkBoxIsTheDevicesCheckedField) {
    m_core.devices().FillSlot(0, polled("a", StatusWaiting));
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    // Changing the check state in the list writes the device's Checked field and the poll
    // selection at once.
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
    // An empty statement is reported as an error.
    console->run();
    EXPECT_TRUE(errors->toPlainText().startsWith("ERROR: "));
    auto* result = console->findChild<QLabel*>("LResult");
    statement->setPlainText("SELECT * FROM `d_T`;\n");
    console->run();
    EXPECT_EQ(result->text(), QStringLiteral("Строк в результате: 1"));
    // The console accepts this DELETE * form and reports one changed row.
    statement->setPlainText("DELETE * FROM `d_T`\nWHERE QueryDate = 1");
    console->run();
    EXPECT_TRUE(errors->toPlainText().isEmpty());
    EXPECT_EQ(result->text(), QStringLiteral("Изменено строк: 1"));
    EXPECT_EQ(count("d_T"), 0);
    // A query returning no rows is not an error: the count is 0 and the error box is cleared.
    statement->setPlainText("SELECT * FROM `d_H`");
    console->run();
    EXPECT_TRUE(errors->toPlainText().isEmpty());
    EXPECT_EQ(result->text(), QStringLiteral("Строк в результате: 0"));
    statement->setPlainText("SELECT * FROM nowhere");
    console->run();
    EXPECT_EQ(errors->toPlainText(), QStringLiteral("ERROR: no such table: nowhere"));
    // Every statement of the text runs.
    statement->setPlainText(
        "INSERT INTO `d_T` (QueryDate) VALUES (2);\nINSERT INTO `d_T` (QueryDate) VALUES (3)");
    // Changed rows are summed over the statements: 1 + 1 = 2.
    console->run();
    EXPECT_TRUE(errors->toPlainText().isEmpty()) << errors->toPlainText().toStdString();
    EXPECT_EQ(result->text(), QStringLiteral("Изменено строк: 2"));
    EXPECT_EQ(count("d_T"), 2);
    // A transaction left open would swallow the poll thread's storage steps: refused.
    statement->setPlainText("BEGIN");
    console->run();
    EXPECT_TRUE(errors->toPlainText().startsWith("ERROR: ")) << errors->toPlainText().toStdString();
    // BEGIN and COMMIT then succeed on the database itself, so the console left no transaction
    // open.
    EXPECT_TRUE(m_core.database().ExecuteStatement("BEGIN"));
    EXPECT_TRUE(m_core.database().ExecuteStatement("COMMIT"));
}

// The close when devices.lst cannot be written: the window says so and stays; the log is saved.
TEST_F(WindowTest, closeThatCannotSaveTheListIsRefused) {
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    window.show();
    QDir().mkpath(m_dir.filePath("devices.lst"));  // a folder in the list's place
    QString shown;
    // close() opens a modal message box and waits; this single shot runs inside its event loop,
    // records the box's text and accepts it so close() can return.
    QTimer::singleShot(50, [&shown] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                shown = box->text();
                box->accept();
            }
    });
    // close() returns false: the close event was refused because the list could not be written.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Не удалось записать список приборов: ")))
        << shown.toStdString();
    // One log file even though the close was refused.
    EXPECT_EQ(QDir(m_dir.filePath("Logs")).entryList({"logfile-*"}).size(), 1);
    // Once the list can be written, the close goes through.
    QDir(m_dir.filePath("devices.lst")).removeRecursively();
    EXPECT_TRUE(window.close());
}

// A damaged base.mdb at start-up: the window says so, offers the restore, and goes on with the
// restored database; the damaged file is kept as the safety copy.
TEST(DamagedDatabaseWindowTest, offersTheRestoreAndGoesOnWithTheRestoredDatabase) {
    QTemporaryDir dir;
    programfolder::set(dir.path());
    {
        QFile bad(dir.filePath("base.mdb"));
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        // 8192 bytes of one letter in place of the database, so Startup fails and marks it
        // damaged.
        bad.write(QByteArray(8192, 'j'));
    }
    {
        Database good;
        ASSERT_TRUE(good.open(dir.filePath("good.mdb")));
        // good.mdb, with one hourly table G_H, is the copy to restore from.
        good.ExecuteStatement(schema::CreateHourlyTable("G"));
    }
    AppCore core;
    QString error;
    ASSERT_FALSE(core.Startup(&error));
    ASSERT_TRUE(core.databaseDamaged());
    QStringList boxes;
    QTimer answer;
    // Every 20 ms, answers each visible message box, Yes where the box has it and otherwise OK,
    // collecting the texts in order.
    QObject::connect(&answer, &QTimer::timeout, [&boxes] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                boxes << box->text();
                if (box->button(QMessageBox::Yes))
                    box->button(QMessageBox::Yes)->click();
                else
                    box->accept();
            }
    });
    answer.start(20);
    // The callback returns the path of the copy to restore from; nullptr is passed as the parent.
    ASSERT_TRUE(damageddatabase::OfferRestore(core, error, nullptr,
                                              [&] { return dir.filePath("good.mdb"); }));
    answer.stop();
    // At least the question and the success message must have been seen.
    ASSERT_GE(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("Восстановить базу данных из резервной копии?")));
    EXPECT_EQ(boxes[1], QStringLiteral("База данных успешно восстановлена"));
    // FinishStartup runs on the restored file, whose G_H table is then in the database.
    core.FinishStartup();
    EXPECT_TRUE(core.database().TableNames().contains("G_H"));
    // The damaged file is kept in Backup as one r_backup-*.mdb copy.
    EXPECT_EQ(QDir(dir.filePath("Backup")).entryList({"r_backup-*.mdb"}).size(), 1);
    core.AnnounceStart();
    // AnnounceStart puts the start line first in the log.
    EXPECT_EQ(core.log().lines().front().text, QStringLiteral("Запуск Ulm12DB v0.68"));
}

TEST_F(WindowTest, dialogsHaveTheirFixedSizes) {
    // The program's own font (main() sets it): the dialogs are laid out for 8 points.
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSize(8);
    // Set before the window and dialogs are built so their layouts see it; the old font is
    // restored at the end.
    QApplication::setFont(font);
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    TFrmDateSel dates(m_core.settingsFile());
    TFrmGraphParams params(m_core.settings(), m_core.settingsFile());
    struct Case {
        const char* name;
        QWidget* dialog;
        QSize clientArea;
    };
    for (const Case& c : {Case{"settings", window.settingsDialog(), QSize(720, 306)},
                          Case{"report interval", &dates, QSize(408, 201)},
                          Case{"graph parameters", &params, QSize(271, 222)}}) {
        c.dialog->show();
        // Fixed: the user cannot resize it. At least the design's client area, more only where
        // this system's fonts need room for every control.
        EXPECT_EQ(c.dialog->minimumSize(), c.dialog->size()) << c.name;
        EXPECT_EQ(c.dialog->maximumSize(), c.dialog->size()) << c.name;
        if (c.dialog == window.settingsDialog()) {
            // Its settings scroll where the screen is too small for all of them.
            const QSize room = screenfit::AvailableClientSize(c.dialog);
            // At least the design width of 720 unless the screen's room is narrower, and never
            // beyond that room.
            EXPECT_GE(c.dialog->width(), std::min(720, room.width()));
            EXPECT_LE(c.dialog->width(), room.width());
            EXPECT_LE(c.dialog->height(), room.height());
            auto* body = c.dialog->findChild<QWidget*>("SettingsBody");
            // Either the whole settings body fits in the dialog's height, or the scroll area can
            // scroll.
            EXPECT_TRUE(body->minimumSizeHint().height() <= c.dialog->height() ||
                        c.dialog->findChild<QScrollArea*>("SettingsScroll")
                                ->verticalScrollBar()
                                ->maximum() > 0);
        } else {
            // Other dialogs take the design size, enlarged only where the minimum size hint needs
            // more: a hint of 420x190 would give 420x201 for the report interval.
            EXPECT_EQ(c.dialog->size(), c.clientArea.expandedTo(c.dialog->minimumSizeHint()))
                << c.name;
        }
        // No context-help button in the title bar.
        EXPECT_FALSE(c.dialog->windowFlags().testFlag(Qt::WindowContextHelpButtonHint)) << c.name;
        c.dialog->hide();
    }
    QApplication::setFont(before);
}

TEST_F(WindowTest, passwordShowsAStarForEveryCharacter) {
    TFrmPassword dialog;
    auto* edit = dialog.findChild<QLineEdit*>("Edit1");
    edit->setText(QStringLiteral("kvintara"));
    // Eight characters give eight stars.
    EXPECT_EQ(edit->displayText(), QStringLiteral("********"));
}

TEST_F(WindowTest, panelBehindAMovableDividerAndListsWithGridLines) {
    m_core.devices().FillSlot(0, polled("1", StatusWaiting));
    PollControl poll(m_core);
    TKovixFrm window(m_core, poll);
    window.show();
    // Lets the layout settle so the panel has its starting width of 185.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.panel()->width(), 185);
    EXPECT_EQ(window.panel()->minimumWidth(), 180);
    auto* divider = qobject_cast<QSplitter*>(window.panel()->parentWidget());
    ASSERT_NE(divider, nullptr);
    // Gives the panel 300 pixels less the handle width, widening it past 185.
    divider->setSizes({divider->width() - 300, 300 - divider->handleWidth()});
    EXPECT_GT(window.panel()->width(), 185);  // the divider moves
    // Asks for 0; the splitter keeps the panel at its least width instead.
    divider->setSizes({divider->width(), 0});
    EXPECT_GE(window.panel()->width(), 180);  // but never below the panel's least width

    QTreeWidget* log = window.logList();
    EXPECT_EQ(log->header()->sectionResizeMode(0), QHeaderView::Fixed);
    // Grid lines: the border between the first two columns is drawn on every row.
    for (QTreeWidget* list : {window.deviceList(), log}) {
        // A row is needed to sample pixels from.
        ASSERT_GT(list->topLevelItemCount(), 0) << list->objectName().toStdString();
        const QRect cell = list->visualItemRect(list->topLevelItem(0));
        const QImage shown = list->viewport()->grab().toImage();
        // The last pixel column of column 0, where the vertical grid line falls.
        const int x = list->columnWidth(0) - 1;
        EXPECT_EQ(shown.pixelColor(x, cell.center().y()), GridLineDelegate::LineColor())
            << list->objectName().toStdString();
        // The row's bottom pixel line, sampled at a quarter of the row centre's x, must be the
        // horizontal grid line.
        EXPECT_EQ(shown.pixelColor(cell.center().x() / 4, cell.bottom()),
                  GridLineDelegate::LineColor())
            << list->objectName().toStdString();
    }
}

}  // namespace
