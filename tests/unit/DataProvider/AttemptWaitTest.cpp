#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/DataProvider/Root/ServiceReturn.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Reachability.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvia::test {
namespace {

// The network coming back ends every wait between two attempts at once, except one the service
// asked for itself while that still runs; each wait ends once.
TEST(AttemptWait, TheNetworkComingBackEndsEveryWaitButOneTheServiceAskedFor)
{
    ScopedVirtualMainQueue main;
    std::vector<std::string> ran;
    AttemptWait::after(300, false, [&] { ran.push_back("network"); });
    AttemptWait::after(60, true, [&] { ran.push_back("asked"); });
    main->advance(1);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(AttemptWait::waiting(), 2u);

    AttemptWait::networkCameBack();
    main->advance(0.1);
    EXPECT_EQ(ran, std::vector<std::string>{"network"});
    main->advance(60);
    EXPECT_EQ(ran, (std::vector<std::string>{"network", "asked"}));
    main->advance(300);
    EXPECT_EQ(ran.size(), 2u) << "the timer of a wait ended early runs nothing";
    EXPECT_EQ(AttemptWait::waiting(), 0u);

    // The network's return does not shorten what the service asked for.
    AttemptWait::after(5, true, [&] { ran.push_back("asked again"); });
    main->advance(4);
    AttemptWait::networkCameBack();
    main->advance(0.1);
    EXPECT_EQ(ran.size(), 2u);
    main->advance(1);
    EXPECT_EQ(ran.back(), "asked again");
}

// What one finished request says of the service: no answer or a gateway's says it is away, any
// other answer that it answers; a request cancelled here says nothing.
TEST(ServiceReturn, ARequestsOutcomeSaysWhetherTheServiceAnswers)
{
    using Sign = ServiceReturn::Sign;
    const auto answer = [](long status) {
        HttpResponse response;
        response.statusCode = status;
        return std::optional<HttpResponse>(response);
    };
    const struct {
        const char* name;
        std::optional<HttpResponse> response;
        std::optional<Error> error;
        Sign sign;
    } rows[] = {
        {"timed out", std::nullopt, makeURLError(kURLErrorTimedOut, {}), Sign::Away},
        {"connection lost", std::nullopt, makeURLError(kURLErrorNetworkConnectionLost, {}), Sign::Away},
        {"refused", std::nullopt, makeURLError(kURLErrorCannotConnectToHost, {}), Sign::Away},
        {"cancelled", std::nullopt, makeURLError(kURLErrorCancelled, {}), Sign::Nothing},
        {"bad gateway", answer(502), std::nullopt, Sign::Away},
        {"unavailable", answer(503), std::nullopt, Sign::Away},
        {"gateway timeout", answer(504), std::nullopt, Sign::Away},
        {"ok", answer(200), std::nullopt, Sign::Answered},
        {"refused sign-in", answer(401), std::nullopt, Sign::Answered},
        {"forbidden", answer(403), std::nullopt, Sign::Answered},
        {"too many", answer(429), std::nullopt, Sign::Answered},
        {"server error", answer(500), std::nullopt, Sign::Answered},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ServiceReturn::signOf(row.response, row.error), row.sign);
    }
}

// A service that hung while the network stayed: it is asked once a second while away and nothing
// else while it answers; once the probe found it away too, its answer ends every wait begun
// meanwhile, except one it asked for.
TEST(ServiceReturn, TheServiceAnsweringAgainEndsTheWaitsBegunWhileItWasAway)
{
    ScopedVirtualMainQueue main;
    const auto previous = ServiceRegistry::sharedPointer();
    ServiceRegistry::setShared(std::make_shared<ServiceRegistry>(scriptedServiceFactories(nullptr)));
    ServiceRegistry::shared().context()->setReachability(std::make_shared<ScriptedReachability>(true));
    int probes = 0;
    ServiceReturn::setProbe([&](std::function<void(ServiceReturn::Sign)> finished) {
        ++probes;
        finished(ServiceReturn::Sign::Away);
    });
    std::vector<std::string> ran;
    AttemptWait::after(300, false, [&] { ran.push_back("back-off"); });
    AttemptWait::after(60, true, [&] { ran.push_back("asked"); });

    ServiceReturn::note(ServiceReturn::Sign::Away, "");
    main->advance(3.5);
    EXPECT_TRUE(ServiceReturn::away());
    EXPECT_EQ(probes, 3);
    EXPECT_TRUE(ran.empty());

    ServiceReturn::note(ServiceReturn::Sign::Answered, "");
    main->advance(0.1);
    EXPECT_FALSE(ServiceReturn::away());
    EXPECT_EQ(ran, std::vector<std::string>{"back-off"});
    main->advance(5);
    EXPECT_EQ(probes, 3) << "an answering service is not probed";
    main->advance(60);
    EXPECT_EQ(ran, (std::vector<std::string>{"back-off", "asked"}));

    // An answer with nothing away, and a cancelled request, end nothing.
    AttemptWait::after(30, false, [&] { ran.push_back("later"); });
    ServiceReturn::note(ServiceReturn::Sign::Answered, "");
    ServiceReturn::note(ServiceReturn::Sign::Nothing, "");
    main->advance(1);
    EXPECT_EQ(ran.size(), 2u);
    main->advance(30);
    EXPECT_EQ(ran.back(), "later");

    ServiceReturn::setProbe(nullptr);
    ServiceRegistry::setShared(previous);
}

