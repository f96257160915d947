#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

struct Notification;
class OperationQueue;

// Runs child operations as one: it succeeds once every child has run and fails as soon as a child
// posts its fail notification. Subclasses decide the order. It ends exactly once: a late failure
// notification after the success step has begun, or the success step after a failure, does
// nothing. Cancelled while running, it cancels its children and ends, without blocks or
// notifications, once they have all finished.
class DPCompound : public DPAbstract {
public:
    using Providers = std::vector<std::shared_ptr<DPAbstract>>;

    explicit DPCompound(Providers providers = {});
    ~DPCompound() override;

    // The children's own queue, "CompoundDataProvider", made on first use; it works in the
    // compound's slot.
    OperationQueue& oq();
    Providers providers() const;
    // Replaces the children; only before the compound starts.
    void setProviders(Providers providers);
    // Runs at the start, before the children are looked at, so that it may still set them.
    std::function<void()> preExecute() const;
    void setPreExecute(std::function<void()> block);

    // Children without a session of their own get this one.
    void setClient(const std::shared_ptr<QVHTTPSessionManager>& client) override;
    // Every child gets the tenant.
    void setTenantID(std::string tenantID) override;
    // Every child, also one set at the start, gets it.
    void setRetriesTransientAnswers(bool retry) override;
    void cancel() override;

    // The observer of the children's fail notifications (main thread).
    void providerDidFail(const Notification& notification);

protected:
    enum class Order { Sequential, Parallel };
    void runChildren(Order order);
    std::string details() const override;

private:
    std::shared_ptr<DPCompound> self();
    // True for the one caller that may end the compound.
    bool claimEnd() { return !ended_.exchange(true); }
    void stopObserving();
    void completeSuccessfully();
    void finishCancelled();

    std::atomic<bool> ended_{false};

    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    std::atomic<bool> retriesTransientAnswers_{false};
    Providers providers_;
    std::function<void()> preExecute_;
    std::unique_ptr<OperationQueue> oq_;
    // The children and the success step once the compound runs; a cancel from then on ends the
    // compound after they have finished.
    std::vector<std::shared_ptr<Operation>> running_;
    bool cancelHandled_ = false;
};

// The children one after another, each once the previous one has finished.
class DPCompoundSequence : public DPCompound {
public:
    using DPCompound::DPCompound;
    void start() override { runChildren(Order::Sequential); }
};

// The children side by side, as far as the compound's queue allows.
class DPCompoundParallel : public DPCompound {
public:
    using DPCompound::DPCompound;
    void start() override { runChildren(Order::Parallel); }
};

}  // namespace quorvia
