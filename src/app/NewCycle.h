#pragma once

#include <QString>
#include <functional>
#include <vector>

class Database;
class DeviceTable;
class LogSink;

// The new metering cycle with polling stopped: each chosen meter gets its integrator reset over
// a link of the command's own (a modem meter is not dialled), and a current-values row with
// CycleStart 1 when the reset went through. `targets` are in the order to visit (bottom row first).
void ResetIntegratorsNow(const std::vector<int>& targets, DeviceTable& devices, Database& db,
                         LogSink& log, const std::function<QString(int)>& portNamer);

// The lock: open with the service code in AssWord, else the password must match exactly.
constexpr const char* kServiceCode = "507948";
