#include "app/AppCore.h"

#include <QDir>

#include "core/ProgramFolder.h"
#include "core/Version.h"
#include "devices/DeviceListFile.h"
#include "store/Maintenance.h"

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

QString AppCore::deviceListPath() const {
    return programfolder::file(QStringLiteral("devices.lst"));
}

bool AppCore::Startup(QString* error) {
    QDir folder(programfolder::path());
    folder.mkpath(QStringLiteral("Logs"));
    folder.mkpath(QStringLiteral("Reports"));
    if (!maintenance::OpenDatabase(m_database, programfolder::path(), error)) return false;

    m_settingsFile =
        std::make_unique<IniFile>(programfolder::file(programfolder::settingsFileName()));
    m_settings.load(*m_settingsFile);
    m_log.setMaxLogLines(m_settings.maxLogLines);
    m_log.setLogAsHtml(m_settings.logAsHtml);

    devicelist::LoadDeviceList(m_devices, deviceListPath());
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
