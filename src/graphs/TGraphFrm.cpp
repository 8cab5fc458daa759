/*
 * The graph window: the user picks a meter, an archive kind and an interval, graphs::LoadGraph
 * loads them, and one QCustomPlot shows G and V on separate value axes while InfoPanel shows the
 * totals. m_data owns the vectors that the V plottable points into, so every assignment to m_data
 * is followed by ColorVPoints, called directly or through showLoaded, to point the plottable at
 * them again. Zooming into an hourly graph reloads the rows of the dragged span and parks the
 * whole-interval result in m_overview; a leftward drag or Показать restores it together with the
 * loaded axis ranges. The crosshair lives on its own buffered layer and is hidden on every full
 * replot, activation change and print.
 */
#include "graphs/TGraphFrm.h"

#include <qcustomplot.h>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDateEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStatusBar>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/IniFile.h"
#include "core/LogSink.h"
#include "core/OleDate.h"
#include "core/Settings.h"
#include "devices/DeviceTable.h"
#include "devices/ValueDecoding.h"
#include "graphs/GraphPlot.h"
#include "graphs/TFrmGraphParams.h"
#include "store/postgres/ServerStore.h"

using namespace graphs;

namespace {
// The value axis of one series: symmetric about zero, 10 % beyond its largest magnitude.
double AxisLimit(const std::vector<double>& values) {
    // Example: values {-3, 2} give limit 3 and an axis of ±3.3. Empty or all-zero values give
    // ±0.11, so the axis never has zero width.
    double limit = 0;
    for (double y : values) limit = std::max(limit, std::fabs(y));
    return 1.1 * (limit == 0 ? 0.1 : limit);
}

// Only whole seconds are used; any milliseconds of the time are dropped.
double combine(const QDate& date, const QTime& time) {
    return oledate::fromParts(date.year(), date.month(), date.day(), time.hour(), time.minute(),
                              time.second());
}
}  // namespace

InfoPanel::InfoPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PaintBox"));
    setFixedHeight(49);
}

void InfoPanel::setState(const State& state) {
    m_state = state;
    // A graph cut short gets one more line, so the totals keep their room.
    setFixedHeight(state.loaded && state.cutAt > 0 ? 63 : 49);
    update();
}

QString InfoPanel::CutText(int cutAt) {
    // A non-positive count gives an empty text.
    if (cutAt <= 0) return QString();
    return QStringLiteral("показаны первые ") + QString::number(cutAt) +
           QStringLiteral(" точек (ограничение числа точек графика в настройках)");
}

void InfoPanel::paintEvent(QPaintEvent*) {
    QPainter g(this);
    g.fillRect(rect(), palette().color(QPalette::Window));
    Paint(g, width(), m_state);
}

// Drawing depends only on the width and the state passed in, never on widget members.
void InfoPanel::Paint(QPainter& g, int w, const State& s) {
    QFont font = g.font();
    // Without a loaded graph only the message is drawn, centred in the top 40 pixels.
    if (!s.loaded) {
        font.setPixelSize(24);
        g.setFont(font);
        g.setPen(Qt::black);
        const QString text = QStringLiteral("Нет данных за указанный период");
        const QFontMetrics fm(font);
        g.drawText((w - 10 - fm.horizontalAdvance(text)) / 2 + 5,
                   (40 - fm.height()) / 2 + 3 + fm.ascent(), text);
        return;
    }
    g.setPen(QPen(Qt::black, 2));
    g.setBrush(Qt::white);
    const int cutLine = s.cutAt > 0 ? 14 : 0;
    g.drawRect(QRect(QPoint(5, 3), QPoint(w - 6, 43 + cutLine)));
    font.setPixelSize(8);
    g.setFont(font);
    g.setPen(QPen(Qt::black, 1));
    const QFontMetrics fm(font);
    // Five legend columns share the width less 30. Example: w = 530 gives c = 100, so the columns
    // start at x = 15, 115, 215, 315 and 415.
    const int c = (w - 30) / 5;
    // Entry 1 is the V legend, drawn as three stripes below, so its 0 is never used.
    const std::uint32_t colors[5] = {s.colorG, 0, s.colorVplus, s.colorVminus, s.colorVzero};
    for (int i = 0; i < 5; ++i) {
        const int a = i * c;
        const QRect square(QPoint(a + 15, 7), QPoint(a + 28, 20));
        if (i == 1) {
            g.setBrush(Qt::white);
            g.drawRect(square);
            g.fillRect(QRect(QPoint(a + 16, 8), QPoint(a + 27, 11)), ColorOf(s.colorVplus));
            g.fillRect(QRect(QPoint(a + 16, 12), QPoint(a + 27, 15)), ColorOf(s.colorVminus));
            g.fillRect(QRect(QPoint(a + 16, 16), QPoint(a + 27, 19)), ColorOf(s.colorVzero));
        } else {
            g.setBrush(ColorOf(colors[i]));
            g.drawRect(square);
        }
        g.drawText(a + 33, 7 + fm.ascent(), QString::fromUtf8(kLegend[i]));
    }
    const QString period = s.hourly ? PeriodText(s.begin, s.end) + QStringLiteral(", ") +
                                          QString::fromUtf8(kHourlyNote)
                                    : PeriodText(s.begin, s.end);
    const QString cells[4] = {period, QStringLiteral("V+ = ") + Fixed3(s.maxVplus),
                              QStringLiteral("V- = ") + Fixed3(s.maxVminus),
                              QStringLiteral("dV = ") + Fixed3(s.maxVplus - s.maxVminus)};
    // Five edges bound four cells: the period spans the first two columns, and each total takes
    // one column.
    const int lefts[5] = {15, 2 * c + 15, 3 * c + 15, 4 * c + 15, 5 * c + 15};
    for (int i = 0; i < 4; ++i) {
        const QRect cell(QPoint(lefts[i], 24), QPoint(lefts[i + 1] - 1, 37));
        g.save();
        // The clip keeps a long text from running into the next cell.
        g.setClipRect(cell);
        g.drawText(cell.left(), 24 + fm.ascent(), cells[i]);
        g.restore();
    }
    if (cutLine > 0) {
        g.setPen(Qt::red);
        // The note is elided to fit the width inside the frame.
        g.drawText(QRect(15, 40, w - 30, 14), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(CutText(s.cutAt), Qt::ElideRight, w - 30));
    }
}

