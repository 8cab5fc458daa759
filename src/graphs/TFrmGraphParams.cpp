/*
 * A modal dialog that edits four colours and two numbers held in Settings and saves them to the
 * ini file. A colour reaches Settings and the file as soon as the chooser returns one for a
 * swatch. The two numbers reach them only through storeNumbers when O&K is pressed. exec runs
 * prepareShow first, so each opening shows the current Settings. chooseColor is a replaceable
 * function member: by default it opens QColorDialog, and a cancel returns nullopt, which leaves
 * everything unchanged.
 */
#include "graphs/TFrmGraphParams.h"

#include <QColorDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "graphs/GraphData.h"

namespace {
// Indexed by swatch number 0..3, in the same order as colorSetting and the swatches.
const char* const kKeys[4] = {"Vplus", "Vminus", "Vzero", "G"};
const char* const kNames[4] = {"PCVplus", "PCVminus", "PCVzero", "PCG"};

QColor toQColor(std::uint32_t bgr) {
    return graphs::ColorOf(bgr);
}
// Packs the colour as 0x00BBGGRR with red in the low byte and drops alpha. Example: pure red (255,
// 0, 0) becomes 0x0000FF and pure blue becomes 0xFF0000.
std::uint32_t toBgr(const QColor& c) {
    return std::uint32_t(c.red()) | (std::uint32_t(c.green()) << 8) |
           (std::uint32_t(c.blue()) << 16);
}
}  // namespace

TFrmGraphParams::TFrmGraphParams(Settings& settings, IniFile& file, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_file(file) {
    setWindowTitle(QStringLiteral("Параметры графика"));
    setModal(true);
    // An invalid colour is how QColorDialog reports a cancel.
    chooseColor = [this](const QColor& current) -> std::optional<QColor> {
        const QColor c = QColorDialog::getColor(current, this);
        if (!c.isValid()) return std::nullopt;
        return c;
    };
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(this);
        b->setObjectName(QLatin1String(kNames[i]));
        b->setFixedSize(17, 17);
        b->setFlat(true);
        b->setAutoFillBackground(true);
        // The setting is read at click time, so the chooser opens on the colour currently in
        // force.
        connect(b, &QPushButton::clicked, this, [this, i] {
            if (const auto c = chooseColor(toQColor(colorSetting(i)))) applyColor(i, toBgr(*c));
        });
        m_swatches[std::size_t(i)] = b;
    }
    auto* vColors = new QGroupBox(QStringLiteral(" Цвета (график V) "), this);
    auto* vGrid = new QGridLayout(vColors);
    const char* labels[3] = {"Приход", "Расход", "Простой"};
    // Swatches 0..2 go to the V group; swatch 3 goes to the G group below.
    for (int i = 0; i < 3; ++i) {
        vGrid->addWidget(m_swatches[std::size_t(i)], i, 0);
        vGrid->addWidget(new QLabel(QString::fromUtf8(labels[i])), i, 1);
    }
    auto* gColors = new QGroupBox(QStringLiteral(" Цвета (график G) "), this);
    auto* gGrid = new QGridLayout(gColors);
    gGrid->addWidget(m_swatches[3], 0, 0);
    gGrid->addWidget(new QLabel(QStringLiteral("Расход")), 0, 1);
    m_minDelta = new QLineEdit(this);
    m_minDelta->setObjectName(QStringLiteral("EMinDelta"));
    m_yStep = new QLineEdit(this);
    m_yStep->setObjectName(QStringLiteral("EYStep"));
    auto* ok = new QPushButton(QStringLiteral("O&K"), this);
    ok->setObjectName(QStringLiteral("Button1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &TFrmGraphParams::accept);
    auto* layout = new QGridLayout(this);
    layout->addWidget(vColors, 0, 0);
    layout->addWidget(gColors, 0, 1);
    layout->addWidget(
        new QLabel(QStringLiteral("Максимальное значение dV\nдля режима \"простой\"")), 1, 0);
    // Units beside the numbers: dV is a volume; the grid step is that of the flow axis (G),
    // since volumes have an axis of their own.
    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(m_minDelta);
    valueRow->addWidget(new QLabel(QStringLiteral("м3")));
    layout->addLayout(valueRow, 1, 1);
    layout->addWidget(new QLabel(QStringLiteral("Шаг сетки по оси ординат")), 2, 0);
    auto* stepRow = new QHBoxLayout;
    stepRow->addWidget(m_yStep);
    stepRow->addWidget(new QLabel(QStringLiteral("м3/ч")));
    layout->addLayout(stepRow, 2, 1);
    layout->addWidget(ok, 3, 1);
    // A fixed dialog frame with only the close box: the client area of its design at 96 dpi,
    // grown only where this system's fonts need more room, so that no caption is cut.
    setFixedSize(QSize(271, 222).expandedTo(minimumSizeHint()));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

// Any index other than 0, 1 and 2 falls to colorG.
std::uint32_t& TFrmGraphParams::colorSetting(int swatch) {
    switch (swatch) {
        case 0:
            return m_settings.colorVplus;
        case 1:
            return m_settings.colorVminus;
        case 2:
            return m_settings.colorVzero;
        default:
            return m_settings.colorG;
    }
}

void TFrmGraphParams::paintSwatch(int swatch) {
    // The swatch is painted through a style sheet using the colour's #rrggbb name, because flat
    // buttons ignore a plain palette.
    m_swatches[std::size_t(swatch)]->setStyleSheet(
        QStringLiteral("background-color: %1; border: 1px solid black;")
            .arg(toQColor(colorSetting(swatch)).name()));
}

void TFrmGraphParams::prepareShow() {
    for (int i = 0; i < 4; ++i) paintSwatch(i);
    // Both fields show the 32-bit float settings as fixed-point text with four decimals.
    m_minDelta->setText(numtext::fixed4(double(m_settings.mindV)));
    m_yStep->setText(numtext::fixed4(double(m_settings.yStep)));
}

void TFrmGraphParams::applyColor(int swatch, std::uint32_t bgr) {
    colorSetting(swatch) = bgr;
    paintSwatch(swatch);
    // The colour is stored in section Colors under the swatch's key. For colours built by toBgr
    // the top byte is zero, so the int keeps the value.
    m_file.writeInteger(QStringLiteral("Colors"), QLatin1String(kKeys[swatch]), int(bgr));
}

void TFrmGraphParams::storeNumbers() {
    // Text that does not parse leaves that setting and its file entry unchanged. Each field is
    // handled on its own.
    if (const auto v = numtext::parseFloat(m_minDelta->text())) {
        // The value is narrowed to float before it is written, so the file holds exactly what
        // Settings holds.
        m_settings.mindV = float(*v);
        m_file.writeFloat(QStringLiteral("Graph"), QStringLiteral("MindV"),
                          double(m_settings.mindV));
    }
    if (const auto v = numtext::parseFloat(m_yStep->text())) {
        m_settings.yStep = float(*v);
        m_file.writeFloat(QStringLiteral("Graph"), QStringLiteral("YStep"),
                          double(m_settings.yStep));
    }
}

int TFrmGraphParams::exec() {
    // Refreshing before the dialog opens discards any unsaved text left from an earlier closing
    // without O&K.
    prepareShow();
    return QDialog::exec();
}

void TFrmGraphParams::accept() {
    // Only O&K stores the numbers; closing the window any other way skips storeNumbers.
    storeNumbers();
    QDialog::accept();
}
