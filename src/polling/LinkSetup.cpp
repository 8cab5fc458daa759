/*
 * Copies a device record's timings and transport into a link, and builds the log text for a failed
 * open, telling TCP devices (ConnType 2) apart from serial ones.
 */
#include "polling/LinkSetup.h"

#include <algorithm>

#include "devices/TDevItem.h"
#include "link/Tmod07.h"

namespace linksetup {

void Configure(Tmod07& link, const TDevItem& d) {
    // A hand-edited list may hold any 32-bit number; the link takes time-outs up to its limit.
    auto timeout = [](std::int32_t ms) {
        // Negative values become 0 and larger ones the link's maximum, so -5 gives 0; the clamp is
        // done in 64 bits.
        return std::uint32_t(std::clamp<std::int64_t>(ms, 0, Tmod07::kMaxTimeoutMs));
    };
    link.SetByteTimeout(timeout(d.NByte));
    link.SetPacketTimeout(timeout(d.NPacket));
    link.SetTries(d.NRepeat);
    link.SetTcpMode(d.ConnType == 2);
    link.SetHost(d.SockIP);
    link.SetTcpPort(d.SockPort);
}

QString OpenFailureText(const TDevItem& d, const Tmod07& link) {
    const QString prefix = u'(' + d.DevNumber + QStringLiteral("): ");
    if (d.ConnType == 2)
        return prefix + QStringLiteral("Ошибка WINSOCK соединения. Дополнительная информация: ") +
               link.ErrorText();
    return prefix + QStringLiteral("Ошибка открытия порта COM") + QString::number(d.ComPort) +
           QStringLiteral(". Дополнительная информация: ") + link.ErrorText();
}

}  // namespace linksetup