TGraphFrm::TGraphFrm(Database& db, DeviceTable& devices, Settings& settings, IniFile& file,
                     LogSink& log, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_db(db),
      m_devices(devices),
      m_settings(settings),
      m_file(file),
      m_log(log) {
    setObjectName(QStringLiteral("TGraphFrm"));
    setWindowTitle(QStringLiteral("Графики"));
    setMinimumSize(640, 500);
    // The checkbox is set after buildLayout because buildLayout creates it; applyYStep likewise
    // needs the plot that buildLayout makes.
    m_settings.loadAutoInterval(m_file);
    buildLayout();
    m_auto->setChecked(m_settings.autoInterval);
    m_params = new TFrmGraphParams(m_settings, m_file, this);
    applyYStep();
    // An application-wide filter lets eventFilter see application activation, which this widget
    // never receives itself.
    qApp->installEventFilter(this);
}

void TGraphFrm::buildLayout() {
    auto* tools = new QHBoxLayout;
    tools->addWidget(new QLabel(QStringLiteral("Прибор")));
    m_device = new QComboBox(this);
    m_device->setObjectName(QStringLiteral("CBDevNum"));
    m_device->setEditable(true);
    m_device->setToolTip(QStringLiteral(
        "Выберите прибор из списка или начните вводить его номер или место установки"));
    m_device->setMinimumWidth(220);
    // Typed text is never added as an item; deviceNumber reads it as the number.
    m_device->setInsertPolicy(QComboBox::NoInsert);
    // Typing narrows the list to the meters whose number or location holds the text.
    m_device->completer()->setCompletionMode(QCompleter::PopupCompletion);
    m_device->completer()->setFilterMode(Qt::MatchContains);
    m_device->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    tools->addWidget(m_device);
    const char* names[3] = {"TBT", "TBH", "TBD"};
    const char* hints[3] = {"Использовать архив текущих показаний", "Использовать часовой архив",
                            "Использовать суточный архив"};
    const char* texts[3] = {"Т", "Ч", "С"};
    // A QButtonGroup is exclusive by default, so exactly one kind stays checked.
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < 3; ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(QLatin1String(names[i]));
        b->setText(QString::fromUtf8(texts[i]));
        b->setToolTip(QString::fromUtf8(hints[i]));
        b->setCheckable(true);
        group->addButton(b, i);
        // clicked fires on every press, including a press on the kind already checked, so each
        // press reloads.
        connect(b, &QToolButton::clicked, this, [this, i] { kindClicked(i); });
        tools->addWidget(b);
        m_kinds[i] = b;
    }
    m_kinds[0]->setChecked(true);
    auto* print = new QToolButton(this);
    print->setObjectName(QStringLiteral("TBPrint"));
    print->setText(QStringLiteral("Печать"));
    print->setToolTip(QStringLiteral("Печать выбранного графика"));
    connect(print, &QToolButton::clicked, this, &TGraphFrm::print);
    auto* params = new QToolButton(this);
    params->setObjectName(QStringLiteral("TBGSettings"));
    params->setText(QStringLiteral("Параметры"));
    // Settings are applied after every closing, since colours were already saved the moment they
    // were chosen.
    connect(params, &QToolButton::clicked, this, [this] {
        m_params->exec();
        applyParams();
    });
    tools->addWidget(print);
    tools->addWidget(params);
    tools->addStretch();

    auto* interval = new QGroupBox(QStringLiteral(" Интервал "), this);
    m_auto = new QCheckBox(QStringLiteral("Автовыбор интервала"), interval);
    m_auto->setObjectName(QStringLiteral("CBAuto"));
    // clicked, unlike toggled, does not fire for setChecked in the constructor, so only a user's
    // change is written to the file.
    connect(m_auto, &QCheckBox::clicked, this, [this](bool on) {
        m_settings.autoInterval = on;
        m_file.writeBool(QStringLiteral("Graph"), QStringLiteral("AutoInterval"), on);
    });
    (new QVBoxLayout(interval))->addWidget(m_auto);
    auto period = [this](const QString& title, const char* date, const char* time,
                         const QString& hint, QDateEdit** d, QTimeEdit** t) {
        auto* box = new QGroupBox(title, this);
        *d = new QDateEdit(box);
        (*d)->setObjectName(QLatin1String(date));
        (*d)->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
        (*d)->setCalendarPopup(true);
        (*d)->setToolTip(hint);
        *t = new QTimeEdit(QTime(0, 0), box);
        (*t)->setObjectName(QLatin1String(time));
        (*t)->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        auto* form = new QGridLayout(box);
        form->addWidget(new QLabel(QStringLiteral("Дата")), 0, 0);
        form->addWidget(*d, 0, 1);
        form->addWidget(new QLabel(QStringLiteral("Время")), 1, 0);
        form->addWidget(*t, 1, 1);
        return box;
    };
    auto* begin = period(QStringLiteral(" Начало периода "), "DEBeg", "TPBeg",
                         QStringLiteral("Начальная дата"), &m_dateBegin, &m_timeBegin);
    auto* end = period(QStringLiteral(" Конец периода "), "DEEnd", "TPEnd",
                       QStringLiteral("Конечная дата"), &m_dateEnd, &m_timeEnd);
    auto* show = new QPushButton(QStringLiteral("Показать"), this);
    show->setObjectName(QStringLiteral("BShow"));
    // The points passed to zoomDrag have to.x below from.x, which sends it down its restoring
    // branch.
    connect(show, &QPushButton::clicked, this, [this] {
        LoadGraph();
        if (m_data.outcome == LoadResult::Outcome::Loaded)
            zoomDrag({1, 0}, {0, 0});  // back to the loaded ranges
    });
    auto* left = new QWidget(this);
    left->setFixedWidth(185);
    auto* leftBox = new QVBoxLayout(left);
    leftBox->setContentsMargins(0, 0, 0, 0);
    leftBox->addWidget(interval);
    leftBox->addWidget(begin);
    leftBox->addWidget(end);
    leftBox->addWidget(show);
    leftBox->addStretch();

    auto* graphsBox = new QGroupBox(QStringLiteral(" Графики "), this);
    auto* infoBox = new QGroupBox(QStringLiteral(" Информация "), graphsBox);
    m_info = new InfoPanel(infoBox);
    (new QVBoxLayout(infoBox))->addWidget(m_info);
    m_plot = new QCustomPlot(graphsBox);
    m_plot->setObjectName(QStringLiteral("DGraphG"));
    m_plot->setCursor(Qt::CrossCursor);
    m_plot->setNoAntialiasingOnDrag(true);
    m_plot->xAxis->setLabel(QStringLiteral("Дата/время"));
    m_plot->xAxis->setTicker(QSharedPointer<QCPAxisTicker>(new OleDateTicker));
    m_plot->xAxis->setTickLabelRotation(90);
    m_plot->yAxis->setLabel(QStringLiteral("G, м3/ч"));
    m_plot->yAxis->grid()->setVisible(true);
    // Volumes run to hundreds of thousands of m3 while flows stay in tens of m3/h: each has an
    // axis of its own, V on the right.
    m_plot->yAxis2->setLabel(QStringLiteral("V, м3"));
    m_plot->yAxis2->setVisible(true);
    m_seriesG = m_plot->addGraph();
    m_seriesG->setName(QStringLiteral("G"));
    m_seriesG->setAdaptiveSampling(true);
    // V goes on the right axis, yAxis2; G goes on the left axis through addGraph.
    m_seriesV = new VSegmentsPlottable(m_plot->xAxis, m_plot->yAxis2);
    m_seriesV->setName(QStringLiteral("V"));
    // The crosshair lives on a buffered layer of its own: a mouse move replots only that layer.
    m_plot->addLayer(QStringLiteral("cross"), m_plot->layer(QStringLiteral("main")),
                     QCustomPlot::limAbove);
    m_plot->layer(QStringLiteral("cross"))->setMode(QCPLayer::lmBuffered);
    // Both lines use absolute pixel positions, so mouse coordinates are set on them directly.
    m_crossV = new QCPItemStraightLine(m_plot);
    m_crossH = new QCPItemStraightLine(m_plot);
    for (QCPItemStraightLine* line : {m_crossV, m_crossH}) {
        line->setLayer(QStringLiteral("cross"));
        // Black shows plainly on the white plot and across every coloured line.
        line->setPen(QPen(Qt::black, 1));
        line->setClipToAxisRect(true);
        for (QCPItemPosition* p : {line->point1, line->point2})
            p->setType(QCPItemPosition::ptAbsolute);
        line->setVisible(false);
    }
    // With srmCustom the selection rectangle zooms nothing itself; its accepted signal hands the
    // drag to zoomDrag.
    m_plot->setSelectionRectMode(QCP::srmCustom);
    connect(m_plot, &QCustomPlot::mousePress, this,
            [this](QMouseEvent* e) { m_pressAt = e->pos(); });
    connect(m_plot, &QCustomPlot::mouseMove, this,
            [this](QMouseEvent* e) { mouseMovedTo(e->pos()); });
    connect(m_plot->selectionRect(), &QCPSelectionRect::accepted, this,
            [this](const QRect&, QMouseEvent* e) { zoomDrag(m_pressAt, e->pos()); });
    // A full redraw takes the crosshair away; the next mouse move draws it again.
    connect(m_plot, &QCustomPlot::beforeReplot, this, [this] {
        m_crossV->setVisible(false);
        m_crossH->setVisible(false);
        m_crossShown = false;
    });
    m_plot->hide();
    infoBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* graphsLayout = new QVBoxLayout(graphsBox);
    graphsLayout->addWidget(infoBox);
    // A stretch of 1000 against 1 gives the visible plot nearly all of the space.
    graphsLayout->addWidget(m_plot, 1000);
    graphsLayout->addStretch(1);  // keeps the info panel at the top while there is no chart

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("StatusBar"));
    auto* body = new QHBoxLayout;
    body->addWidget(left);
    body->addWidget(graphsBox, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(tools);
    layout->addLayout(body, 1);
    layout->addWidget(m_status);
}

