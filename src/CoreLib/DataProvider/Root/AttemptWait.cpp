#include "CoreLib/DataProvider/Root/AttemptWait.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/DataProvider/Root/ServiceReturn.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <cstdint>
#include <limits>
#include <map>
#include <variant>
#include <vector>

namespace quorvia {

namespace {

struct AttemptWaiting {
    std::function<void()> next;
    double askedUntil = 0;  // on the main queue's clock; 0: the network's return ends it, infinity: never
    std::uint64_t outage = 0;  // the service's spell away it began in, 0 for none
};

std::map<std::uint64_t, AttemptWaiting>& attemptWaits()
{
    static std::map<std::uint64_t, AttemptWaiting> table;
    return table;
}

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

// Ends, soon, the waits not asked for by the service whose spell away `begunIn` accepts.
template <typename Accept>
void endWaitsWhere(Accept begunIn)
{
    assertMain();
    const double now = mainQueue().now();
    std::vector<std::uint64_t> ending;
    for (const auto& [identifier, waiting] : attemptWaits())
        if (waiting.askedUntil <= now && begunIn(waiting.outage))
            ending.push_back(identifier);
    for (auto identifier : ending)
        mainQueue().async([identifier] { endAttemptWait(identifier); });
}

void observeNetworkReturn()
{
    static bool observing = false;
    if (observing)
        return;
    observing = true;
    static const int token = 0;
    // The network's return, not the monitor's first answer: that one ends no back-off.
    NotificationCenter::defaultCenter().addObserver(&token, kNetworkReachabilityChangedNotification, [](const Notification& n) {
        if (boolValue(n.userInfo, kUserInfoNetworkCameBack).value_or(false))
            AttemptWait::networkCameBack();
    });
    // A service that hung while the network stayed: its answer ends the back-offs begun meanwhile,
    // and only those: one the service set by answering keeps its spacing.
    NotificationCenter::defaultCenter().addObserver(&token, kServiceAnsweredAgainNotification, [](const Notification& n) {
        const auto found = n.userInfo.find(kServiceReturnOutageKey);
        const auto* outage = found == n.userInfo.end() ? nullptr : std::get_if<std::int64_t>(&found->second);
        if (outage)
            AttemptWait::serviceCameBack(static_cast<std::uint64_t>(*outage));
    });
    ServiceReturn::watch(ServiceRegistry::shared());
}

// One wait of the table, ended at its time by the main queue's clock.
std::uint64_t wait(double seconds, double askedUntil, std::function<void()> next)
{
    assertMain();
    observeNetworkReturn();
    static std::uint64_t lastIdentifier = 0;
    const std::uint64_t identifier = ++lastIdentifier;
    attemptWaits()[identifier] = AttemptWaiting{std::move(next), askedUntil, ServiceReturn::outage()};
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

void AttemptWait::end(std::uint64_t identifier)
{
    assertMain();
    endAttemptWait(identifier);
}

void AttemptWait::networkCameBack()
{
    endWaitsWhere([](std::uint64_t) { return true; });
}

void AttemptWait::serviceCameBack(std::uint64_t outage)
{
    endWaitsWhere([outage](std::uint64_t begunIn) { return outage != 0 && begunIn == outage; });
}

std::size_t AttemptWait::waiting()
{
    return attemptWaits().size();
}

}  // namespace quorvia
