#pragma once

#include <QString>

// A device number names the device's database tables (<N>_T, _H, _D, _E), its report files and
// its line in devices.lst, so it has to survive each of them unchanged and belong to one device.
namespace devicenumber {

// Why `number` cannot name a device's tables and files, as a line for the operator; empty when
// it can. An empty number is not judged here (the dialog asks for one; a loaded empty number
// simply gets no tables).
QString Problem(const QString& number);

// Whether two numbers would share tables: equal without regard to letter case, in every
// alphabet (the engines compare table names that way, or the program has to).
bool SameTables(const QString& a, const QString& b);

// Whether two numbers would look like one meter in every list: the same tables, or the same
// once blanks at either end are left out ("1001 " beside "1001").
bool LookAlike(const QString& a, const QString& b);

// Why a number typed in the device dialog is refused: everything Problem() refuses, and blanks
// at either end (they are invisible in every list). Empty when it is accepted.
QString DialogProblem(const QString& number);

}  // namespace devicenumber
