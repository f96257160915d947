/*
 * Drives token refreshes for stored accounts through the auth manager and checks what the service
 * was asked, which tokens and headers remain, and which notifications went out. The fixture stores
 * a signed-in account before each test and notes when each token request finishes, so a test can
 * check the spacing of repeats. Each test sets up the server's faults or expired tokens first,
 * starts the refresh, runs it until finished and only then looks at the results.
 */
#include "SignInFixture.h"

#include "CoreLib/DataProvider/AuthManager/DPRefreshToken.h"
#include "Platform/Http/HttpTask.h"

#include <mutex>

namespace quorvia::test {
namespace {

class TokenRefreshTest : public SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        storeSignedInAccount();
        // Every answer of the token endpoint, at its time on the main queue's clock.
        observer = HttpTask::addFinishedObserver([this](const HttpTaskPtr& task, const std::string&) {
            if (task && task->currentRequest().url.find("/auth/token") != std::string::npos) {
                std::lock_guard lock(mutex);
                tokenAnswers.push_back(mainQueue().now());
            }
        });
    }
    void TearDown() override
    {
        // The observer's lambda captures this, so it has to be gone before the fixture and its
        // members are destroyed.
        HttpTask::removeFinishedObserver(observer);
        SignInFixture::TearDown();
    }

    std::string header(const std::string& tenantID)
    {
        // A missing header reads as an empty string, so a comparison with a "Bearer" value fails
        // instead of throwing.
        return provider(tenantID)->client()->requestSerializer()->value(kHTTPAuthKey).value_or("");
    }

    std::uint64_t observer = 0;
    std::mutex mutex;
    std::vector<double> tokenAnswers;  // guarded by mutex
};

TEST_F(TokenRefreshTest, RepeatsEverySecondAfterServerErrorsThenStoresTheNewTokens)
{
    const auto oldToken = tenant("t1")->tokenAccess();
    // The fault answers the first three refresh requests with 500; the fourth gets through, which
    // makes four answers and three gaps between them.
    server.addFault({{"method", "POST"}, {"path", "/auth/token"}, {"body-contains", "grant_type=refresh_token"},
                     {"status", 500}, {"body", "busy"}, {"times", 3}});

    auto refresh = auth()->refreshTokenForTenant("t1");
    ASSERT_TRUE(runUntilFinished(refresh));
    rememberTokens();

    ASSERT_EQ(tokenAnswers.size(), 4u);
    for (std::size_t i = 1; i < tokenAnswers.size(); ++i)
        EXPECT_NEAR(tokenAnswers[i] - tokenAnswers[i - 1], DPRefreshToken::kRepeatInterval, 0.05);
    EXPECT_EQ(grants(), (std::vector<std::string>{"fault", "fault", "fault", "refresh_token"}));
    const auto newToken = tenant("t1")->tokenAccess();
    // Must stop the test here on a missing token, because the header check below dereferences it.
    ASSERT_TRUE(newToken && !newToken->empty());
    EXPECT_NE(newToken, oldToken);
    EXPECT_EQ(header("t1"), "Bearer " + *newToken);
    // Four attempts still count as one refresh: success is posted once, not per request.
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(),
                            [](const Notification& n) { return n.name == kRefreshTokenSuccessNotification; }),
              1);
    EXPECT_EQ(stringValue(lastPosted(kRefreshTokenSuccessNotification)->userInfo, kUserInfoTenantID), "t1");
}

TEST_F(TokenRefreshTest, TwoRequestsForOneTenantAreOneRefresh)
{
    auto first = auth()->refreshTokenForTenant("t1");
    auto second = auth()->refreshTokenForTenant("t1");
    auto other = auth()->refreshTokenForTenant("t2");
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    ASSERT_TRUE(runUntilFinished(first));
    ASSERT_TRUE(runUntilFinished(other));
    // Three calls, two grants: the second call for t1 joined the first.
    EXPECT_EQ(grants().size(), 2u);
}

TEST_F(TokenRefreshTest, RefusedRefreshTokenFallsBackToASwapWithAnotherTenantsToken)
{
    // Only t1 is named here, which leaves t2's token for the swap.
    server.control("POST", "expire-tokens", {{"tenant", "t1"}, {"refresh", true}});

    ASSERT_TRUE(runUntilFinished(auth()->refreshTokenForTenant("t1")));
    rememberTokens();

    EXPECT_EQ(grants(), (std::vector<std::string>{"refresh_token", "swap_token"}));
    ASSERT_TRUE(wasPosted(kRefreshTokenSuccessNotification));
    EXPECT_EQ(stringValue(lastPosted(kRefreshTokenSuccessNotification)->userInfo, kUserInfoTenantID), "t1");
    EXPECT_EQ(header("t1"), tenant("t1")->authHeader());
    auto again = read("t1");
    ASSERT_TRUE(runUntilFinished(again));
    EXPECT_EQ(apiRequests().back(), "GET collections 200 t1");
}

TEST_F(TokenRefreshTest, FailedSwapIsReportedAndTheTenantKeptForANewSignIn)
{
    const auto storedToken = tenant("t1")->tokenAccess();
    // No tenant is named this time, unlike in the swap test above.
    server.control("POST", "expire-tokens", {{"refresh", true}});

    // Finishing does not mean success: this wait also ends true for a failed refresh, so the
    // outcome is read from the notification.
    ASSERT_TRUE(runUntilFinished(auth()->refreshTokenForTenant("t1")));

    ASSERT_TRUE(wasPosted(kRefreshTokenFailNotification));
    EXPECT_EQ(boolValue(lastPosted(kRefreshTokenFailNotification)->userInfo, "swapTokenFailed"), true);
    EXPECT_EQ(tenant("t1")->tokenAccess(), storedToken);
    // Its data and waiting changes stay for a new sign-in; the user is told.
    EXPECT_NE(registry->tenant("t1"), nullptr);
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, "invalid.account.title");
    EXPECT_FALSE(wasPosted(kLogoutStartedNotification));
}

}  // namespace
}  // namespace quorvia::test
