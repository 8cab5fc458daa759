#include "app/NewCycle.h"

#include <QDateTime>

#include "core/LogSink.h"
#include "devices/DeviceTable.h"
#include "link/Tmod07.h"
#include "polling/LinkSetup.h"
#include "polling/StorageSteps.h"
#include "store/Database.h"

void ResetIntegratorsNow(const std::vector<int>& targets, DeviceTable& devices, Database& db,
                         LogSink& log, const std::function<QString(int)>& portNamer) {
    Tmod07 link;
    link.SetPortNamer(portNamer);
    for (int slot : targets) {
        TDevItem& d = devices[slot];
        const QString n = d.DevNumber;
        linksetup::Configure(link, d);
        if (!link.Open(d.ComPort, d.BaudRate)) {
            log.AddLogLine(linksetup::OpenFailureText(d, link), LogError);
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
