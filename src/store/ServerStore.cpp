/*
 * Opens the store the settings name and lists the device numbers found in a shared store. The
 * SQLite driver, in any letter case, opens the local file through maintenance::OpenDatabase. A
 * server driver opens the server with the spool file in the program folder. Any other driver fails
 * with a message naming it.
 */
#include "store/ServerStore.h"

#include <QDir>

#include "store/Database.h"
#include "store/Maintenance.h"

namespace serverstore {

QString SpoolPath(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("store-spool.txt"));
}

bool OpenStore(Database& db, const QString& folder, const DatabaseSettings& settings,
               QString* message) {
    if (settings.driver.compare(QStringLiteral("SQLite"), Qt::CaseInsensitive) == 0)
        return maintenance::OpenDatabase(db, folder, message);
    if (!settings.isServer()) {
        // A mistyped driver must not quietly put the measurements into a local file.
        if (message)
            *message = QStringLiteral("Неизвестный драйвер базы данных \"") + settings.driver +
                       QStringLiteral("\" в [Database] Driver: допустимы SQLite и PostgreSQL");
        return false;
    }
    QString reason;
    // simplified() folds a multi-line reason onto the single message line.
    if (db.openServer(settings, SpoolPath(folder), &reason)) return true;
    if (message)
        *message = QStringLiteral("Невозможно подключиться к серверу базы данных ") +
                   settings.serverText() + QStringLiteral(": ") +
                   reason.simplified();
    return false;
}

QStringList StoredDeviceNumbers(Database& db) {
    QStringList numbers;
    // Only a shared store is searched; otherwise the list is empty.
    if (!db.isShared()) return numbers;
    for (const QString& table : db.TableNames()) {
        // At least one character must precede the two-letter suffix, e.g. "17_T" gives "17".
        if (table.size() < 3) continue;
        const QString suffix = table.right(2);
        if (suffix != QLatin1String("_T") && suffix != QLatin1String("_H") &&
            suffix != QLatin1String("_D"))
            continue;
        const QString n = table.chopped(2);
        // A device with _T, _H and _D tables is listed once.
        if (!n.isEmpty() && !numbers.contains(n)) numbers << n;
    }
    numbers.sort();
    return numbers;
}

}  // namespace serverstore
