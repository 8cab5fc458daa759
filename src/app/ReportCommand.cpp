#include "app/ReportCommand.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QTreeWidget>
#include <QUrl>
#include <cstdio>

#include "app/AppCore.h"
#include "app/CommandLine.h"
#include "app/TKovixFrm.h"
#include "core/OleDate.h"
#include "core/ProgramFolder.h"
#include "link/Tmod07.h"
#include "reports/ReportBuilder.h"
#include "reports/TFrmDateSel.h"
#include "store/ServerStore.h"

void BuildReport(TKovixFrm& window, AppCore& core, TFrmDateSel& dialog) {
    std::vector<int> targets;
    for (int i = window.deviceList()->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* row = window.deviceList()->topLevelItem(i);
        const int slot = window.slotOfRow(row);
        if (row->isSelected() && slot >= 0 && core.devices()[slot].InUse) targets.push_back(slot);
    }
    if (targets.empty()) {
        QMessageBox::information(&window, QStringLiteral("Информация"),
                                 QStringLiteral("Не выбрано ни одного прибора"));
        return;
    }
    if (dialog.exec() != QDialog::Accepted) return;
    reports::ReportRequest request{dialog.daily(), dialog.begin(), dialog.end(), dialog.print()};
    Tmod07 link;
    const Settings& s = core.settings();
    link.SetPortNamer([&s](int port) { return s.serialPortName(port); });
    for (int slot : targets)
        reports::MakeReport(core.database(), core.devices()[slot], link, request,
                            programfolder::path(), core.log(),
                            [] { QCoreApplication::processEvents(); });
    link.Close();
    if (dialog.explore())
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(programfolder::file(QStringLiteral("Reports/"))));
    window.FillDeviceList();
}

int RunReportCommand(AppCore& core, const CommandLine& cmd) {
    double begin = 0, end = 0;
    if (!oledate::parseDate(cmd.from, &begin) ||
        !oledate::parseDate(cmd.to.isEmpty() ? cmd.from : cmd.to, &end)) {
        std::fprintf(stderr, "ulm12db: dates are written DD.MM.YYYY\n");
        return 2;
    }
    const bool daily = cmd.reportKind == QLatin1String("daily");
    if (daily && begin > end) {
        std::fprintf(stderr, "%s\n", "Недопустимый интервал дат");
        return 2;
    }
    QObject::connect(&core.log(), &EventLog::lineAdded, [](const LogLine& line) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(EventLog::TextLine(line)));
    });
    Tmod07 link;
    const Settings& s = core.settings();
    link.SetPortNamer([&s](int port) { return s.serialPortName(port); });
    const reports::ReportRequest request{daily, begin, end, cmd.print};
    bool allSaved = true;
    for (const QString& number : cmd.devices) {
        int slot = -1;
        for (int i = 0; i < DeviceTable::size() && slot < 0; ++i)
            if (core.devices()[i].InUse && core.devices()[i].DevNumber == number) slot = i;
        TDevItem otherStation;  // a meter of another station on a shared store: no snapshot
        if (slot < 0 && serverstore::StoredDeviceNumbers(core.database()).contains(number)) {
            otherStation.DevNumber = number;
        } else if (slot < 0) {
            core.log().AddLogLine(
                QStringLiteral("Прибор ") + number + QStringLiteral(" не найден в списке приборов"),
                LogError);
            allSaved = false;
            continue;
        }
        const QString saved = reports::MakeReport(core.database(),
                                                  slot < 0 ? otherStation : core.devices()[slot], link,
                                                  request, programfolder::path(), core.log());
        if (saved.isEmpty()) {
            allSaved = false;
        } else {
            std::printf("%s\n", qUtf8Printable(QDir::toNativeSeparators(saved)));
            std::fflush(stdout);
        }
    }
    return allSaved ? 0 : 1;
}
