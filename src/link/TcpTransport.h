#pragma once

#include <QString>
#include <memory>

#include "link/LinkTransport.h"

class QTcpSocket;

// A TCP connection to an Ethernet-to-serial converter. Coalescing is off, so a request leaves at
// once; reads wait on the socket until their deadline.
class TcpTransport final : public LinkTransport {
public:
    // Connects to a dotted IPv4 address. On failure returns null with `code` set: 111 for an
    // address that is not dotted IPv4, 105 when the connection is refused, not made in time, or
    // given up because `cancel` was set (looked at every slice of the wait).
    static std::unique_ptr<TcpTransport> connect(const QString& host, quint16 port, int timeoutMs,
                                                 LinkClock& clock, const std::atomic<bool>* cancel,
                                                 int* code);
    ~TcpTransport() override;

    // The address a host text reaches, in its one dotted form ("127.0.0.1" for "127.1",
    // "0x7f.0.0.1" or " 127.000.000.001"); empty when the text is no IPv4 address the link takes.
    static QString ReachedAddress(const QString& host);

    // Bytes left over from an earlier exchange (a late reply, the rest of a refused frame) are
    // discarded first, so they are never taken as the reply to this request. At most
    // kMaxDrainBytes are discarded: a peer that never stops sending cannot hold the write.
    int writeBytes(const std::uint8_t* data, int count) override;
    bool readByte(std::uint8_t* byte, LinkClock& clock, std::int64_t deadlineMs) override;
    int readAttemptMs() const override { return 0; }

    static constexpr qint64 kMaxDrainBytes = 64 * 1024;

private:
    explicit TcpTransport(std::unique_ptr<QTcpSocket> socket);
    std::unique_ptr<QTcpSocket> m_socket;
};