// One request refused (its 503, its dropped connection) while the probe finds the service
// answering is no outage: its answer ends no back-off, which would otherwise be asked again at
// every probe.
TEST(ServiceReturn, OneRequestsTroubleWhileTheServiceAnswersEndsNoBackOff)
{
    ScopedVirtualMainQueue main;
    const auto previous = ServiceRegistry::sharedPointer();
    ServiceRegistry::setShared(std::make_shared<ServiceRegistry>(scriptedServiceFactories(nullptr)));
    ServiceRegistry::shared().context()->setReachability(std::make_shared<ScriptedReachability>(true));
    int probes = 0;
    ServiceReturn::setProbe([&](std::function<void(ServiceReturn::Sign)> finished) {
        ++probes;
        finished(ServiceReturn::Sign::Answered);
        ServiceReturn::note(ServiceReturn::Sign::Answered, "");
    });
    std::vector<std::string> ran;
    AttemptWait::after(30, false, [&] { ran.push_back("back-off"); });
    ServiceReturn::note(ServiceReturn::Sign::Away, "");
    main->advance(3);
    EXPECT_EQ(probes, 1) << "one probe: it answered";
    EXPECT_FALSE(ServiceReturn::away());
    EXPECT_TRUE(ran.empty());
    main->advance(30);
    EXPECT_EQ(ran, std::vector<std::string>{"back-off"});

    ServiceReturn::setProbe(nullptr);
    ServiceRegistry::setShared(previous);
}

// A monitor whose probe of the host the test scripts apart from its state, and that counts the
// probes asked of it.
class ProbedMonitor : public ScriptedReachability {
public:
    void probeNow(double, Listener answered) override
    {
        ++probes;
        answered(hostAnswers);
    }
    int probes = 0;
    bool hostAnswers = false;
};

// The service is probed only through the reachability monitor: its silence confirms the outage
// and its answer ends it, with every back-off begun meanwhile.
TEST(ServiceReturn, TheReachabilityMonitorsProbeIsTheOneProbe)
{
    ScopedVirtualMainQueue main;
    const auto previous = ServiceRegistry::sharedPointer();
    ServiceRegistry::setShared(std::make_shared<ServiceRegistry>(scriptedServiceFactories(nullptr)));
    auto monitor = std::make_shared<ProbedMonitor>();
    ServiceRegistry::shared().context()->setReachability(monitor);
    std::vector<std::string> ran;
    AttemptWait::after(300, false, [&] { ran.push_back("back-off"); });

    ServiceReturn::note(ServiceReturn::Sign::Away, "");
    main->advance(2.5);
    EXPECT_EQ(monitor->probes, 2);
    EXPECT_TRUE(ServiceReturn::outageConfirmed());

    monitor->hostAnswers = true;
    main->advance(1);
    EXPECT_FALSE(ServiceReturn::away());
    EXPECT_EQ(ran, std::vector<std::string>{"back-off"});
    main->advance(5);
    EXPECT_EQ(monitor->probes, 3) << "an answering service is not probed";

    ServiceRegistry::setShared(previous);
}

// The spacing of attempts the person waits for grows after the third failure; a Retry-After no
// shorter than it is the wait, asked for by the service.
TEST(AttemptWait, SpacingGrowsAfterTheThirdFailureAndTakesALongerRetryAfter)
{
    const struct {
        std::uint64_t failures;
        std::optional<std::string> retryAfter;
        double seconds;
        bool asked;
    } rows[] = {
        {1, std::nullopt, kUploadRetryDelay, false},
        {3, std::nullopt, kUploadRetryDelay, false},
        {5, std::nullopt, static_cast<double>(DPAbstract::retryTimeoutAfter(5)), false},
        {1, "1", kUploadRetryDelay, false},
        {1, "30", 30, true},
        {1, "soon", kUploadRetryDelay, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.failures << " " << row.retryAfter.value_or("-"));
        const auto [seconds, asked] = AttemptWait::spacingAfter(row.failures, row.retryAfter);
        EXPECT_EQ(seconds, row.seconds);
        EXPECT_EQ(asked, row.asked);
    }
    EXPECT_GT(AttemptWait::spacingAfter(5), kUploadRetryDelay);
}

}  // namespace
}  // namespace quorvia::test
