#pragma once

#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Hands the notifications to the service manager on a thread of its own. Sending blocks while
// the manager's socket queue is full (a manager that does not read), and that must stall neither
// the main thread nor, through it, polling. Keep-alives that pile up meanwhile count as one;
// states are sent in the order posted. Posting is for the main thread.
class NotifyQueue {
public:
    NotifyQueue();
    // Sends what is still queued; a sender stuck on a manager that never reads is left behind
    // after a short wait rather than holding up the end of the program.
    ~NotifyQueue();
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    void post(const QByteArray& state);
    void keepAlive();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<QByteArray> states;
        bool keepAlive = false;
        bool quit = false;
        bool done = false;
    };
    static void run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::thread m_thread;
};
