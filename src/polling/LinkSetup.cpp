#include "polling/LinkSetup.h"

#include "devices/TDevItem.h"
#include "link/Tmod07.h"

namespace linksetup {

void Configure(Tmod07& link, const TDevItem& d) {
    link.SetByteTimeout(std::uint32_t(d.NByte));
    link.SetPacketTimeout(std::uint32_t(d.NPacket));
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
