/*
 * Sends one tenant's request to a loopback server that accepts only a renewed token, and follows
 * it through a 401, the renewal and the resend. The server's answer depends on the authorization
 * header alone, and it records each header it sees. The error handler calls the actions double,
 * which writes the new header into the provider's own session, so the resent request picks it up.
 * The test thread runs the main queue until the operation is finished, then compares both sides'
 * records.
 */
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "unit/Auth/AuthFixture.h"
#include "unit/Http/HttpTestSupport.h"

#include <gtest/gtest.h>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// Renews a token as the token refresh does: the tenant's living session gets the new header.
class RenewingActions : public AuthActions {
public:
    void refreshTokenForTenant(const std::string& tenantID) override
    {
        refreshed.push_back(tenantID);
        if (auto provider = providerToRenew.lock()) {
            provider->client()->requestSerializer()->setValue("Bearer fresh", kHTTPAuthKey);
        }
    }
    void logout() override { ++logouts; }

    // Weak, so that this double does not keep the provider alive; once the provider is gone a
    // refresh is still recorded but sets no header.
    std::weak_ptr<DataProvider> providerToRenew;
    std::vector<std::string> refreshed;
    int logouts = 0;
};

class Collections : public DPUnit {
public:
    std::string path() const override { return "collections"; }
    void retry() override { GET(); }
    HttpSession::Success successBlock() override
    {
        // The count goes up before done(), so that whoever sees the operation finished also finds
        // the success counted.
        return [this](const HttpTaskPtr&, const nlohmann::json&) {
            ++successes;
            done();
        };
    }
    std::atomic<int> successes{0};
};

class UnauthorizedRetryTest : public AuthFixture {
protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        auto factories = withMirrorStores(registry.factories(), registry);
        registry.setFactories(factories);

        // Runs on the server's threads, hence the mutex around the list the test reads later. The
        // header is recorded before the answer is chosen, so refused requests are listed too.
        server.server.Get("/api/collections", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string authorization = request.get_header_value(kHTTPAuthKey);
            {
                std::lock_guard lock(mutex);
                authorizations.push_back(authorization);
            }
            if (authorization == "Bearer fresh") {
                response.set_content("[]", "application/json");
                return;
            }
            response.status = 401;
            response.set_content(kAuthErrorExpiredToken, "text/plain");
        });
        // Started before the configuration is built, which takes the port from the running server.
        server.start();
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(ConfigValues{{kConfigKeyProtocol, "http"},
                                                    {kConfigKeyHost, "127.0.0.1"},
                                                    {kConfigKeyPort, std::to_string(server.port)},
                                                    {kConfigKeyServiceUrl, "/api"}});
        registry.setConfiguration(configuration);
        DPUnit::setCommandQueueReport([this](const std::string& identifier) { reports.push_back(identifier); });
    }
    // The report is set for the class as a whole and captures this fixture, so it must be cleared
    // before the fixture goes.
    void TearDown() override { DPUnit::setCommandQueueReport(nullptr); }

    std::mutex mutex;
    std::vector<std::string> authorizations;
    std::vector<std::string> reports;  // main thread
    // Last, so that it stops before what its handlers use goes.
    LoopbackServer<> server;
};

// A tenant's request meets 401 for an expired token: every finished request passes the error
// handler, which asks for a renewal; the request waits its back-off and goes again with the
// renewed header.
TEST_F(UnauthorizedRetryTest, AnExpiredTokenIsRenewedAndTheRequestSentAgain)
{
    addTenant("t1", "Acme");
    auto provider = std::make_shared<DataProvider>("t1", DataProvider::Environment::of(registry));
    RenewingActions renewing;
    renewing.providerToRenew = provider;
    auto handler = std::make_shared<AuthErrorHandler>(registry, renewing);
    handler->setup();

    auto operation = provider->executeProvider(std::make_shared<Collections>());
    ASSERT_TRUE(operation);
    EXPECT_EQ(provider->restActions().name(), "TenantManager-Acme");
    ASSERT_TRUE(mainQueue->runUntil([&] { return operation->isFinished(); }, 60.0));
    // Lets what is still queued on the main queue run, so that a finish report waiting there is in
    // the list before it is compared.
    mainQueue->runPending();

    EXPECT_EQ(std::static_pointer_cast<Collections>(operation)->successes, 1);
    // The 401 is the one failure; the second answer, "[]", counts as the success.
    EXPECT_EQ(operation->failuresCount(), 1u);
    EXPECT_EQ(renewing.refreshed, std::vector<std::string>{"t1"});
    EXPECT_EQ(renewing.logouts, 0);
    EXPECT_EQ(reports, std::vector<std::string>{operation->identifier()});
    std::lock_guard lock(mutex);
    EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer token-t1", "Bearer fresh"}));
}

}  // namespace
