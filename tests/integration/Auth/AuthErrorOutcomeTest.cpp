#include "SignInFixture.h"

#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"
#include "CoreLib/DataProvider/Root/ServiceReturn.h"
#include "Platform/Reachability.h"

namespace quorvia::test {
namespace {

// Each 401 text the service gives after one of its control switches, answered to an ordinary
// read of the tenant's data provider, with the whole authentication stack behind it.
class AuthErrorOutcomeTest : public SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        storeSignedInAccount();
        // The two-factor checks on the test's own clock.
        setTokenCheckClock([this] { return checkClock; });
    }
    void TearDown() override
    {
        setTokenCheckClock(nullptr);
        SignInFixture::TearDown();
    }

    Date checkClock{1.7e9};

    // A tenants retrieval outside the sign-in, as the drive's tenant listing asks for one.
    void retrieveTenants()
    {
        auto retrieval = std::make_shared<DPTenants>(auth(), false);
        auto clients = auth()->clients();
        ASSERT_FALSE(clients.empty());
        retrieval->setClient(clients.back());
        ASSERT_TRUE(runUntilFinished(auth()->executeProvider(retrieval)));
    }

    // A read of the tenant answered with a refusal, ended once the refusal has been judged (the
    // read itself waits and asks again, as any refused request does).
    void refusedRead(const std::string& tenantID, const std::function<bool()>& judged)
    {
        auto refused = read(tenantID);
        ASSERT_TRUE(mainLoop->runUntil(judged, 60));
        refused->cancel();
        ASSERT_TRUE(runUntilFinished(refused));
    }
    std::size_t refusals(const std::string& tenantID)
    {
        const auto requests = apiRequests();
        return std::count(requests.begin(), requests.end(), "GET collections 401 " + tenantID);
    }
};

TEST_F(AuthErrorOutcomeTest, ForgottenTokenIsRefreshedAndTheReadRetriedWithTheNewHeader)
{
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});

    ASSERT_TRUE(runUntilFinished(read("t1")));
    rememberTokens();

    EXPECT_EQ(apiRequests(), (std::vector<std::string>{"GET collections 401 ", "GET collections 200 t1"}));
    EXPECT_EQ(grants(), std::vector<std::string>{"refresh_token"});
    EXPECT_TRUE(wasPosted(kRefreshTokenSuccessNotification));
    EXPECT_TRUE(alerts->presented.empty());
}

// A tenant refused while another stays usable is held: kept with its store, off the drive, its
// timeline stopped, told once; the tenants' listing checks it again at most every 15 s and lets
// it back in as a renewed sign-in once the service answers, without a restart.
struct Refusal {
    const char* name;
    nlohmann::json control;  // the service's switch that refuses, and `false` in place of `true` lifts it
    const char* alert;
};

class HeldTenantTest : public AuthErrorOutcomeTest, public ::testing::WithParamInterface<Refusal> {
protected:
    void setRefused(bool on)
    {
        nlohmann::json body = GetParam().control["body"];
        for (auto& [key, value] : body.items())
            if (value.is_boolean())
                value = on;
        server.control("POST", GetParam().control["path"].get<std::string>(), body);
    }
};

TEST_P(HeldTenantTest, BlockedTenantComesBackThroughTheListingsProbeWithoutARestart)
{
    setRefused(true);
    refusedRead("t2", [&] { return tenant("t2")->heldAfterRefusal(); });

    EXPECT_FALSE(tenant("t2")->valid());
    EXPECT_NE(registry->tenant("t2"), nullptr);
    EXPECT_TRUE(recorded("timeline.stopObserving t2"));
    EXPECT_TRUE(recorded("vfs.resetPathIndex"));
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, GetParam().alert);
    EXPECT_THAT(alerts->presented[0].message, ::testing::HasSubstr("Its files are no longer on the drive."));
    EXPECT_FALSE(wasPosted(kLogoutStartedNotification));
    // The next start runs it again, held: it is among the tenants the client serves.
    EXPECT_THAT(registry->generalStore()->servedTenantIDs(), ::testing::Contains("t2"));
    ASSERT_TRUE(runUntilFinished(read("t1")));
    EXPECT_EQ(apiRequests().back(), "GET collections 200 t1");

    // A later refusal adds nothing and tells nobody again, also once its alert was closed.
    for (const auto& close : alerts->handlers)
        close(AlertResponse::FirstButton, "");
    mainLoop->runPending();
    const auto before = refusals("t2");
    refusedRead("t2", [&] { return refusals("t2") > before; });
    mainLoop->runPending();
    EXPECT_EQ(alerts->presented.size(), 1u);
    EXPECT_TRUE(tenant("t2")->heldAfterRefusal());

    // Let in again: a listing within 15 s of the refusal does not ask yet, the next one does.
    setRefused(false);
    checkClock.seconds += 14.0;
    retrieveTenants();
    mainLoop->runPending();
    EXPECT_FALSE(tenant("t2")->valid());
    checkClock.seconds += 1.0;
    retrieveTenants();
    ASSERT_TRUE(mainLoop->runUntil([&] { return tenant("t2")->valid(); }, 30));
    EXPECT_FALSE(tenant("t2")->heldAfterRefusal());
    EXPECT_FALSE(tenant("t2")->expired());
    EXPECT_TRUE(recorded("timeline.startObserving t2"));
    const auto* renewed = lastPosted(kRefreshTokenSuccessNotification);
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(stringValue(renewed->userInfo, kUserInfoTenantID), "t2");
    ASSERT_TRUE(runUntilFinished(read("t2")));
    EXPECT_EQ(apiRequests().back(), "GET collections 200 t2");
}

