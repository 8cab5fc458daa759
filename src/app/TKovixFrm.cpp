/*
 * The program's main window, showing the device list, a panel for the selected device and the
 * event log. Menu and toolbar commands become calls on AppCore (devices, settings, log, database)
 * and PollControl. Each list row stores its device's slot index, m_rowOfSlot maps slots back to
 * rows, and both must change together. Poll signals refresh single rows, and two zero-interval
 * timers fold bursts of changes into one re-sort and one recount. closeEvent stops polling, saves
 * the list and the window placement, and only then quits.
 */
#include "app/TKovixFrm.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "about/TAboutForm.h"
#include "app/AppCore.h"
#include "app/BoxReporter.h"
#include "app/DevicePanel.h"
#include "app/DeviceRows.h"
#include "app/GridLineDelegate.h"
#include "app/Help.h"
#include "app/Icons.h"
#include "app/MaintenanceProgress.h"
#include "app/NewCycle.h"
#include "app/PollControl.h"
#include "app/ScreenFit.h"
#include "app/StatusPanels.h"
#include "app/TDevParForm.h"
#include "app/TFrmPassword.h"
#include "app/TSettingsFrm.h"
#include "app/TSqlTestFrm.h"
#include "core/NumberText.h"
#include "core/ProgramFolder.h"
#include "core/Version.h"
#include "store/Database.h"
#include "store/Maintenance.h"
#include "store/Schema.h"
#include "store/postgres/ServerStore.h"

namespace {

// Text for the value columns of a row that has no values yet.
const QString kUnknown = QStringLiteral("???");

// How questions and lists name a meter: its number, type and location text.
QString MeterTitle(const TDevItem& d) {
    // Example: number 17 with type "X" and empty info gives "№17 (X)"; with both texts empty the
    // title is just "№17".
    QString title = QStringLiteral("№") + d.DevNumber;
    QStringList about;
    if (!d.DevName.isEmpty()) about << d.DevName;
    if (!d.DevInfo.isEmpty()) about << d.DevInfo;
    if (!about.isEmpty()) title += QStringLiteral(" (") + about.join(QStringLiteral(", ")) + u')';
    return title;
}

// Rows stored for a meter in all its tables; a table that does not exist counts 0.
qint64 StoredRowCount(Database& db, const QString& number) {
    // An empty number returns 0 before any SQL is built. Each of the four tables is counted, and a
    // table whose query cannot be prepared adds nothing.
    if (number.isEmpty()) return 0;
    qint64 rows = 0;
    for (const char* suffix : {"_T", "_H", "_D", "_E"}) {
        auto c = db.prepare(QStringLiteral("SELECT count(*) FROM ") +
                            schema::TableName(number, QLatin1String(suffix)));
        if (c && c->next()) rows += qint64(c->columnDouble(0));
    }
    return rows;
}

// A "№" column wide enough for five digits beside what the first cell holds (the check box of
// the device list, the level icon of both lists), with the style's margins.
int NumberColumnWidth(const QTreeWidget* list, bool checkBox) {
    // Five digits plus margins, plus the icon and its margins, plus the check box when asked, plus
    // 8. Example: a margin of 2, digits 35 px wide and a 12 px icon give 35+4 + 12+4 + 8 = 63
    // without a check box.
    const QStyle* style = list->style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    int width = list->fontMetrics().horizontalAdvance(QStringLiteral("99999")) + 2 * margin;
    width += list->iconSize().width() + 2 * margin;
    if (checkBox)
        width += style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list) + 2 * margin;
    return width + 8;
}

}  // namespace

void RescaleFonts(QWidget*) {}

// Background colour for each row icon code. Codes 0 and 4 share one colour, and any other code
// outside 0..3 gives an invalid colour, which setRowIcon turns into the default brush.
QColor TKovixFrm::RowColor(int icon) {
    switch (icon) {
        case 0:
        case 4:
            return QColor(0xFF, 0xFA, 0xED);
        case 1:
            return QColor(0xE7, 0xFE, 0xE7);
        case 2:
            return QColor(0xFE, 0xE7, 0xE7);
        case 3:
            return QColor(0xED, 0xFA, 0xFF);
        default:
            return QColor();
    }
}

// The commands ask questions, report errors and choose backups through the ask, showError and
// chooseBackup function members set below, not by opening message boxes and file dialogs
// themselves.
TKovixFrm::TKovixFrm(AppCore& core, PollControl& poll, QWidget* parent)
    : QMainWindow(parent), m_core(core), m_poll(poll) {
    icons::initResources();
    setObjectName(QStringLiteral("TKovixFrm"));
    setWindowTitle(kProgramTitle);
    setWindowIcon(icons::program());
    // Every other window of the program (the graphs among them) shows the same icon.
    QApplication::setWindowIcon(icons::program());
    // The program ends only through this window's close sequence, never because its last
    // visible window (say the graphs, while this one sits in the tray) was closed.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    ask = [this](const QString& caption, const QString& text, bool warning) {
        return (warning
                    ? QMessageBox::warning(this, caption, text, QMessageBox::Yes | QMessageBox::No)
                    : QMessageBox::question(this, caption, text,
                                            QMessageBox::Yes | QMessageBox::No)) ==
               QMessageBox::Yes;
    };
    showError = [this](const QString& caption, const QString& text) {
        QMessageBox::critical(this, caption, text);
    };
    // Opens in the program's Backup folder and creates it first. A cancelled dialog gives an empty
    // text, which RestoreDatabase takes as "do nothing".
    chooseBackup = [this] {
        const QString folder = programfolder::file(QStringLiteral("Backup"));
        QDir().mkpath(folder);
        QFileDialog dialog(this, QStringLiteral("Выберите резервную копию для восстановления"),
                           folder, serverstore::BackupFileFilter(m_core.database()));
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setOption(QFileDialog::ReadOnly, false);
        dialog.setOption(QFileDialog::DontResolveSymlinks, true);
        return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                   ? dialog.selectedFiles().first()
                   : QString();
    };

    // buildToolbars and buildTray look actions up by name, so buildActions must run first.
    // buildLayout creates the lists, the filter and the status panels that the connections below
    // need.
    buildActions();
    buildToolbars();
    buildLayout();
    buildTray();
    RescaleFonts(this);

    // The dialogs are created once with this window as parent, so they live as long as it and keep
    // their controls between uses.
    m_devDialog = new TDevParForm(m_core.settings(), m_core.devices(), this);
    m_settingsDialog = new TSettingsFrm(m_core.settings(), m_core.settingsFile(), this);
    m_sqlConsole = new TSqlTestFrm(m_core.database(), this);
    m_about = new TAboutForm(this);
    m_password = new TFrmPassword(this);
    for (QWidget* w : std::initializer_list<QWidget*>{this, m_devDialog, m_settingsDialog,
                                                      m_sqlConsole, m_password})
        textfit::WrapToolTips(w);
    for (QLineEdit* field : findChildren<QLineEdit*>())
        if (!field->placeholderText().isEmpty()) textfit::FitPlaceholder(field);
    for (QLineEdit* field : m_settingsDialog->findChildren<QLineEdit*>())
        if (!field->placeholderText().isEmpty()) textfit::FitPlaceholder(field);

    // Log lines reach the log list through lineAdded. Poll signals refresh single rows and the
    // activity icon, and pollingEnded lets the window follow a thread that stopped by itself.
    connect(&m_core.log(), &EventLog::lineAdded, this, &TKovixFrm::appendLogLine);
    connect(&m_core.log(), &EventLog::cleared, m_logList, &QTreeWidget::clear);
    connect(&m_poll, &PollControl::activityChanged, this,
            [this](int p) { SetActivityIcon(p, true); });
    connect(&m_poll, &PollControl::rowChanged, this, &TKovixFrm::RefreshRow);
    connect(&m_poll, &PollControl::pollingEnded, this, &TKovixFrm::onPollingEnded);
    connect(&m_poll, &PollControl::busyLinesChanged, m_status, &StatusPanels::setBusyLines);

    // Deleting a QAction removes it from the menu and the toolbar it was added to. take also drops
    // it from m_actions, so action("TBReport") returns null from here on. This must come after
    // buildToolbars, which looks the action up.
    if (!m_core.settings().excelEnabled) {
        delete m_actions.take(QStringLiteral("TBReport"));
    }
    // The placement is read once the widgets exist, and the counts are computed after the list is
    // filled.
    readPlacement();
    FillDeviceList();
    UpdateStatusCounts();
}

