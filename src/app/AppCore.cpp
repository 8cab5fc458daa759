/*
 * AppCore ties together the store, the settings, the device list and the event log. Startup makes
 * the Logs and Reports folders and opens the store, collecting its remarks in m_startupNotes
 * because the log has not started yet. FinishStartup then loads the settings and the device list
 * and adds list problems to those notes. AnnounceStart later writes the notes after the start
 * line. ReloadConfiguration rereads the settings and the list while running, keeping the store and
 * listening address as started and the polling state of meters that stay. SaveOnClose compares the
 * list with the baseline taken at load or reload, writes it only if changed, and saves the log.
 */
#include "app/AppCore.h"

#include <QDir>
#include <QFile>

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
    // It holds a reference, so the vector must outlive the collector; here it is the member
    // m_startupNotes.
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
    // If the store cannot be opened, FinishStartup never runs, so settings and the device list
    // stay unloaded.
    if (!OpenStore(notes, error)) return false;
    FinishStartup();
    return true;
}

void AppCore::FinishStartup() {
    // OpenStore sets this only on a failed open; a full start-up clears it.
    m_databaseDamaged = false;
    m_settingsFile =
        std::make_unique<IniFile>(programfolder::file(programfolder::settingsFileName()));
    m_settings.load(*m_settingsFile);
    applySettings();

    // Read before the load: an edit that comes between the two is taken for one made later.
    m_listBaseline = devicelist::ReadBaseline(deviceListPath());
    devicelist::LoadReport report;
    const bool loaded = devicelist::LoadDeviceList(m_devices, deviceListPath(), &report);
    // ownBytes records the configuration as the table holds it after loading, the reference later
    // passed to SaveIfChanged.
    m_listBaseline.ownBytes = devicelist::ConfigurationBytes(m_devices);
    // Problems are noted only for a list that did load, with the count of meters that made it in.
    // A load that failed adds nothing here.
    if (loaded && !report.problems.isEmpty()) {
        m_startupNotes.emplace_back(
            QStringLiteral("Список приборов поврежден, загружено приборов: ") +
                QString::number(report.loaded),
            LogError);
        for (const QString& line : report.problems) m_startupNotes.emplace_back(line, LogError);
    }
}

void AppCore::applySettings() {
    m_log.setMaxLogLines(m_settings.maxLogLines);
    m_log.setLogAsHtml(m_settings.logAsHtml);
    m_log.setKeepDays(m_settings.logKeepDays);
}

bool AppCore::OpenStore(LogSink& notes, QString* error) {
    // The store's own section is read before the rest of the settings: it decides where the
    // measurements are, and a server that cannot be reached ends the start-up.
    DatabaseSettings store;
    // The store's section is read from its own temporary IniFile; m_settingsFile is made later in
    // FinishStartup.
    store.load(IniFile(programfolder::file(programfolder::settingsFileName())));
    const maintenance::OpenResult opened =
        serverstore::OpenStore(m_database, programfolder::path(), store, notes);
    if (!opened.opened) {
        // The damaged flag lets the caller tell a damaged database apart from other failures to
        // open.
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
        // Listeners are told after the log line, in the order they were added.
        for (const auto& listener : m_storeListeners) listener(available);
    });
    // A login the server refuses (a password changed on the server) is its own line: the line
    // of the outage alone would never say why the station stays away.
    if (pgstore::Backend* server = m_database.server())
        server->setRefusalHandler([this](const QString& user, const QString& reason) {
            m_log.AddLogLine(QStringLiteral("ОШИБКА: Сервер базы данных ") +
                                 m_database.location() +
                                 QStringLiteral(" не принимает вход пользователя ") + user +
                                 QStringLiteral(": ") + reason,
                             LogError);
        });
    return true;
}

void AppCore::AnnounceStart() {
    m_log.AddLogLine(QStringLiteral("Запуск ") + kProgramTitle, LogInfo);
    for (const auto& [text, level] : m_startupNotes) m_log.AddLogLine(text, level);
    // Clearing the notes means a second AnnounceStart does not repeat them.
    m_startupNotes.clear();
    // Old log files are removed by the keep-days value set in applySettings.
    m_log.RemoveOldLogFiles();
}

bool AppCore::SaveOnClose(QString* error) {
    QString reason;
    const devicelist::SaveOutcome outcome =
        devicelist::SaveIfChanged(m_devices, deviceListPath(), m_listBaseline, &reason);
    // SavedBeside counts as saved: the file on disk was left as it was and the program's list went
    // to the .new file beside it.
    const bool listSaved = outcome != devicelist::SaveOutcome::Failed;
    if (outcome == devicelist::SaveOutcome::SavedBeside)
        m_log.AddLogLine(QStringLiteral("Список приборов ") +
                             QDir::toNativeSeparators(deviceListPath()) +
                             QStringLiteral(" изменен на диске после загрузки и оставлен как есть; "
                                            "список программы записан в ") +
                             QDir::toNativeSeparators(deviceListPath() + QStringLiteral(".new")),
                         LogError);
    if (!listSaved) {
        if (error) *error = reason;
        m_log.AddLogLine(QStringLiteral("Не удалось записать список приборов: ") + reason,
                         LogError);
    }
    // The log goes to its own folder, which may be writable when the list's is not.
    m_log.SaveToLogFolder();
    return listSaved;
}

