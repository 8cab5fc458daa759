#pragma once

#include <QString>
#include <QStringList>

// The report templates shipped with the program: ULM1203_d.xlsx (daily) and ULM1203_h.xlsx
// (hourly). Sheet 1 is the printable report, whose formulas read the data block of the hidden
// sheet 2 ("Данные").
namespace templates {

QString DailyName();   // "ULM1203_d.xlsx"
QString HourlyName();  // "ULM1203_h.xlsx"

// Writes a template (daily or hourly) to `path`.
bool WriteTemplate(const QString& path, bool daily, QString* error);

// Puts the two templates into `folder` where they are missing: an old .xls template of the same
// name is converted through LibreOffice when it is installed and `convertOld` is set (the call
// then waits for LibreOffice), else ours is written. Returns the lines to log (empty when
// nothing happened).
QStringList EnsureTemplates(const QString& folder, bool convertOld = true);

// The old .xls templates in `folder` whose .xlsx is missing: what EnsureTemplates would convert.
QStringList OldTemplatesToConvert(const QString& folder);

}  // namespace templates
