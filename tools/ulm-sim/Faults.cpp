/*
 * Picks the fault for each meter reply and rewrites a sound reply frame to carry it. next() uses
 * up scripted faults in queue order before it draws by the per-class probabilities. shape() then
 * takes a frame built by buildReply along with that fault. Both calls share one random generator
 * under one mutex, so a fixed seed and a single caller give a repeatable run. The applied counters
 * count every fault next() returns, None included.
 */
#include "Faults.h"

#include "SimFrame.h"

namespace sim {

namespace {
// Indexed by the Fault enumerator values, so the order here must follow the enum.
const char* const kNames[] = {"none",     "noreply", "noise", "complement",  "checksum",
                              "oversize", "late",    "drop",  "wrongaddress"};
}

const char* faultName(Fault fault) {
    return kNames[std::size_t(fault)];
}

std::optional<Fault> faultByName(const std::string& name) {
    for (std::size_t i = 0; i < std::size_t(Fault::Count); ++i)
        if (name == kNames[i]) return Fault(i);
    return std::nullopt;
}

void FaultPlan::setProbability(Fault fault, double probability) {
    std::lock_guard lock(m_mutex);
    m_probability[std::size_t(fault)] = probability;
}

void FaultPlan::setAll(double probabilityEach) {
    std::lock_guard lock(m_mutex);
    // Starts at 1, so None stays at 0; with eight classes, setAll(0.1) leaves 0.2 for no fault.
    for (std::size_t i = 1; i < m_probability.size(); ++i) m_probability[i] = probabilityEach;
}

void FaultPlan::script(Fault fault, int times) {
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < times; ++i) m_script.push_back(fault);
}

void FaultPlan::clear() {
    std::lock_guard lock(m_mutex);
    m_probability.fill(0);
    m_script.clear();
}

Fault FaultPlan::next() {
    std::lock_guard lock(m_mutex);
    Fault f = Fault::None;
    if (!m_script.empty()) {
        f = m_script.front();
        m_script.pop_front();
    } else {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const double r = u(m_rng);
        // Cumulative draw in enum order: with Noise 0.1 and Checksum 0.2, r = 0.25 passes Noise's
        // bound 0.1 and falls under Checksum's 0.3. Any r at or above the total leaves None, and
        // if the sum passes 1, later classes get only what lies below 1.
        double acc = 0;
        for (std::size_t i = 1; i < m_probability.size(); ++i) {
            acc += m_probability[i];
            if (r < acc) {
                f = Fault(i);
                break;
            }
        }
    }
    ++m_applied[std::size_t(f)];
    return f;
}

std::uint64_t FaultPlan::applied(Fault fault) const {
    std::lock_guard lock(m_mutex);
    return m_applied[std::size_t(fault)];
}

std::vector<std::uint8_t> FaultPlan::shape(std::vector<std::uint8_t> frame, Fault fault,
                                           int* delayMs) {
    *delayMs = 0;
    std::lock_guard lock(m_mutex);
    switch (fault) {
        case Fault::None:
            break;
        case Fault::NoReply:
        case Fault::Drop:
            return {};
        case Fault::Noise: {
            // Prepends one to five random bytes, with 0xAA bumped to 0xAB, so the first reply
            // start on the line is the real frame's.
            std::uniform_int_distribution<int> count(1, 5), value(0, 254);
            std::vector<std::uint8_t> noisy;
            for (int i = count(m_rng); i > 0; --i) {
                const int v = value(m_rng);
                noisy.push_back(static_cast<std::uint8_t>(v == 0xAA ? 0xAB : v));
            }
            noisy.insert(noisy.end(), frame.begin(), frame.end());
            return noisy;
        }
        case Fault::Complement:
            frame[2] ^= 0x01;
            break;
        case Fault::Checksum:
            frame.back() ^= 0x5A;
            break;
        case Fault::Oversize: {
            std::uniform_int_distribution<int> size(71, 255);
            // A length from 71 to 255 exceeds the 70-byte data limit, while the frame keeps its
            // real size.
            frame[5] = static_cast<std::uint8_t>(size(m_rng));
            break;
        }
        case Fault::Late:
            *delayMs = m_lateMs;
            break;
        case Fault::WrongAddress: {
            // The address plus one wraps 255 to 0; the data between the 6-byte header and the
            // checksum is rebuilt under a correct checksum.
            const std::uint8_t other = static_cast<std::uint8_t>(frame[1] + 1);
            const std::vector<std::uint8_t> data(frame.begin() + 6, frame.end() - 1);
            return buildReply(other, frame[3], frame[4], data);
        }
        case Fault::Count:
            break;
    }
    return frame;
}

}  // namespace sim
