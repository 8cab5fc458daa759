#pragma once

#include <QDialog>

class IniFile;
class QCheckBox;
class QDateEdit;
class QRadioButton;

// "Выбор интервала": the kind of report, its dates, printing and opening the reports folder.
// Created once; keeps its choices for the whole run; the two check boxes are written at once.
class TFrmDateSel : public QDialog {
    Q_OBJECT
public:
    explicit TFrmDateSel(IniFile& file, QWidget* parent = nullptr);

    bool daily() const;
    double begin() const;
    double end() const;
    bool print() const;
    bool explore() const;
    // The check of O&K: an error text, or empty.
    QString validate() const;

public slots:
    void accept() override;

private:
    IniFile& m_file;
    QRadioButton *m_hourly, *m_daily;
    QDateEdit *m_begin, *m_end;
    QCheckBox *m_print, *m_explore;
};