TKovixFrm::~TKovixFrm() {
    if (m_cycleRun) {
        // Ended here, while this window is still whole: the run finishes its meter and writes
        // what it did; its end no longer reaches the window.
        m_cycleRun->disconnect(this);
        delete m_cycleRun;
        m_cycleRun = nullptr;
    }
    if (m_tray) m_tray->hide();
}

// Returns null for a name that was never made or was removed.
QAction* TKovixFrm::action(const QString& name) const {
    return m_actions.value(name);
}

void TKovixFrm::buildActions() {
    // Creates a named action, registers it in m_actions under that name and connects triggered to
    // the given callable. An icon of -1 means no icon.
    auto make = [this](const char* name, const QString& text, int icon, auto slot) {
        auto* a = new QAction(text, this);
        a->setObjectName(QLatin1String(name));
        if (icon >= 0) a->setIcon(QIcon(icons::toolbar(icon)));
        connect(a, &QAction::triggered, this, slot);
        m_actions.insert(QLatin1String(name), a);
        return a;
    };
    // Holding Shift while choosing Settings opens the SQL console instead of the settings dialog.
    make("NSettings", QStringLiteral("Настройки"), 6, [this] {
        OpenSettings(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier));
    });
    make("NBackup", QStringLiteral("Резервное копирование БД"), -1, [this] { BackupDatabase(); });
    make("NRestore", QStringLiteral("Восстановление БД"), -1, [this] { RestoreDatabase(); });
    make("NCompact", QStringLiteral("Сжать базу данных"), -1, [this] { CompactDatabase(); });
    make("NExit", QStringLiteral("Выход"), 17, [this] {
        close();
    })->setShortcut(QKeySequence(QStringLiteral("Ctrl+X")));
    make("NDevAdd", QStringLiteral("Добавить"), 11, [this] { AddDevice(); });
    make("NDevDel", QStringLiteral("Удалить"), 13, [this] { DeleteDevices(); });
    make("NDevEdit", QStringLiteral("Редактировать"), 12, [this] { EditDevice(); });
    make("N5", QStringLiteral("Стереть данные"), 14, [this] { EraseDeviceData(); });
    make("N2", QStringLiteral("Очистить список"), -1, [this] { ClearDeviceList(); });
    make("NNewCycle", QStringLiteral("Начать новый цикл..."), 25, [this] { NewCycle(); });
    // One action both starts and stops polling; setPollButtons keeps its text and icon in step
    // with the state.
    make("NPoll", QStringLiteral("Запустить опрос"), 5, [this] {
        if (m_poll.PollRunning())
            StopPolling();
        else
            StartPolling();
    });
    action("NPoll")->setShortcut(QKeySequence(Qt::Key_F5));
    make("NGraphs", QStringLiteral("Графики..."), 16, [this] {
        if (m_showGraphs) m_showGraphs();
    });
    make("TBReport", QStringLiteral("Экспорт в Excel..."), 24, [this] {
        if (m_runReport) m_runReport();
    });
    make("NHelp", QStringLiteral("Справка"), -1, [this] { help::openManual(this); });
    action("NHelp")->setShortcut(QKeySequence(Qt::Key_F1));
    make("NAbout", QStringLiteral("О программе..."), -1, [this] { m_about->exec(); });
    make("TBSaveLog", QStringLiteral("Сохранить лог-файл"), 0,
         [this] { m_core.log().SaveAndClearLog(); });
    make("TBClearLog", QStringLiteral("Очистить окно сообщений"), 14,
         [this] { m_core.log().Clear(); });
    make("TBLogFolder", QStringLiteral("Показать папку с логами"), 15, [] {
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(programfolder::file(QStringLiteral("Logs/"))));
    });
    // A QActionGroup is exclusive by default, so exactly one of the pair is checked. Stop starts
    // checked, matching a window that is not yet polling.
    auto* stop = make("TBStop", QStringLiteral("остановить опрос"), 4, [this] { StopPolling(); });
    auto* start = make("TBStart", QStringLiteral("Запустить опрос"), 5, [this] { StartPolling(); });
    stop->setCheckable(true);
    start->setCheckable(true);
    auto* pair = new QActionGroup(this);
    pair->addAction(stop);
    pair->addAction(start);
    stop->setChecked(true);
    // The toolbar button starts hidden, while the NNewCycle menu entry stays available.
    auto* cycle = make("TBCycle", QStringLiteral("Начать новый цикл"), 25, [this] { NewCycle(); });
    cycle->setVisible(false);
    make("NShow", QStringLiteral("Показать программу"), -1, [this] { RestoreFromTray(); });
    auto* find = make("NFind", QStringLiteral("Найти прибор"), -1, [this] {
        m_filter->setFocus();
        m_filter->selectAll();
    });
    find->setShortcut(QKeySequence(QKeySequence::Find));
    // Qt acts on an action's shortcut only while the action is on a visible widget, so these
    // shortcut actions are added to the window itself.
    addAction(find);
    for (const char* name : {"NPoll", "NHelp", "NExit"}) addAction(action(QLatin1String(name)));
}

