#include "CoreLib/DataProvider/Root/ServiceReturn.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

namespace quorvia {

namespace {

std::atomic<bool> awayNow{false};
// The probe found the service away as well. An answer ends the outage either way; only a
// confirmed one ends the waits: a refusal of one request (its 503, its dropped connection) while
// the rest answers must keep its back-off, or it would be asked again at every probe.
std::atomic<bool> confirmedAway{false};
bool probing = false;        // main thread: a round of probes is scheduled
double lastRoundAt = 0;      // main thread: on the main queue's clock
bool probeInFlight = false;  // main thread
double probeAskedAt = 0;     // main thread: on the main queue's clock
std::uint64_t roundChain = 0;  // main thread: the chain of rounds that runs
// A probe unanswered this long was lost (its monitor replaced or stopped): another is asked.
constexpr double kProbeLostAfter = 3 * ServiceReturn::kProbeTimeout;
// A chain of rounds not run for this long was lost with a main queue replaced (tests).
constexpr double kChainLostAfter = 10.0;
ServiceReturn::Probe& probeOverride()  // main thread
{
    static ServiceReturn::Probe probe;
    return probe;
}

std::shared_ptr<Reachability> reachabilityMonitor()
{
    auto context = ServiceRegistry::shared().context();
    return context ? context->reachability() : nullptr;
}

// The reachability monitor's probe of the service's host is the one probe: a quick look of its
// own, whose answer ends the outage here and at the monitor alike.
void defaultProbe(std::function<void(ServiceReturn::Sign)> finished)
{
    auto monitor = reachabilityMonitor();
    if (!monitor) {
        finished(ServiceReturn::Sign::Nothing);
        return;
    }
    monitor->probeNow(ServiceReturn::kProbeTimeout, [finished](bool answered) {
        const auto sign = answered ? ServiceReturn::Sign::Answered : ServiceReturn::Sign::Away;
        mainQueue().async([finished, sign] {
            finished(sign);
            if (sign == ServiceReturn::Sign::Answered)
                ServiceReturn::note(sign, {});
        });
    });
}

void probeRound();

// Starts a chain of rounds after `delay`; a chain started later replaces it.
void scheduleRound(double delay)
{
    const std::uint64_t mine = ++roundChain;
    probing = true;
    mainQueue().after(delay, [mine] {
        if (mine == roundChain)
            probeRound();
    });
}

void probeRound()
{
    assertMain();
    lastRoundAt = mainQueue().now();
    if (!awayNow.load()) {
        probing = false;
        return;
    }
    if (probeInFlight && lastRoundAt - probeAskedAt >= kProbeLostAfter)
        probeInFlight = false;
    if (!probeInFlight) {
        probeInFlight = true;
        probeAskedAt = lastRoundAt;
        auto done = [](ServiceReturn::Sign sign) {
            probeInFlight = false;
            // The probe found it away too: an outage, not one request's trouble.
            if (sign == ServiceReturn::Sign::Away && awayNow.load())
                confirmedAway.store(true);
        };
        if (auto& probe = probeOverride())
            probe(done);
        else
            defaultProbe(done);
    }
    scheduleRound(ServiceReturn::kProbeSpacing);
}

// `failedAt`: the address of the request that found the service away; empty: one found before.
void startProbing(const std::string& failedAt)
{
    assertMain();
    // Only the configured service is asked: a request to another address says nothing of it.
    if (!failedAt.empty() && !probeOverride()) {
        auto configuration = ServiceRegistry::shared().configuration();
        const std::string base = configuration ? configuration->baseURL() : std::string();
        if (base.empty() || failedAt.rfind(base, 0) != 0)
            return;
    }
    // A round is due soon; a chain lost with a main queue replaced (tests) is started again.
    if (probing && std::abs(mainQueue().now() - lastRoundAt) < kChainLostAfter)
        return;
    probeInFlight = false;
    lastRoundAt = mainQueue().now();
    scheduleRound(ServiceReturn::kProbeSpacing);
}

// The service's own requests carry its credentials; a download of an update from another host
// does not, and says nothing of the service.
bool toService(const HttpTaskPtr& task)
{
    return task->originalRequest().header(kHTTPAuthKey).has_value();
}

}  // namespace

ServiceReturn::Sign ServiceReturn::signOf(const std::optional<HttpResponse>& response, const std::optional<Error>& error)
{
    if (error && error->domain == kURLErrorDomain)
        return isNetworkFailure(*error) ? Sign::Away : Sign::Nothing;
    if (!response || response->statusCode == 0)
        return Sign::Nothing;
    switch (response->statusCode) {
    case 502:
    case 503:
    case 504:
        return Sign::Away;
    default:
        return Sign::Answered;
    }
}

void ServiceReturn::watch(ServiceRegistry&)
{
    static std::once_flag once;
    std::call_once(once, [] {
        HttpTask::addFinishedObserver([](const HttpTaskPtr& task, const std::string&) {
            if (task && toService(task))
                note(signOf(task->response(), task->error()), task->originalRequest().url);
        });
    });
    onMain([] {
        static bool observing = false;
        if (observing)
            return;
        observing = true;
        static const int token = 0;
        // The network's return while the service was away: asked again from then on.
        NotificationCenter::defaultCenter().addObserver(&token, kNetworkReachabilityChangedNotification,
                                                        [](const Notification&) {
                                                            auto monitor = reachabilityMonitor();
                                                            if (awayNow.load() && monitor && monitor->reachable())
                                                                scheduleRound(0);
                                                        });
    });
}

void ServiceReturn::note(Sign sign, const std::string& url)
{
    if (sign == Sign::Away) {
        if (!awayNow.exchange(true)) {
            confirmedAway.store(false);
            QV_LOG_WARN(kLogContextDataProvider, "The service does not answer; it is asked again until it does.");
        }
        onMain([url] { startProbing(url); });
        return;
    }
    if (sign != Sign::Answered || !awayNow.exchange(false))
        return;
    if (!confirmedAway.exchange(false))
        return;
    QV_LOG_INFO(kLogContextDataProvider, "The service answers again.");
    onMain([] { NotificationCenter::defaultCenter().post(kServiceAnsweredAgainNotification); });
}

bool ServiceReturn::away()
{
    return awayNow.load();
}

bool ServiceReturn::outageConfirmed()
{
    return awayNow.load() && confirmedAway.load();
}

void ServiceReturn::setProbe(Probe probe)
{
    assertMain();
    probeOverride() = std::move(probe);
    probeInFlight = false;
}

}  // namespace quorvia
