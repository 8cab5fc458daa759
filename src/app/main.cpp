#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <memory>

#include "app/AccessImportCommand.h"
#include "app/AccessStartup.h"
#include "app/AppCore.h"
#include "app/CommandLine.h"
#include "app/ConsoleOutput.h"
#include "app/CopyCommand.h"
#include "app/WebUserCommand.h"
#include "app/DamagedDatabase.h"
#include "app/FolderLock.h"
#include "app/HeadlessHost.h"
#include "app/PollControl.h"
#include "app/ReportCommand.h"
#include "app/ServiceHost.h"
#include "app/SignalWatcher.h"
#include "app/Translations.h"
#include "app/SummariesCommand.h"
#include "reports/Office.h"
#include "reports/TFrmDateSel.h"
#include "app/TKovixFrm.h"
#include "graphs/TGraphFrm.h"
#include "core/ProgramFolder.h"
#include "core/Version.h"

namespace {

QStringList argumentsOf(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

QString programFileFolder(const char* argv0) {
    // Before the application object exists only argv[0] is at hand; applicationDirPath is
    // preferred once it does.
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QFileInfo(QString::fromLocal8Bit(argv0)).absolutePath();
}

// The import of the folder's own base.mdb sets that file aside, which a running collector must not
// see; an import of another file only adds rows, which the database's own locking allows.
bool importsTheFolderDatabase(const CommandLine& cmd) {
    const QString base = programfolder::file(QStringLiteral("base.mdb"));
    return QFileInfo::exists(base) &&
           QFileInfo(cmd.accessFile).canonicalFilePath() == QFileInfo(base).canonicalFilePath();
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cmd;
    QString error;
    if (!CommandLine::parse(argumentsOf(argc, argv), &cmd, &error)) {
        printLine(stderr, QStringLiteral("ulm12db: ") + error);
        printLine(stderr, CommandLine::usage());
        return 2;
    }
    if (cmd.mode == CommandLine::Mode::Help) {
        printLine(stdout, kProgramTitle);
        printLine(stdout, CommandLine::usage());
        return 0;
    }
    if (cmd.mode == CommandLine::Mode::Version) {
        printLine(stdout, kProgramTitle);
        return 0;
    }

    std::unique_ptr<QCoreApplication> app;
    if (cmd.mode == CommandLine::Mode::Window)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ulm12db"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.68"));
    translations::InstallQtTranslations(*app);
    // The point is the decimal separator of every number the program writes or reads.
    std::setlocale(LC_NUMERIC, "C");

    if (cmd.mode == CommandLine::Mode::CheckAccess)
        return accessimportcommand::RunCheckCommand(cmd);

    programfolder::set(programfolder::choose(cmd.folder, programFileFolder(argv[0])));
    const bool withWindow = cmd.mode == CommandLine::Mode::Window;
    // One collector per folder; reports, the import of another file and the copy to the server
    // only read the folder's files (or add rows), and run beside it.
    FolderLock folderLock;
    const bool collector = withWindow || cmd.mode == CommandLine::Mode::Headless;
    if ((collector ||
         (cmd.mode == CommandLine::Mode::ImportAccess && importsTheFolderDatabase(cmd))) &&
        !folderLock.acquire(programfolder::path(), &error)) {
        if (withWindow)
            QMessageBox::critical(nullptr, kProgramTitle, error);
        else
            printLine(stderr, QStringLiteral("ulm12db: ") + error);
        return 1;
    }
    if (cmd.mode == CommandLine::Mode::ImportAccess)
        return accessimportcommand::RunImportCommand(QCoreApplication::applicationFilePath(), cmd);
    if (cmd.mode == CommandLine::Mode::CopyToServer) return RunCopyStoreToServer();
    if (cmd.mode == CommandLine::Mode::WebUser) return RunWebUserCommand(cmd);
    if (cmd.mode == CommandLine::Mode::PrepareServer) return RunPrepareServer(cmd.logins);
    if (cmd.mode == CommandLine::Mode::BuildSummaries) return summariescommand::Run();

