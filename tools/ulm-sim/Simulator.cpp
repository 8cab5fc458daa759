/*
 * Serves simulated meter lines to a program under test, either as a TCP listener on loopback or as
 * a pseudo-terminal with an optional modem dialogue. Each line owns its MeterModel instances.
 * Bytes from a client go through a RequestParser, and each request is routed by address to a
 * meter. The reply is built, passed through the Simulator's shared FaultPlan, and then sent or
 * withheld. The Simulator can hold all answers until released, and it counts served replies,
 * overlaps, dials and hangups.
 */
#include "Simulator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "SimFrame.h"

namespace sim {

namespace {

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps to an absolute deadline, so paced bytes do not drift with wake-up lateness;
// clock_nanosleep returns the error number itself, and EINTR restarts the wait.
void sleepUntilNs(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Retries short writes and interruptions; on a full non-blocking descriptor it waits up to 100 ms
// for room and tries again; any other error gives false.
bool writeAll(int fd, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        data += n;
        count -= std::size_t(n);
    }
    return true;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

}  // namespace

// One simulated line with its meters.
class Line {
public:
    Line(Simulator& owner, const LineConfig& config) : m_owner(owner), m_config(config) {
        for (const MeterConfig& m : config.meters)
            m_meters.push_back(std::make_unique<MeterModel>(m));
    }
    virtual ~Line() = default;
    virtual bool start(std::string* error) = 0;
    virtual void stop() = 0;

    MeterModel* meter(std::uint8_t address) {
        // The first meter with the address wins; none gives null, and the request goes unanswered.
        for (auto& m : m_meters)
            if (m->address() == address) return m.get();
        return nullptr;
    }

    int port = 0;
    std::string path;
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> overlaps{0};

protected:
    // A meter of the line starts answering; a request that comes before the answer is out
    // overlaps it on the wire.
    void beginAnswer() {
        // fetch_add returns the count before this answer, so any answer still in progress on the
        // line makes this one an overlap.
        if (m_answering.fetch_add(1) > 0) ++overlaps;
    }
    void endAnswer() { m_answering.fetch_sub(1); }

    // The bytes that answer one request (empty: silence), the delay before them, and whether
    // the connection is to be dropped instead.
    std::vector<std::uint8_t> answer(const Request& q, int* delayMs, bool* drop) {
        *delayMs = 0;
        *drop = false;
        MeterModel* m = meter(q.address);
        if (!m) return {};
        // Held before the meter is asked, so a released request sees the meter as it is at
        // release.
        m_owner.waitWhileHeld();
        const auto reply = m->handle(q);
        // Only requests the meter answers count as served and draw a fault, so a scripted fault
        // lands on the next real reply.
        if (!reply) return {};
        ++m_owner.m_served;
        ++served;
        const Fault fault = m_owner.m_faults.next();
        *drop = fault == Fault::Drop;
        auto bytes = m_owner.m_faults.shape(
            buildReply(q.address, reply->b3, reply->b4, reply->data), fault, delayMs);
        // The line's reply delay adds to any Late delay, and only when bytes are sent.
        if (!bytes.empty()) *delayMs += m_config.replyDelayMs;
        return bytes;
    }

    void countDial() { ++m_owner.m_dials; }
    void countHangup() { ++m_owner.m_hangups; }

    Simulator& m_owner;
    LineConfig m_config;
    std::vector<std::unique_ptr<MeterModel>> m_meters;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answering{0};  // on any connection of the line
};

namespace {

class TcpLine final : public Line {
public:
    using Line::Line;
    ~TcpLine() override { stop(); }