// Nothing lists the drive's root or opens the Accounts pane: the held tenant is asked again by
// its own probe, once per interval and never sooner, and comes back at the first ask after the
// service lets the person in.
TEST_P(HeldTenantTest, HeldTenantIsAskedEveryIntervalWhateverThePersonLooksAt)
{
    setTokenCheckClock([] { return Date{1.7e9 + mainQueue().now()}; });
    setRefused(true);
    refusedRead("t2", [&] { return tenant("t2")->heldAfterRefusal(); });
    double lastAsked = tenant("t2")->lastTokenCheckDate()->seconds - 1.7e9;

    for (int round = 0; round < 2; ++round) {
        const auto before = refusals("t2");
        ASSERT_TRUE(mainLoop->runUntil([&] { return refusals("t2") > before; }, 40));
        EXPECT_GE(mainQueue().now() - lastAsked, kTenantTokenValidationInterval - 0.01);
        EXPECT_LE(mainQueue().now() - lastAsked, kTenantTokenValidationInterval + 2);
        mainLoop->runPending();
        EXPECT_EQ(refusals("t2"), before + 1);
        lastAsked = tenant("t2")->lastTokenCheckDate()->seconds - 1.7e9;
    }
    EXPECT_TRUE(tenant("t2")->heldAfterRefusal());

    setRefused(false);
    ASSERT_TRUE(mainLoop->runUntil([&] { return tenant("t2")->valid(); }, 20));
    EXPECT_LE(mainQueue().now() - lastAsked, kTenantTokenValidationInterval + 2);
    EXPECT_FALSE(tenant("t2")->heldAfterRefusal());
    const auto* renewed = lastPosted(kRefreshTokenSuccessNotification);
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(stringValue(renewed->userInfo, kUserInfoTenantID), "t2");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HeldTenantTest,
    ::testing::Values(Refusal{"AccessBlocked",
                              {{"path", "user"}, {"body", {{"tenant", "t2"}, {"user", "u2"}, {"blocked", true}}}},
                              "alert.user.blocked.title"},
                      Refusal{"TenantExpired", {{"path", "tenant"}, {"body", {{"tenant", "t2"}, {"expired", true}}}},
                              "alert.user.removed.title"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The service stops answering while a tenant is held and the person is let in meanwhile: once it
// answers again, the held tenant is asked at once, not at its next interval, and a read that
// sat out a back-off begun during the outage goes at once too.
TEST_F(AuthErrorOutcomeTest, ServiceAnsweringAgainAsksHeldTenantsAndEndsBackOffsAtOnce)
{
    // The network stays: only the service stops answering, its host's probe included. The
    // monitor's own probes give up soon, so that the outage is seen within the wait below.
    registry->context()->setReachability(std::make_shared<NetworkReachability>(
        "127.0.0.1", std::to_string(server.port()), NetworkReachability::Timing{0.05, 10, 2}));
    setTokenCheckClock([] { return Date{1.7e9 + mainQueue().now()}; });
    server.control("POST", "user", {{"tenant", "t2"}, {"user", "u2"}, {"blocked", true}});
    refusedRead("t2", [&] { return tenant("t2")->heldAfterRefusal(); });
    server.control("POST", "user", {{"tenant", "t2"}, {"user", "u2"}, {"blocked", false}});
    const double heldAt = mainQueue().now();

    server.addFault({{"path", "/api/*"}, {"drop", true}, {"times", 0}});
    server.addFault({{"path", "/"}, {"delay-ms", 30000}, {"times", 0}});
    auto waiting = read("t1");
    // Unanswered twice: the read, then the client's own probe of the service.
    ASSERT_TRUE(mainLoop->runUntil([&] { return waiting->failuresCount() >= 1 && ServiceReturn::outageConfirmed(); }, 10));
    server.clearFaults();
    const double back = mainQueue().now();

    ASSERT_TRUE(mainLoop->runUntil([&] { return tenant("t2")->valid() && waiting->isFinished(); }, 30));
    EXPECT_LT(mainQueue().now() - back, static_cast<double>(DPAbstract::kRetryTimeout));
    EXPECT_LT(mainQueue().now() - heldAt, kTenantTokenValidationInterval);
    EXPECT_FALSE(tenant("t2")->heldAfterRefusal());
}

TEST_F(AuthErrorOutcomeTest, BlockedLastTenantLogsOut)
{
    server.control("POST", "tenant", {{"tenant", "t2"}, {"expired", true}});
    refusedRead("t2", [&] { return tenant("t2")->heldAfterRefusal(); });
    server.control("POST", "user", {{"tenant", "t1"}, {"user", "u1"}, {"blocked", true}});

    ASSERT_TRUE(runUntilFinished(read("t1")));
    ASSERT_TRUE(mainLoop->runUntil([&] { return wasPosted(kLogoutSuccessNotification); }, 60));

    ASSERT_EQ(alerts->presented.size(), 2u);
    EXPECT_EQ(alerts->presented[1].identifier, "alert.user.blocked.title");
    EXPECT_NE(alerts->presented[1].message.find("\n\n"), std::string::npos);
    EXPECT_TRUE(wasPosted(kLogoutStartedNotification));
}

TEST_F(AuthErrorOutcomeTest, TwoFactorEnforcementKeepsTheTenantUntilTheProbeAfterFifteenSeconds)
{
    server.control("POST", "tenant", {{"tenant", "t2"}, {"mfa-enforced", true}});
    server.control("POST", "user", {{"tenant", "t2"}, {"user", "u2"}, {"mfa-pending", true}});
    auto blocked = read("t2");
    ASSERT_TRUE(mainLoop->runUntil([&] { return tenant("t2")->invalidDueToMFA(); }, 30));
    blocked->cancel();
    ASSERT_TRUE(runUntilFinished(blocked));

    EXPECT_FALSE(tenant("t2")->valid());
    EXPECT_NE(registry->tenant("t2"), nullptr);
    EXPECT_TRUE(recorded("timeline.stopObserving t2"));
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, "alert.2fa.enforced.title");

    // The user sets the second factor up; a retrieval within 15 s does not probe yet.
    server.control("POST", "user", {{"tenant", "t2"}, {"user", "u2"}, {"mfa-pending", false}});
    const auto checked = tenant("t2")->lastTokenCheckDate();
    EXPECT_EQ(checked, checkClock);
    checkClock.seconds += 14.0;
    retrieveTenants();
    mainLoop->runPending();
    EXPECT_EQ(tenant("t2")->lastTokenCheckDate(), checked);
    EXPECT_FALSE(tenant("t2")->valid());

    checkClock.seconds += 1.0;
    retrieveTenants();
    ASSERT_TRUE(mainLoop->runUntil([&] { return tenant("t2")->valid(); }, 30));
    EXPECT_FALSE(tenant("t2")->invalidDueToMFA());
    EXPECT_TRUE(recorded("timeline.startObserving t2"));
    EXPECT_THAT(apiRequests(), ::testing::Contains("GET collections 200 t2"));
    EXPECT_EQ(tenant("t2")->lastTokenCheckDate(), checkClock);
}

}  // namespace
}  // namespace quorvia::test

