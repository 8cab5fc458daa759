/*
 * Adds a unit suffix to a spin box, makes out-of-range input snap to the nearest bound, and
 * appends the range to the tool tip as rich text.
 */
#include "app/SpinBoxes.h"

#include <QSpinBox>

void ShowUnitAndRange(QSpinBox* field, const QString& unit) {
    if (!unit.isEmpty()) field->setSuffix(u' ' + unit);
    field->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    // The range is read from the field when this is called, so the minimum and maximum must be set
    // before.
    QString range =
        QStringLiteral("Допустимо от %1 до %2").arg(field->minimum()).arg(field->maximum());
    if (!unit.isEmpty()) range += u' ' + unit;
    range += QStringLiteral("; значение вне диапазона заменяется ближайшей границей");
    // Tips are rich text so that they wrap instead of running off the screen.
    const QString before = field->toolTip();
    field->setToolTip(
        QStringLiteral("<p>") +
        (before.isEmpty() ? QString() : before.toHtmlEscaped() + QStringLiteral("<br>")) +
        range.toHtmlEscaped() + QStringLiteral("</p>"));
}
