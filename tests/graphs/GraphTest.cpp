/*
 * Tests graph loading and the graph window against a throwaway database. The pure helpers
 * (volume-step colouring, readout segment search, print layout, three-decimal text) are checked
 * with tables of cases. The fixtures create a temporary directory holding a database with the
 * current-values table `7_T` and the hourly table `7_H`, and a window built over that database, a
 * device table, settings, an INI file and a log. Window tests follow the order showFor,
 * setInterval, LoadGraph, then replot before reading axis-rect geometry. The printed-page test
 * needs the external pdftotext and pdftoppm programs.
 */
#include <gtest/gtest.h>

#include <qcustomplot.h>
#include <QComboBox>
#include <QCompleter>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>

#include "core/IniFile.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "graphs/GraphData.h"
#include "graphs/TFrmGraphParams.h"
#include "graphs/TGraphFrm.h"
#include "store/Database.h"
#include "store/HourSummaries.h"
#include "store/Schema.h"

namespace {

using namespace graphs;

// Records every log line with its level, in order of arrival.
class NullLog : public LogSink {
public:
    void AddLogLine(const QString& text, int level) override { lines.push_back({text, level}); }
    std::vector<std::pair<QString, int>> lines;
};

// Each test gets a fresh temporary directory and database file. Tables are named after the device
// number, as `7_T` and `7_H`.
class GraphFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT inside SetUp stops the test before any table is created if the database cannot be
        // opened.
        ASSERT_TRUE(m_db.open(m_dir.filePath("base.mdb")));
        m_db.ExecuteStatement(schema::CreateCurrentTable("7"));
        m_db.ExecuteStatement(schema::CreateHourlyTable("7"));
    }
    // A current-values row at hour h of 1 December 2026.
    void row(int hour, double g, double vplus, double vminus = 0) {
        // A signed g is split between two columns: a positive value goes to Gplus, and the
        // magnitude of a negative one goes to Gminus. For example, g = -1 gives Gplus 0 and Gminus
        // 1. The date is written with 17 significant digits so that the OLE date survives the text
        // round-trip exactly.
        m_db.ExecuteStatement(QStringLiteral("INSERT INTO `7_T` (QueryDate, Gplus, Gminus, Vplus, "
                                             "Vminus) VALUES (%1, %2, %3, %4, %5)")
                                  .arg(oledate::fromParts(2026, 12, 1, hour), 0, 'g', 17)
                                  .arg(g > 0 ? g : 0)
                                  .arg(g > 0 ? 0 : -g)
                                  .arg(vplus)
                                  .arg(vminus));
        // The same hour is also written as an hourly row with volumes only, so both graph kinds
        // see the same V values.
        m_db.ExecuteStatement(
            QStringLiteral("INSERT INTO `7_H` (StatDate, Vplus, Vminus) VALUES (%1, %2, %3)")
                .arg(oledate::fromParts(2026, 12, 1, hour), 0, 'g', 17)
                .arg(vplus)
                .arg(vminus));
    }
    // OLE date of the given hour on the fixture's day; the cases use it for interval bounds.
    double at(int hour) const { return oledate::fromParts(2026, 12, 1, hour); }
    // m_dir is declared before m_db, so the database is destroyed first and the directory is
    // removed after it.
    QTemporaryDir m_dir;
    Database m_db;
};

