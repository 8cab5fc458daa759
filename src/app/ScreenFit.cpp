#include "app/ScreenFit.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>

namespace screenfit {

namespace {
// A title bar and borders where the frame is not known yet (before the first showing).
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 40;
}  // namespace

QSize AvailableClientSize(const QWidget* window) {
    const QScreen* screen =
        window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QSize frame(kFrameWidth, kFrameHeight);
    if (window && window->isVisible()) {
        const QSize known = window->frameGeometry().size() - window->geometry().size();
        if (known.width() > 0 || known.height() > 0) frame = known;
    }
    return screen->availableGeometry().size() - frame;
}

QSize Fit(const QWidget* window, const QSize& wanted) {
    return wanted.boundedTo(AvailableClientSize(window));
}

}  // namespace screenfit

namespace textfit {

void WrapToolTips(QWidget* root) {
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        const QString tip = w->toolTip();
        if (tip.isEmpty() || Qt::mightBeRichText(tip)) continue;
        w->setToolTip(QStringLiteral("<p>") +
                      tip.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>")) +
                      QStringLiteral("</p>"));
    }
}

void FitPlaceholder(QLineEdit* field) {
    const int text = field->fontMetrics().horizontalAdvance(field->placeholderText());
    // The frame, the text margins and room for the clear button where there is one.
    field->setMinimumWidth(std::max(field->minimumWidth(), text + 32));
}

}  // namespace textfit
