#pragma once

#include <QHash>
#include <QMainWindow>
#include <functional>
#include <memory>

#include "app/DeviceRows.h"

class AppCore;
class PollControl;
class DevicePanel;
class StatusPanels;
class QAction;
class QSystemTrayIcon;
class QTreeWidget;
class QTreeWidgetItem;
class QLineEdit;
class QTimer;
class QSplitter;
class TDevParForm;
class TSettingsFrm;
class TSqlTestFrm;
class TAboutForm;
class TFrmPassword;
class NewCycleRun;
class MaintenanceProgress;
namespace maintenance {
class Job;
}
struct LogLine;
struct TDevItem;

// The main window: the device list with the selected-device panel, the event log, the status
// bar, and every command of the program. It owns no program state: devices, settings, database
// and log live in AppCore; polling in PollControl. Main thread only.
class TKovixFrm : public QMainWindow {
    Q_OBJECT
public:
    TKovixFrm(AppCore& core, PollControl& poll, QWidget* parent = nullptr);
    ~TKovixFrm() override;

    // Main window operations other parts call.
    void FillDeviceList();
    void ShowSelectedDevice();
    void UpdateStatusCounts();
    void SetActivityIcon(int picture, bool flashing);
    void RefreshRow(int slot);
    // Every row again from the device table, keeping rows, values and selection.
    void RefreshAllRows();

    // Commands.
    void StartPolling();
    void StopPolling();
    void AddDevice();
    void EditDevice();
    void DeleteDevices();
    void ClearDeviceList();
    void EraseDeviceData();
    void NewCycle();
    void BackupDatabase();
    void RestoreDatabase();
    void CompactDatabase();
    void OpenSettings(bool sqlConsole);
    void HideToTray();
    void RestoreFromTray();
    // The close sequence without the ConfirmExit question: a termination signal is not a person
    // at the keyboard.
    void CloseWithoutAsking();

    // Questions and messages go through these, so tests can answer them.
    std::function<bool(const QString& caption, const QString& text, bool warning)> ask;
    std::function<void(const QString& caption, const QString& text)> showError;
    std::function<QString()> chooseBackup;

    // For tests and other parts.
    QTreeWidget* deviceList() const { return m_devList; }
    QTreeWidget* logList() const { return m_logList; }
    QLineEdit* filterField() const;
    const DeviceSort& sort() const { return m_sort; }
    void setSort(const DeviceSort& sort);
    DevicePanel* panel() const { return m_panel; }
    StatusPanels* statusPanels() const { return m_status; }
    TDevParForm* deviceDialog() const { return m_devDialog; }
    TSettingsFrm* settingsDialog() const { return m_settingsDialog; }
    TSqlTestFrm* sqlConsole() const { return m_sqlConsole; }
    TAboutForm* aboutBox() const { return m_about; }
    TFrmPassword* passwordDialog() const { return m_password; }
    NewCycleRun* newCycleRun() const { return m_cycleRun; }
    QAction* action(const QString& name) const;
    int slotOfRow(const QTreeWidgetItem* row) const;
    // DevNumber of the first selected row's device, empty without one.
    QString selectedDeviceNumber() const;
    QTreeWidgetItem* rowOfSlot(int slot) const { return m_rowOfSlot.value(slot); }
    // Extra windows of later parts (graphs, reports) hook in here.
    void setGraphsHandler(std::function<void()> show);
    void setReportHandler(std::function<void()> run);

    static QColor RowColor(int icon);

    // The window's place in the settings file: the normal geometry, and whether it was
    // maximised (a maximised window opens maximised with its normal place behind it).
    void readPlacement();
    void writePlacement();

signals:
    // The close sequence begins (asked and confirmed, or without asking): polling is stopped and
    // the list saved next.
    void closeStarted();
    // A new cycle run with polling stopped has ended (its log lines and rows are written).
    void newCycleFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void buildActions();
    void buildToolbars();
    void buildLayout();
    void buildTray();
    QTreeWidgetItem* appendRow(int slot);
    void writeRow(QTreeWidgetItem* row, int slot, bool values);
    void writeValues(QTreeWidgetItem* row, const TDevItem& d);
    void applyFilter();
    void applySort();
    void setRowIcon(QTreeWidgetItem* row, int icon);
    void appendLogLine(const LogLine& line);
    void fitLastColumns();
    void rememberNormalGeometry();
    // Runs a maintenance command with its progress dialog; false when the program has to end.
    bool runMaintenance(const QString& text, std::unique_ptr<maintenance::Job> job);
    void onPollingEnded();
    void showStopped();
    void setPollButtons(bool running);
    std::vector<int> selectedSlotsBottomUp() const;
    void endWithoutSaving();
    // Drops the meter's tables and logs how many stored rows went with them.
    void dropMeterTables(const TDevItem& d, const QString& what);

    AppCore& m_core;
    PollControl& m_poll;
    QTreeWidget* m_devList = nullptr;
    QTreeWidget* m_logList = nullptr;
    QLineEdit* m_filter = nullptr;
    DeviceSort m_sort;
    QTimer* m_resort = nullptr;
    QTimer* m_recount = nullptr;
    int m_nextOrder = 0;
    DevicePanel* m_panel = nullptr;
    StatusPanels* m_status = nullptr;
    QSplitter* m_vertical = nullptr;
    QSplitter* m_horizontal = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    TDevParForm* m_devDialog = nullptr;
    TSettingsFrm* m_settingsDialog = nullptr;
    TSqlTestFrm* m_sqlConsole = nullptr;
    TAboutForm* m_about = nullptr;
    TFrmPassword* m_password = nullptr;
    NewCycleRun* m_cycleRun = nullptr;
    MaintenanceProgress* m_maintenance = nullptr;  // the command under way, if any
    QHash<QString, QAction*> m_actions;
    QHash<int, QTreeWidgetItem*> m_rowOfSlot;
    std::function<void()> m_showGraphs;
    std::function<void()> m_runReport;
    bool m_shown = false;
    QRect m_normalGeometry;  // the last geometry neither maximised, minimised nor full screen
    bool m_firstRestore = false;
    bool m_closing = false;
    bool m_closeWithoutAsking = false;
    bool m_noTrayLogged = false;
};

// Windows are laid out for 96 dpi with an 8-point font. Qt scales whole windows on screens of
// other densities, so fonts need no correction of their own; kept as the one place to add one.
void RescaleFonts(QWidget* window);
