#pragma once

#include <QDialog>
#include <array>

struct Settings;
class IniFile;
class QCheckBox;
class QComboBox;
class QLineEdit;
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
    // What O&K does: stores every value. False, storing nothing, when a value is refused (then a
    // message box has said why).
    bool store();
    int exec() override;

public slots:
    void accept() override;

private:
    class QGroupBox* makeDatabaseBox();
    void fitToScreen();

    Settings& m_settings;
    IniFile& m_file;
    QCheckBox *m_autoStart, *m_logLines, *m_sync, *m_tray, *m_closeConfirm, *m_limit;
    QSpinBox *m_pause, *m_maxLogLines, *m_maxPoints, *m_parallelLines;
    QRadioButton *m_logText, *m_logHtml;
    QLineEdit* m_httpListen;
    std::array<QSpinBox*, 9> m_timings{};
    // [Database]; used from the next start of the program
    QComboBox* m_driver;
    QLineEdit *m_host, *m_name, *m_user, *m_password;
    QSpinBox* m_port;
    QWidget* m_body = nullptr;
    class QScrollArea* m_scroll = nullptr;
    class QDialogButtonBox* m_buttons = nullptr;
};
