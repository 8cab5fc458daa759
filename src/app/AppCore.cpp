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

namespace {

// Holds log lines written before the log's first line.
class NoteCollector : public LogSink {
public:
    explicit NoteCollector(std::vector<std::pair<QString, int>>& notes) : m_notes(notes) {}
    void AddLogLine(const QString& text, int level) override { m_notes.emplace_back(text, level); }

private:
    std::vector<std::pair<QString, int>>& m_notes;
};

}  // namespace

bool AppCore::Startup(QString* error) {
    QDir folder(programfolder::path());
    folder.mkpath(QStringLiteral("Logs"));
    folder.mkpath(QStringLiteral("Reports"));
    NoteCollector notes(m_startupNotes);
    const maintenance::OpenResult db =
        maintenance::OpenDatabase(m_database, programfolder::path(), notes);
    if (!db.opened) {
        m_databaseDamaged = db.damaged;
        if (error) *error = db.message;
        return false;
    }
    FinishStartup();
    return true;
}

void AppCore::FinishStartup() {
    m_databaseDamaged = false;
    m_settingsFile =
        std::make_unique<IniFile>(programfolder::file(programfolder::settingsFileName()));
    m_settings.load(*m_settingsFile);
    m_log.setMaxLogLines(m_settings.maxLogLines);
    m_log.setLogAsHtml(m_settings.logAsHtml);

    devicelist::LoadReport report;
    if (devicelist::LoadDeviceList(m_devices, deviceListPath(), &report) &&
        !report.problems.isEmpty()) {
        m_startupNotes.emplace_back(
            QStringLiteral("Список приборов поврежден, загружено приборов: ") +
                QString::number(report.loaded),
            LogError);
        for (const QString& line : report.problems) m_startupNotes.emplace_back(line, LogError);
    }
}

void AppCore::AnnounceStart() {
    m_log.AddLogLine(QStringLiteral("Запуск ") + kProgramTitle, LogInfo);
    for (const auto& [text, level] : m_startupNotes) m_log.AddLogLine(text, level);
    m_startupNotes.clear();
}

bool AppCore::SaveOnClose(QString* error) {
    QString reason;
    const bool listSaved = devicelist::SaveDeviceList(m_devices, deviceListPath(), &reason);
    if (!listSaved) {
        if (error) *error = reason;
        m_log.AddLogLine(QStringLiteral("Не удалось записать список приборов: ") + reason,
                         LogError);
    }
    // The log goes to its own folder, which may be writable when the list's is not.
    m_log.SaveToLogFolder();
    return listSaved;
}
