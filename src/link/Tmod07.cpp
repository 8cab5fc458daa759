/*
 * Runs the link's frame protocol over a LinkTransport, from opening a port or connection up to the
 * command set. Each command fills request bytes 3 onward and calls Transact, which stamps the
 * header and checksum. Transact then repeats SendFrame and receiveAnswer for the clamped number of
 * tries, with pauses between them. ReceiveFrame assembles one reply within time budgets derived
 * from the packet and byte time-outs. Each step leaves its result in m_errorCode, which the next
 * step reads.
 */
#include "link/Tmod07.h"

#include <QDateTime>
#include <algorithm>
#include <cstring>

#include "core/PollHeartbeat.h"
#include "link/SerialTransport.h"
#include "link/TcpTransport.h"

// Codes outside the list still get the fallback text with their number, so 7 gives that text
// followed by " [7]".
QString LinkErrorText(int code) {
    if (code == 0) return QString();
    QString text;
    switch (code) {
        case LinkSendError:
            text = QStringLiteral("Ошибка посылки пакета");
            break;
        case LinkTimeout:
            text = QStringLiteral("Тайм-аут");
            break;
        case LinkBadSize:
            text = QStringLiteral("Неверный размер пакета");
            break;
        case LinkBadChecksum:
            text = QStringLiteral("Неверная контрольная сумма пакета");
            break;
        case LinkBadAddress:
            text = QStringLiteral("Неверный адрес");
            break;
        case LinkCancelled:
            text = QStringLiteral("Прервано пользователем");
            break;
        case LinkPortInitError:
            text = QStringLiteral("Ошибка инициализации порта");
            break;
        case LinkInvalidSocket:
            text = QStringLiteral("Ошибка INVALID_SOCKET операции чтения/записи");
            break;
        case LinkSocketInitError:
            text = QStringLiteral("Ошибка инициализации WinSock");
            break;
        case LinkConnectError:
            text = QStringLiteral("Ошибка соединения WinSock");
            break;
        case LinkBadIpAddress:
            text = QStringLiteral("Неверный формат IP-адреса");
            break;
        default:
            text = QStringLiteral("Неизвестная ошибка");
            break;
    }
    return text + QStringLiteral(" [") + QString::number(code) + u']';
}

Tmod07::Tmod07(LinkClock& clock)
    : m_clock(clock), m_request(kBufferSize, 0), m_reply(kBufferSize, 0) {}

Tmod07::~Tmod07() {
    Close();
}

void Tmod07::SetHost(const QString& host) {
    if (!host.isEmpty() && host.contains(u'.')) {
        m_host = host;
        m_hostRejected = false;
    } else {
        m_hostRejected = true;
    }
}

bool Tmod07::Open(std::uint8_t port, std::int32_t baudRate) {
    // Any earlier transport is released first, and the error is cleared so the result is this
    // open's own.
    Close();
    m_errorCode = 0;
    return m_tcpMode ? openTcp() : openSerial(port, baudRate);
}

bool Tmod07::openSerial(std::uint8_t port, std::int32_t baudRate) {
    // Without a namer, the number maps to the platform default: port 1 becomes COM1 or /dev/ttyS0.
    const QString name = m_portNamer ? m_portNamer(port) :
#ifdef Q_OS_WIN
                                     QStringLiteral("COM%1").arg(port);
#else
                                     QStringLiteral("/dev/ttyS%1").arg(int(port) - 1);
#endif
    auto transport = SerialTransport::open(name, baudRate);
    if (!transport) {
        m_errorCode = LinkPortInitError;
        return false;
    }
    m_transport = std::move(transport);
    return true;
}

bool Tmod07::openTcp() {
    if (m_host.isEmpty() || m_hostRejected) {
        m_errorCode = LinkBadIpAddress;
        return false;
    }
    int code = 0;
    auto transport =
        TcpTransport::connect(m_host, m_tcpPort, m_connectTimeoutMs, m_clock, m_cancel, &code);
    if (!transport) {
        // The transport's own code is passed on: 111 or 105.
        m_errorCode = code;
        return false;
    }
    m_transport = std::move(transport);
    return true;
}

void Tmod07::Close() {
    m_transport.reset();
}

void Tmod07::AttachTransport(std::unique_ptr<LinkTransport> transport, bool tcp) {
    Close();
    m_transport = std::move(transport);
    m_tcpMode = tcp;
}

