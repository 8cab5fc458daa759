/*
 * Builds the selected-device panel in two steps. ComputePanel turns a device slot into texts and
 * chart data, and DevicePanel::show puts a PanelView onto labels the constructor made once. After
 * that, show only sets their texts and hides or shows them. FlowChart draws the flow history as a
 * shape filled against a zero line, scaled by the value that ComputePanel derives.
 */
#include "app/DevicePanel.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/Icons.h"
#include "core/NumberText.h"
#include "core/OleDate.h"
#include "devices/ValueDecoding.h"

PanelView ComputePanel(const TDevItem* slot) {
    PanelView v;
    if (!slot) return v;
    v.selected = true;
    v.devType = slot->DevName;
    v.devNumber = slot->DevNumber;
    v.status = StatusText(slot->Status);
    // A waiting device shows placeholders for every value and no chart, whatever else the slot
    // holds.
    if (slot->Status == StatusWaiting) {
        v.dateTime = QStringLiteral("Неизвестно");
        v.gcurr = v.vplus = v.vminus = v.twork = QStringLiteral("???");
        return v;
    }
    // A LastQuery of zero or below is shown as unknown instead of a date.
    v.dateTime = slot->LastQuery <= 0 ? QStringLiteral("Неизвестно")
                                      : oledate::dateText(slot->LastQuery) + QStringLiteral(" в ") +
                                            oledate::timeText(slot->LastQuery);
    // The shown flow is Gplus minus Gminus: Gplus 5 and Gminus 1.5 give "3.5000 м3/ч".
    v.gcurr = numtext::fixed4(slot->Gplus - slot->Gminus) + QStringLiteral(" м3/ч");
    v.vplus = numtext::fixed4(slot->Vplus) + QStringLiteral(" м3");
    v.vminus = numtext::fixed4(slot->Vminus) + QStringLiteral(" м3");
    v.twork = SecondsToText(slot->Twork);
    if (!slot->HistoryValid) return v;
    v.chartVisible = true;
    // low starts at 0 and high far below any value, so the scale is the larger of the deepest
    // negative and the highest value. {2, 5} gives low 0, high 5, scale 5; {-7, 3} gives low 7
    // after the sign flip, so scale 7.
    double low = 0, high = -1e12;
    for (float x : slot->FlowHistory) {
        low = std::min(low, double(x));
        high = std::max(high, double(x));
    }
    if (low < 0) low = -low;
    v.scale = low > high ? low : high;
    v.maxText = numtext::fixed4(v.scale);
    v.minText = numtext::fixed4(-v.scale);
    v.history = slot->FlowHistory;
    return v;
}

FlowChart::FlowChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("DGG"));
    setMinimumSize(160, 90);
    setCursor(Qt::PointingHandCursor);
}

void FlowChart::setSeries(const std::array<float, kFlowHistorySize>& values, double scale) {
    m_values = values;
    m_scale = scale;
    update();
}

void FlowChart::paintEvent(QPaintEvent*) {
    QPainter g(this);
    const QRectF area = rect().adjusted(2, 2, -2, -2);
    g.fillRect(rect(), Qt::white);
    g.setPen(QColor(160, 160, 160));
    g.drawRect(area);
    // The chart spans ±1.2 times the scale: with scale 5, a value of 5 rises 5/6 of the half
    // height above the middle. With scale 0, every point stays on the zero line instead of
    // dividing by zero.
    const double limit = 1.2 * m_scale;
    const double mid = area.center().y();
    auto yOf = [&](double v) { return limit > 0 ? mid - v / limit * area.height() / 2 : mid; };
    QPainterPath path;
    // The path starts and ends on the zero line so that the fill closes against it. Point i lies
    // i/(kFlowHistorySize−1) of the way across, so the first sits at the left edge and the last at
    // the right.
    path.moveTo(area.left(), mid);
    for (int i = 0; i < kFlowHistorySize; ++i)
        path.lineTo(area.left() + area.width() * i / (kFlowHistorySize - 1),
                    yOf(m_values[std::size_t(i)]));
    path.lineTo(area.right(), mid);
    path.closeSubpath();
    g.setRenderHint(QPainter::Antialiasing);
    g.fillPath(path, QColor(0, 0, 255));
    g.setRenderHint(QPainter::Antialiasing, false);
    g.setPen(Qt::black);
    g.drawLine(QPointF(area.left(), mid), QPointF(area.right(), mid));
}

void FlowChart::mouseReleaseEvent(QMouseEvent* event) {
    // Only the left button's release emits clicked; other buttons do nothing.
    if (event->button() == Qt::LeftButton) emit clicked();
}

