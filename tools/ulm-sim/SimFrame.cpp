/*
 * Reads and writes meter protocol frames apart from the program's own link code. The request
 * parser serves the simulator side, the builders cover both directions, and a strict reply checker
 * serves the simulator's own clients. All of them use checksumOf.
 */
#include "SimFrame.h"

namespace sim {

std::uint8_t checksumOf(const std::uint8_t* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    // 0x55, 0x01, 0xFE, 0x00, 0x00, 0x00 sum to 0x154, and the inverted low byte is 0xAB.
    return static_cast<std::uint8_t>(~sum & 0xFF);
}

void RequestParser::feed(const std::uint8_t* bytes, std::size_t count, std::vector<Request>& out) {
    // m_frame persists between calls, so a frame split across reads is put back together.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (m_frame.empty() && b != 0x55) {
            ++m_rejected;
            continue;
        }
        m_frame.push_back(b);
        // A bad complement drops the whole partial frame, header included; the search for 0x55
        // resumes at the next byte.
        if (m_frame.size() == 3 && m_frame[2] != static_cast<std::uint8_t>(~m_frame[1])) {
            ++m_rejected;
            m_frame.clear();
            continue;
        }
        if (m_frame.size() < 7) continue;
        // Six header bytes, the data and one checksum byte, so a length of 0 gives a 7-byte frame.
        const std::size_t total = std::size_t(m_frame[5]) + 7;
        if (m_frame.size() < total) continue;
        if (checksumOf(m_frame.data(), total - 1) == m_frame[total - 1]) {
            Request r;
            r.address = m_frame[1];
            r.command = m_frame[3];
            r.subCode = m_frame[4];
            r.data.assign(m_frame.begin() + 6, m_frame.begin() + 6 + m_frame[5]);
            r.wireBytes = int(total);
            out.push_back(std::move(r));
        } else {
            ++m_rejected;
        }
        m_frame.clear();
    }
}

std::vector<std::uint8_t> buildReply(std::uint8_t address, std::uint8_t b3, std::uint8_t b4,
                                     const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> f = {0xAA, address, static_cast<std::uint8_t>(~address),
                                   b3,   b4,      static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(checksumOf(f.data(), f.size()));
    return f;
}

std::vector<std::uint8_t> buildRequest(std::uint8_t address, std::uint8_t command,
                                       std::uint8_t subCode,
                                       const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> f = {0x55,    address, static_cast<std::uint8_t>(~address),
                                   command, subCode, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(checksumOf(f.data(), f.size()));
    return f;
}

std::optional<std::vector<std::uint8_t>> parseReply(const std::vector<std::uint8_t>& frame) {
    // Unlike the parser, this needs exactly one frame with nothing around it, and it returns only
    // the data.
    if (frame.size() < 7 || frame[0] != 0xAA || frame[2] != static_cast<std::uint8_t>(~frame[1]))
        return std::nullopt;
    const std::size_t total = std::size_t(frame[5]) + 7;
    if (frame.size() != total || checksumOf(frame.data(), total - 1) != frame[total - 1])
        return std::nullopt;
    return std::vector<std::uint8_t>(frame.begin() + 6, frame.end() - 1);
}

}  // namespace sim
