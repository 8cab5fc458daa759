/*
 * Installs handlers for SIGINT, SIGTERM and SIGHUP that write the signal number as one byte into
 * one end of a socket pair. A QSocketNotifier on the other end reads that byte in the event loop
 * and emits reloadRequested for SIGHUP, terminationRequested otherwise. The descriptors are
 * file-level globals because the handler can reach no object. On Windows nothing is installed.
 */
#include "app/SignalWatcher.h"

#include <QSocketNotifier>
#include <csignal>

#ifndef Q_OS_WIN
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
// [0] is written by the handler and [1] read by the notifier; -1 means not open.
int g_pipe[2] = {-1, -1};

#ifndef Q_OS_WIN
void onSignal(int signalNumber) {
    const unsigned char b = static_cast<unsigned char>(signalNumber);
    // write is async-signal-safe; its result is ignored because the handler has no way to report a
    // failure.
    [[maybe_unused]] const auto n = ::write(g_pipe[0], &b, 1);
}
#endif
}  // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {
#ifndef Q_OS_WIN
    // If the pair cannot be made, no handler is installed and the signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) return;
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::onReadable);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls elsewhere restart instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
#else
    // On Windows the console's Ctrl+C ends the process; the window is the main way there.
#endif
}

SignalWatcher::~SignalWatcher() {
#ifndef Q_OS_WIN
    // Defaults are restored before the descriptors close, so a late signal does not write to a
    // closed descriptor.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    if (g_pipe[0] >= 0) ::close(g_pipe[0]);
    if (g_pipe[1] >= 0) ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
}

void SignalWatcher::onReadable() {
#ifndef Q_OS_WIN
    unsigned char b = 0;
    // One byte per activation; bytes still unread make the notifier fire again.
    if (::read(g_pipe[1], &b, 1) != 1) return;
    if (b == SIGHUP)
        emit reloadRequested();
    else
        emit terminationRequested(b);
#endif
}
