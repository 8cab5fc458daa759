#pragma once

#include <QString>

class Tmod07;
struct TDevItem;

// What every user of a link does before talking to a device: timings and transport from the
// device's record, and the log text when the open fails.
namespace linksetup {

// Byte and packet time-outs, tries, TCP mode, host and port from the record.
void Configure(Tmod07& link, const TDevItem& device);

// "(N): Ошибка WINSOCK соединения. ..." for a TCP device, "(N): Ошибка открытия порта COMn. ..."
// otherwise, with the link's error text.
QString OpenFailureText(const TDevItem& device, const Tmod07& link);

}  // namespace linksetup