namespace quorvia::test {
namespace {

class TenantRetrievalTest : public AuthErrorOutcomeTest {};

TEST_F(TenantRetrievalTest, NewTenantsGetTheirTokensAndAFailedSwapDoesNotHoldTheRetrievalForEver)
{
    // Ann joined two more tenants elsewhere; one of the swaps is refused.
    server.reset(seed(2));
    tenant("t1")->setTokenAccess(server.control("POST", "act-as", {{"tenant", "t1"}, {"user", "u1"}})["access_token"].get<std::string>());
    tenant("t2")->setTokenAccess(server.control("POST", "act-as", {{"tenant", "t2"}, {"user", "u2"}})["access_token"].get<std::string>());
    ASSERT_TRUE(dao()->save());
    server.addFault({{"method", "POST"}, {"path", "/auth/token"}, {"body-contains", "user_id=u4"}, {"status", 400},
                     {"body", "{\"error\":\"invalid_grant\"}"}, {"content-type", "application/json"}});

    auto retrieval = auth()->retrieveTenants();
    ASSERT_TRUE(runUntilFinished(retrieval, 60));

    EXPECT_TRUE(wasPosted(kGetTenantsSuccessNotification));
    ASSERT_NE(tenant("t3"), nullptr);
    EXPECT_TRUE(tenant("t3")->hasTokenAccess());
    ASSERT_NE(tenant("t4"), nullptr);
    EXPECT_FALSE(tenant("t4")->hasTokenAccess());
    EXPECT_EQ(registry->tenants().size(), 4u);
}

}  // namespace
}  // namespace quorvia::test