QString TGraphFrm::statusText() const {
    return m_status->text();
}
bool TGraphFrm::gActive() const {
    return m_seriesG->visible();
}
bool TGraphFrm::vActive() const {
    return m_seriesV->visible();
}

double TGraphFrm::begin() const {
    return combine(m_dateBegin->date(), m_timeBegin->time());
}
double TGraphFrm::end() const {
    return combine(m_dateEnd->date(), m_timeEnd->time());
}

// Splits OLE date-times into the four edits; the time edits show seconds.
void TGraphFrm::setInterval(double b, double e) {
    const QDateTime bt = oledate::toDateTime(b), et = oledate::toDateTime(e);
    m_dateBegin->setDate(bt.date());
    m_timeBegin->setTime(bt.time());
    m_dateEnd->setDate(et.date());
    m_timeEnd->setTime(et.time());
}

void TGraphFrm::setKind(int kind) {
    m_kind = kind;
    // kind must lie in 0..2, the range of m_kinds.
    m_kinds[kind]->setChecked(true);
}

void TGraphFrm::showFor(const QString& selectedDevice, const QRect& area) {
    // The pen is refreshed here because colours may have changed since the window last showed.
    m_seriesG->setPen(QPen(ColorOf(m_settings.colorG), 1));
    setGeometry(area);
    QStringList names;
    QHash<QString, QString> places;
    for (int i = 0; i < DeviceTable::size(); ++i)
        if (m_devices[i].InUse) {
            names << m_devices[i].DevNumber;
            places.insert(m_devices[i].DevNumber, m_devices[i].DevInfo);
        }
    // A shared store also holds the meters of other stations.
    for (const QString& n : serverstore::StoredDeviceNumbers(m_db))
        if (!names.contains(n)) names << n;
    names.sort();
    m_device->clear();
    for (const QString& n : names) m_device->addItem(DeviceItemText(n, places.value(n)), n);
    // Only the dates are reset, to the last day; the time edits keep their earlier values.
    m_dateEnd->setDate(QDate::currentDate());
    m_dateBegin->setDate(QDate::currentDate().addDays(-1));
    show();
    raise();
    const int index = m_device->findData(selectedDevice);
    // An item is matched by its number; a number with no item is shown as typed text.
    if (index >= 0)
        m_device->setCurrentIndex(index);
    else
        m_device->setCurrentText(selectedDevice);
    // An empty selection shows the window without loading.
    if (!selectedDevice.isEmpty()) LoadGraph();
}

