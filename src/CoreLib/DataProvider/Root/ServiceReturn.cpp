#include "CoreLib/DataProvider/Root/ServiceReturn.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"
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
std::uint64_t roundChain = 0;  // main thread: the chain of rounds that runs
// Rounds while the network is away only look whether it came back.
constexpr double kOfflineRoundSpacing = 5.0;
// Main thread: the probes' session, kept while the service is away.
std::shared_ptr<QVHTTPSessionManager>& probeSession()
{
    static std::shared_ptr<QVHTTPSessionManager> session;
    return session;
}
ServiceReturn::Probe& probeOverride()  // main thread
{
    static ServiceReturn::Probe probe;
    return probe;
}

bool reachableOrUnknown()
{
    auto context = ServiceRegistry::shared().context();
    auto reachability = context ? context->reachability() : nullptr;
    return !reachability || reachability->reachable();
}

void defaultProbe(std::function<void(ServiceReturn::Sign)> finished)
{
    auto& registry = ServiceRegistry::shared();
    if (!registry.configuration()) {
        finished(ServiceReturn::Sign::Nothing);
        return;
    }
    auto& session = probeSession();
    if (!session)
        session = QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, {}, registry,
                                                             ServiceReturn::kProbeTimeout);
    // Without a token nothing can be asked; the requests themselves tell the return then.
    if (!session || !session->requestSerializer()->value(kHTTPAuthKey)) {
        session.reset();
        finished(ServiceReturn::Sign::Nothing);
        return;
    }
    auto ended = [finished](const HttpTaskPtr& task, auto&&) {
        const auto sign = task ? ServiceReturn::signOf(task->response(), task->error()) : ServiceReturn::Sign::Nothing;
        mainQueue().async([finished, sign] { finished(sign); });
    };
    session->GET("collections", {{"fields", "id"}}, ended, ended);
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
    // Offline, nothing is asked: the network's return starts a round at once.
    const bool reachable = reachableOrUnknown();
    if (reachable && !probeInFlight) {
        probeInFlight = true;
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
    scheduleRound(reachable ? ServiceReturn::kProbeSpacing : kOfflineRoundSpacing);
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
    if (probing && std::abs(mainQueue().now() - lastRoundAt) < 2 * kOfflineRoundSpacing)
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
                                                            if (awayNow.load() && reachableOrUnknown())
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
    onMain([] {
        probeSession().reset();
        NotificationCenter::defaultCenter().post(kServiceAnsweredAgainNotification);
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

void ServiceReturn::setProbe(Probe probe)
{
    assertMain();
    probeOverride() = std::move(probe);
    probeInFlight = false;
}

}  // namespace quorvia
