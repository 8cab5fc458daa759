#pragma once

#include <QString>
#include <functional>

class AppCore;
class QWidget;

// A base.mdb that is an Access (Jet) file, found at start-up: an installation brought over from
// the earlier program. It is not a damaged database: the window offers to import it, the
// programs without a window name the import command and end.
namespace accessstartup {

// Asks a yes/no question; true for yes.
using Ask = std::function<bool(const QString& question)>;

// Runs before the database is opened. Nothing to do (true, `movedTo` empty) when base.mdb of
// `folder` is no Jet file. Without `ask` (headless, reports): false with a message that names the
// import command. With `ask`: on yes base.mdb is kept as base-access-YYYY-MM-DD@hh-mm.mdb, a new
// database takes its place and `movedTo` names the kept file (import it with ImportWithProgress
// once start-up is done); on no the file stays and start-up goes on (and cannot open it).
bool BeforeOpeningDatabase(const QString& folder, const Ask& ask, QString* movedTo, QString* error);

// The question of the window, a message box over `parent`.
Ask AskInWindow(QWidget* parent);

// Reads `file` apart with `program` (see accessimportcommand::CheckFileApart), then imports its
// device tables into the store of `core`, with the tables and rows done shown in a progress
// dialog that can cancel; every line of the result goes to the event log. Returns whether every
// row is in the store.
bool ImportWithProgress(const QString& program, AppCore& core, const QString& file,
                        QWidget* parent);

}  // namespace accessstartup
