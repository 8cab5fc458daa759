#pragma once

#include <QByteArray>
#include <QString>

// Texts of the modem dialogue.
namespace modemtext {

// Removes leading and trailing characters with codes 32 or less; line breaks inside stay.
QString Trimmed(const QByteArray& text);

// The answer to a dial command, upper-cased, with the modem's echo of the command dropped
// (an answer that begins with "AT" counts as none).
QString DialAnswer(const QByteArray& raw);

bool IsConnect(const QString& answer);  // contains "CONNECT"
bool IsOk(const QByteArray& raw);       // the answer to ATZ contains "OK"

}  // namespace modemtext
