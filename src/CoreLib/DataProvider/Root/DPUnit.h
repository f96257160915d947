#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "Platform/Http/HttpSession.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace quorvia {

// One REST request to the service: a path relative to the session's base address, parameters and
// a verb, with the retry policy for transport failures and 401 answers, and the report of its end
// to the drive's command queue. Subclasses replace path, params, start, retry and the blocks.
class DPUnit : public DPAbstract {
public:
    // Where the end of every request is reported (the drive's command queue drops the command
    // that issued it). Called on the main thread with the operation's identifier. Unset, the
    // report goes to the command queue of the shared registry's drive.
    using CommandQueueReport = std::function<void(const std::string& identifier)>;
    static void setCommandQueueReport(CommandQueueReport report);
    // Queues the report of that operation's end on the main queue; for operations that end
    // outside the request path (moves, uploads).
    static void reportToCommandQueue(const std::string& identifier);

    bool retryOnNetworkError() const { return retryOnNetworkError_.load(); }
    void setRetryOnNetworkError(bool retry) { retryOnNetworkError_ = retry; }
    bool retryOnUnauthorized() const { return retryOnUnauthorized_.load(); }
    void setRetryOnUnauthorized(bool retry) { retryOnUnauthorized_ = retry; }
    bool retriesTransientAnswers() const { return retriesTransientAnswers_.load(); }
    void setRetriesTransientAnswers(bool retry) override { retriesTransientAnswers_ = retry; }

    // "<resource>/<identifier>" with the server identifier percent-encoded as one path segment,
    // so that no identifier can reach another resource. Suffixes the client adds itself
    // (";version=", ";preview=") are appended after it, unencoded.
    static std::string pathWithIdentifier(std::string_view resource, std::string_view identifier);

    // The resource, relative to the session's base address; read at every attempt.
    virtual std::string path() const { return {}; }
    // The query (GET, DELETE) or body (POST, PUT); read at every attempt.
    virtual nlohmann::json params() const { return nullptr; }

    // Moves to the main thread and sends GET, unless `shouldAbort`.
    void start() override;
    virtual bool shouldAbort() { return false; }
    // Sends the request again; the base uses POST, reads replace it with their own verb.
    virtual void retry() { POST(); }
    // Also ends a wait for the next attempt, whose attempt then finds the cancel and ends.
    void cancel() override;

    // Called on the session's completion queue with the answer; must end in done().
    virtual HttpSession::Success successBlock();
    virtual HttpSession::Failure failureBlock();
    // Where the answer is read and the blocks run; empty: the session's completion queue.
    virtual HttpCompletionExecutor answerExecutor() const { return {}; }

    void GET();
    void POST();
    void PUT();
    void DELETE();
    void GETWithParams(const nlohmann::json& parameters);
    void POSTWithParams(const nlohmann::json& parameters);

protected:
    void privateSuccessBlock(const HttpTaskPtr& task, const nlohmann::json& responseObject);
    void privateFailureBlock(const HttpTaskPtr& task, const Error& error);
    // Queues the command-queue report on the main queue.
    void reportToCommandQueue() const;
    // The change waits for its next attempt because of `error`: a condition that lasts (the
    // service's storage full, a service failing or away for minutes) is told to the person once.
    void noteWaitFor(const Error& error);
    // The condition it waited for no longer holds it.
    void willFinish() override;
    // What waits, as the person is told it when the wait lasts: the drive's changes unless a
    // class says otherwise.
    virtual std::string whatWaits() const { return "Changes of the drive wait until they can be sent"; }
    // Taken as the last attempt left (OwnVersions): what its answer tells predates the own
    // versions recorded after it.
    std::uint64_t askedMark() const { return askedMark_.load(); }

    // Waits `seconds` (AttemptWait) on the main queue, then runs `next`; a cancel ends the wait
    // at once.
    void waitForNextAttempt(double seconds, bool askedByService, std::function<void()> next);

private:
    void send(const std::string& method, const nlohmann::json& parameters);
    std::shared_ptr<DPUnit> self();
    void endAttemptWait();

    std::atomic<bool> retryOnNetworkError_{true};
    std::atomic<bool> retryOnUnauthorized_{true};
    std::atomic<bool> retriesTransientAnswers_{false};
    std::atomic<bool> metLastingCondition_{false};
    std::atomic<bool> waited_{false};
    std::atomic<std::uint64_t> attemptWait_{0};  // the AttemptWait running, 0 for none
    std::atomic<std::uint64_t> askedMark_{0};
};

}  // namespace quorvia