void AppCore::ReloadConfiguration() {
    const bool settingsRead = reloadSettings();
    const bool listRead = reloadDeviceList();
    // When both rereads were refused nothing more is logged, since each has already logged its
    // reason.
    if (!settingsRead && !listRead) return;
    // For example, settings read but the list refused gives "Настройки перечитаны".
    const QString what = !listRead ? QStringLiteral("Настройки перечитаны")
                         : settingsRead ? QStringLiteral("Настройки и список приборов перечитаны")
                                        : QStringLiteral("Список приборов перечитан");
    m_log.AddLogLine(
        what + QStringLiteral(", приборов в списке: ") + QString::number(m_devices.UsedCount()),
        LogInfo);
}

bool AppCore::reloadSettings() {
    const QString path = programfolder::file(programfolder::settingsFileName());
    QFile file(path);
    QByteArray bytes;
    QString why;
    // A readable file gives its bytes. A file that exists but cannot be opened is refused. A
    // missing file is refused only if the running settings came from a file; otherwise empty bytes
    // load the defaults.
    if (file.exists() && file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    else if (file.exists())
        why = file.errorString();
    else if (!m_settingsFile->bytes().isEmpty())
        why = QStringLiteral("файл не найден");  // the running settings came from a file
    if (!why.isEmpty()) {
        m_log.AddLogLine(QStringLiteral("Файл настроек ") + QDir::toNativeSeparators(path) +
                             QStringLiteral(" не перечитан, действуют прежние настройки: ") + why,
                         LogError);
        return false;
    }
    // The store and the listening address were opened at start-up; they change with a restart.
    const Settings running = m_settings;
    m_settingsFile->setBytes(bytes);
    m_settings.load(*m_settingsFile);
    // The restart note is logged only when the file changed one of those two values.
    if (!(m_settings.database == running.database) || m_settings.httpListen != running.httpListen)
        m_log.AddLogLine(QStringLiteral("Разделы [Database] и HttpListen действуют после "
                                        "перезапуска программы"),
                         LogPlain);
    m_settings.database = running.database;
    m_settings.httpListen = running.httpListen;
    applySettings();
    return true;
}

namespace {

// The configuration fields that decide how a meter is reached.
bool sameLink(const TDevItem& a, const TDevItem& b) {
    return a.NetAddr == b.NetAddr && a.ConnType == b.ConnType && a.ComPort == b.ComPort &&
           a.BaudRate == b.BaudRate && a.PhoneNo == b.PhoneNo && a.InitStr == b.InitStr &&
           a.Tone == b.Tone && a.SockIP == b.SockIP && a.SockPort == b.SockPort;
}

// A meter that stays in the list keeps what polling knows of it; its configuration is the file's.
void keepState(TDevItem& fresh, const TDevItem& running) {
    // A meter whose link fields changed loses ConfigRead; the rest of its polling state carries
    // over unchanged.
    fresh.ConfigRead = running.ConfigRead && sameLink(fresh, running);
    fresh.ResetRequest = running.ResetRequest;
    fresh.LastQuery = running.LastQuery;
    fresh.LastHourly = running.LastHourly;
    fresh.LastDaily = running.LastDaily;
    fresh.Status = running.Status;
    fresh.Gplus = running.Gplus;
    fresh.Gminus = running.Gminus;
    fresh.Vplus = running.Vplus;
    fresh.Vminus = running.Vminus;
    fresh.Twork = running.Twork;
    fresh.HistoryValid = running.HistoryValid;
    fresh.FlowHistory = running.FlowHistory;
    fresh.MemImage = running.MemImage;
}

}  // namespace

bool AppCore::reloadDeviceList() {
    const QString path = deviceListPath();
    const QString shown = QDir::toNativeSeparators(path);
    auto refuse = [&](const QString& why) {
        m_log.AddLogLine(
            QStringLiteral("Список приборов ") + shown +
                QStringLiteral(" не перечитан, опрос продолжается по прежнему списку: ") + why,
            LogError);
        return false;
    };
    // The baseline is read before the load, for the same reason as in FinishStartup.
    devicelist::FileBaseline baseline = devicelist::ReadBaseline(path);
    if (!baseline.existed) return refuse(QStringLiteral("файл не найден"));
    // A damaged list would lose meters that the running one still polls: all or nothing.
    auto fresh = std::make_unique<DeviceTable>();
    devicelist::LoadReport report;
    devicelist::LoadDeviceList(*fresh, path, &report);
    // Any problem refuses the whole list before m_devices is touched, so polling keeps the running
    // list.
    if (!report.problems.isEmpty()) return refuse(report.problems.join(QStringLiteral("; ")));

    // A used slot of the new list is matched to a running meter by DevNumber; the first match
    // wins. A meter new to the list keeps what the file gave it.
    for (int i = 0; i < DeviceTable::size(); ++i) {
        TDevItem& item = (*fresh)[i];
        if (!item.InUse) continue;
        for (int j = 0; j < DeviceTable::size(); ++j)
            if (m_devices[j].InUse && m_devices[j].DevNumber == item.DevNumber) {
                keepState(item, m_devices[j]);
                break;
            }
    }
    // The running table is emptied and refilled at the file's own slot positions.
    m_devices.FreeAll();
    for (int i = 0; i < DeviceTable::size(); ++i)
        if ((*fresh)[i].InUse) m_devices.FillSlot(i, (*fresh)[i]);
    m_devices.setSetAside(fresh->setAside());
    baseline.ownBytes = devicelist::ConfigurationBytes(m_devices);
    // Replacing the baseline makes the check at close compare with the reread file, not the one
    // from start-up.
    m_listBaseline = baseline;
    return true;
}
