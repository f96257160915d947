/*
 * Runs a group of child operations on a private queue and reports them as one operation.
 * runChildren() observes the children's fail notifications, then queues them with a closing
 * success step that depends on them. Three paths compete to end the compound:
 * completeSuccessfully(), providerDidFail() and finishCancelled(). Each must win claimEnd() before
 * it calls done(), which keeps the end single. mutex_ guards the child list, the queue and the
 * running elements, and is released before children, blocks or notifications are called.
 */
#include "CoreLib/DataProvider/Root/DPCompound.h"

#include "CoreLib/Base/Constants.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"

#include <algorithm>

namespace quorvia {

namespace {

constexpr const char* kCompoundQueueName = "CompoundDataProvider";

}  // namespace

DPCompound::DPCompound(Providers providers) : providers_(std::move(providers)) {}

DPCompound::~DPCompound()
{
    // The observers are registered under this address, so they must be gone before it can be
    // reused by another object.
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::shared_ptr<DPCompound> DPCompound::self()
{
    return std::static_pointer_cast<DPCompound>(shared_from_this());
}

OperationQueue& DPCompound::oq()
{
    std::lock_guard lock(mutex_);
    if (!oq_) {
        // Made once and never replaced, so the reference handed out stays valid as long as the
        // compound. The queue gets a weak pointer because the compound owns it, and a strong one
        // would keep both alive for good.
        oq_ = std::make_unique<OperationQueue>(kCompoundQueueName);
        // A child waiting for its next attempt frees the compound's slot too, and so the tenant's.
        oq_->runInSlotOf(weak_from_this());
    }
    return *oq_;
}

DPCompound::Providers DPCompound::providers() const
{
    std::lock_guard lock(mutex_);
    return providers_;
}

void DPCompound::setProviders(Providers providers)
{
    std::lock_guard lock(mutex_);
    providers_ = std::move(providers);
}

std::function<void()> DPCompound::preExecute() const
{
    std::lock_guard lock(mutex_);
    return preExecute_;
}

void DPCompound::setPreExecute(std::function<void()> block)
{
    std::lock_guard lock(mutex_);
    preExecute_ = std::move(block);
}

void DPCompound::setClient(const std::shared_ptr<QVHTTPSessionManager>& client)
{
    DPAbstract::setClient(client);
    for (const auto& child : providers()) {
        // A session chosen for one child beforehand is kept; the tenant, in contrast, is
        // overwritten in each child.
        if (!child->client()) {
            child->setClient(client);
        }
    }
}

void DPCompound::setTenantID(std::string tenantID)
{
    for (const auto& child : providers()) {
        child->setTenantID(tenantID);
    }
    DPAbstract::setTenantID(std::move(tenantID));
}

std::string DPCompound::details() const
{
    std::string list;
    for (const auto& child : providers()) {
        list += (list.empty() ? "" : ", ") + child->description();
    }
    return "self.providers=(" + list + ")";
}

void DPCompound::runChildren(Order order)
{
    if (isCancelled()) {
        done();
        return;
    }
    setExec(true);
    // The block may call setProviders(), so the children are read only after it has run.
    // preExecute() returned a copy, so mutex_ is free meanwhile.
    if (auto block = preExecute()) {
        block();
    }
    const Providers children = providers();
    // Passed on again here because the block above may have brought in children that
    // setRetriesTransientAnswers() never saw.
    if (retriesTransientAnswers_.load())
        for (const auto& child : children)
            if (child)
                child->setRetriesTransientAnswers(true);

    // The success step and the observers hold the compound weakly: it stores the step in running_,
    // and a strong capture would make a cycle.
    std::weak_ptr<DPCompound> weak = self();
    auto completion = std::make_shared<BlockOperation>([weak] {
        if (auto compound = weak.lock()) {
            compound->completeSuccessfully();
        }
    });

    auto& center = NotificationCenter::defaultCenter();
    for (const auto& child : children) {
        // Read once, at the start: a child's fail name has to be set by now, and a child without
        // one is not observed.
        const std::string name = child->notificationNameFail();
        if (name.empty()) {
            continue;
        }
        // Adding again replaces: each name is observed once, however many children share it.
        center.addObserver(this, name, [weak](const Notification& notification) {
            if (auto compound = weak.lock()) {
                compound->providerDidFail(notification);
            }
        });
    }

    std::vector<std::shared_ptr<Operation>> elements(children.begin(), children.end());
    // Children A and B become A, B, success step, where B waits for A and the step for B. With no
    // children the step stands alone and the compound succeeds straight away.
    if (order == Order::Sequential) {
        elements.push_back(completion);
        for (std::size_t i = 1; i < elements.size(); ++i) {
            elements[i]->addDependency(elements[i - 1]);
        }
    } else {
        // The children get no dependencies on each other; only the success step waits, for all of
        // them.
        for (const auto& child : children) {
            completion->addDependency(child);
        }
        elements.push_back(completion);
    }

    bool cancelled = false;
    {
        // Pairs with cancel(), which marks the compound cancelled before it takes this lock.
        // Either the mark is seen here and nothing is queued, or running_ is filled first and
        // cancel() finds the elements to wind down.
        std::lock_guard lock(mutex_);
        cancelled = isCancelled();
        if (!cancelled) {
            running_ = elements;
        }
    }
    if (cancelled) {
        // Cancelled while starting: nothing was queued, so nothing has to wind down.
        finishCancelled();
        return;
    }
    auto& queue = oq();
    for (const auto& element : elements) {
        queue.addOperation(element);
    }
}

void DPCompound::setRetriesTransientAnswers(bool retry)
{
    retriesTransientAnswers_ = retry;
    for (const auto& child : providers())
        if (child)
            child->setRetriesTransientAnswers(retry);
}

void DPCompound::cancel()
{
    QV_LOG_INFO(kLogContextDataProvider, "Canceling DPCompound: {}", description());
    // Must come before the lock below, so that a start going on at the same time sees the mark.
    DPAbstract::cancel();
    std::vector<std::shared_ptr<Operation>> running;
    {
        std::lock_guard lock(mutex_);
        if (cancelHandled_ || running_.empty()) {
            // Not started yet: the start finishes it at once.
            return;
        }
        // A second cancel returns above, so only one finisher is queued.
        cancelHandled_ = true;
        running = running_;
    }
    // Taken through weak_from_this() because self() would throw if no shared owner were left.
    std::weak_ptr<DPCompound> weak = std::static_pointer_cast<DPCompound>(weak_from_this().lock());
    auto finisher = std::make_shared<BlockOperation>([weak] {
        if (auto compound = weak.lock()) {
            compound->finishCancelled();
        }
    });
    // The finisher depends on the elements even if runChildren() is still queuing them, so it
    // cannot run before the last one has finished.
    for (const auto& element : running) {
        element->cancel();
        finisher->addDependency(element);
    }
    oq().addOperation(finisher);
}

void DPCompound::stopObserving()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void DPCompound::finishCancelled()
{
    if (!claimEnd()) {
        return;
    }
    // The strong capture keeps the compound alive until the main thread has removed the observers;
    // done() does not wait for that.
    onMain([compound = self()] { compound->stopObserving(); });
    done();
}

void DPCompound::completeSuccessfully()
{
    auto succeed = [this]() -> bool {
        // Cancellation is tested first, so a cancelled compound leaves the claim to
        // finishCancelled(), which needs it to call done().
        if (isCancelled() || !claimEnd()) {
            return false;
        }
        UserInfo userInfo{{kUUID, Value(identifier())}};
        const std::string tenant = tenantID();
        if (!tenant.empty()) {
            userInfo["tenant"] = Value(tenant);
        }
        stopObserving();
        if (auto block = successCompletionBlock()) {
            block(std::nullopt);
        }
        const std::string name = notificationNameSuccess();
        if (!name.empty()) {
            NotificationCenter::defaultCenter().post(name, std::move(userInfo));
        }
        return true;
    };
    // The main thread is where providerDidFail() runs too, so the two cannot interleave. Already
    // being there is handled apart, as waiting for the main thread from itself would never end.
    const bool succeeded = isMainThread() ? succeed() : syncOnMain(succeed);
    if (succeeded) {
        // Comes after the block and the notification, so whatever waits for the compound to finish
        // starts once both have run.
        done();
    }
}

void DPCompound::providerDidFail(const Notification& notification)
{
    // The identifier that postNotification() adds; without it the failure cannot be matched to a
    // child.
    const auto uuid = stringValue(notification.userInfo, kUUID);
    if (!uuid) {
        return;
    }
    const Providers children = providers();
    const bool ours = std::any_of(children.begin(), children.end(),
                                  [&](const auto& child) { return child->identifier() == *uuid; });
    // A fail notification of another compound's child or of an unrelated operation of the same
    // class; a cancelled compound ends once its children have wound down instead.
    if (!ours || isCancelled() || !claimEnd()) {
        return;
    }
    // Every element, not only those in the queue: the first child may fail while the later ones
    // are still being queued, and one queued after this would run.
    std::vector<std::shared_ptr<Operation>> elements;
    {
        std::lock_guard lock(mutex_);
        elements = running_;
    }
    // The success step is among these elements too; should it still run, claimEnd() turns it away.
    for (const auto& element : elements) {
        element->cancel();
    }
    stopObserving();
    if (auto block = failureCompletionBlock()) {
        block(std::nullopt);
    }
    // The fail notification names the child that failed, not the compound.
    const std::string name = notificationNameFail();
    if (!name.empty()) {
        NotificationCenter::defaultCenter().post(name, UserInfo{{kUUID, Value(*uuid)}});
    }
    done();
}

}  // namespace quorvia