QString TGraphFrm::DeviceItemText(const QString& number, const QString& place) {
    return place.isEmpty() ? number : number + QStringLiteral(" — ") + place;
}

QString TGraphFrm::deviceNumber() const {
    // A chosen item stands for its meter's number; a typed text is the number itself.
    const QString text = m_device->currentText();
    // Only an exact match of an item's displayed text maps to that item's number; anything else is
    // the trimmed text itself.
    const int index = m_device->findText(text, Qt::MatchExactly);
    return index >= 0 ? m_device->itemData(index).toString() : text.trimmed();
}

void TGraphFrm::kindClicked(int kind) {
    m_kind = kind;
    if (m_auto->isChecked()) {
        // Days back for each kind. Example: pressing the hourly button on the 10th sets the 3rd at
        // 00:00 to the 10th at 00:00.
        const int days[3] = {1, 7, 31};
        m_dateEnd->setDate(QDate::currentDate());
        m_dateBegin->setDate(QDate::currentDate().addDays(-days[kind]));
        m_timeBegin->setTime(QTime(0, 0));
        m_timeEnd->setTime(QTime(0, 0));
    }
    LoadGraph();
}

void TGraphFrm::LoadGraph() {
    const QString device = deviceNumber();
    const double b = begin(), e = end();
    // Returning here leaves the previous graph and status untouched.
    if (device.isEmpty() || b >= e) return;
    if (m_settings.debugMode)
        m_log.AddLogLine(QStringLiteral("[G] DB=") + oledate::dateTimeText(b) +
                             QStringLiteral("DE=") + oledate::dateTimeText(e),
                         LogPlain);
    LoadResult r = graphs::LoadGraph(m_db, device, m_kind, m_settings.points, b, e, chartWidth());
    // Every new load drops the zoom state and its parked overview.
    m_zoomedIn = false;
    m_overview = LoadResult();
    m_status->setText(r.status);
    // On a database error the plot keeps its points; only the maxima are taken over, and the
    // status shows the message.
    if (r.outcome == LoadResult::Outcome::DatabaseError) {
        m_data.maxVplus = r.maxVplus;
        m_data.maxVminus = r.maxVminus;
        return;
    }
    // The loaded bounds feed the info panel for both the no-data case and a full load.
    m_loadedBegin = b;
    m_loadedEnd = e;
    if (r.outcome == LoadResult::Outcome::NoData) {
        // The totals are this load's (reset, or the one row's), never the previous graph's.
        m_seriesG->setVisible(false);
        m_seriesV->setVisible(false);
        m_plot->hide();
        m_data = std::move(r);
        m_seriesG->data()->clear();
        // Points the V plottable at the vectors of the new m_data.
        ColorVPoints();
        updateInfo();
        return;
    }
    // The plot stays hidden while its data and ranges change and is shown once they are set.
    m_plot->hide();
    m_data = std::move(r);
    showLoaded();
    m_plot->xAxis->setRange(m_data.timeFrom, m_data.timeTo);
    // For current values the G axis is fitted to G itself; for the other kinds the load's
    // valueLimit is used.
    const double gLimit = m_kind == KindCurrent ? AxisLimit(m_data.g) : m_data.valueLimit;
    const double vLimit = AxisLimit(m_data.v);
    m_plot->yAxis->setRange(-gLimit, gLimit);
    m_plot->yAxis2->setRange(-vLimit, vLimit);
    // Without G the left axis would only mislead: V's axis carries the grid then.
    const bool withG = m_kind == KindCurrent;
    m_plot->yAxis->setTickLabels(withG);
    m_plot->yAxis->setLabel(withG ? QStringLiteral("G, м3/ч") : QString());
    m_plot->yAxis->grid()->setVisible(withG);
    m_plot->yAxis2->grid()->setVisible(!withG);
    // These ranges are what zoomDrag's restoring branch goes back to.
    m_loadedX[0] = m_data.timeFrom;
    m_loadedX[1] = m_data.timeTo;
    m_loadedY[0] = -gLimit;
    m_loadedY[1] = gLimit;
    m_loadedV[0] = -vLimit;
    m_loadedV[1] = vLimit;
    m_hasLoadedRange = true;
    m_plot->show();
    updateInfo();
    m_plot->replot();
}

