/*
 * Forwards Unix-socket connections from a test's client to a server socket, delaying every chunk
 * by a fixed time in each direction. A single thread polls the listening socket, both ends of each
 * pipe and any held connections, queues what it reads with a due time, and writes each chunk once
 * it is due. In hanging mode new connections are kept open and unanswered, and their accept and
 * close times go into a list that other threads read under the mutex. dropAll asks the thread to
 * close every forwarded pipe on its next round.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the network between a station and its server, for tests: listens on the Unix
// socket <dir>/.s.PGSQL.5432 (so that host=<dir>, port 5432 reaches it) and passes each
// connection on to the server's socket in <target>, holding every chunk `delayMs` in each
// direction. Hanging, it accepts new connections and never answers them, like a server that
// hangs; it notes when each of those was accepted and when the client gave it up.
class LatencyRelay {
public:
    using Clock = std::chrono::steady_clock;
    // One connection accepted while hanging; `closed` is valid only when `isClosed` is set.
    struct Held {
        Clock::time_point accepted;
        Clock::time_point closed;
        bool isClosed = false;
    };

    LatencyRelay(const QString& dir, const QString& target, int delayMs)
        : m_delay(std::chrono::milliseconds(delayMs)),
          m_target((target + QStringLiteral("/.s.PGSQL.5432")).toStdString()) {
        const std::string path = (dir + QStringLiteral("/.s.PGSQL.5432")).toStdString();
        m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address(path);
        ::unlink(path.c_str());
        m_ok = m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(m_listen, 64) == 0;
        // The thread starts only when the listening socket is ready; when it does not, ok()
        // reports false and nothing is relayed.
        if (m_ok) m_thread = std::thread([this] { run(); });
    }
    ~LatencyRelay() {
        // The thread must end before the descriptors it polls and writes are closed.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (Pipe& p : m_pipes) closePipe(p);
        for (int fd : m_heldFds)
            if (fd >= 0) ::close(fd);
        if (m_listen >= 0) ::close(m_listen);
    }
    LatencyRelay(const LatencyRelay&) = delete;
    LatencyRelay& operator=(const LatencyRelay&) = delete;

    bool ok() const { return m_ok; }
    void setHanging(bool hanging) { m_hanging = hanging; }
    // Ends every connection passed on (what a crash of the server does to its clients).
    void dropAll() { m_drop = true; }
    std::vector<Held> held() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    struct Pipe {
        int client = -1, server = -1;
        std::deque<Chunk> toServer, toClient;
        bool dead = false;
    };

    static sockaddr_un address(const std::string& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the buffer, so the zeroed last byte always ends the
        // path; a longer path is cut short.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return a;
    }
    static void closePipe(Pipe& p) {
        if (p.client >= 0) ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = p.server = -1;
    }
    static bool writeAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
            // SIGPIPE, which would end the test program.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Reads what is there into `queue`; false when the side has closed.
    bool pass(int from, std::deque<Chunk>& queue) {
        // A single recv per ready side per round; a larger burst is picked up on later rounds,
        // each part with its own due time.
        char buffer[65536];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        // The due time is set at arrival, so chunks keep their order and each one waits the full
        // delay.
        queue.push_back({Clock::now() + m_delay, std::string(buffer, size_t(n))});
        return true;
    }
    void accept() {
        const int client = ::accept(m_listen, nullptr, nullptr);
        if (client < 0) return;
        if (m_hanging) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_held and m_heldFds always grow together, so index k names the same connection in
            // both.
            m_held.push_back({Clock::now(), {}, false});
            m_heldFds.push_back(client);
            return;
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = address(m_target);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            return;
        }
        Pipe p;
        p.client = client;
        p.server = server;
        m_pipes.push_back(std::move(p));
    }
    void run() {
        while (!m_stop) {
            // exchange clears the request, so one dropAll closes only the pipes open at that
            // moment.
            if (m_drop.exchange(false)) {
                for (Pipe& p : m_pipes) closePipe(p);
                m_pipes.clear();
            }
            // Index 0 is the listening socket, 1 + 2i and 2 + 2i are the client and server of pipe
            // i, and held connections follow from `heldFrom`. The later loops rely on this layout.
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Pipe& p : m_pipes) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            const size_t heldFrom = fds.size();
            for (int fd : m_heldFds) fds.push_back({fd, short(fd >= 0 ? POLLIN : 0), 0});
            ::poll(fds.data(), nfds_t(fds.size()), 2);
            const auto now = Clock::now();
            for (size_t k = 0; k < m_heldFds.size(); ++k) {
                if (m_heldFds[k] < 0 || !(fds[heldFrom + k].revents & (POLLIN | POLLHUP))) continue;
                char b[256];
                // Returning 0 or an error means the client gave the connection up, and that moment
                // is recorded as the close time.
                if (::recv(m_heldFds[k], b, sizeof b, 0) > 0) continue;  // the client's greeting
                ::close(m_heldFds[k]);
                m_heldFds[k] = -1;
                // The mutex is needed here because held() copies the list from another thread.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_held[k].closed = now;
                m_held[k].isClosed = true;
            }
            for (size_t i = 0; i < m_pipes.size(); ++i) {
                Pipe& p = m_pipes[i];
                if ((fds[1 + 2 * i].revents & (POLLIN | POLLHUP)) && !pass(p.client, p.toServer))
                    p.dead = true;
                if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) && !pass(p.server, p.toClient))
                    p.dead = true;
            }
            for (Pipe& p : m_pipes) {
                while (!p.toServer.empty() && p.toServer.front().due <= Clock::now()) {
                    if (!writeAll(p.server, p.toServer.front().bytes)) p.dead = true;
                    p.toServer.pop_front();
                }
                // Server-to-client chunks are flushed even for a dead pipe, so a reply sent just
                // before the server closed still arrives.
                while (!p.toClient.empty() && p.toClient.front().due <= Clock::now()) {
                    if (!writeAll(p.client, p.toClient.front().bytes)) p.dead = true;
                    p.toClient.pop_front();
                }
                // A side that closed ends the pipe once what it sent before has gone through.
                if (p.dead && p.toServer.empty() && p.toClient.empty()) closePipe(p);
            }
            // Pipes whose client end is closed are removed here.
            std::erase_if(m_pipes, [](const Pipe& p) { return p.client < 0; });
            // Accepting comes last, so a new pipe joins `m_pipes` only after this round's loops,
            // which index `fds` by pipe position.
            if (fds[0].revents & POLLIN) accept();
        }
    }

    std::chrono::milliseconds m_delay;
    std::string m_target;
    int m_listen = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false}, m_hanging{false}, m_drop{false};
    std::vector<Pipe> m_pipes;
    std::vector<int> m_heldFds;
    mutable std::mutex m_mutex;
    std::vector<Held> m_held;
    std::thread m_thread;
};
