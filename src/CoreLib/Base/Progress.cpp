/*
 * Counts finished units and passes a completed child's share up to its parent, level by level. A
 * parent owns its child while the child only refers back weakly, so the two do not keep each other
 * alive. No method holds two mutexes at once, and handlers run with none held.
 */
#include "CoreLib/Base/Progress.h"

#include "Platform/Log.h"

#include <algorithm>

namespace quorvia {

void Progress::singleUnitCompleted()
{
    const int64_t completed = completed_.fetch_add(1) + 1;
    QV_LOG_INFO(kLogContextReindex, "Progress completed units: {} / {}", completed, total_.load());
    std::shared_ptr<Progress> parent;
    int64_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        // Clearing parent_ under the lock makes sure the parent is credited once, even if more
        // units complete later.
        if (completed < total_.load())
            return;
        parent = parent_.lock();
        pending = pendingInParent_;
        parent_.reset();
    }
    if (!parent)
        return;
    {
        std::lock_guard lock(parent->mutex_);
        // The child is detached before its units are added; the other way round, fractionCompleted
        // could count them twice.
        parent->child_.reset();
        parent->childPendingUnits_ = 0;
    }
    for (int64_t unit = 0; unit < pending; ++unit)
        parent->singleUnitCompleted();
}

double Progress::fractionCompleted() const
{
    const auto total = total_.load();
    if (total <= 0)
        return 0;
    double done = static_cast<double>(completed_.load());
    std::shared_ptr<Progress> child;
    int64_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        child = child_;
        pending = childPendingUnits_;
    }
    // With 2 of 10 units done and a child worth 4 half finished, this gives (2 + 0.5 * 4) / 10 =
    // 0.4.
    if (child)
        done += child->fractionCompleted() * static_cast<double>(pending);
    return std::min(1.0, done / static_cast<double>(total));
}

void Progress::addChild(const std::shared_ptr<Progress>& child, int64_t pendingUnitCount)
{
    {
        std::lock_guard lock(mutex_);
        child_ = child;
        childPendingUnits_ = pendingUnitCount;
    }
    std::lock_guard lock(child->mutex_);
    // Empty unless this object is owned by a shared_ptr, and then the child's completion would
    // credit nobody.
    child->parent_ = weak_from_this();
    child->pendingInParent_ = pendingUnitCount;
}

void Progress::cancel()
{
    if (cancelled_.exchange(true))
        return;
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = std::move(cancellationHandler_);
    }
    if (handler)
        handler();
}

void Progress::setCancellationHandler(std::function<void()> handler)
{
    {
        std::lock_guard lock(mutex_);
        // cancel sets the flag before it takes the lock, so a handler stored here is still picked
        // up by it.
        if (!cancelled_.load()) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    if (handler)
        handler();
}

}  // namespace quorvia
