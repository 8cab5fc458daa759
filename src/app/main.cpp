#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <clocale>
#include <cstdio>
#include <memory>

#include "app/AppCore.h"
#include "app/CommandLine.h"
#include "app/CopyCommand.h"
#include "app/HeadlessHost.h"
#include "app/PollControl.h"
#include "app/ReportCommand.h"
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

void printLine(std::FILE* stream, const QString& text) {
    std::fprintf(stream, "%s\n", qUtf8Printable(text));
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
    // The point is the decimal separator of every number the program writes or reads.
    std::setlocale(LC_NUMERIC, "C");

    programfolder::set(programfolder::choose(cmd.folder, programFileFolder(argv[0])));

    if (cmd.mode == CommandLine::Mode::CopyToServer) return RunCopyStoreToServer();

    AppCore core;
    if (!core.Startup(&error)) {
        if (cmd.mode == CommandLine::Mode::Window)
            QMessageBox::critical(nullptr, kProgramTitle, error);
        else
            printLine(stderr, error);
        return 1;
    }

    PollControl poll(core);
    if (cmd.mode == CommandLine::Mode::Headless) {
        HeadlessHost host(core, poll, cmd.cycles);
        return host.run();
    }
    if (cmd.mode == CommandLine::Mode::Report) return RunReportCommand(core, cmd);

    // The windows are laid out for an 8-point font; Qt scales them on denser screens.
    QFont font = QApplication::font();
    font.setPointSize(8);
    QApplication::setFont(font);
    TKovixFrm window(core, poll);
    TGraphFrm graphs(core.database(), core.devices(), core.settings(), core.settingsFile(), core.log());
    window.setGraphsHandler([&] { graphs.showFor(window.selectedDeviceNumber(), window.geometry()); });
    TFrmDateSel dateSel(core.settingsFile(), &window);
    window.setReportHandler([&] { BuildReport(window, core, dateSel); });
    window.show();
    return QApplication::exec();
}
