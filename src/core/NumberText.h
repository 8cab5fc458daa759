#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

// Number texts of the program's files and statements. Every one uses the point as decimal
// separator, whatever the locale.
namespace numtext {

// "%.4f": the form of every value written into a statement.
QString fixed4(double value);
// The value that fixed4's text stands for (the double nearest to it).
double roundedFixed4(double value);

// A float as the settings file keeps it: the shortest general form with up to 15 significant
// digits ("0.01", "300", "1E-6").
QString general15(double value);

// The 23-character scientific form of a date-time in the device list:
// sign place, one digit, a point, 14 digits, "E", exponent sign, 4 digits.
QString scientific23(double value);

// INI integer: optional sign, decimal digits, or a "0x" prefix and hexadecimal digits (up to 32
// bits, wrapping like the platform's conversion). Blanks around the text are ignored. Anything
// else, or a decimal value outside 32 bits, is not a number.
std::optional<std::int32_t> parseInteger(QStringView text);

// INI float with the point as decimal separator and an optional exponent.
std::optional<double> parseFloat(QStringView text);

}  // namespace numtext