QLabel* DevicePanel::label(const char* name, bool bold) {
    // Each label is a child of the panel, which deletes it with itself.
    auto* l = new QLabel(this);
    l->setObjectName(QLatin1String(name));
    if (bold) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    return l;
}

DevicePanel::DevicePanel(QWidget* parent) : QGroupBox(QStringLiteral("Выбранный прибор"), parent) {
    setMinimumSize(180, 350);
    m_image = label("Image1");
    m_image->setPixmap(icons::devicePicture());
    m_type = label("LDevType", true);
    m_number = label("LDevNumber", true);
    m_status = label("LStatus", true);
    m_dateTime = label("LDateTime");
    m_gcurr = label("LGcurr");
    m_vplus = label("LIntVPlus");
    m_vminus = label("LIntVMinus");
    m_twork = label("LTwork");
    m_max = label("LMax");
    m_min = label("LMin");
    m_notSelected = label("LNotSel");
    m_notSelected->setText(QStringLiteral("[ прибор не выбран ]"));
    m_notSelected->setAlignment(Qt::AlignCenter);
    // The grid below puts caption 5 in row 8 and caption 4 in row 9, not in array order.
    const char* names[6] = {"LL1", "LL2", "LL3", "LL4", "LL5", "LL6"};
    const char* texts[6] = {"Опрошен:", "Gтек. = ", "V+ = ", "V-  = ", "Ошибки: ", "Тнар = "};
    for (int i = 0; i < 6; ++i) {
        m_captions[std::size_t(i)] = label(names[i]);
        m_captions[std::size_t(i)]->setText(QString::fromUtf8(texts[i]));
    }
    m_chart = new FlowChart(this);

    auto* grid = new QGridLayout(this);
    grid->setVerticalSpacing(2);
    grid->addWidget(m_image, 0, 0, 3, 1);
    grid->addWidget(m_type, 0, 1);
    grid->addWidget(m_number, 1, 1);
    grid->addWidget(m_status, 2, 1);
    grid->addWidget(m_captions[0], 3, 0);
    grid->addWidget(m_dateTime, 4, 0, 1, 2);
    grid->addWidget(m_captions[1], 5, 0);
    grid->addWidget(m_gcurr, 5, 1);
    grid->addWidget(m_captions[2], 6, 0);
    grid->addWidget(m_vplus, 6, 1);
    grid->addWidget(m_captions[3], 7, 0);
    grid->addWidget(m_vminus, 7, 1);
    grid->addWidget(m_captions[5], 8, 0);
    grid->addWidget(m_twork, 8, 1);
    grid->addWidget(m_captions[4], 9, 0);
    grid->addWidget(m_max, 10, 0, 1, 2);
    grid->addWidget(m_chart, 11, 0, 1, 2);
    grid->addWidget(m_min, 12, 0, 1, 2);
    // LNotSel spans all 13 rows and both columns, over the cells of the other labels; show() keeps
    // just one of the two sets visible.
    grid->addWidget(m_notSelected, 0, 0, 13, 2);
    grid->setRowStretch(11, 1);
    // The panel starts in the no-selection state.
    show(PanelView{});
}

void DevicePanel::show(const PanelView& v) {
    // The max, min and chart widgets are left out here because their visibility also depends on
    // chartVisible.
    QWidget* valueWidgets[] = {m_image, m_type,   m_number, m_dateTime, m_gcurr,
                               m_vplus, m_vminus, m_twork,  m_status};
    m_notSelected->setVisible(!v.selected);
    for (QWidget* w : valueWidgets) w->setVisible(v.selected);
    for (QLabel* c : m_captions) c->setVisible(v.selected);
    // With no selection the chart pieces are hidden whatever chartVisible says, and no texts are
    // changed.
    if (!v.selected) {
        m_max->hide();
        m_min->hide();
        m_chart->hide();
        return;
    }
    m_type->setText(v.devType);
    m_number->setText(v.devNumber);
    m_status->setText(v.status);
    m_dateTime->setText(v.dateTime);
    m_gcurr->setText(v.gcurr);
    m_vplus->setText(v.vplus);
    m_vminus->setText(v.vminus);
    m_twork->setText(v.twork);
    m_max->setVisible(v.chartVisible);
    m_min->setVisible(v.chartVisible);
    m_chart->setVisible(v.chartVisible);
    // The series and the scale texts change only when the chart is shown, so a hidden chart keeps
    // its last data.
    if (v.chartVisible) {
        m_chart->setSeries(v.history, v.scale);
        m_max->setText(v.maxText);
        m_min->setText(v.minText);
    }
}
