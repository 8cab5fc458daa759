#include "app/CommandLine.h"

QString CommandLine::usage() {
    return QStringLiteral(
        "Usage:\n"
        "  ulm12db [--folder DIR]                 the window\n"
        "  ulm12db --headless [--folder DIR] [--cycles N]\n"
        "  ulm12db --report daily|hourly --device N [--device M ...] --from DD.MM.YYYY [--to "
        "DD.MM.YYYY]\n"
        "          [--print] [--folder DIR]\n"
        "  ulm12db --copy-store-to-server [--folder DIR]\n"
        "  ulm12db --help | --version\n"
        "\n"
        "  --folder DIR   folder of the database, device list, settings, logs and reports\n"
        "                 (default: the program's folder when writable, else "
        "$XDG_DATA_HOME/ulm12db)\n"
        "  --headless     poll without windows; log lines go to standard output; SIGINT or "
        "SIGTERM\n"
        "                 stop polling, save the device list and the log, and exit 0\n"
        "  --cycles N     headless: stop after N complete poll cycles\n"
        "  --copy-store-to-server  copy every table of base.mdb to the server named in\n"
        "                 [Database] of ulm12db.ini, skipping rows already there; exit 0 only\n"
        "                 when every row is on the server\n");
}

bool CommandLine::parse(const QStringList& args, CommandLine* out, QString* error) {
    CommandLine c;
    auto value = [&](int& i, QString* target) {
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(args[i]);
            return false;
        }
        *target = args[++i];
        return true;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        QString v;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            c.mode = Mode::Help;
        } else if (a == QLatin1String("--version")) {
            if (c.mode != Mode::Help) c.mode = Mode::Version;
        } else if (a == QLatin1String("--headless")) {
            if (c.mode == Mode::Window) c.mode = Mode::Headless;
        } else if (a == QLatin1String("--copy-store-to-server")) {
            if (c.mode == Mode::Window || c.mode == Mode::Headless) c.mode = Mode::CopyToServer;
        } else if (a == QLatin1String("--folder")) {
            if (!value(i, &c.folder)) return false;
        } else if (a == QLatin1String("--cycles")) {
            if (!value(i, &v)) return false;
            bool ok = false;
            c.cycles = v.toInt(&ok);
            if (!ok || c.cycles < 1) {
                *error = QStringLiteral("--cycles needs a whole number of at least 1");
                return false;
            }
        } else if (a == QLatin1String("--report")) {
            if (!value(i, &c.reportKind)) return false;
            if (c.reportKind != QLatin1String("daily") && c.reportKind != QLatin1String("hourly")) {
                *error = QStringLiteral("--report takes daily or hourly");
                return false;
            }
            if (c.mode == Mode::Window || c.mode == Mode::Headless) c.mode = Mode::Report;
        } else if (a == QLatin1String("--device")) {
            if (!value(i, &v)) return false;
            c.devices << v;
        } else if (a == QLatin1String("--from")) {
            if (!value(i, &c.from)) return false;
        } else if (a == QLatin1String("--to")) {
            if (!value(i, &c.to)) return false;
        } else if (a == QLatin1String("--print")) {
            c.print = true;
        } else {
            *error = QStringLiteral("unknown argument: %1").arg(a);
            return false;
        }
    }
    if (c.mode == Mode::Report && (c.devices.isEmpty() || c.from.isEmpty())) {
        *error = QStringLiteral("--report needs --device and --from");
        return false;
    }
    if (c.mode != Mode::Report &&
        (!c.devices.isEmpty() || !c.from.isEmpty() || !c.to.isEmpty() || c.print)) {
        *error = QStringLiteral("--device, --from, --to and --print go with --report");
        return false;
    }
    if (c.mode == Mode::CopyToServer && args.contains(QStringLiteral("--headless"))) {
        *error = QStringLiteral("--copy-store-to-server goes alone (with --folder)");
        return false;
    }
    if (c.cycles > 0 && c.mode != Mode::Headless) {
        *error = QStringLiteral("--cycles goes with --headless");
        return false;
    }
    *out = c;
    return true;
}
