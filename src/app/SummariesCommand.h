#pragma once

#include <QString>
#include <functional>

class Database;
class LogSink;
class QWidget;

// Building the hourly summaries of the rows that were stored before the store kept them (an
// existing database, an import, a copy), from the command line or from the window.
namespace summariescommand {

struct Outcome {
    bool ok = true;          // every meter's summaries are complete
    bool cancelled = false;  // `keepGoing` said stop; what was built stays
    int meters = 0;          // meters built by this run
};

// Builds the summaries of every meter with current values whose summaries are not complete.
// `print` gets a line per meter with its counts (and errors), progress lines (after the first month
// of a meter, then at most about one a second) and a closing line; `keepGoing` (when given) is
// asked after each month of rows and may stop the build.
Outcome BuildAll(
    Database& db, const std::function<void(const QString& line, bool error)>& print,
    const std::function<bool(const QString& meter, qint64 rows, qint64 total)>& keepGoing = {});

// The window's offer, once at start-up, when some meter's summaries are missing: asks (through
// `ask`, a question box unless given) and builds with a progress dialog that can be cancelled;
// the lines go to the event log. Returns whether it built.
bool OfferInWindow(Database& db, LogSink& log, QWidget* parent,
                   const std::function<bool(const QString& question)>& ask = {});

// ulm12db --build-summaries [--folder DIR]: the store the settings name, every meter. Exit 0
// when every meter's summaries are complete, 1 otherwise.
int Run();

}  // namespace summariescommand
