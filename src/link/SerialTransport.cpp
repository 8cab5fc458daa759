/*
 * Drives a QSerialPort for the link's frames and modem text through blocking Qt waits. open sets
 * 8-N-1 and purges the port before the transport takes ownership. Each write purges again and then
 * flushes until Qt reports every byte sent. Reads take a buffered byte before waiting against the
 * link clock's deadline, and the text read gathers input in 20 ms slices that the clock can watch.
 */
#include "link/SerialTransport.h"

#include <QSerialPort>
#include <algorithm>

#include "link/LinkClock.h"

namespace {
// 5 ms per byte for a full 254-byte text plus 20 ms, which gives the 1290 ms text wait.
constexpr int kTextReadMs = 5 * 254 + 20;
constexpr int kTextReadMax = 254;
// Bound on each waitForBytesWritten call while the output buffer drains.
constexpr int kWriteWaitMs = 2000;
}  // namespace

std::unique_ptr<SerialTransport> SerialTransport::open(const QString& deviceName, qint32 baudRate) {
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(deviceName);
    if (!port->open(QIODevice::ReadWrite)) return nullptr;
    // An unsupported speed shows up later as time-outs of the exchange, as on any line.
    port->setBaudRate(baudRate);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->clear();
    return std::unique_ptr<SerialTransport>(new SerialTransport(std::move(port)));
}

SerialTransport::SerialTransport(std::unique_ptr<QSerialPort> port) : m_port(std::move(port)) {}

SerialTransport::~SerialTransport() {
    if (m_port) m_port->close();
}

bool SerialTransport::writeAll(const QByteArray& bytes) {
    const qint64 written = m_port->write(bytes);
    if (written != bytes.size()) return false;
    while (m_port->bytesToWrite() > 0)
        if (!m_port->waitForBytesWritten(kWriteWaitMs)) return false;
    return true;
}

int SerialTransport::writeBytes(const std::uint8_t* data, int count) {
    m_port->clear();
    // A failed write gives 0 rather than a negative code, so Tmod07::SendFrame records a send
    // error (1).
    return writeAll(QByteArray(reinterpret_cast<const char*>(data), count)) ? count : 0;
}

bool SerialTransport::readByte(std::uint8_t* byte, LinkClock& clock, std::int64_t deadlineMs) {
    for (;;) {
        if (m_port->bytesAvailable() > 0) {
            char c = 0;
            m_port->getChar(&c);
            *byte = static_cast<std::uint8_t>(c);
            return true;
        }
        const std::int64_t remaining = deadlineMs - clock.nowMs();
        if (remaining <= 0) return false;
        // A false wait with no error, or with only a time-out, loops back so that the deadline
        // check ends the read.
        if (!m_port->waitForReadyRead(int(remaining)) && m_port->error() != QSerialPort::NoError &&
            m_port->error() != QSerialPort::TimeoutError) {
            // A port that went away gives no byte; the wait still takes its budget.
            m_port->clearError();
            clock.sleepMs(int(std::max<std::int64_t>(0, deadlineMs - clock.nowMs())));
            return false;
        }
    }
}

bool SerialTransport::writeText(const QByteArray& text) {
    m_port->clear();
    return writeAll(text);
}

QByteArray SerialTransport::readText(LinkClock& clock, const std::atomic<bool>* cancel) {
    const std::int64_t deadline = clock.nowMs() + kTextReadMs;
    QByteArray text;
    for (;;) {
        // Asks only for the room left below 254 bytes, so the text never grows past the limit.
        text += m_port->read(kTextReadMax - text.size());
        if (text.size() >= kTextReadMax) break;
        const std::int64_t remaining = deadline - clock.nowMs();
        if (remaining <= 0 || (cancel && cancel->load())) break;
        const int slice = int(std::min<std::int64_t>(remaining, 20));
        clock.waitBegins(WaitKind::ModemText, slice);
        m_port->waitForReadyRead(slice);
    }
    // Bytes arriving after the read ended are dropped, so the next text or frame starts from an
    // empty port.
    m_port->clear();
    return text;
}
