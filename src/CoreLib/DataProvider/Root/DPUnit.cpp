/*
 * Sends one REST request as an operation and decides what its answer means. start() moves to the
 * main queue, and the verb methods turn away a cancelled operation and otherwise meet in send(),
 * whose two callbacks lead to privateSuccessBlock or privateFailureBlock. The first hands the
 * answer to successBlock(); the second either waits and calls retry(), or gives up through
 * failureBlock(). The state that answers, the main queue and cancel() share is held in atomics.
 */
#include "CoreLib/DataProvider/Root/DPUnit.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/DataProvider/Document/OwnVersions.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpURL.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace quorvia {

namespace {

std::mutex reportMutex;
DPUnit::CommandQueueReport commandQueueReport;  // guarded by reportMutex

}  // namespace

void DPUnit::setCommandQueueReport(CommandQueueReport report)
{
    std::lock_guard lock(reportMutex);
    commandQueueReport = std::move(report);
}

// Only the identifier is encoded; the resource is copied as it stands. For example "folders" and
// "a/b" give "folders/a%2Fb", which is still two segments.
std::string DPUnit::pathWithIdentifier(std::string_view resource, std::string_view identifier)
{
    return std::string(resource) + "/" + percentEncode(identifier);
}

// Needs a shared_ptr that already owns the object, so it cannot be used in a constructor. The
// callbacks below capture the result to keep the provider alive until they have run.
std::shared_ptr<DPUnit> DPUnit::self()
{
    return std::static_pointer_cast<DPUnit>(shared_from_this());
}

void DPUnit::start()
{
    if (!started()) {
        done();
        return;
    }
    // shouldAbort() is asked when the main queue gets to this block, not when the operation
    // starts, so it judges by the state just before sending.
    mainQueue().async([self = self()] {
        if (self->shouldAbort()) {
            QV_LOG_INFO(kLogContextDataProvider, "Aborting provider before it started execution: {}", self->description());
            self->done();
            return;
        }
        self->GET();
    });
}

void DPUnit::cancel()
{
    // The base class goes first so that isCancelled() holds before the wait is looked up. In the
    // other order a wait stored between the two calls would be missed here and, seeing no cancel
    // yet, would run its full length.
    DPAbstract::cancel();
    endAttemptWait();
}

void DPUnit::waitForNextAttempt(double seconds, bool askedByService, std::function<void()> next)
{
    mainQueue().async([self = self(), seconds, askedByService, next = std::move(next)]() mutable {
        const auto identifier = AttemptWait::after(seconds, askedByService, [self, next = std::move(next)] {
            self->attemptWait_.store(0);
            next();
        });
        self->attemptWait_.store(identifier);
        // A cancel that came before the wait began ends it as well.
        if (self->isCancelled())
            self->endAttemptWait();
    });
}

void DPUnit::endAttemptWait()
{
    // The exchange gives the identifier to one caller only: of two cancels during wait 7, the
    // first reads 7 and ends it, the second reads 0 and does nothing.
    if (const auto identifier = attemptWait_.exchange(0))
        mainQueue().async([identifier] { AttemptWait::end(identifier); });
}

void DPUnit::GET()
{
    GETWithParams(params());
}

void DPUnit::POST()
{
    POSTWithParams(params());
}

void DPUnit::PUT()
{
    // No answer will come to finish a cancelled operation, so done() is called in its place. A
    // retry whose wait was cut short by cancel() ends through this kind of check too.
    if (isCancelled()) {
        done();
        return;
    }
    send("PUT", params());
}

void DPUnit::DELETE()
{
    if (isCancelled()) {
        done();
        return;
    }
    send("DELETE", params());
}

void DPUnit::GETWithParams(const nlohmann::json& parameters)
{
    if (isCancelled()) {
        done();
        return;
    }
    send("GET", parameters);
}

void DPUnit::POSTWithParams(const nlohmann::json& parameters)
{
    if (isCancelled()) {
        done();
        return;
    }
    send("POST", parameters);
}

// A missing session takes the same failure path as a failed request, but with a null task, so
// overrides of failureBlock() must cope with one.
void DPUnit::send(const std::string& method, const nlohmann::json& parameters)
{
    auto session = client();
    if (!session) {
        // The owner dropped the session; nothing can be sent, and waiting would not bring it back.
        privateFailureBlock(nullptr, Error{kQVErrorDomain, kQVErrorInvalidState, "no HTTP session", {}});
        return;
    }
    // Taken before the request leaves, since a later mark could cover own versions recorded while
    // the request was already under way. Each retry passes here and takes a new one.
    askedMark_ = OwnVersions::mark();
    auto task = session->dataTask(
        method, path(), parameters,
        [self = self()](const HttpTaskPtr& task, const nlohmann::json& object) { self->privateSuccessBlock(task, object); },
        [self = self()](const HttpTaskPtr& task, const Error& error) { self->privateFailureBlock(task, error); },
        answerExecutor());
    (void)task;
}

HttpSession::Success DPUnit::successBlock()
{
    return [self = self()](const HttpTaskPtr&, const nlohmann::json&) { self->done(); };
}

HttpSession::Failure DPUnit::failureBlock()
{
    return [self = self()](const HttpTaskPtr&, const Error&) { self->done(); };
}

