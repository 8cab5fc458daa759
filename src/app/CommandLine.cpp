/*
 * Turns the argument list into a CommandLine in one pass, then checks which options may go
 * together. During the pass most command flags replace only the Window or Headless mode, so a
 * command wins over --headless whichever comes first. --help, --prepare-server and --check-access
 * set their modes outright, so the later of those wins. --import-access picks its mode only after
 * the pass. On any failure `error` gets the message and `out` is left as it was.
 */
#include "app/CommandLine.h"

#include "service/ListenAddress.h"

// The text lists what parse() below accepts, apart from the internal --check-access and
// --code-page.
QString CommandLine::usage() {
    return QStringLiteral(
        "Usage:\n"
        "  ulm12db [--folder DIR]                 the window\n"
        "  ulm12db --headless [--folder DIR] [--cycles N] [--http ADDR:PORT]\n"
        "  ulm12db --report daily|hourly (--device N [--device M ...] | --all-devices)\n"
        "          --from DD.MM.YYYY [--to DD.MM.YYYY] [--print] [--folder DIR]\n"
        "  ulm12db --import-access FILE [--folder DIR]\n"
        "  ulm12db --copy-store-to-server [--folder DIR]\n"
        "  ulm12db --web-user add|remove NAME | --web-user list [--folder DIR]\n"
        "  ulm12db --prepare-server LOGIN[,LOGIN...] [--folder DIR]\n"
        "  ulm12db --build-summaries [--folder DIR]\n"
        "  ulm12db --help | --version\n"
        "\n"
        "  --folder DIR   folder of the database, device list, settings, logs and reports\n"
        "                 (default: the program's folder when writable, else "
        "$XDG_DATA_HOME/ulm12db)\n"
        "  --headless     poll without windows; log lines go to standard output; SIGINT or "
        "SIGTERM\n"
        "                 stop polling, save the device list and the log, and exit 0\n"
        "  --cycles N     headless: stop after N complete poll cycles\n"
        "  --http ADDR:PORT  serve /metrics (Prometheus), /status (JSON) and /healthz there, e.g.\n"
        "                 127.0.0.1:9712 (a bare port means loopback); overrides [Main] "
        "HttpListen\n"
        "  --all-devices  report: every device of the list\n"
        "  --import-access FILE\n"
        "                 copy the meter tables of an Access database (an earlier\n"
        "                 installation's base.mdb) into the database of the folder; exit 0 when\n"
        "                 every row is in it, 1 otherwise\n"
        "  --copy-store-to-server  copy every table of base.mdb to the server named in\n"
        "                 [Database] of ulm12db.ini, skipping rows already there; exit 0 only\n"
        "                 when every row is on the server\n"
        "  --prepare-server LOGIN[,LOGIN...]\n"
        "                 ready the server of [Database] for stations with logins of their\n"
        "                 own: the group role ulm12db_stations owns every table, each LOGIN\n"
        "                 becomes a member; run as the database's owner or a superuser\n"
        "                 (PGUSER and PGPASSWORD, when set, override [Database] User/Password)\n");
}

