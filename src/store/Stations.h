#pragma once

#include <QString>
#include <map>

class Database;
class DeviceTable;

// Which station polls which meter, kept in the store itself (table `StationDevices`), so that a
// reader of a store shared by several stations can name each meter's station, name and
// location. Each collector writes its own rows at start-up and after its list changes.
namespace stations {

struct StationDevice {
    QString station;
    QString name;
    QString info;  // DevInfo, the location text
};

QString TableName();

// Replaces this station's rows with the meters of `devices`; a meter that another station named
// before (two stations polling one meter, or this one under an earlier name) becomes this
// station's. False with the reason.
bool Publish(Database& db, const QString& station, const DeviceTable& devices, QString* error);

// Every row, by device number; empty when the table does not exist yet.
std::map<QString, StationDevice> Read(Database& db, QString* error);

// [Main] StationName, or the host name when it is empty.
QString StationName(const QString& configured);

}  // namespace stations
