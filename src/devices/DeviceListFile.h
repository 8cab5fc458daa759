#pragma once

#include <QByteArray>
#include <QString>

class DeviceTable;

// devices.lst: the configuration part of the device table, an INI file in Windows-1251 with
// CR LF line ends. Sections [1] .. [Items] describe slots 0 .. Items-1; [Main] stands last.
namespace devicelist {

// Fills the table from the file. A missing file leaves the table as it is and returns false.
// Items above 512 loads the first 512 sections; a negative Items counts as 0. Every loaded
// slot is in use with status StatusWaiting and zero runtime fields.
bool LoadDeviceList(DeviceTable& table, const QString& path);

// The file's bytes for the used slots in index order, numbered 1, 2, ...
QByteArray DeviceListBytes(const DeviceTable& table);

// Writes the list: the new text goes to a temporary file in the same folder and replaces
// `path` only once it is completely on disk, so a crash or a full disk never leaves the
// program without a list. The previous list is kept as path + ".bak" (one generation).
// Returns false with a message when the list could not be written; the old list then stays.
bool SaveDeviceList(const DeviceTable& table, const QString& path, QString* error);

}  // namespace devicelist