bool CommandLine::parse(const QStringList& args, CommandLine* out, QString* error) {
    CommandLine c;
    // Reads the argument after args[i] into target and moves i onto it, so the loop then skips the
    // value. At the end of the list it sets the error and fails. A value that looks like an option
    // is taken as given: `--folder --headless` sets the folder to "--headless".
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
        // Scratch text for values that are checked or split before they are stored.
        QString v;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            // Set outright, so a --version before or after it is ignored; only a later
            // --prepare-server or --check-access replaces it.
            c.mode = Mode::Help;
        } else if (a == QLatin1String("--version")) {
            // Does not replace Help, so `--help --version` and `--version --help` both give Help.
            if (c.mode != Mode::Help) c.mode = Mode::Version;
        } else if (a == QLatin1String("--headless")) {
            // Only turns the default window into Headless; after a command flag it changes
            // nothing, and a command flag seen later still replaces it.
            if (c.mode == Mode::Window) c.mode = Mode::Headless;
        } else if (a == QLatin1String("--copy-store-to-server")) {
            // Takes over from the window or --headless; --headless given with it is turned into an
            // error after the pass.
            if (c.mode == Mode::Window || c.mode == Mode::Headless) c.mode = Mode::CopyToServer;
        } else if (a == QLatin1String("--web-user")) {
            if (!value(i, &c.webUserAction)) return false;
            // "list" takes no name; "add" and "remove" take the following argument as NAME. So
            // `--web-user list bob` fails later with "bob" as an unknown argument.
            if (c.webUserAction != QLatin1String("list")) {
                if (c.webUserAction != QLatin1String("add") &&
                    c.webUserAction != QLatin1String("remove")) {
                    *error = QStringLiteral("--web-user takes add NAME, remove NAME or list");
                    return false;
                }
                if (!value(i, &c.webUserName)) return false;
            }
            // Only replaces the window. Whether other arguments came with it is checked by
            // counting them after the pass.
            if (c.mode == Mode::Window) c.mode = Mode::WebUser;
        } else if (a == QLatin1String("--prepare-server")) {
            if (!value(i, &v)) return false;
            // Empty pieces are dropped and each login is trimmed: "a,,b" and "a, b" both give [a,
            // b]. A second --prepare-server adds its logins to those already read.
            for (const QString& login : v.split(u',', Qt::SkipEmptyParts))
                c.logins << login.trimmed();
            if (c.logins.isEmpty()) {
                *error = QStringLiteral("--prepare-server needs the stations' logins");
                return false;
            }
            // Set outright over any earlier mode. --headless given with it is refused after the
            // pass by looking at the raw list.
            c.mode = Mode::PrepareServer;
        } else if (a == QLatin1String("--build-summaries")) {
            if (c.mode == Mode::Window || c.mode == Mode::Headless) c.mode = Mode::BuildSummaries;
        } else if (a == QLatin1String("--folder")) {
            if (!value(i, &c.folder)) return false;
        } else if (a == QLatin1String("--cycles")) {
            if (!value(i, &v)) return false;
            bool ok = false;
            // toInt fails on anything but a whole number, so "3x" and "0" are both refused.
            // Because 0 can never be stored, a cycles of 0 later means the option was absent.
            c.cycles = v.toInt(&ok);
            if (!ok || c.cycles < 1) {
                *error = QStringLiteral("--cycles needs a whole number of at least 1");
                return false;
            }
        } else if (a == QLatin1String("--http")) {
            if (!value(i, &c.http)) return false;
            // The address is parsed here only to refuse a bad one early with its own message. The
            // parsed value is dropped and the text kept in c.http.
            ListenAddress where;
            if (!ListenAddress::parse(c.http, &where, error)) return false;
        } else if (a == QLatin1String("--report")) {
            if (!value(i, &c.reportKind)) return false;
            if (c.reportKind != QLatin1String("daily") && c.reportKind != QLatin1String("hourly")) {
                *error = QStringLiteral("--report takes daily or hourly");
                return false;
            }
            // Report replaces only the window or --headless; after another command flag it leaves
            // that mode in place.
            if (c.mode == Mode::Window || c.mode == Mode::Headless) c.mode = Mode::Report;
        } else if (a == QLatin1String("--import-access")) {
            if (!value(i, &c.accessFile)) return false;
            // An empty accessFile later means the option was not given, so an empty value is
            // refused here.
            if (c.accessFile.isEmpty()) {
                *error = QStringLiteral("--import-access needs a file name");
                return false;
            }
        } else if (a == QLatin1String("--check-access")) {
            if (!value(i, &c.accessFile)) return false;
            // Shares accessFile with --import-access and sets its mode outright. The final check
            // below then leaves the file to this mode.
            c.mode = Mode::CheckAccess;
        } else if (a == QLatin1String("--code-page")) {
            if (!value(i, &v)) return false;
            // No check is made here: text that is not a number gives 0, which counts as the option
            // being absent.
            c.codePage = v.toInt();
        } else if (a == QLatin1String("--device")) {
            if (!value(i, &v)) return false;
            // Each --device adds one entry, so `--device 1 --device 2` gives two devices.
            c.devices << v;
        } else if (a == QLatin1String("--all-devices")) {
            c.allDevices = true;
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
    // A report needs its devices and a start date; --to may be left out.
    if (c.mode == Mode::Report && ((c.devices.isEmpty() && !c.allDevices) || c.from.isEmpty())) {
        *error = QStringLiteral("--report needs --device (or --all-devices) and --from");
        return false;
    }
    if (!c.devices.isEmpty() && c.allDevices) {
        *error = QStringLiteral("--device and --all-devices exclude each other");
        return false;
    }
    // The report options are refused in every other mode, including Help and Version.
    if (c.mode != Mode::Report &&
        (!c.devices.isEmpty() || c.allDevices || !c.from.isEmpty() || !c.to.isEmpty() || c.print)) {
        *error =
            QStringLiteral("--device, --all-devices, --from, --to and --print go with --report");
        return false;
    }
    // Of the command modes, only the report refuses --http here.
    if (!c.http.isEmpty() && c.mode == Mode::Report) {
        *error = QStringLiteral("--http goes with --headless or the window");
        return false;
    }
    // --import-access chooses its mode only now. It is ignored with --help or --version, and with
    // --check-access it is that check's file. Otherwise only the untouched window mode becomes
    // ImportAccess; any other mode, --headless included, is refused.
    if (!c.accessFile.isEmpty() && c.mode != Mode::Help && c.mode != Mode::Version &&
        c.mode != Mode::CheckAccess) {
        if (c.mode != Mode::Window) {
            *error = QStringLiteral("--import-access goes only with --folder");
            return false;
        }
        c.mode = Mode::ImportAccess;
    }
    // A code page of 0 counts as absent, so `--code-page 0` or a non-number passes this check in
    // any mode.
    if (c.codePage != 0 && c.mode != Mode::CheckAccess) {
        *error = QStringLiteral("--code-page goes with --check-access");
        return false;
    }
    // WebUser must stand alone, so the raw arguments are counted. "--web-user list" makes 2, a
    // NAME makes 3, and --folder DIR adds 2. For example, `--web-user add bob --headless` has 4
    // and fails.
    if (c.mode == Mode::WebUser &&
        args.size() != (c.webUserName.isEmpty() ? 2 : 3) + (c.folder.isEmpty() ? 0 : 2)) {
        *error = QStringLiteral("--web-user goes alone (with --folder)");
        return false;
    }
    // --headless leaves PrepareServer in place in either order, so only the raw list still shows
    // that it was given.
    if (c.mode == Mode::PrepareServer && args.contains(QStringLiteral("--headless"))) {
        *error = QStringLiteral("--prepare-server goes alone (with --folder)");
        return false;
    }
    // A --copy-store-to-server seen after --headless replaces that mode, so the raw list is
    // checked here too.
    if (c.mode == Mode::CopyToServer && args.contains(QStringLiteral("--headless"))) {
        *error = QStringLiteral("--copy-store-to-server goes alone (with --folder)");
        return false;
    }
    // A --copy-store-to-server after --build-summaries leaves the mode at BuildSummaries, so it is
    // caught here from the raw list.
    if (c.mode == Mode::BuildSummaries &&
        (args.contains(QStringLiteral("--headless")) ||
         args.contains(QStringLiteral("--copy-store-to-server")))) {
        *error = QStringLiteral("--build-summaries goes alone (with --folder)");
        return false;
    }
    // cycles is above 0 only when --cycles was given, because 0 is refused while parsing.
    if (c.cycles > 0 && c.mode != Mode::Headless) {
        *error = QStringLiteral("--cycles goes with --headless");
        return false;
    }
    *out = c;
    return true;
}
