#pragma once

#include <QString>

class Database;
class DeviceTable;
class LogSink;

// The per-device tables and their definitions. N is a device number exactly as stored.
namespace schema {

QString TableName(const QString& deviceNumber, const QString& suffix);  // between grave accents
QString CreateCurrentTable(const QString& deviceNumber);                // <N>_T
QString CreateHourlyTable(const QString& deviceNumber);                 // <N>_H
QString CreateDailyTable(const QString& deviceNumber);                  // <N>_D

// Creates the missing tables of every device in use with a device number, before polling starts:
// _T and _H always, _D only when daily archives are read. Logs "Подготовка БД..." first and an
// "Ошибка БД: " line for every statement that fails.
void PrepareTables(Database& db, const DeviceTable& devices, bool readDayStat, LogSink& log);

}  // namespace schema

// Removal of a device's tables (_T, _H, _D, _E, and the hourly summaries _S with their trigger
// and build state) or of their rows; every error is ignored.
namespace removal {

void DropDeviceTables(Database& db, const QString& deviceNumber);
void EmptyDeviceTables(Database& db, const QString& deviceNumber);

}  // namespace removal
