#pragma once

#include "Platform/MainQueue.h"

#include <QObject>

#include <chrono>
#include <functional>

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

    // Waits from kAlignedFrom milliseconds on end on the next multiple of kAlignment after their
    // due time, counted from the backend's start.
    static constexpr int kAlignedFrom = 1000;
    static constexpr int kAlignment = 100;
    int alignedDelay(int milliseconds) const;

private:
    const std::chrono::steady_clock::time_point origin_;
};

}  // namespace quorvia