TEST_F(GraphFixture, loadingCases) {
    // points is the row limit passed to LoadGraph (0 means no limit in these cases), kind 0 is
    // current values and 1 is hourly, and points_ is the expected number of plotted points.
    struct Case {
        const char* name;
        int rows;
        int kind;
        int points;
        double begin, end;
        LoadResult::Outcome outcome;
        std::size_t points_;
    };
    // Ten rows at hours 0 to 9. Odd hours have g = 2 and even hours g = -1; Vplus is 100+h and
    // Vminus is 0.5h, so hour 9 holds Vplus 109 and Vminus 4.5.
    for (int h = 0; h < 10; ++h) row(h, h % 2 ? 2.0 : -1.0, 100 + h, 0.5 * h);
    // As the expectations show, n rows give n-1 points: hours 3 and 4 give one point, all ten give
    // nine, and TOP 4 gives three. An empty interval is Skipped, and a single row is NoData.
    const std::vector<Case> cases = {
        {"begin equal to end: nothing", 10, 0, 0, at(3), at(3), LoadResult::Outcome::Skipped, 0},
        {"one row: no data", 10, 0, 0, at(3), at(3) + 1e-6, LoadResult::Outcome::NoData, 0},
        {"two rows: one point", 10, 0, 0, at(3), at(4), LoadResult::Outcome::Loaded, 1},
        {"all rows", 10, 0, 0, at(0), at(9), LoadResult::Outcome::Loaded, 9},
        {"TOP keeps the earliest rows", 10, 0, 4, at(0), at(9), LoadResult::Outcome::Loaded, 3},
        {"hourly: V only", 10, 1, 0, at(0), at(9), LoadResult::Outcome::Loaded, 9},
    };
    for (const Case& c : cases) {
        const LoadResult r = LoadGraph(m_db, "7", c.kind, c.points, c.begin, c.end);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.xs.size(), c.points_) << c.name;
        if (c.outcome == LoadResult::Outcome::Loaded) {
            // Only the current-values kind fills the G series; the hourly kind leaves it empty.
            EXPECT_EQ(r.g.size(), c.kind == 0 ? c.points_ : 0u) << c.name;
            EXPECT_EQ(r.status,
                      QStringLiteral("Для увеличения фрагмента выделите его мышью слева направо."))
                << c.name;
        }
    }
    // With TOP 4 the last point lies at hour 3, so the earliest rows are kept, and maxVplus 103
    // comes from hour 3. The time range is the requested interval padded by 5% of its length on
    // each side.
    const LoadResult top = LoadGraph(m_db, "7", 0, 4, at(0), at(9));
    EXPECT_DOUBLE_EQ(top.xs.back(), at(3));
    EXPECT_DOUBLE_EQ(top.maxVplus, 103);
    EXPECT_DOUBLE_EQ(top.timeFrom, at(0) - 0.05 * (at(9) - at(0)));  // the interval, not the points
    EXPECT_DOUBLE_EQ(top.timeTo, at(9) + 0.05 * (at(9) - at(0)));
    const LoadResult all = LoadGraph(m_db, "7", 0, 0, at(0), at(9));
    // Expected as 1.1 times the difference of the Vplus 109 and Vminus 4.5 found at hour 9.
    EXPECT_DOUBLE_EQ(all.valueLimit, 1.1 * (109 - 4.5));
    EXPECT_DOUBLE_EQ(all.maxVminus, 4.5);
    // Device "nothing" has no tables, so the query fails, giving DatabaseError and a status
    // starting with the database-error prefix.
    const LoadResult none = LoadGraph(m_db, "nothing", 0, 0, at(0), at(9));
    EXPECT_EQ(none.outcome, LoadResult::Outcome::DatabaseError);
    EXPECT_TRUE(none.status.startsWith(QStringLiteral("Ошибка БД: "))) << none.status.toStdString();
    // Kind 1 reads the `_H` table by StatDate, with the row limit as TOP and the bounds as named
    // parameters.
    EXPECT_EQ(GraphQuery("12345", 1, 1000),
              QStringLiteral("SELECT TOP 1000 * FROM `12345_H` WHERE StatDate BETWEEN :FromDate "
                             "AND :ToDate ORDER BY StatDate ASC"));
}

