#pragma once

#include <QString>

// The folder that holds every file of the program: the database, the device list, the settings
// file, logs, reports, backups and templates. Chosen once at start-up.
namespace programfolder {

// --folder DIR when given; otherwise the program file's folder when it is writable, else
// $XDG_DATA_HOME/ulm12db (the user's data folder). Creates the folder when missing.
QString choose(const QString& requested, const QString& programFileFolder);

void set(const QString& folder);
// The chosen folder with a trailing slash.
const QString& path();
// A file or folder name inside the program folder.
QString file(const QString& name);

// "ulm12db.ini": the program file's name with the extension ".ini".
QString settingsFileName();

}  // namespace programfolder
