#pragma once

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "link/LinkClock.h"
#include "link/LinkTransport.h"

// Link error codes; ErrorText turns them into the program's texts.
enum LinkError : std::int32_t {
    LinkOk = 0,
    LinkSendError = 1,
    LinkTimeout = 2,
    LinkBadSize = 3,
    LinkBadChecksum = 4,
    LinkBadAddress = 5,
    LinkCancelled = 10,
    LinkPortInitError = 100,
    LinkInvalidSocket = 101,
    LinkSocketInitError = 102,
    LinkConnectError = 105,
    LinkBadIpAddress = 111,
};

// Text of a link error code followed by " [code]"; the empty text for 0.
QString LinkErrorText(int code);

// The link object: one connection to one meter at a time, over a serial port (direct line or
// modem) or a TCP converter. Builds request frames, sends them with tries and pauses, and
// receives replies byte by byte within their time budgets. Every operation leaves its outcome
// in ErrorCode() and never throws.
//
// A link object belongs to the thread that uses it (the poll thread, or the main thread for the
// report snapshot and the new-cycle command); its transport is created and used on that thread.
class Tmod07 {
public:
    static constexpr int kBufferSize = 32768;
    static constexpr int kMaxReply = 77;
    static constexpr int kTextEndingNone = 0, kTextEndingCr = 1, kTextEndingCrLf = 2;
    // Limits of the timing values, whatever a hand-edited device list holds: the device dialog's
    // own ranges (time-outs up to 10 s, 1 to 100 tries), enough for any real line or modem.
    static constexpr std::uint32_t kMaxTimeoutMs = 10000;
    static constexpr std::int32_t kMaxTries = 100;
    // Noise before a reply's start byte restarts the wait for it, but the whole wait for the
    // start byte ends at the latest after this many times its budget, so a peer that streams
    // noise cannot hold a request.
    static constexpr int kNoiseWaitFactor = 4;
    // Replies of other meters (or to other commands) skipped while one request waits for its own.
    static constexpr int kMaxForeignReplies = 4;

    explicit Tmod07(LinkClock& clock = SteadyLinkClock::instance());
    ~Tmod07();
    Tmod07(const Tmod07&) = delete;
    Tmod07& operator=(const Tmod07&) = delete;

    // Timing and transport settings, copied from a device record before each meter.
    // Time-outs above kMaxTimeoutMs count as kMaxTimeoutMs; tries are taken between 1 and
    // kMaxTries when a request is sent.
    void SetByteTimeout(std::uint32_t ms) { m_byteTimeout = std::min(ms, kMaxTimeoutMs); }
    void SetPacketTimeout(std::uint32_t ms) { m_packetTimeout = std::min(ms, kMaxTimeoutMs); }
    void SetTries(std::int32_t tries) { m_tries = tries; }
    void SetTcpMode(bool tcp) { m_tcpMode = tcp; }
    void SetTcpPort(std::uint16_t port) { m_tcpPort = port; }
    // Keeps the text only when it is not empty and holds a point; otherwise the earlier host
    // stays, but the next TCP open fails with 111 rather than reach the earlier meter's address.
    void SetHost(const QString& host);
    // Serial port number to device name (the settings' [Ports] or the platform's default).
    void SetPortNamer(std::function<QString(int)> namer) { m_portNamer = std::move(namer); }
    // Bound on a TCP connect, instead of the system's minutes-long default.
    void SetConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    // A flag that ends every wait of the link within kWaitSliceMs (the poll thread's stop
    // request): a reply wait or the pause between tries ends with code 10, a TCP connect with
    // 105, a modem text read with what has come so far.
    void SetCancelFlag(const std::atomic<bool>* cancel) { m_cancel = cancel; }
    bool Cancelled() const { return m_cancel && m_cancel->load(); }

    bool Open(std::uint8_t port, std::int32_t baudRate);
    void Close();
    bool IsOpen() const { return m_transport != nullptr; }
    // Hands the link an already open transport (tests, fuzzing).
    void AttachTransport(std::unique_ptr<LinkTransport> transport, bool tcp);

