// libFuzzer target: the link's reply receiver and command reads, fed from a memory transport.
// Input: byte 0 = tries, byte 1 = packet timeout / 10, byte 2 = byte timeout / 10, byte 3 = which
// command; the rest is the byte stream from the "meter", where 0xFE 0xNN stands for a pause of
// NN * 10 ms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "link/Tmod07.h"

namespace {

class FuzzClock final : public LinkClock {
public:
    std::int64_t nowMs() override { return now; }
    void sleepMs(int ms) override { now += ms; }
    std::int64_t now = 0;
};

class StreamTransport final : public LinkTransport {
public:
    StreamTransport(FuzzClock& clock, const std::uint8_t* data, std::size_t size) : m_clock(clock) {
        std::int64_t t = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == 0xFE && i + 1 < size) {
                t += data[++i] * 10;
                continue;
            }
            m_bytes.push_back({t, data[i]});
        }
    }
    int writeBytes(const std::uint8_t*, int count) override { return count; }
    bool readByte(std::uint8_t* byte, LinkClock&, std::int64_t deadline) override {
        if (!m_bytes.empty() && m_bytes.front().first <= deadline) {
            if (m_bytes.front().first > m_clock.now) m_clock.now = m_bytes.front().first;
            *byte = m_bytes.front().second;
            m_bytes.pop_front();
            return true;
        }
        if (deadline > m_clock.now) m_clock.now = deadline;
        return false;
    }
    int readAttemptMs() const override { return 0; }

private:
    FuzzClock& m_clock;
    std::deque<std::pair<std::int64_t, std::uint8_t>> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    FuzzClock clock;
    Tmod07 link(clock);
    link.AttachTransport(std::make_unique<StreamTransport>(clock, data + 4, size - 4), true);
    link.SetTries(data[0] % 5);
    link.SetPacketTimeout(std::uint32_t(data[1]) * 10);
    link.SetByteTimeout(std::uint32_t(data[2]) * 10);
    std::uint8_t out[80];
    switch (data[3] % 5) {
        case 0:
            link.Identify(1);
            break;
        case 1:
            link.ReadRegisters(1, 0, 16, out);
            break;
        case 2:
            link.ReadSettings(1, 0, 16, out);
            break;
        case 3:
            link.ReadArchive(1, 0x4000, 16, out);
            break;
        default:
            link.ReadMeasurements(1, 180, 4, out);
            break;
    }
    // However the bytes come, a request's waits stay within their bound: per try the start byte
    // within 4 times its budget, each further byte of a reply of at most 77 within its own, and
    // the pauses between tries.
    const std::int64_t tries = std::max(1, data[0] % 5);
    const std::int64_t startBudget = (std::int64_t(data[1]) * 10 / 10 / 2 + 1) * 20;
    const std::int64_t byteBudget = (std::int64_t(data[2]) * 10 / 10 / 2 + 1) * 20;
    const std::int64_t pause = (std::int64_t(data[1]) * 10 / 20 + 1) * 20;
    if (clock.now >
        tries * (Tmod07::kNoiseWaitFactor * startBudget + 76 * byteBudget) + (tries - 1) * pause)
        __builtin_trap();
    const int code = link.ErrorCode();
    if (code != 0 && code != 2 && code != 3 && code != 4 && code != 5) __builtin_trap();
    (void)link.ErrorText();
    return 0;
}
