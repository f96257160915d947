#include "SignInFixture.h"

#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"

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

TEST_F(AuthErrorOutcomeTest, ExpiredTenantIsDroppedAndTheOtherKeepsWorking)
{
    server.control("POST", "tenant", {{"tenant", "t2"}, {"expired", true}});

    auto doomed = read("t2");
    ASSERT_TRUE(runUntilFinished(doomed));

    EXPECT_TRUE(tenant("t2")->expired());
    EXPECT_FALSE(tenant("t2")->valid());
    EXPECT_EQ(registry->tenant("t2"), nullptr);
    EXPECT_TRUE(recorded("vfs.resetPathIndex"));
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, "alert.user.removed.title");
    EXPECT_FALSE(wasPosted(kLogoutStartedNotification));
    ASSERT_TRUE(runUntilFinished(read("t1")));
    EXPECT_EQ(apiRequests().back(), "GET collections 200 t1");
}

TEST_F(AuthErrorOutcomeTest, BlockedLastTenantLogsOut)
{
    server.control("POST", "tenant", {{"tenant", "t2"}, {"expired", true}});
    ASSERT_TRUE(runUntilFinished(read("t2")));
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
