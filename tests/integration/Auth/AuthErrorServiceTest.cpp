/*
 * Sends real HTTP requests with a tenant's stored token to a running reference service and checks
 * what the error handler makes of each 401. SetUp stores two tenants with live tokens and then
 * sets the handler up. Each test flips a switch with server.control(), calls request(), and
 * compares the recorded events, the alerts and the tenant's state.
 */
#include "unit/Auth/AuthFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Http/HttpSession.h"
#include "support/RefServerFixture.h"

namespace quorvia::test {
namespace {

// Each 401 text that the reference service gives after one of its control switches, answered
// to an ordinary API request, and what the error handler makes of it.
class AuthErrorServiceTest : public AuthFixture {
protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        server.start();
        // The service must be running here, because each token comes from it for that tenant and
        // user. Two tenants are needed: refusing the first leaves a usable one, refusing the
        // second leaves none.
        for (auto [tenantID, userID, name] : {std::tuple{"t1", "u1", "Acme"}, std::tuple{"t2", "u2", "Beta"}}) {
            auto record = addTenant(tenantID, name);
            record->setTokenAccess(server.actAs(tenantID, userID));
        }
        ASSERT_TRUE(GeneralStore::daoOf(registry)->save());
        handler = std::make_shared<AuthErrorHandler>(registry, actions);
        handler->setup();
        // Stands in for stopping a real timeline: it only leaves the "timeline.stop t2" entry that
        // the two-factor test expects.
        handler->setTimelineStopper([this](const std::string& id) { recorder->record("timeline.stop " + id); });
        ASSERT_EQ(registry.tenants().size(), 2u);
    }

    // A read of the tenant's collections with its stored token; waits until its answer was handled.
    long request(const std::string& tenantID)
    {
        auto session = HttpSession::create(server.baseURL());
        session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
        session->requestSerializer()->setValue("Bearer " + tenant(tenantID)->tokenAccess().value_or(""), kHTTPAuthKey);
        // -1 means no answer yet. An answer without a response gives 0, so a failed connection
        // also ends the wait; after 30 s without any callback the check fails and -1 is returned.
        std::atomic<long> status{-1};
        auto statusOf = [](const HttpTaskPtr& task) { return task && task->response() ? task->response()->statusCode : 0L; };
        session->GET(
            "collections", nullptr, [&](const HttpTaskPtr& task, const nlohmann::json&) { status = statusOf(task); },
            [&](const HttpTaskPtr& task, const Error&) { status = statusOf(task); });
        EXPECT_TRUE(mainQueue->runUntil([&] { return status != -1; }, 30));
        mainQueue->runPending();  // the handler's hop to the main thread
        return status;
    }

    RefServerFixture server;
    std::shared_ptr<AuthErrorHandler> handler;
};

// The 200 before the switch proves the token was good, so the 401 comes from the switch alone.
TEST_F(AuthErrorServiceTest, ForgottenTokenAsksForARefresh)
{
    EXPECT_EQ(request("t1"), 200);
    server.control("POST", "expire-tokens", {{"tenant", "t1"}});
    EXPECT_EQ(request("t1"), 401);
    EXPECT_EQ(events(), std::vector<std::string>{"auth.refresh t1"});
}

// The order matters: t1 is refused while t2 is still usable, so it is held and stays in the table;
// refusing t2 then leaves no usable tenant, which is what brings the logout.
TEST_F(AuthErrorServiceTest, BlockedThenExpiredTenantsAreHeldAndTheLastOneLogsOut)
{
    server.control("POST", "user", {{"tenant", "t1"}, {"user", "u1"}, {"blocked", true}});
    EXPECT_EQ(request("t1"), 401);
    EXPECT_FALSE(recorder->contains("tenant.tearDown t1"));
    EXPECT_TRUE(recorder->contains("vfs.resetPathIndex"));
    EXPECT_TRUE(inTable("t1"));
    EXPECT_TRUE(tenant("t1")->heldAfterRefusal());
    EXPECT_FALSE(tenant("t1")->valid());
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, "alert.user.blocked.title");
    EXPECT_FALSE(recorder->contains("auth.logout"));

    server.control("POST", "tenant", {{"tenant", "t2"}, {"expired", true}});
    EXPECT_EQ(request("t2"), 401);
    EXPECT_TRUE(recorder->contains("auth.logout"));
    ASSERT_EQ(alerts->presented.size(), 2u);
    EXPECT_EQ(alerts->presented[1].identifier, "alert.user.removed.title");
}

TEST_F(AuthErrorServiceTest, TwoFactorEnforcementIsReportedOnceAndTheTenantKept)
{
    server.control("POST", "tenant", {{"tenant", "t2"}, {"mfa-enforced", true}});
    server.control("POST", "user", {{"tenant", "t2"}, {"user", "u2"}, {"mfa-pending", true}});
    EXPECT_EQ(request("t2"), 401);
    // The second refusal must add nothing: the exact event list and the single alert below cover
    // both requests.
    EXPECT_EQ(request("t2"), 401);

    EXPECT_EQ(events(), (std::vector<std::string>{"timeline.stop t2", "vfs.resetPathIndex", "workspace.refreshRootPath"}));
    EXPECT_TRUE(inTable("t2"));
    EXPECT_TRUE(tenant("t2")->invalidDueToMFA());
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, "alert.2fa.enforced.title");
    EXPECT_EQ(request("t1"), 200);
}

}  // namespace
}  // namespace quorvia::test
