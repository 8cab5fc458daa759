#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class DeviceTable;

// devices.lst: the configuration part of the device table, an INI file in Windows-1251 with
// CR LF line ends. Sections [1] .. [Items] describe slots 0 .. Items-1; [Main] stands last.
namespace devicelist {

// What a load found, for the log: how many devices went into the table and why others did not.
struct LoadReport {
    int loaded = 0;
    QStringList problems;  // one line each; empty for a sound file
};

// Fills the table from the file. A missing file leaves the table as it is and returns false.
// The sections [1], [2], ... that are there are loaded in order, whatever Items says, up to 512
// (a damaged or cut file keeps what it still holds). A device whose number cannot name tables,
// or would share them with an earlier device, is refused. Refused devices and sections the table
// cannot take are kept in the table's set-aside list, so that the next save writes them back.
// Every loaded slot is in use with status StatusWaiting and zero runtime fields.
bool LoadDeviceList(DeviceTable& table, const QString& path, LoadReport* report = nullptr);

// The file's bytes for the used slots in index order, numbered 1, 2, ..., then the set-aside
// devices. A text value that the reader would change (outer blanks, enclosing quotes) is written
// between double quotes, which the reader removes again.
QByteArray DeviceListBytes(const DeviceTable& table);

// The list's configuration as DeviceListBytes writes it, without what polling changes (the time
// of the last poll): equal bytes mean the program's copy holds nothing to write.
QByteArray ConfigurationBytes(const DeviceTable& table);

// What the program last read from or wrote to the list file, so that an edit made on disk while
// it runs is told from its own changes.
struct FileBaseline {
    bool existed = false;
    bool readable = false;
    QByteArray diskBytes;  // the file as it was read or written
    QByteArray ownBytes;   // ConfigurationBytes of the table as loaded or saved
};

// The file as it is on disk now (ownBytes left empty).
FileBaseline ReadBaseline(const QString& path);

enum class SaveOutcome {
    Unchanged,    // nothing written: the file holds the table, or an edit on disk wins
    Saved,        // written over the file (its .bak kept)
    SavedBeside,  // the file changed on disk since it was read: kept, the table went to .new
    Failed,
};

// Writes the table when its configuration changed since baseline.ownBytes, or when the file is
// not in the program's own form (or missing) -- never over a file edited on disk since the
// baseline: the program's own changes then go to path + ".new" and the file stays as the
// operator left it. A save over the file updates the baseline.
SaveOutcome SaveIfChanged(const DeviceTable& table, const QString& path, FileBaseline& baseline,
                          QString* error);

// Writes the list through a staged file that replaces `path` only once it is completely on disk.
// The previous list is kept as path + ".bak" (one generation) before it is replaced. Returns
// false with the reason when anything of that fails; the old list and its .bak then stay as
// they were.
bool SaveDeviceList(const DeviceTable& table, const QString& path, QString* error);

}  // namespace devicelist