void TKovixFrm::buildToolbars() {
    auto* menuBar = new QToolBar(QStringLiteral("TBMenu"), this);
    menuBar->setObjectName(QStringLiteral("TBMenu"));
    menuBar->setMovable(false);
    menuBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // A null entry in items becomes a separator. Each menu sits behind an instant-popup tool
    // button on a toolbar, which stands in for a menu bar.
    auto addMenu = [&](const QString& title, const QList<QAction*>& items) {
        auto* menu = new QMenu(title, this);
        for (QAction* a : items) {
            if (a)
                menu->addAction(a);
            else
                menu->addSeparator();
        }
        auto* button = new QToolButton(menuBar);
        button->setText(title);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setAutoRaise(true);
        menuBar->addWidget(button);
        return menu;
    };
    auto* fileMenu = addMenu(QStringLiteral("&Файл"), {action("NSettings"), nullptr});
    auto* service = fileMenu->addMenu(QStringLiteral("Сервис"));
    service->addAction(action("NBackup"));
    service->addAction(action("NRestore"));
    service->addAction(action("NCompact"));
    fileMenu->addSeparator();
    fileMenu->addAction(action("NExit"));
    addMenu(QStringLiteral("&Прибор"),
            {action("NDevAdd"), action("NDevDel"), action("NDevEdit"), nullptr, action("N5"),
             action("N2"), nullptr, action("NNewCycle")});
    addMenu(QStringLiteral("&Статистика"),
            {action("NPoll"), nullptr, action("NGraphs"), action("TBReport")});
    addMenu(QStringLiteral("Спр&авка"), {action("NHelp"), nullptr, action("NAbout")});
    addToolBar(menuBar);

    auto* devices = new QToolBar(QStringLiteral("ToolBar1"), this);
    devices->setObjectName(QStringLiteral("ToolBar1"));
    devices->setMovable(false);
    devices->addWidget(new QLabel(QStringLiteral(" Приборы ")));
    // The hint is set on the action itself, so it applies wherever the action appears.
    auto tool = [](QToolBar* bar, QAction* a, const QString& hint) {
        a->setToolTip(hint);
        bar->addAction(a);
    };
    tool(devices, action("NDevAdd"), QStringLiteral("Добавить прибор"));
    tool(devices, action("NDevDel"), QStringLiteral("Удалить прибор"));
    tool(devices, action("NDevEdit"), QStringLiteral("Редактировать"));
    devices->addSeparator();
    tool(devices, action("TBStop"), QStringLiteral("остановить опрос"));
    tool(devices, action("TBStart"), QStringLiteral("Запустить опрос"));
    devices->addSeparator();
    tool(devices, action("TBCycle"), QStringLiteral("Начать новый цикл"));
    devices->addSeparator();
    tool(devices, action("NGraphs"), QStringLiteral("Графики"));
    tool(devices, action("TBReport"), QStringLiteral("Создать отчет"));
    addToolBar(devices);

    auto* messages = new QToolBar(QStringLiteral("ToolBar2"), this);
    messages->setObjectName(QStringLiteral("ToolBar2"));
    messages->setMovable(false);
    messages->addWidget(new QLabel(QStringLiteral(" Сообщения ")));
    tool(messages, action("TBSaveLog"), QStringLiteral("Сохранить лог-файл"));
    tool(messages, action("TBClearLog"), QStringLiteral("Очистить окно сообщений"));
    tool(messages, action("TBLogFolder"), QStringLiteral("Показать папку с логами"));
    addToolBar(messages);
}

void TKovixFrm::buildLayout() {
    m_devList = new QTreeWidget(this);
    m_devList->setObjectName(QStringLiteral("LVDev"));
    m_devList->setHeaderLabels({QStringLiteral("№ п\\п"), QStringLiteral("№ прибора"),
                                QStringLiteral("Место установки"), QStringLiteral("Статус"),
                                QStringLiteral("Gтек"), QStringLiteral("Интегратор V+"),
                                QStringLiteral("Интегратор V-")});
    // One width per column; the loop reads DeviceColumnCount entries from this seven-entry table.
    const int widths[] = {48, 96, 128, 96, 96, 128, 128};
    for (int i = 0; i < DeviceColumnCount; ++i) m_devList->setColumnWidth(i, widths[i]);
    m_devList->header()->setSectionsClickable(true);
    m_devList->header()->setSortIndicatorShown(false);
    // A header click asks m_sort.next for the next sort state of that column. Sorting is done by
    // setSort and applySort, not by the list's own sorting mode.
    connect(m_devList->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { setSort(m_sort.next(column)); });
    // Starting a zero-interval single-shot timer that is already pending only restarts it. So many
    // requests within one pass of the event loop become one applySort or one UpdateStatusCounts.
    m_resort = new QTimer(this);
    m_resort->setSingleShot(true);
    m_resort->setInterval(0);
    connect(m_resort, &QTimer::timeout, this, [this] { applySort(); });
    m_recount = new QTimer(this);
    m_recount->setSingleShot(true);
    m_recount->setInterval(0);
    connect(m_recount, &QTimer::timeout, this, [this] { UpdateStatusCounts(); });
    m_devList->setRootIsDecorated(false);
    m_devList->setUniformRowHeights(true);
    m_devList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_devList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_devList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_devList->setMinimumWidth(480);
    m_devList->setIconSize(QSize(12, 16));
    m_devList->setItemDelegate(new GridLineDelegate(m_devList));
    // The number column's width is computed from the font and the style and replaces the 48 px
    // from the table.
    m_devList->setColumnWidth(ColRowNumber, NumberColumnWidth(m_devList, true));
    connect(m_devList, &QTreeWidget::itemClicked, this, [this] { ShowSelectedDevice(); });
    connect(m_devList, &QTreeWidget::itemSelectionChanged, this, [this] { ShowSelectedDevice(); });
    connect(m_devList, &QTreeWidget::itemDoubleClicked, this, [this] { EditDevice(); });
    // Delete acts on the list only: in the filter field it deletes text.
    auto* del = new QShortcut(QKeySequence::Delete, m_devList, nullptr, nullptr,
                              Qt::WidgetWithChildrenShortcut);
    del->setObjectName(QStringLiteral("DeleteShortcut"));
    connect(del, &QShortcut::activated, this, [this] { DeleteDevices(); });
    // Only the check box in the number column is mirrored into the device's Checked flag.
    // appendRow and EditDevice block the list's signals while they set up rows, so their own
    // changes never reach this handler.
    connect(m_devList, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int column) {
        const int slot = slotOfRow(row);
        if (column == ColRowNumber && slot >= 0)
            m_core.devices()[slot].Checked = row->checkState(ColRowNumber) == Qt::Checked;
    });

    m_panel = new DevicePanel(this);
    m_panel->setMinimumWidth(180);  // 185 at first, behind a movable divider
    connect(m_panel->chart(), &FlowChart::clicked, this, [this] {
        if (m_showGraphs) m_showGraphs();
    });

    m_logList = new QTreeWidget(this);
    m_logList->setObjectName(QStringLiteral("LVLog"));
    m_logList->setHeaderLabels(
        {QStringLiteral("№"), QStringLiteral("Дата/время"), QStringLiteral("Событие")});
    m_logList->setColumnWidth(0, NumberColumnWidth(m_logList, false));
    m_logList->setColumnWidth(1, 128);
    m_logList->setColumnWidth(2, 575);
    m_logList->setRootIsDecorated(false);
    m_logList->setUniformRowHeights(true);
    m_logList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_logList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_logList->setMinimumHeight(100);
    m_logList->setIconSize(QSize(12, 16));
    m_logList->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    m_logList->setItemDelegate(new GridLineDelegate(m_logList));

    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("EFilter"));
    m_filter->setPlaceholderText(
        QStringLiteral("Найти прибор: номер, тип или место установки (Ctrl+F)"));
    m_filter->setClearButtonEnabled(true);
    m_filter->installEventFilter(this);
    connect(m_filter, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    auto* listBox = new QWidget(this);
    auto* listLayout = new QVBoxLayout(listBox);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(2);
    listLayout->addWidget(m_filter);
    listLayout->addWidget(m_devList, 1);

    m_horizontal = new QSplitter(Qt::Horizontal, this);
    m_horizontal->addWidget(listBox);
    m_horizontal->addWidget(m_panel);
    m_horizontal->setStretchFactor(0, 1);
    m_horizontal->setStretchFactor(1, 0);
    m_horizontal->setChildrenCollapsible(false);
    m_vertical = new QSplitter(Qt::Vertical, this);
    m_vertical->addWidget(m_horizontal);
    m_vertical->addWidget(m_logList);
    // The panes start at 352 and 200 px, and extra height goes to the log.
    m_vertical->setSizes({352, 200});
    m_vertical->setStretchFactor(1, 1);
    setCentralWidget(m_vertical);

    m_status = new StatusPanels(this);
    statusBar()->addWidget(m_status, 1);
    statusBar()->setSizeGripEnabled(true);
}

