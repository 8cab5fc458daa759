#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

// Ways a reply can go wrong on the line.
enum class Fault {
    None,
    NoReply,       // the meter stays silent
    Noise,         // bytes other than 0xAA before the reply
    Complement,    // byte 2 is not the complement of byte 1
    Checksum,      // wrong checksum
    Oversize,      // length byte above 70
    Late,          // the reply comes after the client gave up waiting
    Drop,          // the connection is closed instead of answering (TCP)
    WrongAddress,  // a well-formed reply from another address
    Count
};

const char* faultName(Fault fault);
std::optional<Fault> faultByName(const std::string& name);

// Which fault the next reply gets: scripted faults first, in order, then each class by its
// probability. Thread-safe; counts what it applied.
class FaultPlan {
public:
    explicit FaultPlan(std::uint32_t seed = 12345) : m_rng(seed) {}

    void setProbability(Fault fault, double probability);
    void setAll(double probabilityEach);
    void script(Fault fault, int times = 1);
    void clear();
    void reseed(std::uint32_t seed) {
        std::lock_guard lock(m_mutex);
        m_rng.seed(seed);
    }
    void setLateMs(int ms) { m_lateMs = ms; }
    int lateMs() const { return m_lateMs; }

    Fault next();
    std::uint64_t applied(Fault fault) const;

    // Returns the bytes to send for a sound reply frame under a fault (empty: send nothing),
    // and the extra delay before them.
    std::vector<std::uint8_t> shape(std::vector<std::uint8_t> frame, Fault fault, int* delayMs);

private:
    mutable std::mutex m_mutex;
    std::array<double, std::size_t(Fault::Count)> m_probability{};
    std::array<std::uint64_t, std::size_t(Fault::Count)> m_applied{};
    std::deque<Fault> m_script;
    std::mt19937 m_rng;
    int m_lateMs = 300;
};

}  // namespace sim
