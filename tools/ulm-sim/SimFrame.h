#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The simulator's own reading and writing of the meter protocol, kept apart from the program's
// link code so that a fault in one is caught by the other.
namespace sim {

struct Request {
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::uint8_t subCode = 0;
    std::vector<std::uint8_t> data;
    int wireBytes = 0;  // the whole request frame, for pacing
};

// Collects request frames from a byte stream: 0x55, address, its complement, command, sub-code,
// length, data, checksum. Bytes that do not start a frame, frames with a wrong complement or
// checksum are dropped and counted.
class RequestParser {
public:
    // Feeds bytes; complete, sound requests are appended to `out`.
    void feed(const std::uint8_t* bytes, std::size_t count, std::vector<Request>& out);
    void reset() { m_frame.clear(); }
    std::uint64_t rejected() const { return m_rejected; }

private:
    std::vector<std::uint8_t> m_frame;
    std::uint64_t m_rejected = 0;
};

// The checksum both directions use: NOT of the 8-bit sum.
std::uint8_t checksumOf(const std::uint8_t* bytes, std::size_t count);

// A reply frame: 0xAA, address, complement, byte 3, byte 4, length, data, checksum.
std::vector<std::uint8_t> buildReply(std::uint8_t address, std::uint8_t b3, std::uint8_t b4,
                                     const std::vector<std::uint8_t>& data);
// A request frame, for the simulator's own clients (benchmark reference, tests).
std::vector<std::uint8_t> buildRequest(std::uint8_t address, std::uint8_t command,
                                       std::uint8_t subCode, const std::vector<std::uint8_t>& data);
// Checks a reply frame and returns its data.
std::optional<std::vector<std::uint8_t>> parseReply(const std::vector<std::uint8_t>& frame);

}  // namespace sim