    // Both collectors catch SIGTERM, SIGINT and SIGHUP from here on; a signal that arrives during
    // start-up waits in the watcher until the window or the headless host runs.
    std::unique_ptr<SignalWatcher> signalWatcher;
    if (collector) signalWatcher = std::make_unique<SignalWatcher>();

    // An Access base.mdb of an earlier installation: the window offers to import it.
    QString accessFile;
    if (!accessstartup::BeforeOpeningDatabase(
            programfolder::path(), withWindow ? accessstartup::AskInWindow(nullptr) : nullptr,
            &accessFile, &error)) {
        if (withWindow)
            QMessageBox::critical(nullptr, kProgramTitle, error);
        else
            printLine(stderr, error);
        return 1;
    }

    AppCore core;
    if (!core.Startup(&error)) {
        const bool window = cmd.mode == CommandLine::Mode::Window;
        if (window && core.databaseDamaged() && damageddatabase::OfferRestore(core, error)) {
            core.FinishStartup();
        } else {
            if (window && !core.databaseDamaged())
                QMessageBox::critical(nullptr, kProgramTitle, error);
            else if (!window)
                printLine(stderr, error);
            return 1;
        }
    }

    PollControl poll(core);
    if (cmd.mode == CommandLine::Mode::Report) return RunReportCommand(core, cmd);
    // Metrics, status and systemd notification. A listen address that cannot be used ends the
    // service before READY=1 (its monitoring would be blind); the window says so and runs on.
    ServiceHost service(core, poll);
    QString httpError;
    if (!service.start(cmd.http.isEmpty() ? core.settings().httpListen : cmd.http, &httpError)) {
        printLine(stderr, QStringLiteral("ulm12db: ") + httpError);
        if (cmd.mode == CommandLine::Mode::Headless) return 1;
    }
    if (cmd.mode == CommandLine::Mode::Headless) {
        HeadlessHost host(core, poll, *signalWatcher, cmd.cycles);
        QObject::connect(&host, &HeadlessHost::started, &service, &ServiceHost::announceReady);
        QObject::connect(&host, &HeadlessHost::closing, &service, &ServiceHost::announceStopping);
        return host.run();
    }

    // The windows are laid out for an 8-point font; Qt scales them on denser screens.
    QFont font = QApplication::font();
    font.setPointSize(8);
    QApplication::setFont(font);
    TKovixFrm window(core, poll);
    TGraphFrm graphs(core.database(), core.devices(), core.settings(), core.settingsFile(),
                     core.log());
    window.setGraphsHandler(
        [&] { graphs.showFor(window.selectedDeviceNumber(), window.geometry()); });
    TFrmDateSel dateSel(core.settingsFile(), &window);
    office::Queue office;
    window.setReportHandler([&] { BuildReport(window, core, dateSel, office); });
    QObject::connect(signalWatcher.get(), &SignalWatcher::terminationRequested, &window,
                     &TKovixFrm::CloseWithoutAsking);
    // The window has nothing to reload without its operator: the service manager's reload is a
    // close with the close sequence, never the default end without one.
    QObject::connect(signalWatcher.get(), &SignalWatcher::reloadRequested, &window,
                     &TKovixFrm::CloseWithoutAsking);
    if (!accessFile.isEmpty())
        accessstartup::ImportWithProgress(QCoreApplication::applicationFilePath(), core, accessFile,
                                          &window);
    window.show();
    if (!httpError.isEmpty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, kProgramTitle,
                                    QStringLiteral("Ошибка HTTP: ") + httpError, QMessageBox::Ok,
                                    &window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();  // not exec(): start-up goes on to polling
    }
    // A database of an earlier version has no hourly summaries yet: offered once, over the
    // shown window.
    QTimer::singleShot(0, &window, [&] {
        summariescommand::OfferInWindow(core.database(), core.log(), &window);
    });
    QTimer::singleShot(0, &service, &ServiceHost::announceReady);
    // The close sequence may wait for a poll turn to end: systemd hears of the stop before that.
    // A quit that bypasses it still says so; announceStopping says it once only.
    QObject::connect(&window, &TKovixFrm::closeStarted, &service, &ServiceHost::announceStopping);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &service,
                     &ServiceHost::announceStopping);
    return QApplication::exec();
}
