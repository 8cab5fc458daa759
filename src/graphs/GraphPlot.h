#pragma once

#include <qcustomplot.h>

#include <cstdint>
#include <vector>

// The volume line: two pixels wide, each segment in the colour of its end point. Where the
// points are denser than the pixels, each pixel column is drawn once (its range of values, in
// the colour of its largest step), so a million points draw as fast as a thousand.
class VSegmentsPlottable : public QCPAbstractPlottable {
    Q_OBJECT
public:
    VSegmentsPlottable(QCPAxis* keyAxis, QCPAxis* valueAxis);
    void setData(const std::vector<double>* xs, const std::vector<double>* ys,
                 const std::vector<std::uint32_t>* colors);

    double selectTest(const QPointF&, bool, QVariant* = nullptr) const override { return -1; }
    QCPRange getKeyRange(bool& found, QCP::SignDomain = QCP::sdBoth) const override;
    QCPRange getValueRange(bool& found, QCP::SignDomain = QCP::sdBoth,
                           const QCPRange& = QCPRange()) const override;

protected:
    void draw(QCPPainter* painter) override;
    void drawLegendIcon(QCPPainter*, const QRectF&) const override {}

private:
    const std::vector<double>* m_xs = nullptr;
    const std::vector<double>* m_ys = nullptr;
    const std::vector<std::uint32_t>* m_colors = nullptr;
};

// Bottom axis labels: OLE date-times as "dd.MM.yy" over "hh:mm:ss", steps from one minute up,
// the first at the axis's start.
class OleDateTicker : public QCPAxisTicker {
public:
    OleDateTicker();

protected:
    double getTickStep(const QCPRange& range) override;
    // Ticks from the axis's start on: the first label names where the axis begins.
    QVector<double> createTickVector(double tickStep, const QCPRange& range) override;
    QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                         int precision) override;
};