void TGraphFrm::showLoaded() {
    QVector<QCPGraphData> g;
    // Only current values carry G; other kinds leave the G series empty.
    if (m_kind == KindCurrent) {
        g.reserve(qsizetype(m_data.xs.size()));
        for (std::size_t i = 0; i < m_data.xs.size(); ++i)
            g.append(QCPGraphData(m_data.xs[i], m_data.g[i]));
    }
    // The true flag tells QCustomPlot the keys are already sorted.
    m_seriesG->data()->set(g, true);
    m_seriesG->setVisible(m_kind == KindCurrent);
    m_seriesV->setVisible(true);
    ColorVPoints();
    drawBands();
}

int TGraphFrm::chartWidth() const {
    // Before the first draw the chart has no size of its own yet: the window's, less the axes.
    return std::max({100, m_plot->axisRect()->width(), width() - 100});
}

void TGraphFrm::drawBands() {
    // The four band graphs are made once, on the first call; m_bands[0] marks that they exist.
    if (!m_bands[0]) {
        // Half-transparent: the band shows where the hour went, the mean line where it was.
        for (int i = 0; i < 4; ++i) {
            // Bands 0 and 1 hold G's minima and maxima on the G axis; bands 2 and 3 hold V's on
            // the V axis.
            QCPAxis* valueAxis = i < 2 ? m_seriesG->valueAxis() : m_seriesV->valueAxis();
            m_bands[i] = new QCPGraph(m_plot->xAxis, valueAxis);
            m_bands[i]->setPen(Qt::NoPen);
            m_bands[i]->setSelectable(QCP::stNone);
        }
    }
    const std::vector<double>* ys[4] = {&m_data.gMin, &m_data.gMax, &m_data.vMin, &m_data.vMax};
    const std::uint32_t colors[2] = {m_settings.colorG, m_settings.colorVplus};
    for (int i = 0; i < 4; ++i) {
        // Bands show only for hourly data, and the G bands only for current values.
        const bool shown = m_data.hourly && (i >= 2 || m_kind == KindCurrent);
        QVector<QCPGraphData> points;
        if (shown) {
            points.reserve(qsizetype(m_data.xs.size()));
            for (std::size_t k = 0; k < m_data.xs.size(); ++k)
                points.append(QCPGraphData(m_data.xs[k], (*ys[i])[k]));
        }
        m_bands[i]->data()->set(points, true);
        m_bands[i]->setVisible(shown);
        // Each maximum band fills down to its minimum band at alpha 70 of 255. The V bands take
        // colorVplus.
        if (i % 2 == 1) {
            QColor fill = ColorOf(colors[i / 2]);
            fill.setAlpha(70);
            m_bands[i]->setBrush(fill);
            m_bands[i]->setChannelFillGraph(m_bands[i - 1]);
        }
    }
}

