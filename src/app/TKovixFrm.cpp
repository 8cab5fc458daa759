#include "app/TKovixFrm.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include "app/AppCore.h"
#include "core/Version.h"

TKovixFrm::TKovixFrm(AppCore& core, QWidget* parent) : QMainWindow(parent), m_core(core) {
    setWindowTitle(kProgramTitle);
    resize(800, 670);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

void TKovixFrm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_shown) return;
    m_shown = true;
    m_core.AnnounceStart();
}

void TKovixFrm::closeEvent(QCloseEvent* event) {
    if (m_core.settings().confirmExit &&
        QMessageBox::question(this, kProgramTitle, QStringLiteral("Выйти из программы?"),
                              QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
        event->ignore();
        return;
    }
    QString error;
    if (!m_core.SaveOnClose(&error)) {
        QMessageBox::critical(this, kProgramTitle,
                              QStringLiteral("Не удалось записать список приборов: ") + error);
        event->ignore();
        return;
    }
    event->accept();
}
