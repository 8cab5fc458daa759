#pragma once

#include <QByteArray>
#include <chrono>

// Messages to the service manager through the socket named by NOTIFY_SOCKET (libsystemd's
// sd_notify). Outside systemd the socket is not named and every call does nothing.
namespace systemdnotify {

// Sends one state text such as "READY=1"; false when it could not be sent or no socket is named.
bool Send(const QByteArray& state);

inline bool Ready() {
    return Send("READY=1");
}
inline bool Stopping() {
    return Send("STOPPING=1");
}
inline bool KeepAlive() {
    return Send("WATCHDOG=1");
}

// The watchdog interval systemd asked this process for (WatchdogSec=), zero when none.
std::chrono::microseconds WatchdogInterval();

}  // namespace systemdnotify