void TGraphFrm::loadZoomedRange(double from, double to) {
    // Only an hourly graph, or one already zoomed into, reloads for a zoom.
    if (!m_data.hourly && !m_zoomedIn) return;
    LoadResult part = graphs::LoadGraph(m_db, deviceNumber(), m_kind, m_settings.points,
                                        from, to, chartWidth());
    // A failed or still-hourly result keeps the shown points; zoomDrag has already set the ranges.
    if (part.outcome != LoadResult::Outcome::Loaded || part.hourly) return;
    // The overview is saved only on the first zoom, so nested zooms keep the whole-interval
    // result.
    if (!m_zoomedIn) m_overview = m_data;
    m_zoomedIn = true;
    // The totals stay those of the whole interval; only the drawn points change.
    part.maxVplus = m_overview.maxVplus;
    part.maxVminus = m_overview.maxVminus;
    m_data = std::move(part);
    showLoaded();
    updateInfo();
}

void TGraphFrm::ColorVPoints() {
    // Point 0 has no step and takes colorVplus.
    m_vColors =
        graphs::ColorVPoints(m_data.v, m_settings.mindV, m_settings.colorVplus,
                             m_settings.colorVminus, m_settings.colorVzero, m_settings.colorVplus);
    // These pointers refer to m_data and m_vColors, so this must follow every replacement of
    // either.
    m_seriesV->setData(&m_data.xs, &m_data.v, &m_vColors);
}

void TGraphFrm::updateInfo() {
    InfoPanel::State s;
    // The totals count as loaded only when V is shown and the last load succeeded.
    s.loaded = m_seriesV->visible() && m_data.outcome == LoadResult::Outcome::Loaded;
    s.begin = m_loadedBegin;
    s.end = m_loadedEnd;
    s.maxVplus = m_data.maxVplus;
    s.maxVminus = m_data.maxVminus;
    s.hourly = m_data.hourly;
    s.colorG = m_settings.colorG;
    s.colorVplus = m_settings.colorVplus;
    s.colorVminus = m_settings.colorVminus;
    s.colorVzero = m_settings.colorVzero;
    const int limit = m_settings.points;
    // Example: points = 5000 and 5000 rows give cutAt 5000. A limit of 0 or less never marks a
    // cut.
    if (s.loaded && limit > 0 && m_data.rows >= std::size_t(limit)) s.cutAt = limit;
    m_info->setState(s);
}

void TGraphFrm::applyYStep() {
    // A positive step fixes the G grid to that step, and to its multiples when too many ticks
    // would fit; otherwise the default ticker chooses.
    if (m_settings.yStep > 0) {
        auto ticker = QSharedPointer<QCPAxisTickerFixed>::create();
        ticker->setTickStep(double(m_settings.yStep));
        ticker->setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
        m_plot->yAxis->setTicker(ticker);
    } else {
        m_plot->yAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
    }
}

void TGraphFrm::applyParams() {
    applyYStep();
    m_seriesG->setPen(QPen(ColorOf(m_settings.colorG), 1));
    ColorVPoints();
    updateInfo();
    // A hidden plot is left alone; it is drawn when it next shows.
    if (m_plot->isVisible()) m_plot->replot();
}

void TGraphFrm::hideCross() {
    // When no line is shown, the layer replot is skipped.
    if (!m_crossShown && !m_crossV->visible() && !m_crossH->visible()) return;
    m_crossV->setVisible(false);
    m_crossH->setVisible(false);
    // Replotting only the crosshair layer leaves the buffered chart undrawn.
    m_plot->layer(QStringLiteral("cross"))->replot();
    m_crossShown = false;
}

