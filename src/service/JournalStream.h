#pragma once

#include <QString>

// Log lines under the systemd journal: when standard output is the journal's stream (systemd sets
// JOURNAL_STREAM to its device and inode), each line starts with the syslog priority of its level
// ("<3>" for errors), so `journalctl -p err` shows exactly the error lines. On a terminal, a pipe
// or a file the lines stay as they are.
namespace journalstream {

// The syslog priority of an event log level: errors 3 (err); information lines (level 5)
// 5 (notice); everything else 6 (info).
int PriorityOfLevel(int level);

// The priority of one log line, so that `journalctl -p notice` shows what an operator should
// read and not every turn: errors 3; the start and stop of polling, the store back, a meter back
// after link errors, a reload 5 whatever their level; the routine lines of every turn (archive
// storage, reconnection attempts, modem set-up) 6 though they are level 5; the rest by level.
int PriorityOf(const QString& line, int level);

// Whether standard output goes to the journal: JOURNAL_STREAM names the device and inode of
// file descriptor 1. Looked at once.
bool StdoutIsJournal();

// The line as written to standard output: with the priority prefix (PriorityOf) when `journal`
// is set.
QString Decorate(const QString& line, int level, bool journal);

// The same for the current process.
QString ForStdout(const QString& line, int level);

}  // namespace journalstream
