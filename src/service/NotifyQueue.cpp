/*
 * Runs one sender thread per queue that sends posted states in order and turns any number of
 * pending keep-alives into a single "WATCHDOG=1". The main thread only appends under the mutex.
 * The destructor asks the thread to empty the queue before joining it.
 */
#include "service/NotifyQueue.h"

#include <chrono>

#include "service/SystemdNotifier.h"

// m_shared is declared before m_thread, so it exists when the thread starts with its own copy of
// the pointer.
NotifyQueue::NotifyQueue() : m_thread(&NotifyQueue::run, m_shared) {}

NotifyQueue::~NotifyQueue() {
    std::unique_lock lock(m_shared->mutex);
    m_shared->quit = true;
    m_shared->wake.notify_all();
    const bool finished =
        m_shared->wake.wait_for(lock, std::chrono::seconds(2), [&] { return m_shared->done; });
    lock.unlock();
    // The thread owns its share of the state, so it may outlive this object safely.
    if (finished)
        m_thread.join();
    else
        m_thread.detach();
}

void NotifyQueue::post(const QByteArray& state) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->states.push_back(state);
    m_shared->wake.notify_all();
}

void NotifyQueue::keepAlive() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->keepAlive = true;
    m_shared->wake.notify_all();
}

void NotifyQueue::run(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(
            lock, [&] { return shared->quit || shared->keepAlive || !shared->states.empty(); });
        QByteArray state;
        // States go before a keep-alive, and quit is obeyed only once both are empty, so
        // everything posted before destruction is still sent.
        if (!shared->states.empty()) {
            state = shared->states.front();
            shared->states.pop_front();
        } else if (shared->keepAlive) {
            shared->keepAlive = false;
            state = QByteArrayLiteral("WATCHDOG=1");
        } else {
            break;  // asked to quit with nothing left to send
        }
        // The lock is dropped while sending, so a blocked send never holds up post or keepAlive.
        lock.unlock();
        systemdnotify::Send(state);
        lock.lock();
    }
    shared->done = true;
    shared->wake.notify_all();
}