void TKovixFrm::buildTray() {
    m_tray = new QSystemTrayIcon(icons::program(), this);
    m_tray->setToolTip(kProgramTitle);
    auto* menu = new QMenu(this);
    // The tray menu gets a separate action carrying NShow's text in bold. Exit is the shared
    // action, so it goes through close and closeEvent.
    QAction* show = menu->addAction(action("NShow")->text());
    QFont bold = show->font();
    bold.setBold(true);
    show->setFont(bold);
    connect(show, &QAction::triggered, this, &TKovixFrm::RestoreFromTray);
    menu->addSeparator();
    menu->addAction(action("NExit"));
    m_tray->setContextMenu(menu);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a double click on the icon restores the window.
                if (reason == QSystemTrayIcon::DoubleClick) RestoreFromTray();
            });
}

// Returns -1 for a null row and for a row without slot data.
int TKovixFrm::slotOfRow(const QTreeWidgetItem* row) const {
    if (!row) return -1;
    const QVariant v = row->data(0, kSlotRole);
    return v.isValid() ? v.toInt() : -1;
}

// The code is also stored under kIconRole, which UpdateStatusCounts reads, so the counts follow
// what the rows show.
void TKovixFrm::setRowIcon(QTreeWidgetItem* row, int icon) {
    row->setData(ColRowNumber, kIconRole, icon);
    row->setIcon(ColRowNumber, QIcon(icons::state(icon)));
    const QColor color = RowColor(icon);
    for (int c = 0; c < DeviceColumnCount; ++c)
        row->setBackground(c, color.isValid() ? QBrush(color) : QBrush());
}

// With values false, the three value columns get kUnknown; this is how new and edited rows are
// written.
void TKovixFrm::writeRow(QTreeWidgetItem* row, int slot, bool values) {
    const TDevItem& d = m_core.devices()[slot];
    setRowIcon(row, d.Status);
    row->setText(ColNumber, d.DevNumber);
    row->setText(ColInfo, d.DevInfo);
    row->setText(ColStatus, StatusText(d.Status));
    if (values) {
        writeValues(row, d);
    } else {
        for (int c = ColG; c <= ColVminus; ++c) row->setText(c, kUnknown);
    }
}

void TKovixFrm::writeValues(QTreeWidgetItem* row, const TDevItem& d) {
    // Column G shows Gplus minus Gminus; for example, 5 and 1.5 give 3.5 before formatting.
    row->setText(ColG, numtext::fixed4(d.Gplus - d.Gminus));
    row->setText(ColVplus, numtext::fixed4(d.Vplus));
    row->setText(ColVminus, numtext::fixed4(d.Vminus));
}

QTreeWidgetItem* TKovixFrm::appendRow(int slot) {
    // Blocks the list's signals while the row is built, so itemChanged is not handled for the
    // row's own setup.
    const QSignalBlocker block(m_devList);
    auto* row = new DeviceRow(m_devList);
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setData(ColRowNumber, kSlotRole, slot);
    // Each row gets the next number from m_nextOrder, increasing in the order rows are added.
    row->setData(ColRowNumber, kOrderRole, m_nextOrder++);
    row->setCheckState(ColRowNumber, m_core.devices()[slot].Checked ? Qt::Checked : Qt::Unchecked);
    // The row-number text is the item count after insertion, so the row's 1-based position at the
    // time it was added.
    row->setText(ColRowNumber, QString::number(m_devList->topLevelItemCount()));
    writeRow(row, slot, false);
    m_rowOfSlot.insert(slot, row);
    row->setHidden(!MatchesFilter(m_core.devices()[slot], m_filter->text()));
    // A new row is appended at the end, so an active sort is applied again on the next pass.
    if (m_sort.active()) m_resort->start();
    return row;
}

void TKovixFrm::FillDeviceList() {
    // Rebuilds the list from the device table in slot order and starts the order numbers again
    // from 0.
    m_devList->clear();
    m_rowOfSlot.clear();
    m_nextOrder = 0;
    for (int i = 0; i < DeviceTable::size(); ++i)
        if (m_core.devices()[i].InUse) appendRow(i);
    UpdateStatusCounts();
}

void TKovixFrm::RefreshAllRows() {
    for (auto it = m_rowOfSlot.cbegin(); it != m_rowOfSlot.cend(); ++it) RefreshRow(it.key());
    ShowSelectedDevice();
    UpdateStatusCounts();
}

QLineEdit* TKovixFrm::filterField() const {
    return m_filter;
}

void TKovixFrm::applyFilter() {
    const QString text = m_filter->text().trimmed();
    for (auto it = m_rowOfSlot.cbegin(); it != m_rowOfSlot.cend(); ++it) {
        const bool shown = MatchesFilter(m_core.devices()[it.key()], text);
        QTreeWidgetItem* row = it.value();
        // Rows whose visibility does not change are left alone.
        if (row->isHidden() == !shown) continue;
        // A hidden row leaves the selection, so no command acts on a meter the operator cannot
        // see.
        if (!shown && row->isSelected()) row->setSelected(false);
        row->setHidden(!shown);
    }
}

