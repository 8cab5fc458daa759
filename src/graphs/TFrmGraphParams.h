#pragma once

#include <QDialog>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

struct Settings;
class IniFile;
class QLineEdit;
class QPushButton;

// "Параметры графика": the colours of the volume and flow lines (written the moment a colour is
// chosen), the idle threshold and the value axis step (written by O&K through 32-bit floats).
class TFrmGraphParams : public QDialog {
    Q_OBJECT
public:
    TFrmGraphParams(Settings& settings, IniFile& file, QWidget* parent = nullptr);

    void prepareShow();
    // What a click on swatch 0..3 (Vplus, Vminus, Vzero, G) does with a chosen colour.
    void applyColor(int swatch, std::uint32_t bgr);
    // What O&K does with the two text fields.
    void storeNumbers();
    int exec() override;
    // The colour chooser; tests answer it.
    std::function<std::optional<QColor>(const QColor& current)> chooseColor;

public slots:
    void accept() override;

private:
    std::uint32_t& colorSetting(int swatch);
    void paintSwatch(int swatch);

    Settings& m_settings;
    IniFile& m_file;
    std::array<QPushButton*, 4> m_swatches{};
    QLineEdit* m_minDelta;
    QLineEdit* m_yStep;
};
