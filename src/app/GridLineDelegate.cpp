/*
 * Paints each cell as usual, then adds light grey lines at its right and bottom edges;
 * neighbouring cells' lines together form the grid.
 */
#include "app/GridLineDelegate.h"

#include <QPainter>

QColor GridLineDelegate::LineColor() {
    return QColor(0xC0, 0xC0, 0xC0);
}

void GridLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    // The pen change stays inside save and restore.
    painter->save();
    painter->setPen(LineColor());
    const QRect r = option.rect;
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
}
