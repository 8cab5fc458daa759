#pragma once

#include <QString>
#include <functional>

struct CommandLine;

// Bringing an earlier installation's Access database into the store, from the command line
// and at start-up. The Jet library may fail hard on a damaged file, so the file is first read
// whole in a process of its own (the program itself, run with --check-access); only a file that
// passed is read here.
namespace accessimportcommand {

// ulm12db --import-access FILE [--folder DIR]: one line per device table on standard output,
// errors on standard error; returns 0 when every row is in the store, 1 otherwise. FILE may be
// the folder's own base.mdb: it is then kept as base-access-YYYY-MM-DD@hh-mm.mdb and a new
// database takes its place. `program` is the program file, run for the check.
int RunImportCommand(const QString& program, const CommandLine& cmd);

// ulm12db --check-access FILE --code-page N: reads every device table of FILE; 0 when all were
// read, 1 with the reason on standard error.
int RunCheckCommand(const CommandLine& cmd);

// Runs `program --check-access` on `file` and waits, calling `keepWaiting` about every 100 ms
// (false ends the check: then false with an empty error). False with the reason when the file
// cannot be read whole, when reading it ended the other process, or when the Jet library warned
// of pages it could not read.
bool CheckFileApart(const QString& program, const QString& file, int codePage,
                    const std::function<bool()>& keepWaiting, QString* error);

// The fault of a file whose reading went through but made the Jet library warn (`warnings`, its
// standard error): which pages could not be read.
QString LibraryWarningsError(const QString& file, const QString& warnings);

// The command line that imports `file` into the database of `folder`.
QString ImportCommandFor(const QString& file, const QString& folder);

}  // namespace accessimportcommand