void TKovixFrm::setSort(const DeviceSort& sort) {
    m_sort = sort;
    QHeaderView* header = m_devList->header();
    header->setSortIndicatorShown(m_sort.active());
    if (m_sort.active()) header->setSortIndicator(m_sort.column, m_sort.order);
    applySort();
}

// With no active sort, the list returns to the number column in ascending order. Afterwards a
// selected current row is scrolled back into view.
void TKovixFrm::applySort() {
    if (m_sort.active())
        m_devList->sortItems(m_sort.column, m_sort.order);
    else
        m_devList->sortItems(ColRowNumber, Qt::AscendingOrder);  // the list's own order
    QTreeWidgetItem* current = m_devList->currentItem();
    if (current && current->isSelected()) m_devList->scrollToItem(current);
}

// The first selected row in list order decides. With no selection the panel gets
// ComputePanel(nullptr).
void TKovixFrm::ShowSelectedDevice() {
    const TDevItem* slot = nullptr;
    bool selected = false;
    for (int i = 0; i < m_devList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_devList->topLevelItem(i);
        if (!row->isSelected()) continue;
        selected = true;
        const int s = slotOfRow(row);
        if (s >= 0 && m_core.devices()[s].InUse) slot = &m_core.devices()[s];
        break;
    }
    if (selected && !slot) return;  // the labels keep their texts
    m_panel->show(ComputePanel(slot));
}

void TKovixFrm::UpdateStatusCounts() {
    // The counts say what the list shows: its rows and the statuses of their icons.
    StatusCounts counts;
    for (auto it = m_rowOfSlot.cbegin(); it != m_rowOfSlot.cend(); ++it) {
        ++counts.total;
        // The status is read from the row's kIconRole. Codes outside byStatus's range count only
        // in the total.
        const int status = it.value()->data(ColRowNumber, kIconRole).toInt();
        if (status >= 0 && status < int(counts.byStatus.size()))
            ++counts.byStatus[std::size_t(status)];
    }
    m_status->setCounts(counts);
    // When the database reports it is away, the notice names its location; otherwise the notice is
    // cleared.
    m_status->setStoreNotice(m_core.database().isAway()
                                 ? QStringLiteral("БД недоступна: ") + m_core.database().location()
                                 : QString());
}

void TKovixFrm::SetActivityIcon(int picture, bool flashing) {
    m_status->SetActivityIcon(picture, flashing);
}

// A slot without a row still queues a recount.
void TKovixFrm::RefreshRow(int slot) {
    QTreeWidgetItem* row = m_rowOfSlot.value(slot);
    if (row) {
        const TDevItem& d = m_core.devices()[slot];
        setRowIcon(row, d.Status);
        row->setText(ColStatus, StatusText(d.Status));
        // Values are rewritten only for StatusNormal, so under any other status the row keeps its
        // last values.
        if (d.Status == StatusNormal) writeValues(row, d);
        if (row->isSelected()) ShowSelectedDevice();
        // Only the status and value columns change here, so a re-sort is queued only when the sort
        // column is ColStatus or one after it.
        if (m_sort.active() && m_sort.column >= ColStatus) m_resort->start();
    }
    // Counted once for a burst of refreshes (a poll cycle refreshes every row).
    m_recount->start();
}

void TKovixFrm::appendLogLine(const LogLine& line) {
    // Icon and colour apply only to levels 0..5. Levels 1 and 4 have an invalid colour in the
    // table and keep the default background.
    auto* row = new QTreeWidgetItem(m_logList, {line.number, line.dateTime, line.text});
    if (line.level <= 5) row->setIcon(0, QIcon(icons::state(line.level)));
    const QColor colors[] = {QColor(0xE7, 0xFE, 0xE7), QColor(), QColor(0xFE, 0xE7, 0xE7),
                             QColor(0xED, 0xFA, 0xFF), QColor(), QColor(0xE7, 0xE7, 0xFE)};
    if (line.level <= 5 && colors[line.level].isValid())
        for (int c = 0; c < 3; ++c) row->setBackground(c, colors[line.level]);
    m_logList->scrollToItem(row);
}

// The last column takes the viewport width the other columns leave, but only when that is at least
// the minimum; otherwise it keeps its width and the list scrolls. Example: a 900 px viewport with
// 544 px in the other columns gives the last column 356 px.
void TKovixFrm::fitLastColumns() {
    auto fit = [](QTreeWidget* list, int minimum) {
        int others = 0;
        for (int c = 0; c < list->columnCount() - 1; ++c) others += list->columnWidth(c);
        const int rest = list->viewport()->width() - others;
        if (rest >= minimum) list->setColumnWidth(list->columnCount() - 1, rest);
    };
    fit(m_devList, 128);
    fit(m_logList, 256);
}

void TKovixFrm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    rememberNormalGeometry();
    fitLastColumns();
}

void TKovixFrm::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    rememberNormalGeometry();
}

void TKovixFrm::rememberNormalGeometry() {
    // A window manager may maximise without telling Qt the normal place first, so the window
    // keeps its own record of it.
    if (!isVisible() ||
        (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
        return;
    m_normalGeometry = geometry();
}

// Only the first show does the start-up work: sizing the panel, announcing the start and starting
// polling when autoStart is set. Later shows, such as returning from the tray, do none of it.
void TKovixFrm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_shown) return;
    m_shown = true;
    const int panelWidth = 185;
    // Example: a 1000 px splitter with a 5 px handle gives the list 810 px and the panel 185 px.
    // max keeps a narrow window from getting a negative size.
    m_horizontal->setSizes(
        {std::max(0, m_horizontal->width() - m_horizontal->handleWidth() - panelWidth),
         panelWidth});
    fitLastColumns();
    m_core.AnnounceStart();
    UpdateStatusCounts();
    SetActivityIcon(4, true);
    if (m_core.settings().autoStart) StartPolling();
}

// Keeps the exclusive button pair and the NPoll toggle's text and icon in step with the running
// state.
void TKovixFrm::setPollButtons(bool running) {
    action("TBStart")->setChecked(running);
    action("TBStop")->setChecked(!running);
    QAction* toggle = action("NPoll");
    toggle->setText(running ? QStringLiteral("Остановить опрос")
                            : QStringLiteral("Запустить опрос"));
    toggle->setIcon(QIcon(icons::toolbar(running ? 4 : 5)));
}

