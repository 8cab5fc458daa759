/*
 * Draws every picture the program uses with QPainter at run time, rather than loading image files;
 * only the program icon comes from the compiled-in resources. Each drawing function starts from a
 * transparent pixmap of fixed size, turns on antialiasing and picks the shapes for the requested
 * number in a switch, so a number with no case comes back as a transparent, empty picture.
 * toolbarHasPicture tells callers in advance which toolbar numbers give a drawing. The small
 * helpers window and document draw outlines that several toolbar cases share before adding their
 * own marks.
 */
#include "app/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

// Q_INIT_RESOURCE has to be used from the global namespace, so the call sits in this file-static
// function outside icons, and initResources only forwards to it.
static void registerResources() {
    Q_INIT_RESOURCE(resources);
}

namespace icons {

void initResources() {
    registerResources();
}

namespace {

// A new QPixmap's contents are undefined, so it is filled with transparent first; every picture is
// drawn on this background, and a number without a case returns it untouched.
QPixmap blank(int w, int h) {
    QPixmap p(w, h);
    p.fill(Qt::transparent);
    return p;
}

// Shared outline of a window: a 1-pixel black frame over x 1..14 and y 2..13, with a title strip
// in the given colour filled inside the frame on rows 3..5.
void window(QPainter& g, const QColor& title) {
    g.setPen(QPen(Qt::black, 1));
    g.setBrush(Qt::white);
    g.drawRect(1, 2, 13, 11);
    g.fillRect(2, 3, 12, 3, title);
}

// Shared outline of a sheet of paper with its top-right corner cut off; the two lines from (10,1)
// to (10,4) to (13,4) draw the folded corner.
void document(QPainter& g) {
    g.setPen(QPen(Qt::black, 1));
    g.setBrush(Qt::white);
    g.drawPolygon(QPolygonF({{3, 1}, {10, 1}, {13, 4}, {13, 14}, {3, 14}}));
    g.drawLine(10, 1, 10, 4);
    g.drawLine(10, 4, 13, 4);
}

}  // namespace

// Must list exactly the numbers that have a case in toolbar() below; a case added there without
// being added here is treated by callers as having no picture.
bool toolbarHasPicture(int n) {
    switch (n) {
        case 0:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 24:
        case 25:
        case 28:
        case 29:
        case 30:
        case 31:
            return true;
        default:
            return false;
    }
}

// Each case either calls a shared helper and draws its own marks on top, or draws the whole
// picture itself; later drawing covers earlier drawing.
QPixmap toolbar(int n) {
    QPixmap pm = blank(16, 16);
    QPainter g(&pm);
    g.setRenderHint(QPainter::Antialiasing);
    switch (n) {
        case 0:  // floppy disk
            g.setPen(QPen(QColor(20, 20, 90), 1));
            g.setBrush(QColor(40, 70, 160));
            g.drawRect(1, 1, 14, 14);
            g.fillRect(4, 2, 8, 5, Qt::white);
            g.fillRect(5, 10, 6, 5, QColor(200, 200, 200));
            break;
        case 3:
            window(g, QColor(0, 0, 160));
            break;
        case 4:
            g.fillRect(3, 3, 10, 10, Qt::black);
            break;
        case 5:
            g.setPen(Qt::NoPen);
            g.setBrush(Qt::black);
            g.drawPolygon(QPolygonF({{4, 2}, {13, 8}, {4, 14}}));
            break;
        case 6: {  // gears
            g.setPen(QPen(QColor(90, 90, 90), 2));
            g.setBrush(QColor(170, 170, 170));
            // Eight teeth at 45-degree steps around (6,6), each running from radius 3 to radius
            // 5.5; the body circle of radius 3.5 is drawn after them, so it covers their inner
            // ends.
            for (int k = 0; k < 8; ++k) {
                const double a = k * M_PI / 4;
                g.drawLine(QPointF(6 + 3 * std::cos(a), 6 + 3 * std::sin(a)),
                           QPointF(6 + 5.5 * std::cos(a), 6 + 5.5 * std::sin(a)));
            }
            g.drawEllipse(QPointF(6, 6), 3.5, 3.5);
            g.drawEllipse(QPointF(11.5, 11.5), 3, 3);
            break;
        }
        case 7: {  // green ball
            // The gradient's centre (6,6) lies up and to the left of the circle's centre (8,8), so
            // the light colour sits near the upper-left edge.
            QRadialGradient grad(QPointF(6, 6), 8);
            grad.setColorAt(0, QColor(180, 255, 180));
            grad.setColorAt(1, QColor(0, 140, 0));
            g.setPen(Qt::NoPen);
            g.setBrush(grad);
            g.drawEllipse(2, 2, 12, 12);
            break;
        }
        case 11:
            document(g);
            g.setPen(QPen(QColor(0, 150, 0), 2));
            g.drawLine(8, 7, 8, 12);
            g.drawLine(5, 9, 11, 9);
            break;
        case 12:
            // Translations add up: the first sheet is drawn shifted by (-1,+1) and the second by
            // (+2,-1), so the second sheet overlaps the first and is painted on top of it.
            g.translate(-1, 1);
            document(g);
            g.translate(3, -2);
            document(g);
            break;
        case 13:
            document(g);
            g.setPen(QPen(Qt::red, 2));
            g.drawLine(4, 5, 12, 13);
            g.drawLine(12, 5, 4, 13);
            break;
        case 14:
            g.setPen(QPen(Qt::black, 2.5));
            g.drawLine(3, 3, 13, 13);
            g.drawLine(13, 3, 3, 13);
            break;
        case 15:  // open folder
            g.setPen(QPen(QColor(120, 90, 0), 1));
            g.setBrush(QColor(240, 200, 80));
            g.drawPolygon(QPolygonF({{1, 4}, {6, 4}, {7, 5}, {13, 5}, {13, 13}, {1, 13}}));
            g.setBrush(QColor(255, 225, 120));
            g.drawPolygon(QPolygonF({{3, 8}, {15, 8}, {13, 13}, {1, 13}}));
            break;
        case 16:  // chart
            g.setPen(QPen(Qt::black, 1));
            g.drawLine(2, 1, 2, 14);
            g.drawLine(2, 14, 15, 14);
            g.setPen(QPen(QColor(0, 0, 220), 1.5));
            g.drawPolyline(QPolygonF({{3, 11}, {6, 6}, {9, 9}, {14, 3}}));
            break;
        case 17:  // door
            g.setPen(QPen(QColor(80, 40, 0), 1));
            g.setBrush(QColor(160, 90, 30));
            g.drawRect(4, 1, 9, 14);
            g.setBrush(Qt::yellow);
            g.drawEllipse(10, 8, 2, 2);
            break;
        case 24:  // spreadsheet
            g.setPen(QPen(QColor(0, 100, 0), 1));
            g.setBrush(Qt::white);
            g.drawRect(1, 2, 14, 12);
            // Column lines at x 5, 9 and 13 and row lines at y 5, 8 and 11; the green header strip
            // is filled after them, so it covers the grid lines where they cross it.
            for (int x = 5; x < 15; x += 4) g.drawLine(x, 2, x, 14);
            for (int y = 5; y < 14; y += 3) g.drawLine(1, y, 15, y);
            g.fillRect(2, 3, 13, 2, QColor(0, 130, 0));
            break;
        case 25:  // red circular arrow
            g.setPen(QPen(Qt::red, 2));
            // Qt arc angles are in sixteenths of a degree: the arc starts at 60 degrees and runs
            // 280 degrees anticlockwise, which leaves an 80-degree gap at the upper right. The
            // arrowhead is drawn in that gap.
            g.drawArc(QRectF(2, 2, 12, 12), 60 * 16, 280 * 16);
            g.setBrush(Qt::red);
            g.setPen(Qt::NoPen);
            g.drawPolygon(QPolygonF({{10, 0}, {14, 4}, {9, 5}}));
            break;
        case 28:  // hourglass
            g.setPen(QPen(Qt::black, 1));
            g.setBrush(QColor(240, 220, 160));
            g.drawPolygon(QPolygonF({{3, 1}, {13, 1}, {8, 8}}));
            g.drawPolygon(QPolygonF({{8, 8}, {13, 15}, {3, 15}}));
            break;
        case 29:
            window(g, QColor(210, 0, 0));
            g.setPen(QPen(Qt::red, 2));
            g.drawLine(5, 8, 10, 12);
            g.drawLine(10, 8, 5, 12);
            break;
        case 30:
            window(g, QColor(0, 0, 160));
            g.setPen(QPen(QColor(0, 140, 0), 2));
            g.drawLine(4, 10, 11, 10);
            g.drawLine(8, 7, 11, 10);
            g.drawLine(8, 13, 11, 10);
            break;
        case 31:  // clock
            g.setPen(QPen(Qt::black, 1));
            g.setBrush(Qt::white);
            g.drawEllipse(1, 1, 14, 14);
            g.drawLine(8, 8, 8, 3);
            g.drawLine(8, 8, 12, 8);
            break;
        default:
            break;
    }
    return pm;
}

// Narrower canvas than the toolbar set (12 x 16). Number 0 has no case, so it gives the empty
// picture, like every other number without a case.
QPixmap state(int n) {
    QPixmap pm = blank(12, 16);
    QPainter g(&pm);
    g.setRenderHint(QPainter::Antialiasing);
    switch (n) {
        case 1:
            g.setPen(QPen(QColor(0, 70, 220), 2.2));
            g.drawPolyline(QPolygonF({{1.5, 8}, {4.5, 12}, {10.5, 3}}));
            break;
        case 2:
            g.setPen(QPen(QColor(220, 0, 0), 2.2));
            g.drawLine(2, 4, 10, 12);
            g.drawLine(10, 4, 2, 12);
            break;
        case 3:
            g.setPen(Qt::NoPen);
            g.setBrush(QColor(0, 160, 0));
            g.drawPolygon(QPolygonF({{2, 3}, {11, 8}, {2, 13}}));
            break;
        case 4:
            g.fillRect(2, 3, 3, 10, QColor(245, 140, 0));
            g.fillRect(7, 3, 3, 10, QColor(245, 140, 0));
            break;
        case 5: {
            QFont f = g.font();
            f.setBold(true);
            f.setPixelSize(13);
            g.setFont(f);
            g.setPen(QColor(0, 60, 200));
            // The text rectangle starts one pixel down and is 15 high, so the letter is centred in
            // rows 1..15 and not in the full height.
            g.drawText(QRect(0, 1, 12, 15), Qt::AlignCenter, QStringLiteral("i"));
            break;
        }
        case 18:
            g.setPen(QPen(QColor(0, 90, 0), 1));
            g.setBrush(QColor(80, 190, 80));
            g.drawRoundedRect(QRectF(1.5, 3.5, 9, 10), 2, 2);
            g.fillRect(3, 5, 6, 3, QColor(220, 255, 220));
            break;
        default:
            break;
    }
    return pm;
}

// The resource path only resolves once initResources has registered the compiled-in resources.
QIcon program() {
    return QIcon(QStringLiteral(":/ulm12db.svg"));
}

// Painting order sets the layering: the base bar comes first, then the rounded body over it, which
// runs from y 14 to 60 and so stands in front of the bar. After that come the dark display with
// its fixed text, and last the ellipse at the top, whose bottom edge (y 13) meets the body's top.
QPixmap devicePicture() {
    QPixmap pm = blank(55, 64);
    QPainter g(&pm);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(QColor(40, 60, 90), 1.5));
    g.setBrush(QColor(90, 120, 160));
    g.drawRect(QRectF(1, 42, 53, 14));
    g.setBrush(QColor(215, 225, 235));
    g.drawRoundedRect(QRectF(14, 14, 27, 46), 4, 4);
    g.setBrush(QColor(30, 40, 50));
    g.drawRect(QRectF(18, 20, 19, 10));
    g.setPen(QColor(120, 255, 120));
    QFont f = g.font();
    f.setPixelSize(7);
    g.setFont(f);
    g.drawText(QRectF(18, 20, 19, 10), Qt::AlignCenter, QStringLiteral("12.3"));
    g.setPen(QPen(QColor(40, 60, 90), 1.5));
    g.setBrush(QColor(240, 240, 240));
    g.drawEllipse(QRectF(20, 1, 15, 12));
    return pm;
}

}  // namespace icons