    bool start(std::string* error) override {
        // Descriptors of the simulator are never handed to programs a test starts: a program run
        // under a small open-file limit must see only its own.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bound to loopback only; a tcpPort of 0 lets the kernel choose, and getsockname below
        // reads the chosen port back.
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(m_config.tcpPort));
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 16) != 0) {
            *error = "cannot listen on 127.0.0.1:" + std::to_string(m_config.tcpPort) + ": " +
                     std::strerror(errno);
            ::close(m_listen);
            m_listen = -1;
            return false;
        }
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_acceptThread = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop() override {
        // exchange makes second and later calls return at once.
        if (m_stop.exchange(true)) return;
        // Joining the accept thread first means no connection is added after the list is taken;
        // each serve loop sees m_stop within one 100 ms poll.
        if (m_acceptThread.joinable()) m_acceptThread.join();
        std::vector<Connection> connections;
        {
            std::lock_guard lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& c : connections) c.thread.join();
        if (m_listen >= 0) ::close(m_listen);
    }

private:
    void acceptLoop() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The timeout lets the loop notice m_stop without any connection arriving.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Disabling Nagle's algorithm sends small reply frames at once instead of coalescing
            // them.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(m_mutex);
            reapLocked();
            // The thread sets its own done flag after serve returns, so reapLocked can join it
            // without blocking; shared ownership keeps the flag alive for both sides.
            auto done = std::make_shared<std::atomic<bool>>(false);
            m_connections.push_back({std::thread([this, fd, done] {
                                         serve(fd);
                                         done->store(true);
                                     }),
                                     done});
        }
    }

    // Joins the threads of connections that have ended, so a program that reconnects for every
    // meter of every cycle never runs the simulator out of threads.
    void reapLocked() {
        // Runs only on a new accept, so ended threads wait for the next connection or for stop.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A peer that is no meter: it never answers a request as one.
    void serveHostile(int fd) {
        std::mt19937 rng(std::uint32_t(fd) * 7919u);
        std::uint8_t buf[1024];
        if (m_config.peer == Peer::ResetOnAccept) {
            // A zero linger timeout makes the close in serve reset the connection instead of
            // closing it in order.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
        }
        while (!m_stop) {
            // What the program sends is read and thrown away.
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            if (m_config.peer == Peer::Silent) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 100);
                if ((p.revents & (POLLHUP | POLLERR)) != 0) return;
                // Readable but with a zero-byte peek means the peer closed in order.
                if ((p.revents & POLLIN) != 0 && ::recv(fd, buf, sizeof buf, MSG_PEEK) == 0) return;
                continue;
            }
            if (m_config.peer == Peer::Drip) {
                // One zero byte every 100 ms until the peer goes away.
                const std::uint8_t zero = 0;
                if (::send(fd, &zero, 1, MSG_NOSIGNAL) < 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Any other peer is a noise stream of 1024 random bytes at a time, never 0xAA, seeded
            // from the descriptor number.
            for (auto& b : buf) {
                b = std::uint8_t(rng() % 255);
                if (b == 0xAA) b = 0xAB;
            }
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            // A full socket buffer only skips this round; any other send error ends the
            // connection.
            if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                return;
        }
    }

    // The reply goes to its client, and on a shared bus to every other client as well.
    bool sendReply(int fd, const std::vector<std::uint8_t>& bytes) {
        if (m_config.sharedBus) {
            std::lock_guard lock(m_clientsMutex);
            // Failures toward other clients are ignored, and only the requester's send decides the
            // result; MSG_NOSIGNAL gives an error return instead of SIGPIPE on a closed peer.
            for (int other : m_clients)
                if (other != fd) ::send(other, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
    }

    void serve(int fd) {
        // Hostile peers never join m_clients, so they get no shared-bus copies.
        if (m_config.peer != Peer::Meters) {
            serveHostile(fd);
            ::close(fd);
            return;
        }
        {
            std::lock_guard lock(m_clientsMutex);
            m_clients.push_back(fd);
        }
        serveMeters(fd);
        {
            std::lock_guard lock(m_clientsMutex);
            // Removed before close, so sendReply on another thread cannot write to this descriptor
            // number once it may be reused.
            m_clients.erase(std::find(m_clients.begin(), m_clients.end(), fd));
        }
        ::close(fd);
    }

    void serveMeters(int fd) {
        // One parser per connection, so partial frames from different clients never mix.
        RequestParser parser;
        std::vector<Request> requests;
        std::uint8_t buf[4096];
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the client closed; either that or an error ends this connection.
            if (n <= 0) break;
            requests.clear();
            parser.feed(buf, std::size_t(n), requests);
            // Requests that came together: the client sent one before the other was answered.
            if (requests.size() > 1) overlaps += requests.size() - 1;
            bool dropped = false;
            for (const Request& q : requests) {
                int delay = 0;
                bool drop = false;
                beginAnswer();
                const auto bytes = answer(q, &delay, &drop);
                // A Drop fault closes the connection without a reply and skips the rest of this
                // read's requests.
                if (drop) {
                    endAnswer();
                    dropped = true;
                    break;
                }
                if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                // The bus is free once the reply is on its way (loopback takes no wire time): a
                // client that sends its next request on hearing the reply does not talk over it.
                endAnswer();
                const bool sent = bytes.empty() || sendReply(fd, bytes);
                if (!sent) {
                    dropped = true;
                    break;
                }
                // Only a Late fault leaves the delay above the line's own: with lateMs 300 and
                // replyDelayMs 20, the delay is 320, and 320 - 20 > 0.
                if (delay - (bytes.empty() ? 0 : m_config.replyDelayMs) > 0) {
                    // A half-duplex line: what was sent while the meter was busy answering is lost.
                    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
                    // Also discards any partial frame and skips the rest of this read's requests.
                    parser.reset();
                    break;
                }
            }
            if (dropped) break;
        }
    }

    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    int m_listen = -1;
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<Connection> m_connections;
    std::mutex m_clientsMutex;
    std::vector<int> m_clients;  // connections being served, for a shared bus
};

class PtyLine final : public Line {
public:
    using Line::Line;
    ~PtyLine() override { stop(); }

    bool start(std::string* error) override {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // grantpt and unlockpt make the terminal side openable under the name ptsname_r gives.
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        char name[128] = {};
        ::ptsname_r(m_master, name, sizeof name);
        // Hold the terminal side open ourselves, raw, so that the line never hangs up between
        // the program's opens.
        m_slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw mode keeps the terminal side from echoing or translating bytes such as carriage
        // returns.
        termios t{};
        ::tcgetattr(m_slaveHold, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_slaveHold, TCSANOW, &t);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        path = name;
        if (!m_config.ptyLink.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(
                std::filesystem::path(m_config.ptyLink).parent_path(), ec);
            // Any old file or link at the path is replaced, so the link points at this run's
            // terminal.
            std::filesystem::remove(m_config.ptyLink, ec);
            std::filesystem::create_symlink(name, m_config.ptyLink, ec);
            if (ec) {
                *error = "cannot link " + m_config.ptyLink + ": " + ec.message();
                return false;
            }
            path = m_config.ptyLink;
        }
        m_thread = std::thread([this] { loop(); });
        return true;
    }

    void stop() override {
        if (m_stop.exchange(true)) return;
        if (m_thread.joinable()) m_thread.join();
        if (!m_config.ptyLink.empty()) {
            std::error_code ec;
            std::filesystem::remove(m_config.ptyLink, ec);
        }
        if (m_slaveHold >= 0) ::close(m_slaveHold);
        if (m_master >= 0) ::close(m_master);
    }

private:
    enum class ModemState { Command, Dialling, Online };

    // Ten bit times per byte: at 9600 baud, 10e9 / 9600 = 1041666 ns, about 1.04 ms; a baud of 0
    // or below turns pacing off.
    std::int64_t byteNs() const { return m_config.baud > 0 ? 10'000'000'000ll / m_config.baud : 0; }

    void send(const std::vector<std::uint8_t>& bytes, std::int64_t startNs) {
        if (byteNs() == 0) {
            writeAll(m_master, bytes.data(), bytes.size());
            return;
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Byte i goes out when its last bit would have arrived, so a 7-byte reply at 9600 baud
            // ends about 7.3 ms after start.
            sleepUntilNs(startNs + std::int64_t(i + 1) * byteNs());
            writeAll(m_master, &bytes[i], 1);
        }
    }

    void sendText(const std::string& text) {
        writeAll(m_master, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    void modemCommand(const std::string& raw) {
        const std::string cmd = upper(raw);
        if (cmd.rfind("ATD", 0) == 0) {
            countDial();
            const auto& answers = m_config.modem.answers;
            // Cycling repeats the answer list; otherwise the last answer stays for every later
            // dial, and with no answers each dial connects.
            const std::size_t k = m_config.modem.cycleAnswers && !answers.empty()
                                      ? m_dialIndex % answers.size()
                                      : std::min(m_dialIndex, answers.size() - 1);
            m_dialAnswer = answers.empty() ? "connect" : answers[k];
            ++m_dialIndex;
            // No text yet: loop() gives the dial result once dialDelayMs has passed.
            m_state = ModemState::Dialling;
            m_dialDueNs = monotonicNs() + std::int64_t(m_config.modem.dialDelayMs) * 1000000;
            return;
        }
        // A hangup is counted and acknowledged like any AT command; the state is already Command.
        if (cmd.rfind("ATH", 0) == 0) countHangup();
        if (cmd.rfind("AT", 0) == 0)
            sendText("\r\nOK\r\n");
        else if (!cmd.empty())
            sendText("\r\nERROR\r\n");
    }

    void feedCommandText(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = char(bytes[i]);
            if (m_config.modem.echo) sendText(std::string(1, c));
            if (c == '+' && m_text.empty())
                continue;  // an escape sequence while already in command mode
            if (c == '\r') {
                modemCommand(m_text);
                m_text.clear();
            } else if (c != '\n') {
                m_text += c;
                // A line over 256 characters is thrown away.
                if (m_text.size() > 256) m_text.clear();
            }
        }
    }

    void finishDial() {
        if (m_dialAnswer == "connect") {
            sendText("\r\nCONNECT 9600\r\n");
            m_state = ModemState::Online;
            // A fresh parser, so bytes from before the connection cannot join the first request.
            m_parser.reset();
        } else {
            if (m_dialAnswer == "busy") sendText("\r\nBUSY\r\n");
            if (m_dialAnswer == "nocarrier") sendText("\r\nNO CARRIER\r\n");
            // Answers other than connect, busy and nocarrier return to command mode without text.
            m_state = ModemState::Command;
        }
    }

    void loop() {
        std::uint8_t buf[512];
        std::vector<Request> requests;
        while (!m_stop) {
            int timeoutMs = 50;
            if (m_state == ModemState::Dialling) {
                const std::int64_t left = (m_dialDueNs - monotonicNs()) / 1000000;
                // While dialling, the poll wait shrinks to the time left, so the result comes on
                // time.
                timeoutMs = int(std::clamp<std::int64_t>(left, 0, 50));
                if (left <= 0) {
                    // A silent answer returns to command mode with no result text at all.
                    if (m_dialAnswer != "silent")
                        finishDial();
                    else
                        m_state = ModemState::Command;
                    continue;
                }
            }
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) continue;
            // Taken before the read, as near as possible to when the bytes arrived.
            const std::int64_t arrivedNs = monotonicNs();
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0) continue;
            // With the modem on, bytes that come while dialling are read and dropped; in command
            // mode they are command text.
            if (m_config.modem.enabled && m_state != ModemState::Online) {
                if (m_state == ModemState::Command) feedCommandText(buf, std::size_t(n));
                continue;
            }
            // An escape is a read made only of '+'; these add up across reads to three, any other
            // read resets the count, so '+++' mixed with other bytes is data.
            if (m_config.modem.enabled &&
                std::all_of(buf, buf + n, [](std::uint8_t b) { return b == '+'; })) {
                m_plus += int(n);
                if (m_plus >= 3) {
                    m_plus = 0;
                    m_state = ModemState::Command;
                    m_text.clear();
                    sendText("\r\nOK\r\n");
                }
                continue;
            }
            m_plus = 0;
            requests.clear();
            m_parser.feed(buf, std::size_t(n), requests);
            if (requests.size() > 1) overlaps += requests.size() - 1;
            for (const Request& q : requests) {
                int delay = 0;
                bool drop = false;
                // A Drop or NoReply fault gives no bytes here, so on a terminal both are silence.
                const auto bytes = answer(q, &delay, &drop);
                if (bytes.empty()) continue;
                // The request took its wire time to arrive; the reply starts after it.
                const std::int64_t start = arrivedNs + std::int64_t(q.wireBytes) * byteNs() +
                                           std::int64_t(delay) * 1000000;
                // Without pacing, the delay still has to pass; with pacing, send waits for each
                // byte itself.
                if (byteNs() == 0 && delay > 0) sleepUntilNs(start);
                // Anything the client sent before hearing the reply talks over the meter.
                pollfd pending{m_master, POLLIN, 0};
                // Checked only when the read held one request; several in one read were already
                // counted above.
                if (requests.size() == 1 && ::poll(&pending, 1, 0) > 0 &&
                    (pending.revents & POLLIN))
                    ++overlaps;
                // Sent on the loop thread, so the line reads nothing else until the reply is out.
                send(bytes, start);
            }
        }
    }

    int m_master = -1;
    int m_slaveHold = -1;
    std::thread m_thread;
    RequestParser m_parser;
    ModemState m_state = ModemState::Command;
    std::string m_text;
    std::string m_dialAnswer;
    std::size_t m_dialIndex = 0;
    std::int64_t m_dialDueNs = 0;
    int m_plus = 0;
};

}  // namespace

