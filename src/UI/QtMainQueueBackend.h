#pragma once

#include "Platform/MainQueue.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

class QTimer;

namespace quorvia {

// The main queue on Qt's event loop. Posts are accepted from any thread; every task runs on the
// thread that made the backend (the GUI thread). An exception escaping a task ends the process
// through the crash reporter, since Qt's loop cannot carry it.
class QtMainQueueBackend : public QObject, public MainQueueBackend {
    Q_OBJECT
public:
    explicit QtMainQueueBackend(QObject* parent = nullptr);

    void post(std::function<void()> fn) override;
    void postAfter(double seconds, std::function<void()> fn) override;
    double now() const override;

    static void runGuarded(const std::function<void()>& fn);

    // Waits from kAlignedFrom milliseconds on end on the grid of kAlignment milliseconds counted
    // from the backend's start, never before their due time: at the first grid point after it,
    // or one step later together with waits that end there.
    static constexpr int kAlignedFrom = 1000;
    static constexpr int kAlignment = 100;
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
    long long elapsed() const;
    void arm(long long point, Gathering& gathering);
    void end(long long point);

    const std::chrono::steady_clock::time_point origin_;
    std::map<long long, Gathering> gatherings_;
};

}  // namespace quorvia
