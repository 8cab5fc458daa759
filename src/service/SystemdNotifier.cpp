#include "service/SystemdNotifier.h"

#include <systemd/sd-daemon.h>

namespace systemdnotify {

bool Send(const QByteArray& state) {
    // The variable stays set; children that inherit it (LibreOffice printing a report) are not
    // heard, since the manager takes messages from the main process only (NotifyAccess=main).
    return sd_notify(0, state.constData()) > 0;
}

std::chrono::microseconds WatchdogInterval() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec);
}

}  // namespace systemdnotify