void Tmod07::Transact(std::uint8_t address) {
    ++m_counters.requests;
    // Bytes 0 to 2 are rewritten on every call: start byte 0x55, the address and its complement,
    // so address 3 gives 0xFC.
    m_request[0] = 0x55;
    m_request[1] = address;
    m_request[2] = static_cast<std::uint8_t>(~address);
    // Byte 5 is the data length n set by the caller; the frame is 7 + n bytes, with the checksum
    // last.
    const int n = m_request[5];
    std::uint8_t sum = 0;
    // The checksum is the complement of the 8-bit sum of bytes 0 through 5+n. For the header-only
    // frame 0x55, 3, 0xFC, 0, 0, 0, the sum is 0x154, held as 0x54, so the checksum is 0xAB.
    for (int i = 0; i <= 5 + n; ++i) sum = static_cast<std::uint8_t>(sum + m_request[i]);
    m_request[6 + n] = static_cast<std::uint8_t>(~sum);

    // A hand-edited list may hold 0 tries; the request is still sent once, so its outcome is its
    // own.
    const int tries = std::clamp(m_tries, 1, kMaxTries);
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // A request with many long tries is still a sign of life for the service watchdog.
        pollheartbeat::beat();
        if (Cancelled()) {
            m_errorCode = LinkCancelled;
            return;
        }
        ++m_counters.tries;
        SendFrame(n + 7);
        receiveAnswer(address);
        // Success and cancellation end at once; any other failure goes on to the next try.
        if (m_errorCode == 0 || m_errorCode == LinkCancelled) return;
        // The pause is the packet time-out rounded down to 20 ms steps, plus one step: 1000 gives
        // 1020 ms, 1010 gives 1020 ms, and 0 gives 20 ms. No pause follows the last try.
        if (attempt < tries && !pause((std::int64_t(m_packetTimeout) / 20 + 1) * 20)) {
            m_errorCode = LinkCancelled;
            return;
        }
    }
}

bool Tmod07::answersRequest(std::uint8_t address) const {
    // Byte 1 of the reply is the replying address, and byte 3 must repeat the request's command
    // code.
    return m_reply[1] == address && m_reply[3] == m_request[3];
}

void Tmod07::receiveAnswer(std::uint8_t address) {
    // On a shared bus another meter's reply (a late one, or one to another session) can come
    // before this request's: it is refused, never taken as this request's data, and the wait
    // goes on for the answer, a few foreign replies at most. Without an answer the try fails
    // with code 5.
    for (int foreign = 0;; ++foreign) {
        ReceiveFrame();
        if (m_errorCode != 0) {
            // A time-out after a foreign reply means the meter's own answer never came, so the try
            // is reported as a bad address rather than a time-out.
            if (foreign > 0 && m_errorCode == LinkTimeout) m_errorCode = LinkBadAddress;
            return;
        }
        if (answersRequest(address)) return;
        ++m_counters.foreignReplies;
        // foreign runs from 0, so the fifth consecutive foreign reply ends the try.
        if (foreign == kMaxForeignReplies) {
            m_errorCode = LinkBadAddress;
            return;
        }
    }
}

bool Tmod07::pause(std::int64_t ms) {
    const std::int64_t end = m_clock.nowMs() + ms;
    // The time left is re-read from the clock on each pass, so the slices never add up to more
    // than ms.
    for (std::int64_t left = ms; left > 0; left = end - m_clock.nowMs()) {
        if (Cancelled()) return false;
        const int slice = int(std::min<std::int64_t>(left, LinkClock::kWaitSliceMs));
        m_clock.waitBegins(WaitKind::TriesPause, slice);
        m_clock.sleepMs(slice);
    }
    return !Cancelled();
}

Tmod07::ByteWait Tmod07::waitForByte(std::uint8_t* byte, std::int64_t deadline) {
    for (;;) {
        if (Cancelled()) return ByteWait::Cancelled;
        const std::int64_t now = m_clock.nowMs();
        // Each slice ends at the deadline or 100 ms on, whichever comes first, so the cancel flag
        // is checked between slices.
        const std::int64_t sliceEnd = std::min(deadline, now + LinkClock::kWaitSliceMs);
        m_clock.waitBegins(WaitKind::Reply, std::max<std::int64_t>(0, sliceEnd - now));
        // Without a transport the slice is slept through, so the receiver still times out after
        // its budget.
        if (!m_transport) {
            m_clock.sleepMs(int(std::max<std::int64_t>(0, sliceEnd - now)));
        } else if (m_transport->readByte(byte, m_clock, sliceEnd)) {
            return ByteWait::Byte;
        }
        // A readByte that gives up before the overall deadline loops again rather than ending the
        // wait early.
        if (m_clock.nowMs() >= deadline) return ByteWait::Timeout;
    }
}

