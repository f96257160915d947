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
            QTimer::singleShot(milliseconds, Qt::PreciseTimer, this, [fn = std::move(fn)] { runGuarded(fn); });
        },
        Qt::QueuedConnection);
}

double QtMainQueueBackend::now() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

}  // namespace quorvia
