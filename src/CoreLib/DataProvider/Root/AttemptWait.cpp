/*
 * Holds back the next attempt of a failed operation until its time is up or the network returns.
 * Each wait is a table entry under its own identifier, and a main queue timer, end() or
 * networkCameBack() can finish it; whichever comes first runs the continuation. The table has no
 * lock, so it belongs to the main thread. spacingAfter() computes the delay, and its flag tells
 * after() whether the service asked for it.
 */
#include "CoreLib/DataProvider/Root/AttemptWait.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/DataProvider/Root/ServiceReturn.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace quorvia {

namespace {

struct AttemptWaiting {
    std::function<void()> next;
    double askedUntil = 0;  // on the main queue's clock; 0: the network's return ends it, infinity: never
};

std::map<std::uint64_t, AttemptWaiting>& attemptWaits()
{
    static std::map<std::uint64_t, AttemptWaiting> table;
    return table;
}

// The entry is erased before next() runs, since next() may begin another wait and change the
// table. It also makes the continuation run once: a timer firing after an early end finds nothing
// and returns.
void endAttemptWait(std::uint64_t identifier)
{
    auto found = attemptWaits().find(identifier);
    if (found == attemptWaits().end())
        return;
    auto next = std::move(found->second.next);
    attemptWaits().erase(found);
    if (next)
        next();
}

// Registers on the first wait only; repeated registration would end the waits several times per
// notification. The static token's address identifies the observer and stays valid for the whole
// run.
void observeNetworkReturn()
{
    static bool observing = false;
    if (observing)
        return;
    observing = true;
    static const int token = 0;
    NotificationCenter::defaultCenter().addObserver(&token, kNetworkReachabilityChangedNotification, [](const Notification&) {
        auto context = ServiceRegistry::shared().context();
        auto reachability = context ? context->reachability() : nullptr;
        if (reachability && reachability->reachable())
            AttemptWait::networkCameBack();
    });
    // A service that hung while the network stayed: its answer ends the back-offs begun meanwhile.
    NotificationCenter::defaultCenter().addObserver(&token, kServiceAnsweredAgainNotification,
                                                    [](const Notification&) { AttemptWait::networkCameBack(); });
    ServiceReturn::watch(ServiceRegistry::shared());
}

// One wait of the table, ended at its time by the main queue's clock.
std::uint64_t wait(double seconds, double askedUntil, std::function<void()> next)
{
    assertMain();
    observeNetworkReturn();
    static std::uint64_t lastIdentifier = 0;
    // Identifiers start at 1 and are not reused, so a leftover timer cannot end a later wait.
    const std::uint64_t identifier = ++lastIdentifier;
    attemptWaits()[identifier] = AttemptWaiting{std::move(next), askedUntil};
    mainQueue().after(seconds, [identifier] { endAttemptWait(identifier); });
    return identifier;
}

}  // namespace

double AttemptWait::spacingAfter(std::uint64_t failures)
{
    return failures <= 3 ? kUploadRetryDelay : static_cast<double>(DPAbstract::retryTimeoutAfter(failures));
}

std::pair<double, bool> AttemptWait::spacingAfter(std::uint64_t failures, const std::optional<std::string>& retryAfter)
{
    const double spacing = spacingAfter(failures);
    // The service's delay counts only if it is at least the own spacing. With a spacing of 10, an
    // asked 30 gives {30, true} and an asked 5 gives {10, false}.
    if (auto asked = ServiceFailure::retryAfterSeconds(retryAfter); asked && *asked >= spacing)
        return {*asked, true};
    return {spacing, false};
}

std::uint64_t AttemptWait::after(double seconds, bool askedByService, std::function<void()> next)
{
    return wait(seconds, askedByService ? mainQueue().now() + seconds : 0, std::move(next));
}

std::uint64_t AttemptWait::untilItsTime(double seconds, std::function<void()> next)
{
    return wait(seconds, std::numeric_limits<double>::infinity(), std::move(next));
}

// Ends the wait early by running its continuation at once, before returning; it does not cancel
// it. An unknown identifier does nothing.
void AttemptWait::end(std::uint64_t identifier)
{
    assertMain();
    endAttemptWait(identifier);
}

void AttemptWait::networkCameBack()
{
    assertMain();
    const double now = mainQueue().now();
    std::vector<std::uint64_t> ending;
    // At time 1050, a back-off with 0 ends, a wait asked for until 1120 stays, and infinity never
    // passes the test.
    for (const auto& [identifier, waiting] : attemptWaits())
        if (waiting.askedUntil <= now)
            ending.push_back(identifier);
    // Identifiers are collected first and ended in later turns of the queue, so continuations
    // cannot change the table during the loop above. A wait that ends in between is simply not
    // found.
    for (auto identifier : ending)
        mainQueue().async([identifier] { endAttemptWait(identifier); });
}

std::size_t AttemptWait::waiting()
{
    return attemptWaits().size();
}

}  // namespace quorvia
