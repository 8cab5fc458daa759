#pragma once

#include <QString>
#include <array>
#include <cstdint>

// Device status numbers; the list icon of a device is the state icon with the same number.
enum DeviceStatus : std::int32_t {
    StatusStopped = 0,
    StatusNormal = 1,
    StatusLinkError = 2,
    StatusPolling = 3,
    StatusWaiting = 4,
};

// Status text by number: 8 entries, 5 to 7 empty; numbers outside give the empty text.
QString StatusText(int status);

constexpr int kFlowHistorySize = 51;
constexpr int kMemImageSize = 2048;

// One slot of the device table. Configuration fields (DevName .. NRepeat, SkipStat, Checked) are
// changed on the main thread only; runtime fields (ConfigRead, ResetRequest, LastQuery .. MemImage)
// are written by the poll engine through its synchronous calls on the main thread, or by the
// report snapshot on the main thread.
struct TDevItem {
    bool InUse = false;
    bool Checked = false;
    bool ConfigRead = false;
    bool SkipStat = false;
    bool ResetRequest = false;
    QString DevName;
    QString DevNumber;
    QString DevInfo;
    std::uint8_t NetAddr = 0;
    std::uint8_t ConnType = 0;
    std::uint8_t ComPort = 0;
    std::int32_t BaudRate = 0;
    QString PhoneNo;
    QString InitStr;
    bool Tone = false;
    QString SockIP;
    std::uint16_t SockPort = 0;
    std::int32_t NByte = 0;
    std::int32_t NPacket = 0;
    std::int32_t NRepeat = 0;
    double LastQuery = 0;
    double LastHourly = 0;
    double LastDaily = 0;
    std::int32_t Status = 0;
    float Gplus = 0;
    float Gminus = 0;
    float Vplus = 0;
    float Vminus = 0;
    std::uint32_t Twork = 0;
    bool HistoryValid = false;
    std::array<float, kFlowHistorySize> FlowHistory{};
    std::array<std::uint8_t, kMemImageSize> MemImage{};
};
