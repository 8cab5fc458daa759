#pragma once

#include <QString>

// What only a spreadsheet program can do for the reports: printing a workbook and turning an old
// .xls template into .xlsx. Both go through LibreOffice in headless mode when it is installed.
namespace office {

QString SofficePath();  // empty when LibreOffice is not installed
// Prints on the default printer; false with the line to log.
bool Print(const QString& workbook, QString* message);
bool ConvertToXlsx(const QString& xls, const QString& folder, QString* message);

}  // namespace office
