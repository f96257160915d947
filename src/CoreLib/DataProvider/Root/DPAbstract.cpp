/*
 * Gives asynchronous server work its shared behaviour: lifecycle log lines, a failure count with
 * back-off, progress observers and lock-guarded settings. start() goes through started(), and when
 * that refuses, done() ends the operation at once; otherwise it stays executing until its own work
 * calls done(). The failure counter is atomic, while the other fields sit behind fieldsMutex_.
 * Getters hand out copies, so a completion block or an observer runs with the mutex free.
 */
#include "CoreLib/DataProvider/Root/DPAbstract.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorvia {

void DPAbstract::start()
{
    if (!started()) {
        done();
    }
}

bool DPAbstract::started()
{
    if (logsLifecycle()) {
        QV_LOG_INFO(kLogContextDataProvider, "Started data-provider: {}", description());
    }
    return Operation::started();
}

void DPAbstract::willFinish()
{
    if (logsLifecycle()) {
        QV_LOG_INFO(kLogContextDataProvider, "Finished data-provider: {}", description());
    }
}

std::vector<std::shared_ptr<Operation>> DPAbstract::findDependencies(const QueuedOperations&)
{
    return {};
}

std::uint64_t DPAbstract::incrementFailuresCount()
{
    // The value comes from this very increment, so two threads failing together get different
    // counts. Observers run before the return and already see the new count.
    const auto count = ++failuresCount_;
    progressed();
    return count;
}

void DPAbstract::whenProgressing(std::function<void()> observer)
{
    std::lock_guard lock(fieldsMutex_);
    progressObservers_.push_back(std::move(observer));
}

void DPAbstract::progressed()
{
    // The list is copied and the lock released first, because fieldsMutex_ is not recursive: an
    // observer that calls whenProgressing() or a getter would otherwise deadlock. One added during
    // this round is first called in the next.
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(fieldsMutex_);
        observers = progressObservers_;
    }
    for (const auto& observer : observers)
        observer();
}

std::uint64_t DPAbstract::calculateRetryTimeout() const { return retryTimeoutAfter(failuresCount()); }

std::uint64_t DPAbstract::retryTimeoutAfter(std::uint64_t n)
{
    if (n <= 3) {
        return kRetryTimeout;
    }
    // Keeps large counts away from pow(), whose result would in the end no longer fit the integer
    // it is cast to.
    if (n > 16) {
        return kLongestRetryWait;
    }
    // The cast drops the fraction: 4 failures give 6.85, so 6 seconds, 5 give 11 and 11 give 199;
    // 12 would give 321 and is cut to 300.
    constexpr double kPhi = 1.61803398875;
    return std::min(kLongestRetryWait, static_cast<std::uint64_t>(std::pow(kPhi, static_cast<double>(n))));
}

std::size_t DPAbstract::hash() const
{
    return std::hash<const void*>()(this);
}

DPAbstract::SuccessCompletionBlock DPAbstract::successCompletionBlock() const
{
    std::lock_guard lock(fieldsMutex_);
    return successCompletionBlock_;
}

void DPAbstract::setSuccessCompletionBlock(SuccessCompletionBlock block)
{
    std::lock_guard lock(fieldsMutex_);
    successCompletionBlock_ = std::move(block);
}

DPAbstract::FailureCompletionBlock DPAbstract::failureCompletionBlock() const
{
    std::lock_guard lock(fieldsMutex_);
    return failureCompletionBlock_;
}

void DPAbstract::setFailureCompletionBlock(FailureCompletionBlock block)
{
    std::lock_guard lock(fieldsMutex_);
    failureCompletionBlock_ = std::move(block);
}

std::string DPAbstract::tenantID() const
{
    std::lock_guard lock(fieldsMutex_);
    return tenantID_;
}

void DPAbstract::setTenantID(std::string tenantID)
{
    std::lock_guard lock(fieldsMutex_);
    tenantID_ = std::move(tenantID);
}

std::string DPAbstract::notificationNameSuccess() const
{
    std::lock_guard lock(fieldsMutex_);
    return notificationNameSuccess_;
}

void DPAbstract::setNotificationNameSuccess(std::string name)
{
    std::lock_guard lock(fieldsMutex_);
    notificationNameSuccess_ = std::move(name);
}

std::string DPAbstract::notificationNameFail() const
{
    std::lock_guard lock(fieldsMutex_);
    return notificationNameFail_;
}

void DPAbstract::setNotificationNameFail(std::string name)
{
    std::lock_guard lock(fieldsMutex_);
    notificationNameFail_ = std::move(name);
}

std::shared_ptr<QVHTTPSessionManager> DPAbstract::client() const
{
    std::lock_guard lock(fieldsMutex_);
    // Null once the session is gone, since the operation does not keep it alive.
    return client_.lock();
}

void DPAbstract::setClient(const std::shared_ptr<QVHTTPSessionManager>& client)
{
    std::lock_guard lock(fieldsMutex_);
    client_ = client;
}

std::string DPAbstract::description() const
{
    std::string text = Operation::description();  // "<Class: identifier>"
    // Takes off the closing ">" so that the tenant and details go inside the brackets; the return
    // puts it back.
    text.pop_back();
    const std::string tenant = tenantID();
    if (!tenant.empty()) {
        text += ", tenant: " + tenant;
    }
    const std::string extra = details();
    if (!extra.empty()) {
        text += ", " + extra;
    }
    return text + ">";
}

void DPAbstract::postNotification(const std::string& name, UserInfo userInfo) const
{
    if (name.empty()) {
        return;
    }
    // Overwrites a uuid the caller may have put in, so listeners can rely on it to find the
    // operation.
    userInfo[kUUID] = identifier();
    // A post from another thread is delivered on the main thread.
    NotificationCenter::defaultCenter().post(name, std::move(userInfo));
}

}  // namespace quorvia