void DPUnit::reportToCommandQueue() const
{
    reportToCommandQueue(identifier());
}

void DPUnit::reportToCommandQueue(const std::string& identifier)
{
    mainQueue().async([identifier] {
        // Copied under the lock and called after its release, so a report may itself call
        // setCommandQueueReport without a deadlock. It is read only now, so a report set after the
        // queueing still counts.
        CommandQueueReport report;
        {
            std::lock_guard lock(reportMutex);
            report = commandQueueReport;
        }
        if (report) {
            report(identifier);
            return;
        }
        if (auto vfs = ServiceRegistry::shared().vfs()) {
            vfs->didFinishProviderWithIdentifier(identifier);
        }
    });
}

void DPUnit::noteWaitFor(const Error& error)
{
    waited_ = true;
    const bool lasts = ServiceFailure::isLastingCondition(error);
    if (lasts)
        metLastingCondition_ = true;
    const std::string reason = ServiceFailure::waitReason(error);
    const auto since = ServiceFailure::waitsFor(tenantID(), reason, identifier(), lasts, static_cast<double>(std::time(nullptr)));
    if (!since)
        return;
    const std::string told = lasts ? ServiceFailure::noticeReason(error) : ServiceFailure::reasonSince(reason, *since);
    // The texts are worked out beforehand and captured by value, so the queued notice does not
    // hold the provider. The key comes from tenant and reason, not from the operation, so several
    // operations held up alike share it.
    mainQueue().async([told, what = whatWaits(), key = ServiceFailure::waitNoticeKey(tenantID(), reason)] {
        QV_LOG_WARN(kLogContextDataProvider, "{}: {}.", what, told);
        if (auto notices = ServiceRegistry::shared().uiNotificationManager())
            notices->showWait(key, what + ": " + told + ".");
    });
}

void DPUnit::willFinish()
{
    if (waited_.load())
        ServiceFailure::wentOn(tenantID(), identifier());
    DPAbstract::willFinish();
}

void DPUnit::privateSuccessBlock(const HttpTaskPtr& task, const nlohmann::json& responseObject)
{
    // Done before the cancel check, so an answer that arrives after a cancel still counts as a
    // change that went through.
    if (metLastingCondition_.load())
        ServiceFailure::changeWentThrough(tenantID());
    reportToCommandQueue();
    if (isCancelled()) {
        done();
        return;
    }
    successBlock()(task, responseObject);
}

void DPUnit::privateFailureBlock(const HttpTaskPtr& task, const Error& error)
{
    incrementFailuresCount();
    const auto response = responseFromError(error);
    const bool networkError = error.domain == kURLErrorDomain;
    const bool unauthorized = response && response->statusCode == kHTTPUnauthorized;
    const bool transient = response && retriesTransientAnswers() && ServiceFailure::isTransientStatus(response->statusCode);
    // A transient answer is retried on its own condition, whatever the two retry flags say;
    // network errors and 401 answers depend on them.
    if (((networkError || unauthorized) && retryOnNetworkError() && retryOnUnauthorized()) || transient) {
        std::uint64_t timeout = calculateRetryTimeout();
        bool askedByService = false;
        // The service's wait replaces the calculated one only when it is at least as long. With a
        // timeout of 8, a Retry-After of 30 gives 30 and marks it as asked for, while one of 5
        // leaves 8.
        if (response && (response->statusCode == kHTTPTooManyRequests || response->statusCode >= 500))
            if (auto wait = ServiceFailure::retryAfterSeconds(response->header("Retry-After")); wait && *wait >= timeout) {
                timeout = static_cast<std::uint64_t>(*wait);
                askedByService = true;
            }
        // Only what retries "not now" (the drive's changes, the reads on the way to content kept
        // offline): any other read waiting for the network tells nobody.
        if (retriesTransientAnswers() && (transient || networkError))
            noteWaitFor(error);
        if (networkError) {
            QV_LOG_WARN(kLogContextDataProvider, "Failure due to network issue. Will retry provider: {} after {} sec",
                        description(), timeout);
        } else {
            QV_LOG_WARN(kLogContextDataProvider, "Failure due to: {}. Will retry provider: {} after {} sec",
                        ServiceFailure::cause(error), description(), timeout);
        }
        // The slot goes to the tenant's other work while this one waits.
        leaveSlot();
        // The operation stays unfinished: neither done() nor the command-queue report happens on
        // this branch. The slot given up above has to be taken again through rejoinSlot before
        // retry() may send.
        waitForNextAttempt(static_cast<double>(timeout), askedByService, [self = self()] {
            self->rejoinSlot([self] {
                QV_LOG_INFO(kLogContextDataProvider, "Retrying {}", self->description());
                self->retry();
            });
        });
        return;
    }
    // Reported before the cancel check, so the command queue hears of the end of a cancelled
    // request as well.
    reportToCommandQueue();
    if (isCancelled()) {
        done();
        return;
    }
    QV_LOG_WARN(kLogContextDataProvider, "Invoking failure block for {} because of: {}", description(),
                ServiceFailure::cause(error));
    failureBlock()(task, error);
}

}  // namespace quorvia
