#pragma once

#include <QString>

struct TDevItem;

// A line is what meters share on the wire: one serial port number (the meters wired to it and the
// meters behind a modem on it alike), or one TCP converter (its address and port). Meters of one
// line are polled one at a time; meters of different lines may be polled at the same time.
//
// The name of a device's line, also shown to the operator: "COM3" or "192.168.0.7:4001".
QString PollLineOf(const TDevItem& device);
