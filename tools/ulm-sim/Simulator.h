#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Faults.h"
#include "MeterModel.h"

namespace sim {

// Modem behaviour on a pseudo-terminal line.
struct ModemConfig {
    bool enabled = false;
    // Answer to each dial in turn ("connect", "busy", "nocarrier", "silent"); the last repeats,
    // or the whole list does when `cycleAnswers` is set.
    std::vector<std::string> answers = {"connect"};
    bool cycleAnswers = false;
    // Chosen to fall between the program's answer reads, which clear what they leave behind.
    int dialDelayMs = 2500;
    bool echo = true;
};

// What answers on a TCP line: meters, or a hostile peer that is no meter at all.
enum class Peer {
    Meters,
    NoiseStream,    // streams random bytes (never 0xAA) as fast as the connection takes them
    Drip,           // one 0x00 every 100 ms, for ever
    Silent,         // accepts and reads, never answers
    ResetOnAccept,  // accepts and resets the connection at once
};
const char* peerName(Peer peer);

struct LineConfig {
    // TCP: port on 127.0.0.1 (0 = any free port). Pseudo-terminal: a stable symlink name.
    bool tcp = true;
    int tcpPort = 0;
    std::string ptyLink;
    // Pseudo-terminal pacing: bytes take 10 bits of this baud rate on the wire (0 = unpaced).
    int baud = 0;
    Peer peer = Peer::Meters;  // TCP lines only
    // Every reply starts this long after its request, as on a slow line or a busy converter.
    int replyDelayMs = 0;
    // TCP: every connection hears every reply of the line's meters, as every client of a
    // converter hears its RS-485 bus (a converter that forwards the bus to all its sessions).
    bool sharedBus = false;
    ModemConfig modem;
    std::vector<MeterConfig> meters;
};

class Line;

// Simulated meters on simulated lines: TCP ports (like an Ethernet-to-serial converter with
// several meters on its RS-485 side) and pseudo-terminals (a serial line or a modem). Every line
// serves on its own threads until stop().
class Simulator {
public:
    Simulator();
    ~Simulator();

    // Starts a line; returns false with a message when it cannot.
    bool addLine(const LineConfig& config, std::string* error);
    // The TCP port or pseudo-terminal path of line i, as started.
    int tcpPort(std::size_t line) const;
    std::string ptyPath(std::size_t line) const;
    std::size_t lineCount() const { return m_lines.size(); }

    // The first meter with this address on any line.
    MeterModel* meter(std::uint8_t address);
    FaultPlan& faults() { return m_faults; }
    std::uint64_t requestsServed() const { return m_served.load(); }
    std::uint64_t dials() const { return m_dials.load(); }
    // Requests that came on a line while one of its meters was still answering another request
    // (a client that talks over the line's half-duplex wire), over all lines or on line i.
    std::uint64_t overlaps() const;
    std::uint64_t overlaps(std::size_t line) const;
    // Requests answered on line i.
    std::uint64_t served(std::size_t line) const;
    std::uint64_t hangups() const { return m_hangups.load(); }

    void stop();

    // While held, every request that reaches a meter waits before it is answered (tests: the
    // program is kept at a known point of its turn). requestsHeld counts the requests that waited.
    void holdReplies(bool hold);
    std::uint64_t requestsHeld() const;

private:
    friend class Line;
    void waitWhileHeld();
    mutable std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    bool m_hold = false;
    bool m_stopping = false;
    std::uint64_t m_held = 0;
    FaultPlan m_faults;
    std::vector<std::unique_ptr<Line>> m_lines;
    std::atomic<std::uint64_t> m_served{0};
    std::atomic<std::uint64_t> m_dials{0};
    std::atomic<std::uint64_t> m_hangups{0};
};

}  // namespace sim