void Tmod07::SendFrame(int length) {
    // Lengths above 255 wrap: 263 is sent as 7 bytes.
    const int count = length & 0xFF;  // the length handed to the transport is held in 8 bits
    if (!m_transport) {
        m_errorCode = m_tcpMode ? LinkInvalidSocket : LinkSendError;
        return;
    }
    const int written = m_transport->writeBytes(m_request.data(), count);
    // A negative result carries a link error code, which is stored as a positive number: -101
    // becomes 101.
    if (written < 0)
        m_errorCode = -written;
    else
        m_errorCode = written == count ? LinkOk : LinkSendError;
}

int Tmod07::ReceiveFrame() {
    // On a serial link with no transport, the receiver still runs and times out through
    // waitForByte.
    if (!m_transport && m_tcpMode) {
        m_errorCode = LinkInvalidSocket;
        return 0;
    }
    // The budget of the described receiver: (limit div 10) div 2 + 1 passes, each one read
    // attempt and a 20 ms sleep. Waiting on the transport takes a byte the moment it comes.
    const std::int64_t perPass = 20 + (m_transport ? m_transport->readAttemptMs() : 0);
    // Each pass costs 20 ms plus the transport's read attempt. A 1000 ms limit on a serial port
    // gives (1000/10/2 + 1) × 45 = 2295 ms; on TCP it gives 51 × 20 = 1020 ms.
    auto budget = [&](std::uint32_t limit) { return (std::int64_t(limit) / 10 / 2 + 1) * perPass; };
    const std::int64_t startBudget = budget(m_packetTimeout);
    const std::int64_t startWaitEnd = m_clock.nowMs() + kNoiseWaitFactor * startBudget;
    int expected = 7;
    int count = 0;
    while (count < expected) {
        // A peer that streams bytes has one waiting at every read; the bound is kept here.
        if (count == 0 && m_clock.nowMs() >= startWaitEnd) {
            m_errorCode = LinkTimeout;
            return count;
        }
        // The first byte gets the packet budget, capped at the overall start-byte end; each later
        // byte gets the byte time-out budget from now.
        const std::int64_t deadline = count == 0
                                          ? std::min(m_clock.nowMs() + startBudget, startWaitEnd)
                                          : m_clock.nowMs() + budget(m_byteTimeout);
        std::uint8_t byte = 0;
        const ByteWait got = waitForByte(&byte, deadline);
        if (got != ByteWait::Byte) {
            m_errorCode = got == ByteWait::Cancelled ? LinkCancelled : LinkTimeout;
            return count;
        }
        m_reply[count] = byte;
        // Byte 5 is the data length, and the whole reply is that plus 7, so a length over 70
        // exceeds kMaxReply and is refused at once.
        if (count == 5) {
            expected = int(byte) + 7;
            if (expected > kMaxReply) {
                m_errorCode = LinkBadSize;
                return count + 1;
            }
        }
        // Byte 2 must be the complement of byte 1; the check runs as soon as it arrives, so a
        // corrupted header ends the receive early.
        if (count == 2 && m_reply[2] != static_cast<std::uint8_t>(~m_reply[1])) {
            m_errorCode = LinkBadAddress;
            return count + 1;
        }
        // Only 0xAA starts a reply; any other first byte is counted as noise and overwritten, and
        // count stays at 0.
        if (count == 0) {
            if (byte == 0xAA)
                count = 1;
            else
                ++m_counters.noiseBytes;
        } else {
            ++count;
        }
    }
    std::uint8_t sum = 0;
    // The reply checksum covers every byte before the last, with the same complement-of-sum rule
    // as for requests.
    for (int i = 0; i <= expected - 2; ++i) sum = static_cast<std::uint8_t>(sum + m_reply[i]);
    m_errorCode =
        static_cast<std::uint8_t>(~sum) == m_reply[expected - 1] ? LinkOk : LinkBadChecksum;
    return count;
}

void Tmod07::WriteText(const QByteArray& text, int ending) {
    if (m_tcpMode) return;
    QByteArray bytes = text;
    if (ending == kTextEndingCr) bytes += '\r';
    if (ending == kTextEndingCrLf) bytes += "\r\n";
    // Lengths wrap modulo 256, so a 260-byte text with its ending becomes 4 bytes.
    bytes.truncate(bytes.size() % 256);  // the count handed to the write is held in 8 bits
    if (!m_transport || !m_transport->hasTextChannel()) {
        m_errorCode = LinkTimeout;
        return;
    }
    m_errorCode = m_transport->writeText(bytes) ? LinkOk : LinkTimeout;
}

QByteArray Tmod07::ReadText() {
    if (m_tcpMode || !m_transport || !m_transport->hasTextChannel()) return {};
    return m_transport->readText(m_clock, m_cancel);
}