const char* peerName(Peer peer) {
    switch (peer) {
        case Peer::Meters:
            return "meters";
        case Peer::NoiseStream:
            return "noise";
        case Peer::Drip:
            return "drip";
        case Peer::Silent:
            return "silent";
        case Peer::ResetOnAccept:
            return "reset";
    }
    // Values outside the enumerators give "?".
    return "?";
}

void Simulator::holdReplies(bool hold) {
    {
        std::lock_guard lock(m_holdMutex);
        m_hold = hold;
    }
    // Notified after the flag changes, so waiting answers recheck it; releasing lets all of them
    // go on.
    m_holdChanged.notify_all();
}

std::uint64_t Simulator::requestsHeld() const {
    std::lock_guard lock(m_holdMutex);
    return m_held;
}

void Simulator::waitWhileHeld() {
    std::unique_lock lock(m_holdMutex);
    // When not held, or when stopping, it returns at once without counting.
    if (!m_hold || m_stopping) return;
    // Counted once per request that had to wait; never reset.
    ++m_held;
    // The predicate absorbs spurious wake-ups and lets stop() release every waiter.
    m_holdChanged.wait(lock, [&] { return !m_hold || m_stopping; });
}

Simulator::Simulator() = default;
Simulator::~Simulator() {
    stop();
}

