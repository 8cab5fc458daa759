// Graphs speed: query, series fill and first full draw; a full redraw after a zoom; a mouse move
// with readout; for 10,000, 100,000 and 1,000,000 rows of current values.
#include <qcustomplot.h>
#include <sqlite3.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "BenchUtil.h"
#include "core/IniFile.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "graphs/TGraphFrm.h"
#include "store/Database.h"
#include "store/Schema.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    Database db;
    db.open(dir.filePath("base.mdb"));
    // Rows start at this date and come every 10 seconds, which is 10/86400 of a day apart.
    const double t0 = oledate::fromParts(2026, 1, 1);
    const std::vector<int> sizes =
        bench::quick() ? std::vector<int>{10000} : std::vector<int>{10000, 100000, 1000000};
    for (int rows : sizes) {
        // Each size writes to its own device table, "G<rows>", so the sizes share no data.
        const QString n = QStringLiteral("G%1").arg(rows);
        db.ExecuteStatement(schema::CreateCurrentTable(n));
        db.begin();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(),
                           ("INSERT INTO `" + n.toStdString() +
                            "_T` (QueryDate, Gplus, Gminus, Vplus, Vminus) VALUES (?,?,?,?,?)")
                               .c_str(),
                           -1, &st, nullptr);
        double v = 0;
        for (int i = 0; i < rows; ++i) {
            // g is a sine wave scaled by 5 and raised by 1, so it dips below zero for part of each
            // swing. Positive g is stored as Gplus and the magnitude of negative g as Gminus.
            const double g = 5 * std::sin(i / 500.0) + 1;
            // v is a running total of positive g over each 10-second step; 10 s is 1/360 of an
            // hour.
            v += g > 0 ? g / 360 : 0;
            sqlite3_bind_double(st, 1, t0 + i * 10 / 86400.0);
            sqlite3_bind_double(st, 2, g > 0 ? g : 0);
            sqlite3_bind_double(st, 3, g > 0 ? 0 : -g);
            sqlite3_bind_double(st, 4, v);
            sqlite3_bind_double(st, 5, 0);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        db.commit();

        Settings settings;
        DeviceTable devices;
        IniFile ini;
        bench::QuietLog log;
        TGraphFrm window(db, devices, settings, ini, log);
        window.resize(1200, 800);
        window.show();
        window.deviceBox()->setEditText(n);
        // The interval reaches one day beyond the data on each side, so every row falls inside it.
        window.setInterval(t0 - 1, t0 + rows * 10 / 86400.0 + 1);
        QCustomPlot* plot = window.chart();
        // Each timed run covers the query, the series fill and an immediate replot; the figure is
        // the median of 3.
        const double first = bench::medianSeconds(3, [&] {
            window.LoadGraph();
            plot->replot(QCustomPlot::rpImmediateRefresh);
        });
        const QRect area = plot->axisRect()->rect();
        // Each run makes two drags, the second in the reverse direction across the whole area, so
        // half the median is the time of one redraw.
        const double redraw =
            bench::medianSeconds(5,
                                 [&] {
                                     window.zoomDrag(QPoint(area.left() + 100, area.top()),
                                                     QPoint(area.right() - 100, area.bottom()));
                                     window.zoomDrag(QPoint(area.right(), area.top()),
                                                     QPoint(area.left(), area.bottom()));
                                 }) /
            2;
        int step = 0;
        const double move =
            bench::medianSeconds(9,
                                 [&] {
                                     // There are 50 moves per run; x steps 7 px, wrapped within
                                     // the area less 10 px at each edge. step carries over between
                                     // runs, so positions vary, and the median is divided by 50.
                                     for (int i = 0; i < 50; ++i)
                                         window.mouseMovedTo(QPoint(
                                             area.left() + 10 + (step++ * 7) % (area.width() - 20),
                                             area.center().y()));
                                 }) /
            50;
        const QString name = QStringLiteral("graphs.%1_rows").arg(rows);
        bench::print((name + ".load_fill_first_draw").toStdString(), first * 1000, "ms");
        bench::print((name + ".full_redraw").toStdString(), redraw * 1000, "ms");
        bench::print((name + ".mouse_move_readout").toStdString(), move * 1000, "ms");
    }
    return 0;
}
