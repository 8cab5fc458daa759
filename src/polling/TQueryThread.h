#pragma once

#include <QString>
#include <QThread>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "link/Tmod07.h"

class LineCycle;
class PollHost;
class QObject;

// The poll thread: visits the selected meters of the device table one after another, over and
// over, with a pause between cycles. Owns its link object, created and used on this thread.
// Everything it shows or stores happens in blocking calls on the main thread (through PollHost),
// and it publishes a slot's runtime fields only there, checking the slot's generation so that
// the results of a turn never land in a slot that was deleted or refilled meanwhile.
class TQueryThread : public QThread {
    Q_OBJECT
public:
    // `mainContext` is an object of the main thread through which the blocking calls run.
    TQueryThread(PollHost& host, QObject* mainContext);
    ~TQueryThread() override;

    void SetQueryTimeout(std::uint32_t seconds) { m_queryTimeout = seconds; }
    // Where serial port numbers lead (the settings' [Ports] names).
    void SetPortNamer(std::function<QString(int)> namer) { m_portNamer = std::move(namer); }
    // Seconds of each modem answer wait (60); tests shorten it.
    void SetAnswerWait(int seconds) { m_answerWait = seconds; }
    // One worker of several lines polled at once: visits only the meters of `line` (PollLine.h),
    // and meets the other lines' workers in `cycle` (joined as `rank`) to begin and end a cycle.
    void SetLine(const QString& line, LineCycle* cycle, int rank) {
        m_line = line;
        m_lineCycle = cycle;
        m_lineRank = rank;
    }

    // Asks the thread to end; it notices after the request under way, or within 100 ms of a wait.
    void RequestStop() { m_stop.store(true); }
    bool StopRequested() const { return m_stop.load(); }
    // Asks the thread to end and waits for it while the calling (main) thread keeps serving the
    // thread's blocking calls.
    void StopAndWait();

protected:
    void run() override;

private:
    struct StopThread {};  // unwinds the thread body when a stop is seen

    // Runs `fn` on the main thread and waits for it.
    void onMain(const std::function<void()>& fn);
    // Runs `fn` on the main thread after everything posted before it, without waiting.
    void postToMain(std::function<void()> fn);
    void Log(const QString& text, int level);
    void SetActivity(int picture);
    void RefreshRow();
    // Applies `fn` to the current slot on the main thread, unless the slot changed hands.
    void publish(const std::function<void(struct TDevItem&)>& fn, bool refresh = true);

    void cycle();
    void turn(int slot);
    // The request rule: sends, checks the stop request, reconnects on failure and sends again.
    // False when the request was abandoned (the turn ends with a link error).
    bool request(const std::function<void()>& send);
    bool Reconnect(const QString& errorText);
    bool Dial();
    void HangUp();
    // k sleeps of 100 ms watching the stop request; false when it came (logged, hung up).
    bool waitSteps(int steps);
    bool ReadArchives();
    bool walkRing(std::uint16_t pointer, std::uint32_t first, std::uint32_t last, int records,
                  std::uint32_t stopStamp, int* count);
    void StoreArchives();
    void endTurnWithLinkError();
    QString prefix() const { return u'(' + m_devNumber + QStringLiteral("): "); }

    struct PostQueue {
        std::mutex mutex;
        std::deque<std::function<void()>> items;
    };

    PollHost& m_host;
    QObject* m_mainContext;
    std::shared_ptr<PostQueue> m_posts = std::make_shared<PostQueue>();
    std::atomic<bool> m_stop{false};
    std::unique_ptr<Tmod07> m_link;
    std::function<QString(int)> m_portNamer;
    QString m_line;  // empty: every line
    LineCycle* m_lineCycle = nullptr;
    int m_lineRank = 0;

    std::uint8_t m_address = 0;
    std::uint8_t m_connMode = 0;
    std::uint8_t m_serialPort = 1;
    std::int32_t m_baudRate = 9600;
    bool m_pulseDial = false;
    int m_answerWait = 60;
    QString m_phone;
    std::uint8_t m_attempts = 3;
    std::uint32_t m_queryTimeout = 0;
    bool m_syncTime = false;
    bool m_readDayStat = false;
    bool m_debugMode = false;

    int m_slot = -1;
    std::uint64_t m_generation = 0;
    QString m_devNumber;
    std::array<std::uint8_t, 2048> m_workImage{};
    std::vector<std::uint8_t> m_archiveImage;
};