TEST(GraphDataTest, classification) {
    struct Case {
        const char* name;
        std::vector<double> v;
        float mindV;
        std::vector<std::uint32_t> colors;  // 1 forward, 2 reverse, 3 idle, 9 own
    };
    // Every case gives the first point its own colour 9. In "steps", 0→1 rises by more than 0.01
    // (forward), 1→1.005 moves by less than 0.01 (idle), and 1.005→0.5 falls (reverse). A step
    // exactly equal to the threshold is forward, and a zero step is reverse when the threshold is
    // not positive.
    const std::vector<Case> cases = {
        {"steps", {0, 1, 1.005, 0.5}, 0.01f, {9, 1, 3, 2}},
        {"T <= 0: no idle, zero step is reverse", {0, 0, 1}, 0.0f, {9, 2, 1}},
        {"negative threshold", {0, 0}, -1.0f, {9, 2}},
        {"exactly the threshold is not idle", {0, 0.5}, 0.5f, {9, 1}},
        {"all zeros", {0, 0, 0}, 0.01f, {9, 3, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ColorVPoints(c.v, c.mindV, 1, 2, 3, 9), c.colors) << c.name;
}

// ReadoutSegment gives the index i of the segment from xs[i] to xs[i+1] that holds x, or nullopt
// outside the points. The 100-point vector, spaced 10 apart, takes the search past the 16-point
// case.
TEST(GraphDataTest, readoutSearch) {
    std::vector<double> few = {1, 2, 3, 4};
    std::vector<double> many;
    for (int i = 0; i < 100; ++i) many.push_back(i * 10.0);
    struct Case {
        const char* name;
        const std::vector<double>* xs;
        double x;
        std::optional<std::size_t> segment;
    };
    // x = 3 on the point between segments 1 and 2 gives 1, the segment ending there. 955 lies
    // between 950 and 960, giving 95, and 123 gives 12.
    const std::vector<Case> cases = {
        {"fewer than 16 points", &few, 2.5, 1},
        {"left of the first point", &few, 0.5, std::nullopt},
        {"right of the last point", &few, 4.5, std::nullopt},
        {"on a point", &few, 3, 1},
        {"after the coarse probes", &many, 955, 95},
        {"between probes", &many, 123, 12},
        {"first segment", &many, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadoutSegment(*c.xs, c.x), c.segment) << c.name;
    const std::vector<double> one = {5};
    // One point has no segment, even at its own x.
    EXPECT_FALSE(ReadoutSegment(one, 5));
    const std::vector<double> xs = {oledate::fromParts(2026, 12, 1, 0),
                                    oledate::fromParts(2026, 12, 1, 2)};
    // At 01:00, halfway between 00:00 and 02:00, G interpolates from 1 and 3 to 2 and V from 10
    // and 20 to 15. Values are printed to three decimals with the date as dd.MM.yy hh:mm:ss.
    EXPECT_EQ(ReadoutText(0, xs, {1, 3}, {10, 20}, oledate::fromParts(2026, 12, 1, 1)),
              QStringLiteral("Значения в точке: G=2.000м3/ч; V=15.000м3 на 01.12.26 01:00:00"));
    // Kind 1 with no G values leaves out the G part entirely.
    EXPECT_EQ(ReadoutText(1, xs, {}, {10, 20}, oledate::fromParts(2026, 12, 1, 1)),
              QStringLiteral("Значения в точке: V=15.000м3 на 01.12.26 01:00:00"));
}

TEST(GraphDataTest, printLayoutAt600Dpi) {
    // 6600 by 5100 pixels is 11 by 8.5 inches at 600 dpi. QRect bottom() is inclusive, hence the
    // +1 in the checks below.
    const PrintLayout l = ComputePrintLayout(6600, 5100, 6.25f);
    EXPECT_EQ(l.framePen, 12);
    EXPECT_EQ(l.headerFrame.top(), 193);
    EXPECT_EQ(l.headerFrame.bottom() + 1, 450);
    EXPECT_EQ(l.legendTop, 218);
    EXPECT_EQ(l.legendBottom, 306);
    EXPECT_EQ(l.titleY, 31);
    EXPECT_EQ(l.titleHeight, 100);
    EXPECT_EQ(l.totalsTop, 325);
    EXPECT_EQ(l.totalsBottom, 412);
    EXPECT_EQ(l.chart.top(), 400);
    EXPECT_EQ(l.chart.bottom() + 1, 5100);
    EXPECT_EQ(l.margin, 990);
    // Five columns share the width left after two margins: (6600 - 1980) / 5 = 924.
    EXPECT_EQ(l.column, (6600 - 2 * 990) / 5);
    EXPECT_EQ(Fixed3(1234.5), QStringLiteral("1234.500"));
    EXPECT_EQ(Fixed3(1234.5 - 0.25), QStringLiteral("1234.250"));
}

// Adds an INI file in the temporary directory and a device table whose slot 3 holds meter "7" in
// use. The window is 900 by 600.
class GraphWindowTest : public GraphFixture {
protected:
    void SetUp() override {
        GraphFixture::SetUp();
        m_ini = std::make_unique<IniFile>(m_dir.filePath("ulm12db.ini"));
        m_devices.FillSlot(3, [] {
            TDevItem d;
            d.InUse = true;
            d.DevNumber = "7";
            return d;
        }());
        // m_window is declared last, so it is destroyed before every member passed to its
        // constructor.
        m_window = std::make_unique<TGraphFrm>(m_db, m_devices, m_settings, *m_ini, m_log);
        m_window->resize(900, 600);
    }
    Settings m_settings;
    DeviceTable m_devices;
    NullLog m_log;
    std::unique_ptr<IniFile> m_ini;
    std::unique_ptr<TGraphFrm> m_window;
};

TEST_F(GraphWindowTest, loadZoomReadoutAndNoData) {
    // g = 3 - h%5 runs from 3 down to -1, so flow goes both ways, and 24 rows give 23 points.
    for (int h = 0; h < 24; ++h) row(h, 3.0 - h % 5, 10 + h * 0.5);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    EXPECT_TRUE(m_window->gActive());
    EXPECT_TRUE(m_window->vActive());
    EXPECT_TRUE(m_window->chart()->isVisible());
    EXPECT_EQ(m_window->loaded().xs.size(), 23u);
    QCustomPlot* plot = m_window->chart();
    // Replotting lays out the chart so that axisRect() has its real on-screen size before
    // positions are derived from it.
    plot->replot();
    const QRect area = plot->axisRect()->rect();
    const QPoint middle = area.center();
    m_window->mouseMovedTo(middle);
    EXPECT_TRUE(m_window->statusText().startsWith(QStringLiteral("Значения в точке: G=")))
        << m_window->statusText().toStdString();
    const QString readout = m_window->statusText();
    m_window->mouseMovedTo(QPoint(area.left() - 5, middle.y()));  // onto the axis: the text stays
    EXPECT_EQ(m_window->statusText(), readout);

    const QCPRange before = plot->xAxis->range();
    // A drag from left to right zooms into the dragged span; the drag from right to left below
    // restores the exact earlier range.
    m_window->zoomDrag(QPoint(area.left() + 50, area.top() + 20),
                       QPoint(area.left() + 150, area.bottom() - 20));
    EXPECT_LT(plot->xAxis->range().size(), before.size());
    m_window->zoomDrag(QPoint(area.left() + 150, area.top()),
                       QPoint(area.left() + 50, area.bottom()));
    EXPECT_DOUBLE_EQ(plot->xAxis->range().lower, before.lower);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().upper, before.upper);

    m_window->setKind(KindHourly);
    m_window->LoadGraph();
    EXPECT_FALSE(m_window->gActive());
    EXPECT_TRUE(m_window->vActive());

    // The interval around hour 5 holds one row, which counts as no data, and the chart is hidden.
    m_window->setInterval(at(5), at(5) + 1e-4);
    m_window->LoadGraph();
    EXPECT_EQ(m_window->statusText(), QStringLiteral("Не найдено данных за заданный период"));
    EXPECT_FALSE(m_window->chart()->isVisible());

    // A typed device number with no tables leads to the database-error status.
    m_window->deviceBox()->setCurrentText("missing");
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    EXPECT_TRUE(m_window->statusText().startsWith(QStringLiteral("Ошибка БД: ")));
}

// A month of one-minute rows is drawn from the hourly summaries: the band and the mean line, the
// note in the information panel, the hour's minimum and maximum in the readout; a zoom into a few
// hours brings the raw rows, and undoing it the hours again. Graph/Points limits raw rows only.
TEST_F(GraphWindowTest, longIntervalsComeFromTheHourlySummaries) {
    ASSERT_TRUE(summaries::Prepare(m_db, "7"));
    const double from = oledate::fromParts(2026, 11, 1);
    // 30 days of 1440 minutes each gives 43200 rows, inserted in one transaction through one
    // prepared statement.
    const int rows = 30 * 1440;
    ASSERT_TRUE(m_db.begin());
    auto insert =
        m_db.prepare("INSERT INTO `7_T` (QueryDate, Gplus, Gminus, Vplus) VALUES (:d, :g, :m, :v)");
    ASSERT_TRUE(insert);
    double maxVplus = 0;
    for (int k = 0; k < rows; ++k) {
        insert->bindDouble(":d", from + k / 1440.0);
        // Gplus cycles through k%97 tenths (0 to 9.6), and every 89th minute has a Gminus of 2.
        insert->bindDouble(":g", k % 97 * 0.1);
        insert->bindDouble(":m", k % 89 == 0 ? 2.0 : 0.0);
        insert->bindDouble(":v", 100 + k * 0.01);
        maxVplus = 100 + k * 0.01;
        ASSERT_TRUE(insert->run());
    }
    ASSERT_TRUE(m_db.commit());
    // A limit of 100 rows, which the hourly path does not apply, as the 720 points below show.
    m_settings.points = 100;
    m_window->showFor("7", QRect(0, 0, 900, 600));
    m_window->setInterval(from, from + 30);
    m_window->LoadGraph();
    EXPECT_TRUE(m_window->loaded().hourly);
    EXPECT_TRUE(m_window->infoState().hourly);
    // 30 times 24 gives 720 hour points, one per hour, not one fewer as with raw rows.
    EXPECT_EQ(m_window->loaded().xs.size(), 720u);
    EXPECT_EQ(m_window->loaded().rows, std::size_t(rows));
    EXPECT_DOUBLE_EQ(m_window->loaded().maxVplus, maxVplus);
    // Hour 5 holds minutes 300 to 359, whose Gplus runs from 0.9 (300%97 = 9) to 6.8 (359%97 =
    // 68). Minute 356 = 4×89 has Gminus 2, so the expected minimum pairs the smallest Gplus with
    // that Gminus.
    EXPECT_DOUBLE_EQ(m_window->loaded().gMin[5], 0.9 - 2.0);  // a reverse minute in the hour
    EXPECT_DOUBLE_EQ(m_window->loaded().gMax[5], 6.8);
    EXPECT_STREQ(kHourlyNote, "по часовым сводкам");
    QCustomPlot* plot = m_window->chart();
    plot->replot();
    const QRect area = plot->axisRect()->rect();
    m_window->mouseMovedTo(area.center());
    EXPECT_TRUE(m_window->statusText().startsWith(QStringLiteral("Час с ")))
        << m_window->statusText().toStdString();
    EXPECT_TRUE(m_window->statusText().contains(QStringLiteral("G от ")));

    // An 8-pixel drag across 30 days narrows the view to a few hours, so raw rows are loaded,
    // capped at 100 rows and thus 99 points.
    m_window->zoomDrag(QPoint(area.center().x(), area.top()),
                       QPoint(area.center().x() + 8, area.bottom()));
    EXPECT_FALSE(m_window->loaded().hourly);
    EXPECT_FALSE(m_window->infoState().hourly);
    EXPECT_EQ(m_window->loaded().xs.size(), 99u);                // the first 100 rows of the range
    EXPECT_DOUBLE_EQ(m_window->infoState().maxVplus, maxVplus);  // the interval's totals stay
    m_window->mouseMovedTo(QPoint(area.left() + 20, area.center().y()));  // in the first rows
    EXPECT_TRUE(m_window->statusText().startsWith(QStringLiteral("Значения в точке: G=")))
        << m_window->statusText().toStdString();

    // Dragging right to left undoes the zoom and goes back to the hourly summaries.
    m_window->zoomDrag(QPoint(area.right(), area.top()), QPoint(area.left(), area.bottom()));
    EXPECT_TRUE(m_window->loaded().hourly);
    EXPECT_EQ(m_window->loaded().xs.size(), 720u);
    EXPECT_TRUE(m_window->infoState().hourly);
}

// Runs a command and returns its standard output; fails the test when it cannot run.
QByteArray commandOutput(const QString& program, const QStringList& args) {
    // Failures are reported with EXPECT, so the test goes on and gets whatever output was read.
    // The wait is bounded at 60 s.
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": "
                               << p.readAllStandardError().constData();
    return p.readAllStandardOutput();
}

TEST_F(GraphWindowTest, printedPageHoldsTitleTotalsAndPlot) {
    for (int h = 0; h < 24; ++h) row(h, 3.0 - h % 5, 10 + h * 0.5);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    const QString path = m_dir.filePath("graph.pdf");
    {
        QPdfWriter pdf(path);
        pdf.setResolution(300);
        pdf.setPageOrientation(QPageLayout::Landscape);
        QCPPainter painter(&pdf);
        const QRect page(0, 0, pdf.width(), pdf.height());
        m_window->paintPage(painter, page, 300);
    }
    // The text layer of the page: title, legend and totals.
    const QString text =
        QString::fromUtf8(commandOutput(QStringLiteral("pdftotext"), {"-layout", path, "-"}))
            .simplified();
    // V+ = 21.500 equals the last row's Vplus, 10 + 23×0.5. No Vminus was written, hence V- =
    // 0.000.
    for (const char* expected :
         {"7: Отчет за период с 01.12.26 00:00 по 01.12.26 23:00", "G, м3/ч", "Приход", "Расход",
          "Простой", "V+ = 21.500", "V- = 0.000", "Vост. = 21.500", "Дата/время"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected)))
            << expected << " not in: " << text.toStdString();
    // The picture: the volume line in its forward colour (green) and the flow line (blue).
    commandOutput(QStringLiteral("pdftoppm"),
                  {"-r", "50", "-png", "-singlefile", path, m_dir.filePath("page")});
    // With -singlefile, pdftoppm writes page.png without a page-number suffix.
    const QImage page(m_dir.filePath("page.png"));
    ASSERT_FALSE(page.isNull());
    int green = 0, blue = 0;
    // The top fifth of the page is skipped, so title and legend swatches are not counted as plot
    // lines.
    for (int y = page.height() / 5; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x) {
            const QColor c = page.pixelColor(x, y);
            if (c.green() > 100 && c.red() < 60 && c.blue() < 60) ++green;
            if (c.blue() > 180 && c.red() < 60 && c.green() < 60) ++blue;
        }
    EXPECT_GT(green, 50);
    EXPECT_GT(blue, 50);
}

// Dark pixels on the column x between the rows top and bottom of an image.
int darkPixelsOnColumn(const QImage& image, int x, int top, int bottom) {
    // Counts rows top to bottom inclusive whose pixel lightness is below 100.
    int dark = 0;
    for (int y = top; y <= bottom; ++y)
        if (image.pixelColor(x, y).lightness() < 100) ++dark;
    return dark;
}

TEST_F(GraphWindowTest, crosshairIsPlainAndGoesWithARedrawAndNeverPrints) {
    // g = 0 with a constant V of 10 makes every step idle.
    for (int h = 0; h < 24; ++h) row(h, 0, 10);  // all idle: nothing but the crosshair is dark
    m_window->showFor("7", QRect(0, 0, 900, 600));
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    QCustomPlot* plot = m_window->chart();
    plot->replot();
    const QRect area = plot->axisRect()->rect();
    const QPoint spot(area.left() + area.width() / 3, area.top() + area.height() / 3);
    auto crossOnScreen = [&] {
        // Each check renders the plot afresh at 1:1 and counts dark pixels on the spot's column,
        // leaving 2 pixels at each edge of the axis rect.
        const QImage shown = plot->toPixmap(plot->width(), plot->height(), 1.0).toImage();
        return darkPixelsOnColumn(shown, spot.x(), area.top() + 2, area.bottom() - 2);
    };
    EXPECT_LT(crossOnScreen(), area.height() / 4);

    m_window->mouseMovedTo(spot);
    EXPECT_GT(crossOnScreen(), area.height() * 3 / 4) << "the crosshair shows on white";

    plot->replot();  // a full redraw wipes it
    EXPECT_LT(crossOnScreen(), area.height() / 4);

    m_window->mouseMovedTo(spot);
    // Moving the pointer off the axis rect removes the crosshair from the screen.
    m_window->mouseMovedTo(QPoint(area.left() - 3, spot.y()));  // onto the margin
    EXPECT_LT(crossOnScreen(), area.height() / 4);

    m_window->mouseMovedTo(spot);
    // The printed page at the window's own density: the chart lies 64 pixels down, unscaled.
    QImage page(plot->width(), plot->height() + 64, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QCPPainter painter(&page);
        m_window->paintPage(painter, page.rect(), m_window->logicalDpiX());
    }
    EXPECT_LT(darkPixelsOnColumn(page, spot.x(), 64 + area.top() + 2, 64 + area.bottom() - 2),
              area.height() / 4);
}

TEST_F(GraphWindowTest, axesHaveTheirTitlesAndTheTimeAxisStartsAtItsStart) {
    for (int h = 0; h < 24; ++h) row(h, 1, 10 + h);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    // Starting at 00:07 checks that the first tick sits on the range start rather than on a
    // rounded step.
    m_window->setInterval(at(0) + 7.0 / 1440, at(23));  // begins at 00:07, off any step
    m_window->LoadGraph();
    QCustomPlot* plot = m_window->chart();
    plot->replot();
    EXPECT_EQ(plot->yAxis->label(), QStringLiteral("G, м3/ч"));
    EXPECT_EQ(plot->yAxis2->label(), QStringLiteral("V, м3"));
    EXPECT_TRUE(plot->yAxis2->visible());
    EXPECT_EQ(plot->xAxis->label(), QStringLiteral("Дата/время"));
    ASSERT_FALSE(plot->xAxis->tickVector().isEmpty());
    EXPECT_DOUBLE_EQ(plot->xAxis->tickVector().first(), plot->xAxis->range().lower);
    // The tick label is the axis time text split over two lines at its space.
    EXPECT_EQ(plot->xAxis->tickVectorLabels().first(),
              AxisTimeText(plot->xAxis->range().lower).replace(u' ', u'\n'));
}

TEST_F(GraphWindowTest, aLoadWithoutDataResetsTheTotals) {
    // Vplus is 10+h and Vminus is 2, so the full day gives maxVplus 33 at hour 23.
    for (int h = 0; h < 24; ++h) row(h, 1, 10 + h, 2);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    EXPECT_DOUBLE_EQ(m_window->loaded().maxVplus, 33);
    EXPECT_EQ(m_window->infoState().begin, m_window->begin());

    struct Case {
        const char* name;
        double begin, end;
        double maxVplus, maxVminus;
    };
    // An empty interval resets both maxima to -10000000. The single row at hour 5 still sets 15
    // and 2, though it is reported as no data. In both cases the panel shows nothing loaded but
    // follows the new interval.
    for (const Case& c : {Case{"no row", at(0) - 2, at(0) - 1, -10000000, -10000000},
                          Case{"one row", at(5) - 1e-4, at(5) + 1e-4, 15, 2}}) {
        m_window->setInterval(c.begin, c.end);
        m_window->LoadGraph();
        EXPECT_EQ(m_window->statusText(), QStringLiteral("Не найдено данных за заданный период"))
            << c.name;
        EXPECT_DOUBLE_EQ(m_window->loaded().maxVplus, c.maxVplus) << c.name;
        EXPECT_DOUBLE_EQ(m_window->loaded().maxVminus, c.maxVminus) << c.name;
        EXPECT_FALSE(m_window->infoState().loaded) << c.name;
        EXPECT_EQ(m_window->infoState().begin, m_window->begin()) << c.name;
        EXPECT_EQ(m_window->infoState().end, m_window->end()) << c.name;
    }
    // Editing the interval without loading: the panel keeps the interval of the last load.
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    const double loadedBegin = m_window->begin(), loadedEnd = m_window->end();
    m_window->setInterval(at(1), at(2));
    m_window->applyParams();
    EXPECT_EQ(m_window->infoState().begin, loadedBegin);
    EXPECT_EQ(m_window->infoState().end, loadedEnd);
}

// A flow of a few m3/h beside a volume of 130,000 m3: each on an axis of its own, V on the
// right, so the flow is not a flat line.
TEST_F(GraphWindowTest, volumesHaveTheirOwnAxisOnTheRight) {
    // G runs 10 to 12 and V up to 130023. Each axis tops out at 1.1 times its own maximum.
    for (int h = 0; h < 24; ++h) row(h, 10 + h % 3, 130000 + h);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    QCustomPlot* plot = m_window->chart();
    EXPECT_NEAR(plot->yAxis->range().upper, 1.1 * 12, 1e-9);
    EXPECT_NEAR(plot->yAxis2->range().upper, 1.1 * 130023, 1e-6);
    // A zoom narrows both value axes; the way back restores both.
    plot->replot();
    const QRect area = plot->axisRect()->rect();
    // Zooming into the upper-left quarter must narrow the right-hand V axis as well.
    m_window->zoomDrag(area.topLeft() + QPoint(10, 10), area.center());
    EXPECT_LT(plot->yAxis2->range().size(), 2 * 1.1 * 130023);
    m_window->zoomDrag(area.center(), area.topLeft());
    EXPECT_NEAR(plot->yAxis2->range().upper, 1.1 * 130023, 1e-6);
    EXPECT_NEAR(plot->yAxis->range().upper, 1.1 * 12, 1e-9);
}

// The device box names each meter with its location, and typing filters it.
TEST_F(GraphWindowTest, deviceBoxShowsTheLocationAndTypingFiltersIt) {
    // The location is set through the table's indexer on slot 3, and a second meter goes into slot
    // 4.
    m_devices[3].DevInfo = QStringLiteral("Котельная");
    TDevItem other;
    other.InUse = true;
    other.DevNumber = "12";
    other.DevInfo = QStringLiteral("Насосная");
    m_devices.FillSlot(4, other);
    for (int h = 0; h < 24; ++h) row(h, 1, 10 + h);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    // Items read "number — location", while deviceNumber() yields the number alone.
    EXPECT_EQ(m_window->deviceBox()->currentText(), QStringLiteral("7 — Котельная"));
    EXPECT_EQ(m_window->deviceNumber(), QStringLiteral("7"));
    m_window->setInterval(at(0), at(23));
    m_window->LoadGraph();
    EXPECT_EQ(m_window->loaded().outcome, LoadResult::Outcome::Loaded);  // meter 7's rows
    QCompleter* completer = m_window->deviceBox()->completer();
    // The upper-case prefix finds "Насосная" after the "12 — " part, so matching ignores case and
    // looks inside the item text.
    completer->setCompletionPrefix(QStringLiteral("НАСОС"));
    ASSERT_EQ(completer->completionCount(), 1);
    EXPECT_EQ(completer->currentCompletion(), QStringLiteral("12 — Насосная"));
    // A bare number typed in full resolves to that meter.
    m_window->deviceBox()->setCurrentText(QStringLiteral("12"));  // a number typed in full
    EXPECT_EQ(m_window->deviceNumber(), QStringLiteral("12"));
}

// A graph cut short by the row limit says so in its panel; one that holds its whole interval
// does not.
TEST_F(GraphWindowTest, aGraphCutByTheRowLimitSaysSo) {
    for (int h = 0; h < 24; ++h) row(h, 1, 10 + h);
    m_window->showFor("7", QRect(0, 0, 900, 600));
    struct Case {
        int points;
        int cutAt;
    };
    // A limit of 10 below the 24 rows reports a cut at 10. No limit, or a limit above the row
    // count, reports none.
    for (const Case c : {Case{10, 10}, Case{0, 0}, Case{100, 0}}) {
        m_settings.points = c.points;
        m_window->setInterval(at(0), at(23));
        m_window->LoadGraph();
        EXPECT_EQ(m_window->infoState().cutAt, c.cutAt) << c.points;
    }
    EXPECT_EQ(InfoPanel::CutText(10).left(24), QStringLiteral("показаны первые 10 точек"));
}

TEST_F(GraphWindowTest, parametersDialogStoresThrough32BitFloats) {
    TFrmGraphParams* dialog = m_window->paramsDialog();
    dialog->prepareShow();
    // Both fields show four decimals.
    EXPECT_EQ(dialog->findChild<QLineEdit*>("EMinDelta")->text(), QStringLiteral("0.0100"));
    EXPECT_EQ(dialog->findChild<QLineEdit*>("EYStep")->text(), QStringLiteral("0.0010"));
    dialog->findChild<QLineEdit*>("EMinDelta")->setText("abc");
    dialog->findChild<QLineEdit*>("EYStep")->setText("0.01");
    // The unparsable "abc" is not written, and mindV keeps 0.01f. YStep is stored as the float
    // nearest 0.01, widened to double and printed in full.
    dialog->storeNumbers();
    IniFile reread(m_dir.filePath("ulm12db.ini"));
    EXPECT_EQ(reread.readString("Graph", "YStep", ""), QStringLiteral("0.00999999977648258"));
    EXPECT_FALSE(reread.hasKey("Graph", "MindV"));
    EXPECT_FLOAT_EQ(m_settings.mindV, 0.01f);
    // Colour index 0 goes straight to Colors/Vplus in the INI file and into the settings.
    dialog->applyColor(0, 0x123456);
    IniFile again(m_dir.filePath("ulm12db.ini"));
    EXPECT_EQ(again.readInteger("Colors", "Vplus", 0), 0x123456);
    EXPECT_EQ(m_settings.colorVplus, 0x123456u);
}

TEST_F(GraphWindowTest, autoIntervalIsWrittenAtOnce) {
    // The click alone writes Graph/AutoInterval, with no dialog to confirm.
    m_window->autoBox()->click();
    IniFile reread(m_dir.filePath("ulm12db.ini"));
    EXPECT_TRUE(reread.readBool("Graph", "AutoInterval", false));
}

}  // namespace