void TGraphFrm::mouseMovedTo(const QPoint& pos) {
    hideCross();
    // Outside the axis rectangle the crosshair stays hidden and the status keeps its last text.
    const QRect area = m_plot->axisRect()->rect();
    if (pos.x() < area.left() || pos.y() < area.top() || pos.x() > area.right() ||
        pos.y() > area.bottom())
        return;
    m_crossV->point1->setCoords(pos.x(), area.top());
    m_crossV->point2->setCoords(pos.x(), area.bottom());
    m_crossH->point1->setCoords(area.left(), pos.y());
    m_crossH->point2->setCoords(area.right(), pos.y());
    m_crossV->setVisible(true);
    m_crossH->setVisible(true);
    m_plot->layer(QStringLiteral("cross"))->replot();
    m_crossShown = true;
    const double x = m_plot->xAxis->pixelToCoord(pos.x());
    // Hourly data reads out the hour's minimum and maximum; other data reads the segment under X.
    m_status->setText(m_data.hourly ? HourReadoutText(m_data, x)
                                    : ReadoutText(m_kind, m_data.xs, m_data.g, m_data.v, x));
}

void TGraphFrm::zoomDrag(const QPoint& from, const QPoint& to) {
    // A rightward drag zooms; a leftward or zero-width drag restores. The larger pixel y is the
    // lower value, so each axis gets its range in ascending order.
    if (to.x() > from.x()) {
        const double x0 = m_plot->xAxis->pixelToCoord(from.x()),
                     x1 = m_plot->xAxis->pixelToCoord(to.x());
        m_plot->xAxis->setRange(x0, x1);
        for (QCPAxis* axis : {m_plot->yAxis, m_plot->yAxis2})
            axis->setRange(QCPRange(axis->pixelToCoord(std::max(from.y(), to.y())),
                                    axis->pixelToCoord(std::min(from.y(), to.y()))));
        // The axes are set before the reload, so a failed reload still leaves the zoom in place.
        loadZoomedRange(x0, x1);
    } else if (m_hasLoadedRange) {
        if (m_zoomedIn) {
            // Returning from a zoom brings back the whole-interval points and clears the parked
            // copy.
            m_data = std::move(m_overview);
            m_overview = LoadResult();
            m_zoomedIn = false;
            showLoaded();
            updateInfo();
        }
        m_plot->xAxis->setRange(m_loadedX[0], m_loadedX[1]);
        m_plot->yAxis->setRange(m_loadedY[0], m_loadedY[1]);
        m_plot->yAxis2->setRange(m_loadedV[0], m_loadedV[1]);
    }
    m_plot->replot();
}

