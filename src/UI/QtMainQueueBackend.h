#pragma once

#include "Platform/MainQueue.h"

#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

class QTimer;

namespace quorvia {

// The main queue on Qt's event loop. Posts are accepted from any thread; every task runs on the
// thread that made the backend (the GUI thread). An exception escaping a task ends the process
// through the crash reporter, since Qt's loop cannot carry it.
//
// Posted tasks wait in a queue of their own, run in order in slices of at most kSliceBudget
// milliseconds (a task is never cut); between two slices the loop handles whatever it was given
// meanwhile (a bus call, input, paint, a timer), so none of it waits behind a long queue. The
// waits of a gathering that has ended run the same way, in slices of their own.
class QtMainQueueBackend : public QObject, public MainQueueBackend {
    Q_OBJECT
public:
    explicit QtMainQueueBackend(QObject* parent = nullptr);
    ~QtMainQueueBackend() override;

    void post(std::function<void()> fn) override;
    void postAfter(double seconds, std::function<void()> fn) override;
    double now() const override;
    // On the GUI thread: runs the loop, without the person's input, until `done` holds.
    bool serveUntil(const std::function<bool()>& done, double seconds) override;

    static void runGuarded(const std::function<void()>& fn);

    // Waits from kAlignedFrom milliseconds on end on the grid of kAlignment milliseconds counted
    // from the backend's start, never before their due time: at the first grid point after it,
    // or one step later together with waits that end there.
    static constexpr int kAlignedFrom = 1000;
    // A slice of the posted tasks ends at the first task ending past this many milliseconds.
    static constexpr double kSliceBudget = 2.0;
    static constexpr int kAlignment = 100;
    // How often serveUntil looks whether its wait is over, in milliseconds.
    static constexpr int kServeTick = 5;
    // Gathers a long wait due at `due` (milliseconds of the backend's clock) with the others; the
    // grid point it ends at. GUI thread.
    long long gather(long long due, std::function<void()> fn);
    // The grid points at which gathered waits end, soonest first.
    std::vector<long long> gatheringPoints() const;

private:
    struct Task {
        long long due;
        std::function<void()> fn;
    };
    // The waits that end at one grid point, in one wakeup.
    struct Gathering {
        QTimer* timer = nullptr;
        std::vector<Task> tasks;
        long long latest = 0;  // the last point every task accepts: one step after its own
    };
    bool event(QEvent* event) override;
    // Asks the loop for a slice; the one asked for last is the only one that runs. Holds mutex_.
    void requestSlice();
    void runSlice();
    long long elapsed() const;
    void arm(long long point, Gathering& gathering);
    void end(long long point);
    // Runs the ended waits in the order they were due for one slice, asking the loop for a turn
    // to go on: a gathering of a thousand badge refreshes held the loop in one go.
    void runEnded();

    const std::chrono::steady_clock::time_point origin_;
    std::map<long long, Gathering> gatherings_;
    std::deque<Task> ended_;       // waits whose gathering has ended, not yet run
    bool endedTurnAsked_ = false;  // a turn of the loop is asked for to run more of ended_

    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;  // guarded by mutex_
    // The slice the loop was asked for last and has not begun, 0 for none. Guarded by mutex_.
    unsigned long long requested_ = 0;
    unsigned long long requests_ = 0;  // guarded by mutex_
};

}  // namespace quorvia
