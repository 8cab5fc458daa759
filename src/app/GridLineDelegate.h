#pragma once

#include <QStyledItemDelegate>

// Draws the grid lines of a report-style list (the device list and the log): a thin line at the
// right and the bottom of every cell. Main thread only.
class GridLineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QColor LineColor();
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
