#include "UI/QtMainQueueBackend.h"

#include "CoreLib/Base/CrashReporter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvia {

namespace {

#if defined(__SANITIZE_THREAD__)
// A slice event is made on the posting thread and reaches the GUI thread through Qt's queue, whose
// locks the race checker cannot see (Qt is built without it). The event is released where it is
// posted and acquired where Qt begins to deliver it, before any event filter of the application
// reads it: Qt calls this hook on the receiving thread ahead of every filter and handler. An
// address never released has nothing to acquire.
bool acquireDeliveredEvent(void** delivery)
{
    __tsan_acquire(delivery[1]);  // receiver, event, result
    return false;
}

// Registered before main, while no other thread delivers events: Qt's hook table has no lock.
[[maybe_unused]] const bool deliveryHookRegistered =
    QInternal::registerCallback(QInternal::EventNotifyCallback, acquireDeliveredEvent);

void releasePosted(QEvent* event)
{
    __tsan_release(event);
}
#else
void releasePosted(QEvent*) {}
#endif

const QEvent::Type kSliceEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class SliceEvent : public QEvent {
public:
    explicit SliceEvent(unsigned long long request) : QEvent(kSliceEvent), request(request) {}
    const unsigned long long request;
};

}  // namespace

QtMainQueueBackend::QtMainQueueBackend(QObject* parent)
    : QObject(parent), origin_(std::chrono::steady_clock::now())
{
}

QtMainQueueBackend::~QtMainQueueBackend()
{
    // Tasks still waiting are dropped unrun, as the loop's own posted events are; outside the
    // lock, since what a task holds may post as it goes.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(posted_);
    }
    std::deque<Task> endedLeft;
    endedLeft.swap(ended_);
}

void QtMainQueueBackend::runGuarded(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& exception) {
        CrashReporter::reportFatalException(exception.what());
    } catch (...) {
        CrashReporter::reportFatalException("unknown exception");
    }
}

void QtMainQueueBackend::post(std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    if (!requested_)
        requestSlice();
}

void QtMainQueueBackend::requestSlice()
{
    requested_ = ++requests_;
    auto* event = new SliceEvent(requested_);
    releasePosted(event);
    QCoreApplication::postEvent(this, event);
}

bool QtMainQueueBackend::event(QEvent* event)
{
    if (event->type() != kSliceEvent)
        return QObject::event(event);
    {
        std::lock_guard lock(mutex_);
        // One asked for before a later request: that one sits behind what came in meanwhile.
        if (static_cast<SliceEvent*>(event)->request != requested_)
            return true;
        requested_ = 0;
    }
    runSlice();
    return true;
}

void QtMainQueueBackend::runSlice()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(kSliceBudget);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty())
                return;
            // The next slice goes behind everything the loop was given during this one.
            if (std::chrono::steady_clock::now() >= end) {
                requestSlice();
                return;
            }
            task = std::move(posted_.front());
            posted_.pop_front();
            // A task that runs a loop of its own (a dialog, a wait) finds the rest of the queue
            // running there.
            if (!requested_ && !posted_.empty())
                requestSlice();
        }
        runGuarded(task);
    }
}

void QtMainQueueBackend::postAfter(double seconds, std::function<void()> fn)
{
    int milliseconds = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
    // Armed from the queue, in its order: a short wait asked for after a post starts after it
    // ran, however long the queue.
    post([this, milliseconds, fn = std::move(fn)]() mutable {
        if (milliseconds < kAlignedFrom) {
            QTimer::singleShot(milliseconds, Qt::PreciseTimer, this, [fn = std::move(fn)] { runGuarded(fn); });
            return;
        }
        gather(elapsed() + milliseconds, std::move(fn));
    });
}

long long QtMainQueueBackend::gather(long long due, std::function<void()> fn)
{
    // Every tenant's timeline waits five seconds, then one, from its own answer: two tenants
    // whose answers fall a step apart would wake the loop twice for each wait, every round, for
    // good. A wait that may end one step later ends with the waits there; a gathering one step
    // earlier whose tasks all accept one more step is moved to this wait's point. Once together
    // the tenants' rounds stay together.
    const long long point = (due + kAlignment - 1) / kAlignment * kAlignment;
    auto at = gatherings_.find(point);
    if (at == gatherings_.end())
        at = gatherings_.find(point + kAlignment);
    if (at == gatherings_.end()) {
        if (auto earlier = gatherings_.find(point - kAlignment); earlier != gatherings_.end() && earlier->second.latest >= point) {
            auto moved = gatherings_.extract(earlier);
            moved.key() = point;
            at = gatherings_.insert(std::move(moved)).position;
            arm(point, at->second);
        }
    }
    if (at == gatherings_.end()) {
        at = gatherings_.emplace(point, Gathering{}).first;
        at->second.latest = point + kAlignment;
        arm(point, at->second);
    }
    at->second.latest = std::min(at->second.latest, point + kAlignment);
    at->second.tasks.push_back({due, std::move(fn)});
    return at->first;
}

std::vector<long long> QtMainQueueBackend::gatheringPoints() const
{
    std::vector<long long> points;
    for (const auto& [point, gathering] : gatherings_)
        points.push_back(point);
    return points;
}

void QtMainQueueBackend::arm(long long point, Gathering& gathering)
{
    if (!gathering.timer) {
        gathering.timer = new QTimer(this);
        gathering.timer->setSingleShot(true);
        gathering.timer->setTimerType(Qt::PreciseTimer);
    }
    QObject::disconnect(gathering.timer, &QTimer::timeout, nullptr, nullptr);
    QObject::connect(gathering.timer, &QTimer::timeout, this, [this, point] { end(point); });
    gathering.timer->start(static_cast<int>(std::max(0LL, point - elapsed())));
}

void QtMainQueueBackend::end(long long point)
{
    auto found = gatherings_.find(point);
    if (found == gatherings_.end())
        return;
    Gathering gathering = std::move(found->second);
    gatherings_.erase(found);
    gathering.timer->deleteLater();
    // In the order they were due, as separate timers would have ended, behind any still waiting
    // from an earlier gathering.
    std::stable_sort(gathering.tasks.begin(), gathering.tasks.end(), [](const Task& a, const Task& b) { return a.due < b.due; });
    for (auto& task : gathering.tasks)
        ended_.push_back(std::move(task));
    runEnded();
}

void QtMainQueueBackend::runEnded()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(kSliceBudget);
    while (!ended_.empty()) {
        if (std::chrono::steady_clock::now() >= end) {
            if (!endedTurnAsked_) {
                endedTurnAsked_ = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        endedTurnAsked_ = false;
                        runEnded();
                    },
                    Qt::QueuedConnection);
            }
            return;
        }
        // Taken first: a task that runs a loop of its own finds the rest running there.
        Task task = std::move(ended_.front());
        ended_.pop_front();
        runGuarded(task.fn);
    }
}

bool QtMainQueueBackend::serveUntil(const std::function<bool()>& done, double seconds)
{
    if (QThread::currentThread() != thread())
        return MainQueueBackend::serveUntil(done, seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
    // What ends the awaited work may happen on another thread without an event for this loop
    // (an operation finishing there): a tick wakes the wait to look again.
    QTimer tick;
    tick.start(kServeTick);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

long long QtMainQueueBackend::elapsed() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count();
}

double QtMainQueueBackend::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

}  // namespace quorvia
