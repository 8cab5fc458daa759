#include "app/NewCycle.h"

#include <QDateTime>

#include "core/LogSink.h"
#include "devices/DeviceTable.h"
#include "link/Tmod07.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"

void ResetIntegratorsNow(const std::vector<int>& targets, DeviceTable& devices, Database& db,
                         LogSink& log, const std::function<QString(int)>& portNamer) {
    Tmod07 link;
    link.SetPortNamer(portNamer);
    for (int slot : targets) {
        TDevItem& d = devices[slot];
        const QString n = d.DevNumber;
        link.SetByteTimeout(std::uint32_t(d.NByte));
        link.SetPacketTimeout(std::uint32_t(d.NPacket));
        link.SetTries(d.NRepeat);
        link.SetTcpMode(d.ConnType == 2);
        link.SetHost(d.SockIP);
        link.SetTcpPort(d.SockPort);
        if (!link.Open(d.ComPort, d.BaudRate)) {
            if (d.ConnType == 2)
                log.AddLogLine(
                    u'(' + n +
                        QStringLiteral(
                            "): Ошибка WINSOCK соединения. Дополнительная информация: ") +
                        link.ErrorText(),
                    LogError);
            else
                log.AddLogLine(u'(' + n + QStringLiteral("): Ошибка открытия порта COM") +
                                   QString::number(d.ComPort) +
                                   QStringLiteral(". Дополнительная информация: ") +
                                   link.ErrorText(),
                               LogError);
            continue;
        }
        log.AddLogLine(QStringLiteral("Прибор №") + n + QStringLiteral(": Сброс интеграторов"),
                       LogInfo);
        link.ResetIntegrators(d.NetAddr);
        if (link.ErrorCode() != 0) {
            log.AddLogLine(
                u'(' + n +
                    QStringLiteral("): Ошибка записи в прибор. Дополнительная информация: ") +
                    link.ErrorText(),
                LogPlain);
        } else {
            SqlError error;
            const QString statement = storage::CurrentValuesStatement(
                n, d.Gplus, d.Gminus, d.Vplus, d.Vminus, true, QDateTime::currentDateTime());
            if (!db.ExecuteStatement(statement, &error))
                log.AddLogLine(QStringLiteral("Ошибка: ") + error.message, LogError);
        }
        link.Close();
    }
}
