#pragma once

#include <QFont>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "graphs/GraphData.h"

class Database;
class DeviceTable;
class IniFile;
class LogSink;
struct Settings;
class QCheckBox;
class QComboBox;
class QCustomPlot;
class QCPAxis;
class QCPGraph;
class QCPItemStraightLine;
class QDateEdit;
class QLabel;
class QPainter;
class QCPPainter;
class QTimeEdit;
class QToolButton;
class VSegmentsPlottable;
class TFrmGraphParams;

// The info panel: legend and totals of the loaded graph, or the no-data text.
class InfoPanel : public QWidget {
    Q_OBJECT
public:
    struct State {
        bool loaded = false;
        double begin = 0, end = 0, maxVplus = 0, maxVminus = 0;
        bool hourly = false;  // drawn from the hourly summaries
        std::uint32_t colorG = 0, colorVplus = 0, colorVminus = 0, colorVzero = 0;
        int cutAt = 0;  // the row limit that cut the graph short; 0: the whole interval
    };
    // "показаны первые N точек" for a graph cut by the row limit, empty otherwise.
    static QString CutText(int cutAt);
    explicit InfoPanel(QWidget* parent = nullptr);
    void setState(const State& state);
    const State& state() const { return m_state; }
    static void Paint(QPainter& painter, int width, const State& state);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    State m_state;
};

// The graphs window "Графики": G and V of one device over an interval, with a readout under the
// mouse, rubber-band zoom and printing. Created once; closing only hides it.
class TGraphFrm : public QWidget {
    Q_OBJECT
public:
    TGraphFrm(Database& db, DeviceTable& devices, Settings& settings, IniFile& file, LogSink& log,
              QWidget* parent = nullptr);

    // Shows the window over `area` for the device selected in the main window (empty: none).
    void showFor(const QString& selectedDevice, const QRect& area);
    void LoadGraph();
    void ColorVPoints();
    void setKind(int kind);
    void setInterval(double begin, double end);
    double begin() const;
    double end() const;
    void print();
    // Draws the printed page into a painter whose device has `dpi` dots per inch.
    void paintPage(QCPPainter& painter, const QRect& page, double dpi);
    // The readout of a mouse move at chart-relative (x, y).
    void mouseMovedTo(const QPoint& pos);
    // A zoom drag on the chart from `from` to `to` (pixels): left to right zooms, else undoes.
    void zoomDrag(const QPoint& from, const QPoint& to);

    // State for tests and the other windows.
    QCustomPlot* chart() const { return m_plot; }
    QString statusText() const;
    const graphs::LoadResult& loaded() const { return m_data; }
    const std::vector<std::uint32_t>& vColors() const { return m_vColors; }
    int kind() const { return m_kind; }
    const InfoPanel::State& infoState() const { return m_info->state(); }
    bool gActive() const;
    bool vActive() const;
    QComboBox* deviceBox() const { return m_device; }
    // The meter the device box stands for: the number of a chosen item, or the typed text.
    QString deviceNumber() const;
    // A device box item: the number, and the location text when there is one.
    static QString DeviceItemText(const QString& number, const QString& place);
    QCheckBox* autoBox() const { return m_auto; }
    TFrmGraphParams* paramsDialog() const { return m_params; }
    void applyParams();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The axes' fonts in pixels while the chart draws onto paper: a point-sized font would grow
    // with the printer's density on top of the page's own scaling and push labels off the page.
    class AxisFontsInPixels {
    public:
        explicit AxisFontsInPixels(QCustomPlot* plot);
        ~AxisFontsInPixels();

    private:
        static QFont inPixels(const QFont& font);
        struct Saved {
            QCPAxis* axis;
            QFont label, tickLabel;
        };
        std::vector<Saved> m_saved;
    };

    void buildLayout();
    void kindClicked(int kind);
    void applyYStep();
    void updateInfo();
    void hideCross();
    // The chart's width in points, for the choice between raw rows and hourly summaries.
    int chartWidth() const;
    // The minimum-maximum bands of an hourly graph (hidden for raw rows).
    void drawBands();
    void showLoaded();
    // A zoom into an hourly graph: raw rows of the range when it is short enough for them.
    void loadZoomedRange(double from, double to);

    Database& m_db;
    DeviceTable& m_devices;
    Settings& m_settings;
    IniFile& m_file;
    LogSink& m_log;
    int m_kind = 0;
    graphs::LoadResult m_data;
    // The hourly graph of the whole interval while a zoom shows raw rows of a part of it.
    graphs::LoadResult m_overview;
    bool m_zoomedIn = false;
    QCPGraph* m_bands[4] = {};  // G low, G high, V low, V high
    std::vector<std::uint32_t> m_vColors;
    double m_loadedX[2] = {0, 0}, m_loadedY[2] = {0, 0}, m_loadedV[2] = {0, 0};
    bool m_hasLoadedRange = false;
    // The interval of the last load that reached the database: the info panel's period.
    double m_loadedBegin = 0, m_loadedEnd = 0;

    QComboBox* m_device = nullptr;
    QToolButton* m_kinds[3] = {};
    QCheckBox* m_auto = nullptr;
    QDateEdit *m_dateBegin = nullptr, *m_dateEnd = nullptr;
    QTimeEdit *m_timeBegin = nullptr, *m_timeEnd = nullptr;
    InfoPanel* m_info = nullptr;
    QCustomPlot* m_plot = nullptr;
    QCPGraph* m_seriesG = nullptr;
    VSegmentsPlottable* m_seriesV = nullptr;
    QCPItemStraightLine* m_crossV = nullptr;
    QCPItemStraightLine* m_crossH = nullptr;
    QLabel* m_status = nullptr;
    TFrmGraphParams* m_params = nullptr;
    QPoint m_pressAt;
    bool m_crossShown = false;
};
