/*
 * An about dialog whose constructor lays out fixed-geometry widgets: an icon, title and maker
 * labels, a read-only terms text, a manual hint, an OK button and a hidden picture over the terms.
 * Mouse releases on the icon reach iconClicked through the event filter, and the sixth one swaps
 * the terms for the picture. Each 50 ms timer tick then moves the picture right on a small bounce
 * until it passes x 342. After that the terms return and the count starts over. m_clickCount is
 * the state the three methods share, and running() reads a run as a count above five.
 */
#include "about/TAboutForm.h"

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cmath>

#include "about/JpegImage.h"
#include "core/Version.h"

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("О программе"));
    setModal(true);
    setFixedSize(348, 263);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("Image1"));
    m_icon->setGeometry(8, 8, 33, 33);
    m_icon->setPixmap(QIcon(QStringLiteral(":/ulm12db.svg")).pixmap(32, 32));
    // A QLabel has no clicked signal, so releases on the icon are caught here and handled by
    // eventFilter.
    m_icon->installEventFilter(this);

    auto* name = new QLabel(kProgramTitle, this);
    name->setObjectName(QStringLiteral("Label1"));
    name->move(56, 8);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* maker = new QLabel(QStringLiteral("Разработчики Ulm12DB, 2026"), this);
    maker->setObjectName(QStringLiteral("Label2"));
    maker->move(56, 24);

    m_terms = new QPlainTextEdit(this);
    m_terms->setObjectName(QStringLiteral("Memo1"));
    m_terms->setGeometry(8, 48, 329, 177);
    m_terms->setReadOnly(true);
    m_terms->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_terms->setPlainText(QStringLiteral(
        "Условия использования\n\n"
        "Программа предназначена для сбора, хранения и просмотра данных электромагнитных "
        "расходомеров "
        "УЛМ-12.03С.\n\n"
        "Программа распространяется \"как есть\", без каких-либо гарантий. Разработчики не несут "
        "ответственности за ущерб, возникший в результате использования программы или "
        "невозможности "
        "её использования.\n\n"
        "Данные измерений принадлежат владельцу приборов. Перед обновлением программы и перед "
        "восстановлением базы данных рекомендуется сделать резервную копию (меню \"Файл\" -> "
        "\"Сервис\")."));

    // The program has no web page or mail address of its own to point at; its manual ships
    // with it.
    auto* manual =
        new QLabel(QStringLiteral("Руководство оператора:\nменю «Справка» → «Справка» (F1)"), this);
    manual->setObjectName(QStringLiteral("Label3"));
    manual->move(8, 229);

    auto* ok = new QPushButton(QStringLiteral("O&K"), this);
    ok->setObjectName(QStringLiteral("Button1"));
    ok->setGeometry(264, 232, 75, 25);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("Image2"));
    m_picture->setGeometry(8, 48, 145, 177);
    QFile jpeg(QStringLiteral(":/about.jpg"));
    if (jpeg.open(QIODevice::ReadOnly)) {
        const QImage image = DecodeJpeg(jpeg.readAll());
        // The decoded picture is drawn into a transparent pixmap of the label's own size, so a
        // larger image is cut to 145×177.
        QPixmap clipped(145, 177);
        clipped.fill(Qt::transparent);
        QPainter g(&clipped);
        g.drawImage(0, 0, image);
        g.end();
        m_picture->setPixmap(clipped);
    }
    // If the resource cannot be opened the label has no pixmap, and a run still moves the empty
    // label.
    m_picture->hide();

    m_timer = new QTimer(this);
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, &TAboutForm::tick);
    // The timer runs from the start, but tick returns at once while the count is five or less.
    m_timer->start();
}

bool TAboutForm::running() const {
    return m_clickCount > 5;
}

void TAboutForm::iconClicked() {
    // During a run the count stays at 6, so further clicks do nothing until tick resets it.
    if (m_clickCount > 5) return;
    if (++m_clickCount == 6) {
        // Only x is reset to the left edge; y keeps the last bounce height.
        m_picture->move(8, m_picture->y());
        m_picture->show();
        m_picture->raise();
        m_terms->hide();
        m_timer->start();
    }
}

void TAboutForm::tick() {
    if (m_clickCount <= 5) return;
    if (m_picture->x() <= 342) {
        const int left = m_picture->x() + 1;
        // The height is 48 plus the truncated value of |sin(x/6)|·16. For example, x 9 gives sin
        // 1.5 ≈ 0.997, then 15.96, then 15, so y is 63; y stays within 48..64.
        m_picture->move(left, 48 + int(std::trunc(std::fabs(std::sin(left / 6.0)) * 16)));
        return;
    }
    // The run ends on the tick after x reaches 343, about 335 ticks (about 17 s) after starting at
    // x 8.
    m_picture->hide();
    m_terms->show();
    m_timer->stop();
    m_picture->move(8, m_picture->y());
    // Resetting the count lets six new clicks start another run.
    m_clickCount = 0;
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_icon && event->type() == QEvent::MouseButtonRelease) {
        iconClicked();
        // Returning true consumes the release so the label does not handle it further.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