bool Simulator::addLine(const LineConfig& config, std::string* error) {
    std::unique_ptr<Line> line;
    if (config.tcp)
        line = std::make_unique<TcpLine>(*this, config);
    else
        line = std::make_unique<PtyLine>(*this, config);
    // A line that fails to start is destroyed here; line indexes count only started lines, in the
    // order added.
    if (!line->start(error)) return false;
    m_lines.push_back(std::move(line));
    return true;
}

int Simulator::tcpPort(std::size_t line) const {
    // at() throws std::out_of_range for an index that was never added.
    return m_lines.at(line)->port;
}
std::string Simulator::ptyPath(std::size_t line) const {
    return m_lines.at(line)->path;
}

MeterModel* Simulator::meter(std::uint8_t address) {
    for (auto& line : m_lines)
        if (MeterModel* m = line->meter(address)) return m;
    return nullptr;
}

std::uint64_t Simulator::overlaps() const {
    std::uint64_t total = 0;
    for (const auto& line : m_lines) total += line->overlaps.load();
    return total;
}
std::uint64_t Simulator::overlaps(std::size_t line) const {
    return m_lines.at(line)->overlaps.load();
}
std::uint64_t Simulator::served(std::size_t line) const {
    return m_lines.at(line)->served.load();
}

void Simulator::stop() {
    {
        std::lock_guard lock(m_holdMutex);
        // Set before the lines stop: a connection thread waiting in waitWhileHeld would otherwise
        // never return, and joining it would block forever.
        m_stopping = true;
    }
    m_holdChanged.notify_all();
    // Each line's stop returns at once the second time, so the destructor's call after an explicit
    // stop does nothing more.
    for (auto& line : m_lines) line->stop();
}

}  // namespace sim
