#include "app/AppCore.h"

#include <QDir>

#include "core/ProgramFolder.h"
#include "core/Version.h"
#include "devices/DeviceListFile.h"
#include "store/Maintenance.h"
#include "store/ServerStore.h"

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

QString AppCore::deviceListPath() const {
    return programfolder::file(QStringLiteral("devices.lst"));
}

bool AppCore::Startup(QString* error) {
    QDir folder(programfolder::path());
    folder.mkpath(QStringLiteral("Logs"));
    folder.mkpath(QStringLiteral("Reports"));
    if (!OpenStore(error)) return false;

    m_settingsFile =
        std::make_unique<IniFile>(programfolder::file(programfolder::settingsFileName()));
    m_settings.load(*m_settingsFile);
    m_log.setMaxLogLines(m_settings.maxLogLines);
    m_log.setLogAsHtml(m_settings.logAsHtml);

    devicelist::LoadDeviceList(m_devices, deviceListPath());
    return true;
}

bool AppCore::OpenStore(QString* error) {
    // The store's own section is read before the rest of the settings: it decides where the
    // measurements are, and a server that cannot be reached ends the start-up.
    DatabaseSettings store;
    store.load(IniFile(programfolder::file(programfolder::settingsFileName())));
    if (!serverstore::OpenStore(m_database, programfolder::path(), store, error)) return false;
    // One line when the store goes away and one when it is back, never one per row.
    m_database.setAvailabilityHandler([this](bool available, const QString& text) {
        if (available)
            m_log.AddLogLine(QStringLiteral("Связь с сервером базы данных ") +
                                 m_database.location() + QStringLiteral(" восстановлена, ") + text,
                             LogSuccess);
        else
            m_log.AddLogLine(QStringLiteral("Сервер базы данных ") + m_database.location() +
                                 QStringLiteral(" недоступен (") + text.simplified() +
                                 QStringLiteral("); опрос продолжается, текущие значения "
                                                "сохраняются в ") +
                                 QDir::toNativeSeparators(
                                     serverstore::SpoolPath(programfolder::path())),
                             LogError);
    });
    return true;
}

void AppCore::AnnounceStart() {
    m_log.AddLogLine(QStringLiteral("Запуск ") + kProgramTitle, LogInfo);
}

bool AppCore::SaveOnClose(QString* error) {
    if (!devicelist::SaveDeviceList(m_devices, deviceListPath(), error)) return false;
    m_log.SaveToLogFolder();
    return true;
}
