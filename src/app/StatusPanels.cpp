/*
 * Counts the in-use devices by status and paints six side-by-side status-bar panels: an activity
 * icon, the counts, and a text panel. Widths come from kWidths, except that the last panel takes
 * whatever width remains. A timer toggles the flash phase every 750 ms and repaints only while
 * flashing. Each setter stores its value and calls update(); the last panel's text doubles as the
 * widget's tool tip.
 */
#include "app/StatusPanels.h"

#include <QPainter>
#include <QTimer>

#include "app/Icons.h"
#include "devices/DeviceTable.h"

namespace {
// Pixel widths; the last is only a minimum.
constexpr int kWidths[6] = {32, 96, 96, 96, 96, 50};
}

StatusCounts CountStatuses(const DeviceTable& devices) {
    StatusCounts c;
    for (int i = 0; i < DeviceTable::size(); ++i) {
        const TDevItem& d = devices[i];
        if (!d.InUse) continue;
        ++c.total;
        // A status outside 0–7 counts toward the total but toward no bucket.
        if (d.Status >= 0 && d.Status < 8) ++c.byStatus[std::size_t(d.Status)];
    }
    return c;
}

StatusPanels::StatusPanels(QWidget* parent) : QWidget(parent), m_flashTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("StatusBar"));
    setMinimumHeight(20);
    m_flashTimer->setInterval(750);
    // The timer always runs; a tick does nothing while the icon is not flashing.
    connect(m_flashTimer, &QTimer::timeout, this, [this] {
        if (!m_flashing) return;
        m_phase = !m_phase;
        update();
    });
    m_flashTimer->start();
}

void StatusPanels::SetActivityIcon(int picture, bool flashing) {
    // An out-of-range picture leaves both the icon and the flash state unchanged.
    if (picture < 0 || picture >= icons::kToolbarCount) return;
    m_icon = picture;
    m_flashing = flashing;
    // The phase resets so the new icon shows at once.
    m_phase = true;
    update();
}

void StatusPanels::setCounts(const StatusCounts& counts) {
    m_counts = counts;
    update();
}

void StatusPanels::setStoreNotice(const QString& text) {
    if (text == m_storeNotice) return;
    m_storeNotice = text;
    setToolTip(panelText(5));
    update();
}

void StatusPanels::setBusyLines(const QStringList& lines) {
    m_busyLines = lines;
    // The panel may be too narrow for a long list; the tip holds all of it.
    setToolTip(panelText(5));
    update();
}

QString StatusPanels::panelText(int panel) const {
    switch (panel) {
        case 1:
            return QStringLiteral("Всего: ") + QString::number(m_counts.total);
        case 2:
            // Panels 2–4 show buckets 1, 2 and 4; the other statuses appear only in the total.
            return QStringLiteral("Норма: ") + QString::number(m_counts.byStatus[1]);
        case 3:
            return QStringLiteral("Ошибка: ") + QString::number(m_counts.byStatus[2]);
        case 4:
            return QStringLiteral("Остан.: ") + QString::number(m_counts.byStatus[4]);
        case 5: {
            // The store's notice first: a store that is away matters more than which lines run.
            QStringList parts;
            if (!m_storeNotice.isEmpty()) parts << m_storeNotice;
            if (!m_busyLines.isEmpty())
                parts << QStringLiteral("Опрос линий: ") + m_busyLines.join(QStringLiteral(", "));
            return parts.join(QStringLiteral("; "));
        }
        default:
            return QString();
    }
}

void StatusPanels::paintEvent(QPaintEvent*) {
    QPainter g(this);
    // The state icon for each panel; -1 marks the panels that are drawn differently.
    const int stateIcons[6] = {-1, 18, 1, 2, 4, -1};
    int x = 0;
    for (int panel = 0; panel < 6; ++panel) {
        // Example: at a width of 500, panels 0–4 take 32 + 4×96 = 416, so panel 5 gets max(50, 84)
        // = 84.
        const int w = panel == 5 ? std::max(kWidths[5], width() - x) : kWidths[panel];
        // The width minus 2 leaves a gap between panels; the height minus 1 keeps the bottom edge
        // inside the widget.
        const QRect r(x, 0, w - 2, height() - 1);
        g.setPen(palette().color(QPalette::Mid));
        g.drawRect(r);
        if (panel == 0) {
            // While flashing, the icon is drawn only in the on phase.
            if (!m_flashing || m_phase)
                g.drawPixmap(r.left() + 2, r.top() + 2, icons::toolbar(m_icon));
        } else if (stateIcons[panel] >= 0) {
            g.drawPixmap(r.left(), r.top() + 1, icons::state(stateIcons[panel]));
            g.setPen(palette().color(QPalette::WindowText));
            g.drawText(r.adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, panelText(panel));
        } else if (panel == 5) {
            // The store's notice in red, the busy lines after it; cut short where the panel
            // ends (the tip holds all of it).
            QRect text = r.adjusted(4, 0, -2, 0);
            const QString all = panelText(5);
            const QString shown = g.fontMetrics().elidedText(all, Qt::ElideRight, text.width());
            // The notice leads the text, so its length marks where red ends; with no notice,
            // nothing is red.
            const QString red = shown.left(m_storeNotice.size());
            g.setPen(Qt::red);
            g.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, red);
            // The rest is drawn starting where the red text ends.
            text.setLeft(text.left() + g.fontMetrics().horizontalAdvance(red));
            g.setPen(palette().color(QPalette::WindowText));
            g.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, shown.mid(red.size()));
        }
        x += w;
    }
}