// topLevelItemCount also counts rows hidden by the filter. On an empty list the error is shown and
// the pair is reset, because clicking TBStart has already checked it.
void TKovixFrm::StartPolling() {
    if (m_poll.PollRunning()) return;
    if (m_devList->topLevelItemCount() == 0) {
        showError(kProgramTitle,
                  QStringLiteral("Невозможно запустить опрос - в списке нет ни одного прибора"));
        setPollButtons(false);
        return;
    }
    SetActivityIcon(5, false);
    setPollButtons(true);
    m_poll.Start();
}

void TKovixFrm::StopPolling() {
    if (!m_poll.PollRunning()) {
        setPollButtons(false);  // the button pair only; nothing else changes
        return;
    }
    m_poll.Stop();
    showStopped();
}

void TKovixFrm::onPollingEnded() {
    // The thread ended by itself (a modem that cannot be dialled): the window follows.
    if (!m_poll.PollRunning()) return;
    m_poll.Stop();
    showStopped();
}

// Every in-use row shows StatusWaiting in its icon and text. The device table's Status is left as
// it is, so the next RefreshRow shows the device's own status again.
void TKovixFrm::showStopped() {
    setPollButtons(false);
    SetActivityIcon(4, true);
    for (auto it = m_rowOfSlot.cbegin(); it != m_rowOfSlot.cend(); ++it) {
        if (!m_core.devices()[it.key()].InUse) continue;
        setRowIcon(it.value(), StatusWaiting);
        it.value()->setText(ColStatus, StatusText(StatusWaiting));
    }
    UpdateStatusCounts();
    if (m_sort.active() && m_sort.column == ColStatus) m_resort->start();
}

// Collects slots from the bottom row of the current order to the top, skipping hidden rows and
// free slots. DeleteDevices walks the result backwards to list names from the top down.
std::vector<int> TKovixFrm::selectedSlotsBottomUp() const {
    std::vector<int> targets;
    for (int i = m_devList->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = m_devList->topLevelItem(i);
        const int s = slotOfRow(row);
        if (row->isSelected() && !row->isHidden() && s >= 0 && m_core.devices()[s].InUse)
            targets.push_back(s);
    }
    return targets;
}

void TKovixFrm::AddDevice() {
    // An empty record has InUse false, so prepareShow treats it as a new device.
    m_devDialog->record() = TDevItem{};
    if (m_devDialog->exec() != QDialog::Accepted) return;
    const int slot = m_core.devices().FindFreeSlot();
    // When FindFreeSlot returns -1, the function returns without adding the device.
    if (slot < 0) return;
    TDevItem item = m_devDialog->record();
    item.InUse = true;
    item.Checked = true;
    m_core.devices().FillSlot(slot, item);
    appendRow(slot);
    UpdateStatusCounts();
}

void TKovixFrm::EditDevice() {
    QTreeWidgetItem* row = nullptr;
    // Edits the first selected row in list order.
    for (int i = 0; i < m_devList->topLevelItemCount() && !row; ++i)
        if (m_devList->topLevelItem(i)->isSelected()) row = m_devList->topLevelItem(i);
    const int slot = slotOfRow(row);
    if (slot < 0) return;
    m_devDialog->record() = m_core.devices()[slot];
    if (m_devDialog->exec() != QDialog::Accepted) return;
    TDevItem& d = m_core.devices()[slot];
    // The poll engine may have written runtime fields meanwhile; the record goes back whole, and
    // the slot keeps its generation, since it is still the same device.
    d = m_devDialog->record();
    d.InUse = true;
    {
        const QSignalBlocker block(m_devList);
        writeRow(row, slot, false);
        // The number text is rewritten to the row's current position plus one, which after sorting
        // may differ from the number it got when added.
        row->setText(ColRowNumber, QString::number(m_devList->indexOfTopLevelItem(row) + 1));
        row->setHidden(!MatchesFilter(d, m_filter->text().trimmed()));
    }
    if (m_sort.active()) m_resort->start();
    ShowSelectedDevice();
    UpdateStatusCounts();
}

void TKovixFrm::DeleteDevices() {
    const std::vector<int> targets = selectedSlotsBottomUp();
    if (targets.empty()) return;
    // The archive goes with the meter, so the question names what is lost before anything is.
    QStringList names;
    qint64 rows = 0;
    // Walks targets backwards, so names run from the top of the list down. The row counts are
    // summed before anything is dropped.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        names << MeterTitle(m_core.devices()[*it]);
        rows += StoredRowCount(m_core.database(), m_core.devices()[*it].DevNumber);
    }
    const QString question =
        (targets.size() == 1
             ? QStringLiteral("Удалить прибор ") + names.first() + u'?'
             : QStringLiteral("Удалить приборы (") + QString::number(targets.size()) +
                   QStringLiteral("):\n") + names.join(u'\n')) +
        QStringLiteral("\n\nСохраненные показания будут удалены из базы данных (записей: ") +
        QString::number(rows) + QStringLiteral(").");
    if (!ask(QStringLiteral("Предупреждение"), question, true)) return;
    // For each device, its tables are dropped and logged first, then its row leaves m_rowOfSlot
    // and is deleted (which removes it from the tree), and only then is its slot freed.
    for (int slot : targets) {
        const TDevItem& d = m_core.devices()[slot];
        dropMeterTables(d, QStringLiteral("удален из списка"));
        delete m_rowOfSlot.take(slot);
        m_core.devices().FreeSlot(slot);
    }
    ShowSelectedDevice();
    UpdateStatusCounts();
}

void TKovixFrm::dropMeterTables(const TDevItem& d, const QString& what) {
    // The rows are counted before the drop, so the log line reports how many were removed.
    const qint64 rows = StoredRowCount(m_core.database(), d.DevNumber);
    removal::DropDeviceTables(m_core.database(), d.DevNumber);
    m_core.log().AddLogLine(QStringLiteral("Прибор №") + d.DevNumber + u' ' + what +
                                QStringLiteral(", удалено записей из базы данных: ") +
                                QString::number(rows),
                            LogError);
}

void TKovixFrm::ClearDeviceList() {
    if (!ask(kProgramTitle,
             QStringLiteral("Вы уверены, что хотите очистить список?\n\nСохраненные показания "
                            "всех приборов будут удалены из базы данных."),
             false))
        return;
    // Drops the tables of every in-use device, then frees all slots and clears both the list and
    // m_rowOfSlot.
    for (int i = 0; i < DeviceTable::size(); ++i)
        if (m_core.devices()[i].InUse)
            dropMeterTables(m_core.devices()[i], QStringLiteral("удален при очистке списка"));
    m_core.devices().FreeAll();
    m_devList->clear();
    m_rowOfSlot.clear();
    ShowSelectedDevice();
    UpdateStatusCounts();
}

// The tables are emptied but the devices and their rows stay. The question is asked before the
// selection is read, so with nothing selected it changes nothing.
void TKovixFrm::EraseDeviceData() {
    if (!ask(QStringLiteral("Предупреждение"),
             QStringLiteral("Вы уверены, что хотите стереть все данные выбранных приборов?"), true))
        return;
    for (int slot : selectedSlotsBottomUp())
        removal::EmptyDeviceTables(m_core.database(), m_core.devices()[slot].DevNumber);
    ShowSelectedDevice();
}

