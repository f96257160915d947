#include "UI/QtMainQueueBackend.h"

#include "CoreLib/Base/CrashReporter.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <exception>

namespace quorvia {

QtMainQueueBackend::QtMainQueueBackend(QObject* parent)
    : QObject(parent), origin_(std::chrono::steady_clock::now())
{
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
    QMetaObject::invokeMethod(this, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

void QtMainQueueBackend::postAfter(double seconds, std::function<void()> fn)
{
    int milliseconds = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
    QMetaObject::invokeMethod(
        this,
        [this, milliseconds, fn = std::move(fn)]() mutable {
            QTimer::singleShot(alignedDelay(milliseconds), Qt::PreciseTimer, this, [fn = std::move(fn)] { runGuarded(fn); });
        },
        Qt::QueuedConnection);
}

int QtMainQueueBackend::alignedDelay(int milliseconds) const
{
    // Waits of a second or more end on a shared grid, never early: the waits that every tenant's
    // timeline starts a few milliseconds apart then end in one wakeup of the loop instead of one
    // each.
    if (milliseconds < kAlignedFrom)
        return milliseconds;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count();
    const auto due = now + milliseconds;
    const auto aligned = (due + kAlignment - 1) / kAlignment * kAlignment;
    return static_cast<int>(aligned - now);
}

double QtMainQueueBackend::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

}  // namespace quorvia