void TGraphFrm::paintPage(QCPPainter& painter, const QRect& page, double dpi) {
    hideCross();  // the crosshair belongs to the screen, never to paper
    // k converts screen pixels to printer dots. Example: a 600 dpi printer and a 96 dpi screen
    // give 6.25.
    const float k = float(dpi / double(logicalDpiX() > 0 ? logicalDpiX() : 96));
    const PrintLayout l = ComputePrintLayout(page.width(), page.height(), k);
    auto T = [&l](double v) { return l.scaled(v); };
    // The chart at its printed size, then the header over it.
    {
        painter.save();
        painter.translate(l.chart.topLeft());
        const double scale = double(k);
        painter.scale(scale, scale);
        // The axis fonts switch to pixel sizes only for this block and go back when it ends.
        const AxisFontsInPixels pixelFonts(m_plot);
        // The chart is rendered at window-pixel size and scaled by k. Example: 5000 dots wide at k
        // = 6.25 renders 800 pixels.
        m_plot->toPainter(&painter, int(l.chart.width() / scale), int(l.chart.height() / scale));
        painter.restore();
    }
    painter.setPen(QPen(Qt::black, l.framePen));
    painter.setBrush(Qt::white);
    painter.drawRect(l.headerFrame);
    QFont font = painter.font();
    font.setPixelSize(std::max(1, l.textHeight));
    painter.setFont(font);
    painter.setPen(QPen(Qt::black, l.textPen));
    QFontMetrics fm(font);
    const std::uint32_t colors[5] = {m_settings.colorG, 0, m_settings.colorVplus,
                                     m_settings.colorVminus, m_settings.colorVzero};
    for (int i = 0; i < 5; ++i) {
        const int x0 = l.margin + i * l.column;
        if (i == 1) {
            painter.setBrush(Qt::white);
            painter.drawRect(
                QRect(QPoint(x0, l.legendTop), QPoint(x0 + T(14) - 1, l.legendBottom - 1)));
            // The stripe rows are in window pixels and go through T like the rest of the layout.
            const int tops[3] = {36, 40, 44};
            const std::uint32_t stripe[3] = {m_settings.colorVplus, m_settings.colorVminus,
                                             m_settings.colorVzero};
            for (int s = 0; s < 3; ++s)
                painter.fillRect(QRect(QPoint(x0 + T(1), T(tops[s])),
                                       QPoint(x0 + T(13) - 1, T(tops[s] + 4) - 1)),
                                 ColorOf(stripe[s]));
        } else {
            painter.setBrush(ColorOf(colors[i]));
            painter.drawRect(
                QRect(QPoint(x0, l.legendTop), QPoint(x0 + T(1) + T(14) - 1, l.legendBottom - 1)));
        }
        painter.drawText(x0 + l.legendTextDx, l.legendTop + fm.ascent(),
                         QString::fromUtf8(kLegend[i]));
    }
    const double b = begin(), e = end();
    QFont titleFont = font;
    titleFont.setPixelSize(std::max(1, l.titleHeight));
    painter.setFont(titleFont);
    // The title repeats the cut note whenever the info panel shows one. Its dates come from the
    // edits, not from the loaded interval.
    const QString title = deviceNumber() + QStringLiteral(": Отчет за период с ") +
                          DateTimeToShortText(b) + QStringLiteral(" по ") + DateTimeToShortText(e) +
                          (m_info->state().cutAt > 0
                               ? QStringLiteral(", ") + InfoPanel::CutText(m_info->state().cutAt)
                               : QString());
    const QFontMetrics tm(titleFont);
    // The title is centred between the margins.
    painter.drawText(l.margin + (page.width() - 2 * l.margin - tm.horizontalAdvance(title)) / 2,
                     l.titleY + tm.ascent(), title);
    painter.setFont(font);
    const QString cells[4] = {
        PeriodText(b, e), QStringLiteral("V+ = ") + Fixed3(m_data.maxVplus),
        QStringLiteral("V- = ") + Fixed3(m_data.maxVminus),
        QStringLiteral("Vост. = ") + Fixed3(m_data.maxVplus - m_data.maxVminus)};
    const int lefts[5] = {l.margin, l.margin + 2 * l.column, l.margin + 3 * l.column,
                          l.margin + 4 * l.column, l.margin + 5 * l.column};
    for (int i = 0; i < 4; ++i) {
        const QRect cell(QPoint(lefts[i], l.totalsTop),
                         QPoint(lefts[i + 1] - 1, l.totalsBottom - 1));
        painter.save();
        painter.setClipRect(cell);
        painter.drawText(cell.left(), l.totalsTop + fm.ascent(), cells[i]);
        painter.restore();
    }
}

TGraphFrm::AxisFontsInPixels::AxisFontsInPixels(QCustomPlot* plot) {
    // Each axis's fonts are saved before they change, so the destructor can put them back.
    for (QCPAxis* axis : plot->axisRect()->axes()) {
        m_saved.push_back({axis, axis->labelFont(), axis->tickLabelFont()});
        axis->setLabelFont(inPixels(axis->labelFont()));
        axis->setTickLabelFont(inPixels(axis->tickLabelFont()));
    }
}

TGraphFrm::AxisFontsInPixels::~AxisFontsInPixels() {
    for (const Saved& s : m_saved) {
        s.axis->setLabelFont(s.label);
        s.axis->setTickLabelFont(s.tickLabel);
    }
}

QFont TGraphFrm::AxisFontsInPixels::inPixels(const QFont& font) {
    QFont f = font;
    // QFontInfo gives the pixel size the font actually has on screen, and at least 1 is kept.
    f.setPixelSize(std::max(1, QFontInfo(font).pixelSize()));
    return f;
}

void TGraphFrm::print() {
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() != QDialog::Accepted) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The user's orientation is put back both after printing and when printing cannot start.
    const QPageLayout::Orientation previous = printer.pageLayout().orientation();
    printer.setPageOrientation(QPageLayout::Landscape);
    printer.setDocName(QStringLiteral("Графиг!"));
    QCPPainter painter;
    if (!painter.begin(&printer)) {
        QApplication::restoreOverrideCursor();
        printer.setPageOrientation(previous);
        QMessageBox::critical(this, windowTitle(), QStringLiteral("Не удалось начать печать"));
        return;
    }
    // The painter's origin is the printable area's corner: the page is that area's size.
    const QRect printable = printer.pageLayout().paintRectPixels(printer.resolution());
    paintPage(painter, QRect(QPoint(0, 0), printable.size()), printer.resolution());
    painter.end();
    printer.setPageOrientation(previous);
    QApplication::restoreOverrideCursor();
}

void TGraphFrm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TGraphFrm::eventFilter(QObject* watched, QEvent* event) {
    // Coming back to the application hides a crosshair that may be stale.
    if (watched == qApp && event->type() == QEvent::ApplicationActivate && isVisible()) hideCross();
    return QWidget::eventFilter(watched, event);
}

void TGraphFrm::changeEvent(QEvent* event) {
    // Losing or gaining activation hides the crosshair too.
    if (event->type() == QEvent::ActivationChange) hideCross();
    QWidget::changeEvent(event);
}