void TKovixFrm::NewCycle() {
    if (m_cycleRun) return;  // one run at a time; its progress dialog is on screen
    const std::vector<int> targets = selectedSlotsBottomUp();
    if (targets.empty()) {
        showError(QStringLiteral("Информация"),
                  QStringLiteral("Не выбрано ни одного прибора: выберите в списке приборы, "
                                 "интеграторы которых надо сбросить"));
        return;
    }
    const Settings& s = m_core.settings();
    // The password is asked only when the settings' assWord differs from kServiceCode, and the
    // entry must equal passWord.
    if (s.assWord != QLatin1String(kServiceCode)) {
        if (m_password->exec() != QDialog::Accepted) return;
        if (m_password->password() != s.passWord) {
            showError(QStringLiteral("Ошибка"), QStringLiteral("Неверный пароль!"));
            return;
        }
    }
    QStringList names;
    for (int slot : targets) names << MeterTitle(m_core.devices()[slot]);
    if (!ask(QStringLiteral("Новый цикл"),
             QStringLiteral("Будут сброшены интеграторы приборов (") +
                 QString::number(targets.size()) + QStringLiteral("):\n") + names.join(u'\n') +
                 QStringLiteral("\n\nПродолжить?"),
             true))
        return;
    // While polling, no reset is done here: each chosen device's ResetRequest is set and the
    // function returns without the run or the dialog below.
    if (m_poll.PollRunning()) {
        for (int slot : targets) m_core.devices()[slot].ResetRequest = true;
        return;
    }
    // The run gets copies of the chosen records.
    std::vector<TDevItem> meters;
    for (int slot : targets) meters.push_back(m_core.devices()[slot]);
    m_cycleRun = new NewCycleRun(
        std::move(meters), m_core.database(), m_core.log(),
        [&s](int port) { return s.serialPortName(port); }, this);
    auto* progress = new QProgressDialog(QStringLiteral("Сброс интеграторов..."),
                                         QStringLiteral("Прервать"), 0, m_cycleRun->total(), this);
    progress->setObjectName(QStringLiteral("NewCycleProgress"));
    progress->setWindowTitle(QStringLiteral("Новый цикл"));
    // The dialog is window-modal, shows at once and neither closes nor resets by itself; only the
    // finished handler closes it.
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // The names are copied into the lambda because names is local to this call.
    const QStringList shown = names;
    // The label names the meter at the reported index, counting from 1: index 0 of 3 reads "(1 из
    // 3)". An index past the list only moves the value.
    connect(m_cycleRun, &NewCycleRun::progress, progress, [progress, shown](int index) {
        progress->setValue(index);
        if (index < shown.size())
            progress->setLabelText(QStringLiteral("Сброс интеграторов: ") + shown[index] +
                                   QStringLiteral(" (") + QString::number(index + 1) +
                                   QStringLiteral(" из ") + QString::number(shown.size()) + u')');
    });
    connect(progress, &QProgressDialog::canceled, m_cycleRun, [this, progress] {
        // A reset already sent is followed to its end; the run stops before the next meter.
        progress->setLabelText(QStringLiteral("Прерывание после текущего прибора..."));
        progress->setCancelButton(nullptr);
        m_cycleRun->cancel();
    });
    // The dialog and the run are deleted later rather than at once, since this handler runs from
    // the run's own signal. Clearing m_cycleRun lets NewCycle start another run.
    connect(m_cycleRun, &NewCycleRun::finished, this, [this, progress] {
        progress->close();
        progress->deleteLater();
        m_cycleRun->deleteLater();
        m_cycleRun = nullptr;
        emit newCycleFinished();
    });
    progress->show();
    m_cycleRun->start();
}

bool TKovixFrm::runMaintenance(const QString& text, std::unique_ptr<maintenance::Job> job) {
    // While a job runs this returns true, so a second request is neither run nor treated as a
    // failure.
    if (m_maintenance) return true;  // one at a time; its dialog is on screen
    BoxReporter report(this, m_core.log());
    MaintenanceProgress progress(this, kProgramTitle, text);
    // m_maintenance points to a local object and is valid only while run executes; closeEvent uses
    // it to cancel the job.
    m_maintenance = &progress;
    statusBar()->showMessage(text);
    const bool goesOn = progress.run(*job, report);
    statusBar()->clearMessage();
    m_maintenance = nullptr;
    return goesOn;
}

void TKovixFrm::BackupDatabase() {
    runMaintenance(QStringLiteral("Резервное копирование базы данных..."),
                   serverstore::BackupJob(m_core.database(), programfolder::path()));
}

// An empty RestoreQuestion means no question is asked. A false result from runMaintenance ends the
// program without saving the device list.
void TKovixFrm::RestoreDatabase() {
    if (m_maintenance) return;
    const QString chosen = chooseBackup();
    if (chosen.isEmpty()) return;
    const QString question = serverstore::RestoreQuestion(m_core.database());
    if (!question.isEmpty() && !ask(QStringLiteral("Предупреждение"), question, true)) return;
    if (!runMaintenance(QStringLiteral("Восстановление базы данных..."),
                        serverstore::RestoreJob(m_core.database(), programfolder::path(), chosen)))
        endWithoutSaving();
}

void TKovixFrm::CompactDatabase() {
    runMaintenance(
        QStringLiteral("Сжатие базы данных..."),
        serverstore::CompactJob(m_core.database(), programfolder::path(), kProgramTitle));
}

void TKovixFrm::OpenSettings(bool sqlConsole) {
    if (sqlConsole)
        m_sqlConsole->exec();
    else
        m_settingsDialog->exec();
    // After either dialog, the log limits are applied again from the settings, whether they
    // changed or not.
    m_core.log().setMaxLogLines(m_core.settings().maxLogLines);
    m_core.log().setLogAsHtml(m_core.settings().logAsHtml);
}

// m_closing makes closeEvent accept any close without asking or saving, and the event loop exits
// with code 1.
void TKovixFrm::endWithoutSaving() {
    m_closing = true;
    m_poll.Stop();
    QCoreApplication::exit(1);
}

// The first selected row decides. The result is empty when nothing is selected or when its slot is
// free.
QString TKovixFrm::selectedDeviceNumber() const {
    for (int i = 0; i < m_devList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_devList->topLevelItem(i);
        if (!row->isSelected()) continue;
        const int slot = slotOfRow(row);
        return slot >= 0 && m_core.devices()[slot].InUse ? m_core.devices()[slot].DevNumber
                                                         : QString();
    }
    return QString();
}

void TKovixFrm::setGraphsHandler(std::function<void()> show) {
    m_showGraphs = std::move(show);
}
void TKovixFrm::setReportHandler(std::function<void()> run) {
    m_runReport = std::move(run);
}

