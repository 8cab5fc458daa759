#include "app/HeadlessHost.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "app/AppCore.h"
#include "app/SignalWatcher.h"

HeadlessHost::HeadlessHost(AppCore& core, int cycles, QObject* parent)
    : QObject(parent), m_core(core), m_cycles(cycles) {}

int HeadlessHost::run() {
    connect(&m_core.log(), &EventLog::lineAdded, this, [](const LogLine& line) {
        const QByteArray text = EventLog::TextLine(line).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    SignalWatcher watcher;
    connect(&watcher, &SignalWatcher::terminationRequested, this, &HeadlessHost::closeProgram);
    m_core.AnnounceStart();
    return QCoreApplication::exec() == 0 ? m_exitCode : 1;
}

void HeadlessHost::closeProgram() {
    QString error;
    if (!m_core.SaveOnClose(&error)) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(QStringLiteral("Не удалось записать список приборов: ") + error));
        m_exitCode = 1;
    }
    QCoreApplication::exit(0);
}