    // Frame layer. The caller fills request bytes 3.. (command, sub-code, length, data).
    // A sound reply from another address or to another command is never taken: the wait goes on
    // for the request's own reply, and the try fails with code 5 when none comes.
    void Transact(std::uint8_t address);
    void SendFrame(int length);
    int ReceiveFrame();

    std::int32_t ErrorCode() const { return m_errorCode; }
    QString ErrorText() const { return LinkErrorText(m_errorCode); }
    std::uint8_t* Request() { return m_request.data(); }
    const std::uint8_t* Reply() const { return m_reply.data(); }

    // Modem text channel (serial only; on TCP nothing is written or read and ErrorCode stays).
    void WriteText(const QByteArray& text, int ending);
    QByteArray ReadText();

    // Command set. Data is copied only on success; otherwise `out` is left as it was.
    QString Identify(std::uint8_t address);
    void ReadRegisters(std::uint8_t address, std::uint8_t start, std::uint8_t count,
                       std::uint8_t* out);
    void ReadMeasurements(std::uint8_t address, std::uint16_t start, std::uint8_t count,
                          std::uint8_t* out);
    // Copies as many bytes as the reply's length byte says.
    void ReadSettings(std::uint8_t address, std::uint16_t start, std::uint8_t count,
                      std::uint8_t* out);
    void ReadArchive(std::uint8_t address, std::uint16_t start, std::uint8_t count,
                     std::uint8_t* out);
    // Sets the meter clock from the computer's local time (or `when`, for tests).
    void SetClock(std::uint8_t address);
    void SetClockTo(std::uint8_t address, int year, int month, int day, int dayOfWeek, int hour,
                    int minute, int second);
    void SendCommand(std::uint8_t address, const std::uint8_t* bytes, int count);
    void ResetIntegrators(std::uint8_t address);

    // Counters of what the receiver rejected, for diagnostics and benchmarks.
    struct Counters {
        std::uint64_t requests = 0;
        std::uint64_t tries = 0;
        std::uint64_t noiseBytes = 0;
        std::uint64_t foreignReplies = 0;  // sound replies that did not answer the request
    };
    const Counters& counters() const { return m_counters; }

    // Test view of the stored host text.
    const QString& host() const { return m_host; }

private:
    enum class ByteWait { Byte, Timeout, Cancelled };
    // Waits for one byte until `deadline`, in slices, watching the cancel flag.
    ByteWait waitForByte(std::uint8_t* byte, std::int64_t deadline);
    // Whether the reply received comes from `address` and answers the request's command.
    bool answersRequest(std::uint8_t address) const;
    // Receives the reply that answers the request sent to `address`, past foreign ones.
    void receiveAnswer(std::uint8_t address);
    // Sleeps `ms` in slices; false when cancelled.
    bool pause(std::int64_t ms);
    bool openSerial(std::uint8_t port, std::int32_t baudRate);
    bool openTcp();
    // Sends a read request with `dataCount` data bytes already in the request and copies
    // `expected` reply bytes; a shorter reply is a failure (code 3).
    void readBlock(std::uint8_t address, std::uint8_t command, std::uint8_t sub,
                   const std::uint8_t* data, int dataCount, int expected, std::uint8_t* out);

    LinkClock& m_clock;
    std::unique_ptr<LinkTransport> m_transport;
    bool m_tcpMode = false;
    std::int32_t m_errorCode = 0;
    std::uint32_t m_byteTimeout = 0;
    std::uint32_t m_packetTimeout = 0;
    std::int32_t m_tries = 0;
    QString m_host;
    bool m_hostRejected = false;
    std::uint16_t m_tcpPort = 0;
    int m_connectTimeoutMs = 3000;
    std::function<QString(int)> m_portNamer;
    const std::atomic<bool>* m_cancel = nullptr;
    std::vector<std::uint8_t> m_request;
    std::vector<std::uint8_t> m_reply;
    Counters m_counters;
};
