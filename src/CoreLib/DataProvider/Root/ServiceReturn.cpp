#include "CoreLib/DataProvider/Root/ServiceReturn.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTask.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

namespace quorvia {

namespace {

// The spell away begins and ends under spellMutex (a request's end and the probe's answer may
// race); the atomics let readers look without it.
std::mutex spellMutex;
std::atomic<bool> awayNow{false};
std::atomic<std::uint64_t> spellNow{0};  // the spell away running, 0 for none
std::uint64_t lastSpell = 0;             // guarded by spellMutex
// The probe found the service away as well, kProbeMissesToConfirm times in a row. An answer ends
// the outage either way; only a confirmed one ends the waits: a refusal of one request (its 503,
// its dropped connection) while the rest answers must keep its back-off, or it would be asked
// again at every probe.
std::atomic<bool> confirmedAway{false};
int missesInARow = 0;          // main thread: probes of the spell `missesOf` that got no answer
std::uint64_t missesOf = 0;    // main thread
int returnsInARow = 0;         // main thread: returns that ended the back-offs, each within the spacing of the last
double lastReturnAt = 0;       // main thread: on the clock of `returnClock`
std::weak_ptr<MainQueueBackend> returnClock;  // main thread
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
        auto done = [spell = spellNow.load()](ServiceReturn::Sign sign) {
            probeInFlight = false;
            // A miss counts for the spell it was asked in, and only next to the misses before it.
            if (spell == 0 || spell != spellNow.load())
                return;
            if (missesOf != spell) {
                missesOf = spell;
                missesInARow = 0;
            }
            // A probe that could not be asked says nothing either way.
            if (sign == ServiceReturn::Sign::Answered)
                missesInARow = 0;
            if (sign != ServiceReturn::Sign::Away)
                return;
            // Found away again and again: an outage, not one request's trouble nor one slow answer.
            if (++missesInARow >= ServiceReturn::kProbeMissesToConfirm)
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

// Whether this return ends the back-offs: returns that follow each other closely (outages that
// may have been confirmed in error, or a service that keeps falling over) end them ever more
// rarely, as the attempts themselves are spaced.
bool returnEndsBackOffs()
{
    assertMain();
    const auto spacing = [](int returns) {
        const double longest = static_cast<double>(DPAbstract::kLongestRetryWait);
        return std::min(longest, ServiceReturn::kReturnSpacing * std::pow(2.0, std::max(returns - 1, 0)));
    };
    const double now = mainQueue().now();
    // The returns counted on a main queue since replaced (tests) say nothing of this one.
    const auto clock = mainQueue().backend();
    if (returnClock.lock() != clock)
        returnsInARow = 0;
    const double since = now - lastReturnAt;
    if (returnsInARow > 0 && since < spacing(returnsInARow))
        return false;
    if (returnsInARow > 0 && since >= 2 * spacing(returnsInARow))
        returnsInARow = 0;
    ++returnsInARow;
    lastReturnAt = now;
    returnClock = clock;
    return true;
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
        bool began = false;
        {
            std::lock_guard lock(spellMutex);
            if (!awayNow.load()) {
                began = true;
                confirmedAway.store(false);
                spellNow.store(++lastSpell);
                awayNow.store(true);
            }
        }
        if (began)
            QV_LOG_WARN(kLogContextDataProvider, "The service does not answer; it is asked again until it does.");
        onMain([url] { startProbing(url); });
        return;
    }
    if (sign != Sign::Answered || !awayNow.load())
        return;
    std::uint64_t spell = 0;
    {
        std::lock_guard lock(spellMutex);
        if (!awayNow.exchange(false))
            return;
        spell = spellNow.exchange(0);
        if (!confirmedAway.exchange(false))
            return;
    }
    onMain([spell] {
        if (!returnEndsBackOffs()) {
            QV_LOG_INFO(kLogContextDataProvider,
                        "The service answers again soon after its last return; the back-offs run their course.");
            return;
        }
        QV_LOG_INFO(kLogContextDataProvider, "The service answers again.");
        NotificationCenter::defaultCenter().post(kServiceAnsweredAgainNotification,
                                                 {{kServiceReturnOutageKey, static_cast<std::int64_t>(spell)}});
    });
}

bool ServiceReturn::away()
{
    return awayNow.load();
}

bool ServiceReturn::outageConfirmed()
{
    return awayNow.load() && confirmedAway.load();
}

std::uint64_t ServiceReturn::outage()
{
    return spellNow.load();
}

void ServiceReturn::setProbe(Probe probe)
{
    assertMain();
    probeOverride() = std::move(probe);
    probeInFlight = false;
}

}  // namespace quorvia