QString Tmod07::Identify(std::uint8_t address) {
    // Command 0 with no data; the reply's data bytes, as many as byte 5 says, are read as Latin-1
    // text.
    m_request[3] = 0;
    m_request[4] = 0;
    m_request[5] = 0;
    Transact(address);
    if (m_errorCode != 0) return QString();
    return QString::fromLatin1(reinterpret_cast<const char*>(m_reply.data() + 6), m_reply[5]);
}

void Tmod07::readBlock(std::uint8_t address, std::uint8_t command, std::uint8_t sub,
                       const std::uint8_t* data, int dataCount, int expected, std::uint8_t* out) {
    m_request[3] = command;
    m_request[4] = sub;
    m_request[5] = static_cast<std::uint8_t>(dataCount);
    std::memcpy(m_request.data() + 6, data, static_cast<std::size_t>(dataCount));
    Transact(address);
    if (m_errorCode != 0) return;
    // Never hand on bytes that did not come from the meter.
    if (m_reply[5] < expected) {
        m_errorCode = LinkBadSize;
        return;
    }
    std::memcpy(out, m_reply.data() + 6, static_cast<std::size_t>(expected));
}

void Tmod07::ReadRegisters(std::uint8_t address, std::uint8_t start, std::uint8_t count,
                           std::uint8_t* out) {
    const std::uint8_t data[2] = {start, count};
    // Sub-code 2 with start and count; the count is also the number of bytes expected back.
    readBlock(address, 15, 2, data, 2, count, out);
}

void Tmod07::ReadMeasurements(std::uint8_t address, std::uint16_t start, std::uint8_t count,
                              std::uint8_t* out) {
    // The 16-bit start goes high byte first, then low byte, then the count: 0x0102 gives 0x01,
    // 0x02.
    const std::uint8_t data[3] = {std::uint8_t(start >> 8), std::uint8_t(start), count};
    readBlock(address, 12, 1, data, 3, count, out);
}

void Tmod07::ReadArchive(std::uint8_t address, std::uint16_t start, std::uint8_t count,
                         std::uint8_t* out) {
    const std::uint8_t data[3] = {std::uint8_t(start >> 8), std::uint8_t(start), count};
    readBlock(address, 15, 3, data, 3, count, out);
}

void Tmod07::ReadSettings(std::uint8_t address, std::uint16_t start, std::uint8_t count,
                          std::uint8_t* out) {
    m_request[3] = 15;
    m_request[4] = 1;
    m_request[5] = 3;
    m_request[6] = std::uint8_t(start >> 8);
    m_request[7] = std::uint8_t(start);
    m_request[8] = count;
    Transact(address);
    if (m_errorCode != 0) return;
    // The meter's own length counts, but never more than the caller's block holds.
    const int n = std::min<int>(m_reply[5], count);
    std::memcpy(out, m_reply.data() + 6, static_cast<std::size_t>(n));
}

void Tmod07::SetClock(std::uint8_t address) {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    // Qt numbers Monday 1 to Sunday 7; % 7 turns Sunday into 0 and keeps the others.
    SetClockTo(address, d.year(), d.month(), d.day(), d.dayOfWeek() % 7, t.hour(), t.minute(),
               t.second());
}

void Tmod07::SetClockTo(std::uint8_t address, int year, int month, int day, int dayOfWeek, int hour,
                        int minute, int second) {
    // Packs two decimal digits into one byte: 59 becomes 0x59. Only the year's last two digits are
    // kept.
    auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) * 16 + v % 10); };
    // Command 1, sub-code 0x82, 7 data bytes: second, minute, hour, weekday, day, month, year.
    const std::uint8_t bytes[10] = {1,
                                    0x82,
                                    7,
                                    bcd(second),
                                    bcd(minute),
                                    bcd(hour),
                                    std::uint8_t(dayOfWeek),
                                    bcd(day),
                                    bcd(month),
                                    bcd(year % 100)};
    SendCommand(address, bytes, 10);
}

void Tmod07::SendCommand(std::uint8_t address, const std::uint8_t* bytes, int count) {
    // The bytes go in from request byte 3 as command, sub-code, length and data, with the copy
    // clamped to the buffer; Transact reads the length from byte 5.
    std::memcpy(m_request.data() + 3, bytes,
                static_cast<std::size_t>(std::clamp(count, 0, kBufferSize - 4)));
    Transact(address);
}

void Tmod07::ResetIntegrators(std::uint8_t address) {
    // Command 14, sub-code 3, no data.
    const std::uint8_t bytes[3] = {14, 3, 0};
    SendCommand(address, bytes, 3);
}
