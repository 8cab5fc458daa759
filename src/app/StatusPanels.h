#pragma once

#include <QStringList>
#include <QWidget>
#include <array>

class DeviceTable;
class QTimer;

// Device counts for the status bar.
struct StatusCounts {
    int total = 0;
    std::array<int, 8> byStatus{};
};
StatusCounts CountStatuses(const DeviceTable& devices);

// The status bar's six painted panels: the activity icon (flashing every 750 ms when asked),
// then "Всего", "Норма", "Ошибка" and "Остан." with their icons, then a panel that names the
// lines being polled when several are polled at once (empty otherwise).
class StatusPanels : public QWidget {
    Q_OBJECT
public:
    explicit StatusPanels(QWidget* parent = nullptr);

    // Ignored unless 0 <= picture < the toolbar set's size.
    void SetActivityIcon(int picture, bool flashing);
    void setCounts(const StatusCounts& counts);
    // A notice about the measurement store in the last panel (empty: none).
    void setStoreNotice(const QString& text);
    void setBusyLines(const QStringList& lines);
    int activityIcon() const { return m_icon; }
    bool flashing() const { return m_flashing; }
    QString panelText(int panel) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_icon = 7;
    bool m_flashing = false;
    bool m_phase = true;
    StatusCounts m_counts;
    QString m_storeNotice;
    QStringList m_busyLines;
    QTimer* m_flashTimer;
};
