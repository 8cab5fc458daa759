#pragma once

#include <QString>
#include <memory>

#include "link/LinkTransport.h"

class QSerialPort;

// A serial port opened exclusively at 8-N-1: a meter on an RS-232/485 line, or a modem. Carries
// the modem text channel as well as frames.
class SerialTransport final : public LinkTransport {
public:
    // Opens the device (for example /dev/ttyUSB0 or COM3); null when it cannot be opened, also
    // when another link holds it.
    static std::unique_ptr<SerialTransport> open(const QString& deviceName, qint32 baudRate);
    ~SerialTransport() override;

    // Purges the port first: reply bytes of an earlier exchange are discarded.
    int writeBytes(const std::uint8_t* data, int count) override;
    bool readByte(std::uint8_t* byte, LinkClock& clock, std::int64_t deadlineMs) override;
    int readAttemptMs() const override { return 25; }

    bool hasTextChannel() const override { return true; }
    bool writeText(const QByteArray& text) override;
    // What arrives within 1290 ms (254 bytes end the wait early); later bytes are discarded.
    QByteArray readText(LinkClock& clock, const std::atomic<bool>* cancel) override;

private:
    explicit SerialTransport(std::unique_ptr<QSerialPort> port);
    bool writeAll(const QByteArray& bytes);
    std::unique_ptr<QSerialPort> m_port;
};
