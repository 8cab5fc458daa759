#pragma once

#include <QMainWindow>

class AppCore;

// The main window. Owns nothing of the program's state; it shows and commands AppCore.
class TKovixFrm : public QMainWindow {
    Q_OBJECT
public:
    explicit TKovixFrm(AppCore& core, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    AppCore& m_core;
    bool m_shown = false;
};
