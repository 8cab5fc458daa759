#include "app/AppCore.h"

#include <QDir>

#include "core/ProgramFolder.h"
#include "core/Version.h"
#include "devices/DeviceListFile.h"
#include "store/Maintenance.h"
#include "store/postgres/ServerStore.h"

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
    if (!OpenStore(notes, error)) return false;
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

bool AppCore::OpenStore(LogSink& notes, QString* error) {
    // The store's own section is read before the rest of the settings: it decides where the
    // measurements are, and a server that cannot be reached ends the start-up.
    DatabaseSettings store;
    store.load(IniFile(programfolder::file(programfolder::settingsFileName())));
    const maintenance::OpenResult opened =
        serverstore::OpenStore(m_database, programfolder::path(), store, notes);
    if (!opened.opened) {
        m_databaseDamaged = opened.damaged;
        if (error) *error = opened.message;
        return false;
    }
    // One line when the store goes away and one when it is back, never one per row.
    m_database.setAvailabilityHandler([this](bool available, const QString& text) {
        const bool server = m_database.isShared();
        if (available)
            m_log.AddLogLine((server ? QStringLiteral("Связь с сервером базы данных ")
                                     : QStringLiteral("Запись в базу данных ")) +
                                 m_database.location() + QStringLiteral(" восстановлена, ") + text,
                             LogSuccess);
        else
            m_log.AddLogLine(
                (server ? QStringLiteral("Сервер базы данных ") : QStringLiteral("База данных ")) +
                    m_database.location() +
                    (server ? QStringLiteral(" недоступен (")
                            : QStringLiteral(" не принимает строки (")) +
                    text.simplified() +
                    QStringLiteral("); опрос продолжается, текущие значения "
                                   "сохраняются в ") +
                    QDir::toNativeSeparators(serverstore::SpoolPath(programfolder::path())),
                LogError);
        for (const auto& listener : m_storeListeners) listener(available);
    });
    return true;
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
