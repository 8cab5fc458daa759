#pragma once

#include <QDialog>
#include <array>

struct Settings;
class IniFile;
class QCheckBox;
class QRadioButton;
class QSpinBox;

// "Настройки программы": the program-wide settings. OK stores each value in memory and in the
// settings file; Cancel stores nothing. Created once; keeps its controls between openings.
class TSettingsFrm : public QDialog {
    Q_OBJECT
public:
    TSettingsFrm(Settings& settings, IniFile& file, QWidget* parent = nullptr);

    // Fills the controls from the settings in memory (every opening).
    void prepareShow();
    // What O&K does: stores every value.
    void store();
    int exec() override;

public slots:
    void accept() override;

private:
    Settings& m_settings;
    IniFile& m_file;
    QCheckBox *m_autoStart, *m_logLines, *m_sync, *m_tray, *m_closeConfirm, *m_limit;
    QSpinBox *m_pause, *m_maxLogLines, *m_maxPoints, *m_parallelLines;
    QRadioButton *m_logText, *m_logHtml;
    std::array<QSpinBox*, 9> m_timings{};
};
