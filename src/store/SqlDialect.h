#pragma once

#include <QString>
#include <QStringList>

// The program's statements are written in the desktop database's dialect: names between grave
// accents, DateValue('dd.MM.yyyy')+TimeValue('HH:mm:ss'), DELETE * FROM, SELECT TOP n, named
// parameters :FromDate and :ToDate. This bridge turns such a text into one the embedded engine
// runs with the same meaning. DateValue and TimeValue are SQL functions of the connection.
namespace sqldialect {

QString Translate(const QString& statement);

// A table or column name between grave accents, with accents inside it doubled, so that no
// device number can end the name early and change the statement.
QString QuoteName(const QString& name);

// The name a CREATE TABLE statement creates (without quotes), or empty when it is not one.
QString CreatedTableName(const QString& statement);

// The statements of a text, split at semicolons that end a statement (not those inside quotes,
// names, comments or a trigger's body); pieces that hold only blanks or comments are left out.
QStringList SplitStatements(const QString& text);

}  // namespace sqldialect
