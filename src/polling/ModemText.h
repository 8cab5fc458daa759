#pragma once

#include <QByteArray>
#include <QString>

// Texts of the modem dialogue.
namespace modemtext {

// Removes leading and trailing characters with codes 32 or less; line breaks inside stay.
QString Trimmed(const QByteArray& text);

// The answer to a dial command, upper-cased, with the modem's echo of the command dropped: a read
// that begins with "AT" loses its first line only, so an answer that came in the same read as
// the echo (a fast modem) is kept; a read that is only the echo counts as none.
QString DialAnswer(const QByteArray& raw);

bool IsConnect(const QString& answer);  // contains "CONNECT"
bool IsOk(const QByteArray& raw);       // the answer to ATZ contains "OK"

}  // namespace modemtext