// Does nothing unless minimizeToTray is set. A missing tray is logged only once per run through
// m_noTrayLogged.
void TKovixFrm::HideToTray() {
    if (!m_core.settings().minimizeToTray) return;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Hidden without a tray icon the window could not be brought back: it stays minimised.
        if (!m_noTrayLogged)
            m_core.log().AddLogLine(
                QStringLiteral("Область уведомлений недоступна: окно свернуто без скрытия в трей"),
                LogInfo);
        m_noTrayLogged = true;
        return;
    }
    hide();
    m_tray->show();
}

void TKovixFrm::RestoreFromTray() {
    showNormal();
    raise();
    activateWindow();
    m_firstRestore = true;
    m_tray->hide();
}

void TKovixFrm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Every way of minimising, including Esc and the title bar, passes through here on the way to
    // the tray.
    if (event->type() == QEvent::WindowStateChange && isMinimized()) HideToTray();
}

void TKovixFrm::keyPressEvent(QKeyEvent* event) {
    // Esc minimises the window instead of closing it; Esc in the filter field is stopped in
    // eventFilter.
    if (event->key() == Qt::Key_Escape) {
        showMinimized();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool TKovixFrm::eventFilter(QObject* watched, QEvent* event) {
    // Esc in the filter clears it; it must not reach the window, where Esc minimises.
    if (watched == m_filter && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        m_filter->clear();
        m_devList->setFocus();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// Skips the exit question. The flag also makes closeEvent print a save error to stderr and exit
// with 1 instead of showing a box.
void TKovixFrm::CloseWithoutAsking() {
    m_closeWithoutAsking = true;
    close();
}

// A close that endWithoutSaving has already begun is accepted at once.
void TKovixFrm::closeEvent(QCloseEvent* event) {
    if (m_closing) {
        event->accept();
        return;
    }
    const bool asked = !m_closeWithoutAsking;
    // The flag is cleared at once, so a refused close does not leave the next close unasked.
    m_closeWithoutAsking = false;
    if (asked && m_core.settings().confirmExit &&
        QMessageBox::question(this, kProgramTitle, QStringLiteral("Выйти из программы?"),
                              QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
        event->ignore();
        return;
    }
    // m_closing is set before the save and cleared if the save fails, so the operator can try to
    // close again.
    m_closing = true;
    // A copy under way stops; what it held for the store goes on to the store as the command ends.
    if (m_maintenance) m_maintenance->cancel();
    emit closeStarted();
    const bool wasPolling = m_poll.PollRunning();
    m_poll.Stop();
    if (wasPolling) showStopped();  // the window shows the truth should the close be refused
    QString error;
    if (!m_core.SaveOnClose(&error)) {
        m_closing = false;
        const QString message = QStringLiteral("Не удалось записать список приборов: ") + error;
        if (!asked) {
            // Nobody would read a message box; the caller of the signal sees the exit code.
            std::fprintf(stderr, "%s\n", qUtf8Printable(message));
            QCoreApplication::exit(1);
        } else {
            showError(kProgramTitle, message);
        }
        event->ignore();
        return;
    }
    // setQuitOnLastWindowClosed(false) in the constructor means the application ends only through
    // this explicit quit.
    writePlacement();
    m_tray->hide();
    event->accept();
    QCoreApplication::quit();
}

// The placement is looked up under a key carrying the screen size, such as "NormPos(1920x1080)",
// falling back to the plain key, and is used only when the saved PixelsPerInch equals the current
// one. NormPos holds left,top,right,bottom with right and bottom exclusive. For example,
// "100,50,900,720" gives a window at 100,50 of 800 by 670. ShowCmd 3 restores the maximised state.
void TKovixFrm::readPlacement() {
    IniFile& ini = m_core.settingsFile();
    const QString section = QStringLiteral("MainFrm");
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->size() : QSize(800, 600);
    const int dpi = screen ? int(screen->logicalDotsPerInch()) : 96;
    const QString suffix = QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
    QString pos = ini.readString(section, QStringLiteral("NormPos") + suffix, QString());
    if (pos.isEmpty()) pos = ini.readString(section, QStringLiteral("NormPos"), QString());
    const QStringList parts = pos.split(u',');
    if (parts.size() == 4 && ini.readInteger(section, QStringLiteral("PixelsPerInch"), -1) == dpi) {
        const int l = parts[0].toInt(), t = parts[1].toInt(), r = parts[2].toInt(),
                  b = parts[3].toInt();
        if (r > l && b > t) {
            setGeometry(l, t, r - l, b - t);
            m_normalGeometry = geometry();
            if (ini.readInteger(section, QStringLiteral("ShowCmd"), 1) == 3)
                setWindowState(windowState() | Qt::WindowMaximized);
            return;
        }
    }
    // Otherwise the window gets 800 by 670 fitted to the screen, centred on the available area.
    resize(screenfit::Fit(this, QSize(800, 670)));
    if (screen) move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TKovixFrm::writePlacement() {
    IniFile& ini = m_core.settingsFile();
    const QString section = QStringLiteral("MainFrm");
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->size() : QSize(800, 600);
    const QString suffix = QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
    const bool aside =
        windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen);
    // A maximised, minimised or full-screen window saves the normal geometry it remembered itself,
    // and if that is invalid the one Qt reports.
    QRect g = aside ? m_normalGeometry : geometry();
    if (!g.isValid()) g = normalGeometry().isValid() ? normalGeometry() : geometry();
    // QRect's right and bottom are inclusive, hence the +1: a window at x 100 that is 800 px wide
    // has right 899 and is stored as 900, matching what readPlacement expects.
    const QString norm = QStringLiteral("%1,%2,%3,%4")
                             .arg(g.left())
                             .arg(g.top())
                             .arg(g.right() + 1)
                             .arg(g.bottom() + 1);
    const QString minMax = QStringLiteral("-1,-1,-1,-1");
    ini.writeInteger(section, QStringLiteral("Flags"), 0);
    ini.writeInteger(section, QStringLiteral("ShowCmd"), isMaximized() ? 3 : 1);
    ini.writeInteger(section, QStringLiteral("PixelsPerInch"),
                     screen ? int(screen->logicalDotsPerInch()) : 96);
    // Both the plain key and the screen-size key are written, so readPlacement finds one on this
    // screen and a fallback on any other.
    ini.writeString(section, QStringLiteral("MinMaxPos"), minMax);
    ini.writeString(section, QStringLiteral("MinMaxPos") + suffix, minMax);
    ini.writeString(section, QStringLiteral("NormPos"), norm);
    ini.writeString(section, QStringLiteral("NormPos") + suffix, norm);
    ini.writeInteger(section, QStringLiteral("Visible"), isVisible() ? 1 : 0);
}
