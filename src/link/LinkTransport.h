#pragma once

#include <QByteArray>
#include <atomic>
#include <cstdint>

class LinkClock;

// One open connection to a meter's line: a serial port or a TCP socket. The frame layer of
// Tmod07 drives it through these primitives and never knows which one it has. A transport is
// used by one thread at a time, the thread that opened it.
class LinkTransport {
public:
    virtual ~LinkTransport() = default;

    // Discards bytes still waiting from an earlier exchange, then writes the frame. Returns how
    // many bytes went out; a negative value is a link error code (no connection: 101).
    virtual int writeBytes(const std::uint8_t* data, int count) = 0;

    // Takes one byte when it is there; otherwise waits on the transport until one comes or the
    // clock reaches `deadlineMs`. Returns false when none came (a closed connection is no byte).
    virtual bool readByte(std::uint8_t* byte, LinkClock& clock, std::int64_t deadlineMs) = 0;

    // The time one read attempt may take on this transport, which is part of each wait pass of
    // the reply receiver: 25 ms on a serial port (5 ms per byte plus 20 ms), nothing on TCP.
    virtual int readAttemptMs() const = 0;

    // Modem text channel. writeText returns whether every byte went out; readText returns what
    // arrived within its wait and then discards the rest. Transports without one write nothing
    // and read nothing.
    virtual bool hasTextChannel() const { return false; }
    virtual bool writeText(const QByteArray& /*text*/) { return true; }
    // `cancel`, when set during the wait, ends it early with what has come so far.
    virtual QByteArray readText(LinkClock& /*clock*/, const std::atomic<bool>* /*cancel*/) {
        return {};
    }
};
