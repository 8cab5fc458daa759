#pragma once

#include <QString>

class QSpinBox;

// A number field that says its unit and its range: the unit after the number, the range in the
// tip, and a value typed outside the range taken as the nearest end (never silently the value
// the field held before).
void ShowUnitAndRange(QSpinBox* field, const QString& unit);
