#include "service/SystemdNotifier.h"

#ifdef ULM_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace systemdnotify {

bool Send(const QByteArray& state) {
#ifndef ULM_HAVE_SYSTEMD
    Q_UNUSED(state);
    return false;
#else
    // The variable stays set; children that inherit it (LibreOffice printing a report) are not
    // heard, since the manager takes messages from the main process only (NotifyAccess=main).
    return sd_notify(0, state.constData()) > 0;
#endif
}

std::chrono::microseconds WatchdogInterval() {
#ifndef ULM_HAVE_SYSTEMD
    return std::chrono::microseconds(0);
#else
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(usec);
#endif
}

}  // namespace systemdnotify
