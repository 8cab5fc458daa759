/*
 * Tests the main window's device list. It first covers the free functions that compare meter
 * numbers, rank statuses, step the sort and filter rows. It then covers a TKovixFrm built over a
 * real AppCore started in a temporary program folder. The fixture fills device slots before the
 * window is made and swaps the window's question and error callbacks for recorders that answer No.
 * It drives the list through header clicks, filter text, keys and status changes, and checks row
 * order, selection across refreshes, status-bar counts, shortcuts, Esc in dialogs, tooltips, the
 * graphs window icon and saved placement.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/AppCore.h"
#include "app/DeviceRows.h"
#include "app/PollControl.h"
#include "app/StatusPanels.h"
#include "app/TDevParForm.h"
#include "app/TKovixFrm.h"
#include "app/TSettingsFrm.h"
#include "core/IniFile.h"
#include "core/ProgramFolder.h"
#include "graphs/TGraphFrm.h"

namespace {

// Builds a meter that is in use and checked, with a fixed type name. The filter test finds that
// type name through "улм".
TDevItem meter(const QString& number, const QString& info, int status = StatusWaiting) {
    TDevItem d;
    d.InUse = true;
    d.Checked = true;
    d.DevName = QStringLiteral("УЛМ-12.03С");
    d.DevNumber = number;
    d.DevInfo = info;
    d.Status = status;
    return d;
}

TEST(DeviceRowsTest, numbersCompareAsAnOperatorReadsThem) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Digit runs compare by value, so "9" comes before "10" and "A2" before "a10". Letters compare
    // without case. When the values are equal, "0815" still sorts after "815". A non-digit "x"
    // sorts after "10", an empty string comes first, and "1001" comes before "1001a".
    const Case cases[] = {{"9", "10", -1},       {"10", "9", 1},    {"0815", "815", 1},
                          {"815", "815", 0},     {"A2", "a10", -1}, {"abc", "ABC", 0},
                          {"12 34", "12 5", 1},  {"x", "10", 1},    {"", "1", -1},
                          {"1001", "1001a", -1}, {"B1", "A20", 1}};
    for (const Case& c : cases) {
        const int r = CompareNumbers(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
        // Only the sign of CompareNumbers is specified, so the result is reduced to -1, 0 or 1
        // before comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(DeviceRowsTest, failuresSortFirstAndTheThirdClickEndsTheSort) {
    // Severity rises from link error to normal, so an ascending status sort puts failures on top.
    EXPECT_LT(StatusSeverity(StatusLinkError), StatusSeverity(StatusStopped));
    EXPECT_LT(StatusSeverity(StatusStopped), StatusSeverity(StatusWaiting));
    EXPECT_LT(StatusSeverity(StatusWaiting), StatusSeverity(StatusNormal));
    // A default DeviceSort is inactive. Repeated clicks on one column go ascending, then
    // descending, then inactive. A click on another column starts over from ascending.
    DeviceSort sort;
    sort = sort.next(ColStatus);
    EXPECT_EQ(sort.column, ColStatus);
    EXPECT_EQ(sort.order, Qt::AscendingOrder);
    sort = sort.next(ColStatus);
    EXPECT_EQ(sort.order, Qt::DescendingOrder);
    EXPECT_FALSE(sort.next(ColStatus).active());
    EXPECT_EQ(sort.next(ColG).column, ColG);  // another column starts again
}

TEST(DeviceRowsTest, filterLooksAtNumberTypeAndPlaceWithoutCase) {
    const TDevItem d = meter(QStringLiteral("ABC-17"), QStringLiteral("Котельная №3"));
    // The empty filter matches every meter. A hit may come from any part of the number, the place
    // text or the type name, in any case.
    for (const char* hit : {"", "abc", "c-1", "котельная", "№3", "улм"})
        EXPECT_TRUE(MatchesFilter(d, QString::fromUtf8(hit))) << hit;
    // "abc17" misses because the hyphen belongs to the number text, and matching is by plain
    // substring.
    for (const char* miss : {"18", "насосная", "abc17"})
        EXPECT_FALSE(MatchesFilter(d, QString::fromUtf8(miss))) << miss;
}

class DeviceListTest : public ::testing::Test {
protected:
    // The program folder must be set before Startup so that the core's files go into the temporary
    // directory. A failed Startup stops the test and prints its error.
    void SetUp() override {
        programfolder::set(m_dir.path());
        QString error;
        ASSERT_TRUE(m_core.Startup(&error)) << error.toStdString();
    }
    // Each meter takes the next free slot, so slot order is the order given here.
    void fill(const std::vector<TDevItem>& meters) {
        for (const TDevItem& d : meters)
            m_core.devices().FillSlot(m_core.devices().FindFreeSlot(), d);
    }
    std::unique_ptr<TKovixFrm> makeWindow() {
        auto w = std::make_unique<TKovixFrm>(m_core, m_poll);
        // Every question is recorded and answered No, so commands that remove data are always
        // declined. Errors go into the same list, so m_questions catches both.
        w->ask = [this](const QString&, const QString& text, bool) {
            m_questions << text;
            return false;
        };
        w->showError = [this](const QString&, const QString& text) { m_questions << text; };
        return w;
    }
    // Reads one column in the list's current display order. With visibleOnly set, rows hidden by
    // the filter are skipped.
    static QStringList column(QTreeWidget* list, int c, bool visibleOnly = false) {
        QStringList texts;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (!visibleOnly || !list->topLevelItem(i)->isHidden())
                texts << list->topLevelItem(i)->text(c);
        return texts;
    }
    // Changes the core's slot and then redraws only that row, the same way a poll result reaches
    // the list.
    void setStatus(TKovixFrm& w, int slot, int status, float vplus = 0) {
        m_core.devices()[slot].Status = status;
        m_core.devices()[slot].Vplus = vplus;
        w.RefreshRow(slot);
    }
    // Members are constructed in declaration order and destroyed in reverse. The directory
    // therefore outlives the core that writes into it, and m_poll is built after the m_core it
    // takes.
    QTemporaryDir m_dir;
    AppCore m_core;
    PollControl m_poll{m_core};
    QStringList m_questions;
};

TEST_F(DeviceListTest, filterNarrowsTheRowsAndNothingElse) {
    // "КОТЕЛ" matches both "Котельная" places in any case. "100" matches the numbers 1001 and
    // 1002.
    fill({meter("1001", QStringLiteral("Котельная")), meter("1002", QStringLiteral("Насосная")),
          meter("2001", QStringLiteral("котельная, ввод 2")), meter("77", "")});
    auto w = makeWindow();
    QTreeWidget* list = w->deviceList();
    EXPECT_EQ(list->headerItem()->text(ColInfo), QStringLiteral("Место установки"));
    EXPECT_EQ(list->topLevelItem(0)->text(ColInfo), QStringLiteral("Котельная"));
    // This selects 1002, which the first filter then hides.
    list->topLevelItem(1)->setSelected(true);

    w->filterField()->setText(QStringLiteral("КОТЕЛ"));
    EXPECT_EQ(column(list, ColNumber, true), QStringList({"1001", "2001"}));
    // The hidden meter left the selection, so no command acts on a row nobody sees.
    EXPECT_TRUE(w->selectedDeviceNumber().isEmpty());
    w->filterField()->setText(QStringLiteral("100"));
    EXPECT_EQ(column(list, ColNumber, true), QStringList({"1001", "1002"}));
    // Filtering only hides rows: the used count, the total panel and every Checked flag stay as
    // they were.
    EXPECT_EQ(m_core.devices().UsedCount(), 4);
    EXPECT_EQ(w->statusPanels()->panelText(1), QStringLiteral("Всего: 4"));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(m_core.devices()[i].Checked);

    // Esc in the field clears it and stays out of the window (where Esc minimises).
    w->show();
    w->filterField()->setFocus();
    QTest::keyClick(w->filterField(), Qt::Key_Escape);
    EXPECT_TRUE(w->filterField()->text().isEmpty());
    EXPECT_EQ(column(list, ColNumber, true).size(), 4);
    EXPECT_FALSE(w->isMinimized());
}

TEST_F(DeviceListTest, headerClicksSortAndTheSortSurvivesRefreshes) {
    fill({meter("9", "b"), meter("10", "a"), meter("2", "c"), meter("A1", "d")});
    auto w = makeWindow();
    QTreeWidget* list = w->deviceList();
    QHeaderView* header = list->header();
    const QStringList own = {"9", "10", "2", "A1"};

    // Numbers sort by value with "A1" after the pure numbers. Descending reverses that, and the
    // third click returns to slot order.
    emit header->sectionClicked(ColNumber);
    EXPECT_EQ(column(list, ColNumber), QStringList({"2", "9", "10", "A1"}));
    emit header->sectionClicked(ColNumber);
    EXPECT_EQ(column(list, ColNumber), QStringList({"A1", "10", "9", "2"}));
    emit header->sectionClicked(ColNumber);
    EXPECT_EQ(column(list, ColNumber), own);

    // Statuses by severity, and values as numbers with "???" below them.
    setStatus(*w, 0, StatusNormal, 130000);
    setStatus(*w, 1, StatusLinkError);
    setStatus(*w, 2, StatusNormal, 9.5);
    emit header->sectionClicked(ColStatus);
    EXPECT_EQ(column(list, ColNumber), QStringList({"10", "A1", "9", "2"}));
    emit header->sectionClicked(ColVplus);
    EXPECT_EQ(column(list, ColNumber), QStringList({"10", "A1", "2", "9"}));

    // Sorted by status, a refresh moves the row, and the chosen meter stays chosen.
    emit header->sectionClicked(ColStatus);
    list->clearSelection();
    w->rowOfSlot(3)->setSelected(true);
    list->setCurrentItem(w->rowOfSlot(3));
    // Once "A1" and "10" both turn normal, every row reads "Норма" and the selected "A1" row
    // changes position. Its selection must follow it, with no second row picked up.
    setStatus(*w, 3, StatusNormal, 1);
    setStatus(*w, 1, StatusNormal, 2);
    // Queued events are handled before the checks, so any deferred reordering has already run.
    QCoreApplication::processEvents();
    EXPECT_EQ(column(list, ColStatus).first(), QStringLiteral("Норма"));
    EXPECT_EQ(column(list, ColStatus).last(), QStringLiteral("Норма"));
    EXPECT_EQ(w->selectedDeviceNumber(), QStringLiteral("A1"));
    EXPECT_EQ(list->selectedItems().size(), 1);
    // The row numbers stay each meter's own.
    EXPECT_EQ(w->rowOfSlot(3)->text(ColRowNumber), QStringLiteral("4"));
}

TEST_F(DeviceListTest, numberColumnsHoldFiveDigits) {
    fill({meter("1", "")});
    auto w = makeWindow();
    w->show();
    // For both lists, column 0 must be at least as wide as the delegate needs for "99999". The log
    // row carries the device icon, so the icon's width is counted too.
    for (QTreeWidget* list : {w->deviceList(), w->logList()}) {
        QTreeWidgetItem* row = list->topLevelItem(0);
        // A row is created only when the list has none, which is the case for the log list here.
        if (!row) row = new QTreeWidgetItem(list, {QString(), QString(), QString()});
        row->setText(0, QStringLiteral("99999"));
        if (list == w->logList()) row->setIcon(0, w->deviceList()->topLevelItem(0)->icon(0));
        QStyleOptionViewItem option;
        option.initFrom(list);
        const QSize needed = list->itemDelegate()->sizeHint(option, list->model()->index(0, 0));
        EXPECT_GE(list->columnWidth(0), needed.width()) << list->objectName().toStdString();
    }
}

TEST_F(DeviceListTest, keyboardReachesTheFilterTheMenusAndTheCommands) {
    fill({meter("1001", "")});
    auto w = makeWindow();
    w->show();
    // The window has to be active for window shortcuts such as Ctrl+F to fire.
    QApplication::setActiveWindow(w.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    EXPECT_EQ(w->action("NHelp")->shortcut(), QKeySequence(Qt::Key_F1));
    EXPECT_EQ(w->action("NPoll")->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(w->action("NExit")->shortcut(), QKeySequence(QStringLiteral("Ctrl+X")));
    QStringList menus;
    // Menu buttons are recognised by the "&" of their mnemonic, and exactly four are expected.
    for (QToolButton* b : w->findChildren<QToolButton*>())
        if (b->text().contains(u'&')) menus << b->text();
    EXPECT_EQ(menus.size(), 4) << menus.join(',').toStdString();

    w->deviceList()->setFocus();
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(w->filterField()->hasFocus());

    // Delete in the filter field edits the text; on the list it asks about the meter.
    w->filterField()->setText(QStringLiteral("10"));
    w->filterField()->setCursorPosition(0);
    // With the cursor at 0, Delete removes the "1" from "10" and asks nothing.
    QTest::keyClick(w->filterField(), Qt::Key_Delete);
    EXPECT_EQ(w->filterField()->text(), QStringLiteral("0"));
    EXPECT_TRUE(m_questions.isEmpty());
    w->filterField()->clear();
    w->deviceList()->topLevelItem(0)->setSelected(true);
    w->deviceList()->setFocus();
    // On the list, Delete goes through ask. The recorder answers No, so the meter stays.
    QTest::keyClick(w->deviceList(), Qt::Key_Delete);
    ASSERT_EQ(m_questions.size(), 1);
    EXPECT_TRUE(m_questions[0].contains(QStringLiteral("№1001"))) << m_questions[0].toStdString();
    EXPECT_EQ(m_core.devices().UsedCount(), 1);  // answered No
}

// Esc in a dialog closes the dialog and leaves the window behind it as it was.
TEST_F(DeviceListTest, escapeClosesADialogAndNotTheWindow) {
    auto w = makeWindow();
    w->show();
    // The settings dialog is shown non-modally, so the test can send it the key itself.
    QDialog* settings = w->settingsDialog();
    settings->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    QTest::keyClick(settings, Qt::Key_Escape);
    EXPECT_FALSE(settings->isVisible());
    EXPECT_FALSE(w->isMinimized());
    EXPECT_TRUE(w->isVisible());
}

// Tips wrap instead of running past the screen; placeholders fit their fields.
TEST_F(DeviceListTest, tipsWrapAndPlaceholdersFit) {
    auto w = makeWindow();
    QStringList plain;
    // Collects every tooltip of the window and both dialogs in which Qt::mightBeRichText finds no
    // markup. Each one is listed with its object name, so a failure shows which widgets are at
    // fault.
    for (QWidget* root :
         {static_cast<QWidget*>(w.get()), static_cast<QWidget*>(w->settingsDialog()),
          static_cast<QWidget*>(w->deviceDialog())})
        for (QWidget* c : root->findChildren<QWidget*>())
            if (!c->toolTip().isEmpty() && !Qt::mightBeRichText(c->toolTip()))
                plain << c->objectName() + ": " + c->toolTip();
    EXPECT_TRUE(plain.isEmpty()) << plain.join('\n').toStdString();
    QLineEdit* filter = w->filterField();
    // The filter field must be at least as wide as its placeholder text in the field's own font.
    EXPECT_GE(filter->minimumWidth(),
              filter->fontMetrics().horizontalAdvance(filter->placeholderText()));
}

TEST_F(DeviceListTest, refreshAfterAReportKeepsValuesStatusesAndSelection) {
    fill({meter("1", ""), meter("2", "")});
    auto w = makeWindow();
    setStatus(*w, 0, StatusNormal, 12.5);
    setStatus(*w, 1, StatusLinkError);
    w->deviceList()->topLevelItem(1)->setSelected(true);
    // A full refresh must keep the value formatted with four decimals ("12.5000"), both statuses,
    // the selection, and the normal and error counts in panels 2 and 3.
    w->RefreshAllRows();
    QTreeWidget* list = w->deviceList();
    EXPECT_EQ(list->topLevelItem(0)->text(ColVplus), QStringLiteral("12.5000"));
    EXPECT_EQ(list->topLevelItem(0)->text(ColStatus), QStringLiteral("Норма"));
    EXPECT_EQ(list->topLevelItem(1)->text(ColStatus), QStringLiteral("Ошибка связи"));
    EXPECT_EQ(w->selectedDeviceNumber(), QStringLiteral("2"));
    EXPECT_EQ(w->statusPanels()->panelText(2), QStringLiteral("Норма: 1"));
    EXPECT_EQ(w->statusPanels()->panelText(3), QStringLiteral("Ошибка: 1"));
}

TEST_F(DeviceListTest, totalFollowsAnAddedMeter) {
    fill({meter("1", "")});
    auto w = makeWindow();
    EXPECT_EQ(w->statusPanels()->panelText(1), QStringLiteral("Всего: 1"));
    // The checks after AddDevice rely on this zero-delay timer firing while AddDevice waits on the
    // device dialog. The timer fills the number and place, picks the socket connection and
    // accepts.
    QTimer::singleShot(0, [&] {
        TDevParForm* dialog = w->deviceDialog();
        dialog->findChild<QLineEdit*>("EDevNum")->setText("2");
        dialog->findChild<QLineEdit*>("EInfo")->setText(QStringLiteral("Насосная"));
        dialog->findChild<QRadioButton*>("RBWinsock")->click();
        dialog->accept();
    });
    w->AddDevice();
    EXPECT_EQ(w->statusPanels()->panelText(1), QStringLiteral("Всего: 2"));
    EXPECT_EQ(w->deviceList()->topLevelItem(1)->text(ColInfo), QStringLiteral("Насосная"));
}

TEST_F(DeviceListTest, countsFollowTheListWhenPollingStops) {
    TDevItem dead = meter("1", "");
    dead.ConnType = 2;
    dead.SockIP = QStringLiteral("127.0.0.1");
    // With nothing listening on the port, each poll turn fails quickly, and the error count
    // reaches 1 well within the 30000 ms wait.
    dead.SockPort = 1;  // nothing listens: the turn fails at once
    fill({dead});
    auto w = makeWindow();
    w->StartPolling();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->statusPanels()->panelText(3) == QStringLiteral("Ошибка: 1"); }, 30000));
    // Stopping resets the row to "Ожидание" and the error count to 0, while the total is left
    // alone.
    w->StopPolling();
    EXPECT_EQ(w->deviceList()->topLevelItem(0)->text(ColStatus), QStringLiteral("Ожидание"));
    EXPECT_EQ(w->statusPanels()->panelText(3), QStringLiteral("Ошибка: 0"));
    EXPECT_EQ(w->statusPanels()->panelText(1), QStringLiteral("Всего: 1"));
}

TEST_F(DeviceListTest, theGraphsWindowHasTheProgramsIcon) {
    auto w = makeWindow();
    // The graphs window is built from the same core parts. Its icon is compared with the main
    // window's as 32-pixel images.
    TGraphFrm graphs(m_core.database(), m_core.devices(), m_core.settings(), m_core.settingsFile(),
                     m_core.log());
    ASSERT_FALSE(graphs.windowIcon().isNull());
    EXPECT_EQ(graphs.windowIcon().pixmap(32).toImage(), w->windowIcon().pixmap(32).toImage());
}

TEST_F(DeviceListTest, aWindowClosedMaximisedOpensMaximisedOverItsNormalPlace) {
    // NormPos is written as left, top, right, bottom. For this rectangle that gives 30, 20,
    // 30+720=750 and 20+560=580.
    const QRect normal(30, 20, 720, 560);
    {
        auto w = makeWindow();
        w->show();
        w->setGeometry(normal);
        QCoreApplication::processEvents();
        w->setWindowState(Qt::WindowMaximized);
        QCoreApplication::processEvents();
        w->writePlacement();
    }
    const IniFile& ini = m_core.settingsFile();
    // After the window was maximised, ShowCmd reads back as 3.
    EXPECT_EQ(ini.readInteger("MainFrm", "ShowCmd", 0), 3);
    EXPECT_EQ(ini.readString("MainFrm", "NormPos", QString()), QStringLiteral("30,20,750,580"));
    // A new window reads the placement back and opens maximised. Restoring it gives the stored
    // normal size.
    auto again = makeWindow();
    EXPECT_TRUE(again->windowState().testFlag(Qt::WindowMaximized));
    again->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(again->geometry().size(), normal.size());
}

}  // namespace
