#pragma once

#include "Platform/Error.h"
#include "Platform/ObjectID.h"
#include "Platform/Operation.h"
#include "Platform/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class QVHTTPSessionManager;

// The operations already queued, as a new one's findDependencies sees them: every one in the
// order they were queued, read only when asked for, or the queued creates of one container,
// which the provider keeps at hand.
class QueuedOperations {
public:
    virtual ~QueuedOperations() = default;
    virtual const std::vector<std::shared_ptr<Operation>>& all() const = 0;
    // The first unfinished queued create of the collection or folder, or nothing.
    virtual std::shared_ptr<Operation> createOf(const ObjectID& containerMID) const = 0;
};

// Every piece of server work: an asynchronous operation that stays executing after start()
// until its work calls done(), with an identifier tying it to its notifications and to the
// drive command that issued it, a tenant, a weakly held HTTP session, a failure counter with its
// back-off, and two optional completion blocks. The log calls it a "data-provider".
class DPAbstract : public Operation {
public:
    using SuccessCompletionBlock = std::function<void(const std::optional<UserInfo>&)>;
    using FailureCompletionBlock = std::function<void(const std::optional<Error>&)>;

    static constexpr std::uint64_t kRetryTimeout = 5;
    // The longest wait between two attempts: a change that waits for the service goes again
    // within minutes once it can (a Retry-After may ask for longer).
    static constexpr std::uint64_t kLongestRetryWait = 300;

    // Logs and marks the operation executing; a cancelled one finishes at once.
    void start() override;
    // Called by the queue's owner right after adding the operation.
    virtual void didAddToOperationQueue() {}
    // Sets the executing flag only (for operations that test cancellation themselves).
    void setExec(bool executing) { setExecuting(executing); }
    // Queued operations this one must wait for; none by default.
    virtual std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued);
    // Seconds before the next attempt: 5 up to three failures, then the golden ratio to the
    // power of the count, at most kLongestRetryWait.
    virtual std::uint64_t calculateRetryTimeout() const;
    // The back-off after `failures` failed attempts, in seconds.
    static std::uint64_t retryTimeoutAfter(std::uint64_t failures);

    // Equality used to merge requests for the same target; identity unless a class says otherwise.
    // A class that replaces it replaces `hash` consistently.
    virtual bool isEqual(const DPAbstract& other) const { return this == &other; }
    virtual std::size_t hash() const;

    // What the provider's queue queries look for; each is answered by the classes named.
    // The timeline fetch (`DPTimeline`), which the provider never holds behind itself.
    virtual bool isTimelineFetch() const { return false; }
    // The drive's changes go again after an answer that only says "not now" (408, 429, 5xx); a
    // compound passes it on to its requests. Reads keep their own policy.
    virtual void setRetriesTransientAnswers(bool) {}
    // A collection or folder erase (`DPErase`).
    virtual bool isErase() const { return false; }
    // A deletion the delete dispatch may cancel (`DPDocumentDelete`, `DPFolderErase`,
    // `DPCollectionErase`).
    virtual bool isDeleteAction() const { return false; }
    // The file an upload (`DPDocumentUpload`) sends.
    virtual std::optional<ObjectID> uploadFileMID() const { return std::nullopt; }

    std::uint64_t failuresCount() const { return failuresCount_.load(); }
    std::uint64_t incrementFailuresCount();
    // Runs `observer` after each failed attempt and each page a request brings into the mirror,
    // on the thread that saw it; any number of observers. For waits that look at those.
    void whenProgressing(std::function<void()> observer);

    SuccessCompletionBlock successCompletionBlock() const;
    void setSuccessCompletionBlock(SuccessCompletionBlock block);
    FailureCompletionBlock failureCompletionBlock() const;
    void setFailureCompletionBlock(FailureCompletionBlock block);

    virtual std::string tenantID() const;
    virtual void setTenantID(std::string tenantID);
    virtual std::string notificationNameSuccess() const;
    void setNotificationNameSuccess(std::string name);
    virtual std::string notificationNameFail() const;
    void setNotificationNameFail(std::string name);

    std::shared_ptr<QVHTTPSessionManager> client() const;
    virtual void setClient(const std::shared_ptr<QVHTTPSessionManager>& client);

    // "<DPClass: identifier, tenant: ...>" plus `details()`, never with secrets.
    std::string description() const override;

protected:
    bool started() override;
    void willFinish() override;
    // The timeline fetch and its scheduler are too frequent for the start and finish lines.
    virtual bool logsLifecycle() const { return true; }
    // Extra text for the description; subclasses redact what they show.
    virtual std::string details() const { return {}; }

    // Posts `name` (when not empty) on the main thread with the identifier under "uuid".
    void postNotification(const std::string& name, UserInfo userInfo = {}) const;
    // Tells the progress observers (a page is in the mirror).
    void progressed();

private:
    std::atomic<std::uint64_t> failuresCount_{0};

    mutable std::mutex fieldsMutex_;  // guards the fields below
    SuccessCompletionBlock successCompletionBlock_;
    FailureCompletionBlock failureCompletionBlock_;
    std::string tenantID_;
    std::string notificationNameSuccess_;
    std::string notificationNameFail_;
    std::weak_ptr<QVHTTPSessionManager> client_;
    std::vector<std::function<void()>> progressObservers_;
};

// Equality and hashing of operations for containers, through isEqual and hash.
struct DPAbstractEqual {
    bool operator()(const std::shared_ptr<DPAbstract>& a, const std::shared_ptr<DPAbstract>& b) const
    {
        return a->isEqual(*b);
    }
};
struct DPAbstractHash {
    std::size_t operator()(const std::shared_ptr<DPAbstract>& operation) const { return operation->hash(); }
};

}  // namespace quorvia
