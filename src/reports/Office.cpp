#include "reports/Office.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace office {

namespace {
const QString kMissing = QStringLiteral(
    "LibreOffice не установлен: печать отчетов и преобразование шаблонов .xls недоступны");

bool run(const QStringList& args, QString* message) {
    const QString soffice = SofficePath();
    if (soffice.isEmpty()) {
        *message = kMissing;
        return false;
    }
    QProcess p;
    p.start(soffice,
            QStringList{QStringLiteral("--headless"), QStringLiteral("--norestore")} + args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        *message = QStringLiteral("Ошибка LibreOffice: ") +
                   QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}
}  // namespace

QString SofficePath() {
    for (const char* name : {"soffice", "libreoffice"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty()) return path;
    }
    return QString();
}

bool Print(const QString& workbook, QString* message) {
    return run({QStringLiteral("-p"), workbook}, message);
}

bool ConvertToXlsx(const QString& xls, const QString& folder, QString* message) {
    return run({QStringLiteral("--convert-to"), QStringLiteral("xlsx"), QStringLiteral("--outdir"),
                folder, xls},
               message);
}

}  // namespace office
