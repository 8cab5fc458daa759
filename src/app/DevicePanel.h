#pragma once

#include <QGroupBox>
#include <QString>
#include <array>

#include "devices/TDevItem.h"

class QLabel;
class FlowChart;

// What the selected-device panel shows for a slot (or for no selection).
struct PanelView {
    bool selected = false;  // false: only "[ прибор не выбран ]"
    QString devType, devNumber, status;
    QString dateTime, gcurr, vplus, vminus, twork;
    bool chartVisible = false;
    double scale = 0;          // S: the chart runs from -1.2 S to 1.2 S
    QString maxText, minText;  // "%.4f" of S and -S
    std::array<float, kFlowHistorySize> history{};
};

// The panel's rules: "Неизвестно" and "???" for a device that is waiting, the values otherwise,
// and the chart with its symmetric scale only when the flow history holds values.
PanelView ComputePanel(const TDevItem* slot);

// Small filled flow chart: the newest value at the left, zero line through the middle.
class FlowChart : public QWidget {
    Q_OBJECT
public:
    explicit FlowChart(QWidget* parent = nullptr);
    void setSeries(const std::array<float, kFlowHistorySize>& values, double scale);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::array<float, kFlowHistorySize> m_values{};
    double m_scale = 0;
};

// The group box "Выбранный прибор".
class DevicePanel : public QGroupBox {
    Q_OBJECT
public:
    explicit DevicePanel(QWidget* parent = nullptr);
    void show(const PanelView& view);
    FlowChart* chart() const { return m_chart; }
    // Tests read the labels by their names (LDevNumber, LGcurr, LNotSel, ...).

private:
    QLabel* label(const char* name, bool bold = false);
    QLabel *m_image, *m_type, *m_number, *m_status, *m_dateTime, *m_gcurr, *m_vplus, *m_vminus,
        *m_twork;
    QLabel *m_max, *m_min, *m_notSelected;
    std::array<QLabel*, 6> m_captions{};
    FlowChart* m_chart;
};
