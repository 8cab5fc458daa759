#pragma once

#include <QString>
#include <functional>

struct TDevItem;

// A line is what meters share on the wire: one serial device (the meters wired to it and the
// meters behind a modem on it alike), or one TCP converter (its address and port). Meters of one
// line are polled one at a time; meters of different lines may be polled at the same time.
//
// The name of a device's line as the operator wrote it: "COM3" or "192.168.0.7:4001".
QString PollLineOf(const TDevItem& device);

// Serial port number to device name (the settings' [Ports]).
using PortNamer = std::function<QString(int)>;

// What the line is on the wire, so that one converter or one serial device is one line however
// it is written: the address and port the link reaches ("127.1", " 127.000.000.001" and
// "0x7f.0.0.1" are all "127.0.0.1"), or the serial device's canonical path (symbolic links
// resolved; the name itself when the device does not exist). Without a namer, serial lines are
// told apart by their port numbers.
QString PollLineKey(const TDevItem& device, const PortNamer& portNamer);
