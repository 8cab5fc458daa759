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
#include "polling/StorageSteps.h"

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
    // `mainContext` is an object of the main thread through which the blocking calls run. Every
    // wait of the thread and its link goes through `clock`.
    TQueryThread(PollHost& host, QObject* mainContext,
                 LinkClock& clock = SteadyLinkClock::instance());
    ~TQueryThread() override;

    void SetQueryTimeout(std::uint32_t seconds) { m_queryTimeout = seconds; }
    // Where serial port numbers lead (the settings' [Ports] names).
    void SetPortNamer(std::function<QString(int)> namer) { m_portNamer = std::move(namer); }
    // Seconds of each modem answer wait (60); tests shorten it.
    void SetAnswerWait(int seconds) { m_answerWait = seconds; }
    // One worker of a pool polling several lines at once: takes the lines of each cycle from
    // `pool` one after another (PollLine.h) and visits only the meters of the line it holds,
    // closing its connection when the line's pass ends.
    void SetPool(LineCycle* pool) { m_lineCycle = pool; }

    // Asks the thread to end. Every wait of the thread and its link looks at the request at least
    // every 100 ms; a modem line that may be connected is hung up once (about 3 s).
    void RequestStop() { m_stop.store(true); }
    bool StopRequested() const { return m_stop.load(); }
    // Asks the thread to end and waits for it while the calling (main) thread keeps serving the
    // thread's blocking calls.
    void StopAndWait();
    // Poll threads whose body is running in this process (there is at most one).
    static int LiveThreads() { return s_live.load(); }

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
    // Visits every selected meter of the current line (of every line when there is no pool).
    void pass();
    void pause(bool announce);
    // The lines of a new cycle, in the order of their first selected meters.
    std::vector<QString> linesNow();
    QString lineOf(int slot);
    void turn(int slot);
    // The request rule: sends, checks the stop request, reconnects on failure and sends again.
    // False when the request was abandoned (the turn ends with a link error).
    bool request(const std::function<void()>& send);
    bool Reconnect(const QString& errorText);
    bool Dial();
    void HangUp();
    // k sleeps of 100 ms watching the stop request; false when it came (logged, and hung up when
    // a dial command may have connected the line).
    bool waitSteps(int steps);
    // Ends the thread when a stop was requested (closing the link).
    void stopIfRequested();
    void sleep(WaitKind kind, int ms);
    bool ReadArchives();
    struct Ring {
        std::uint32_t first;
        std::uint32_t last;
        int records;
    };
    // Reads one ring back from `pointer` to the first sound record older than `stopStamp`, then
    // on through the ring's gap left by an earlier walk that broke off. `*gapAfter` always says
    // where a later turn has to go on should this walk break off now.
    bool walkRing(const Ring& ring, std::uint16_t pointer, std::uint32_t stopStamp,
                  const storage::WalkGap& gap, storage::WalkGap* gapAfter, int* count);
    // Reads the record at p (its second half only when its stamp is valid). False when a read
    // was abandoned; `*sound` tells whether it is a record to store, `*stamp` its stamp.
    bool readRecord(std::uint32_t p, bool* sound, std::uint32_t* stamp);
    void StoreArchives();
    void endTurnWithLinkError();
    QString prefix() const { return u'(' + m_devNumber + QStringLiteral("): "); }
    // The lines of a turn that name no device (the modem dialogue, the reconnection count, the
    // storage step) carry the device prefix while several lines are polled at once, so that the
    // lines of one meter can be told apart; with one line they stay as they are.
    bool severalLinesAtOnce() const;
    void TurnLog(const QString& text, int level);

    struct PostQueue {
        std::mutex mutex;
        std::deque<std::function<void()>> items;
    };

    static inline std::atomic<int> s_live{0};

    PollHost& m_host;
    QObject* m_mainContext;
    LinkClock& m_clock;
    std::shared_ptr<PostQueue> m_posts = std::make_shared<PostQueue>();
    std::atomic<bool> m_stop{false};
    std::unique_ptr<Tmod07> m_link;
    std::function<QString(int)> m_portNamer;
    QString m_line;  // empty: every line
    LineCycle* m_lineCycle = nullptr;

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

    bool m_lineMayBeUp = false;  // a dial command went out since the last hang-up
    bool m_resetSent = false;    // this turn sent the integrator reset
    // The walk gaps as stored before this turn's walk, and as they are to be stored after it;
    // m_walkStarted tells whether the walk began (only then are the gaps written).
    storage::WalkGaps m_gaps;
    storage::WalkGaps m_gapsAfter;
    bool m_walkStarted = false;

    int m_slot = -1;
    std::uint64_t m_generation = 0;
    QString m_devNumber;
    std::array<std::uint8_t, 2048> m_workImage{};
    std::vector<std::uint8_t> m_archiveImage;
};
