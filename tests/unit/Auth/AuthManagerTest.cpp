#include "AuthFixture.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/AuthManager/DPLogin.h"
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/OperationQueue.h"
#include "support/LogScan.h"

#include <gmock/gmock.h>

namespace quorvia::test {
namespace {

// The manager's own bookkeeping; its requests go to a closed loopback port and are cancelled.
class AuthManagerTest : public AuthFixture {
protected:
    void SetUp() override
    {
        LogScan::install();
        AuthFixture::SetUp();
        registry.setNotificationCenter(nullptr);
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(ConfigValues{{"protocol", "http"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", "1"},
                                                    {"serviceurl", "/api"},
                                                    {"oauth2-protocol", "http"},
                                                    {"oauth2-host", "127.0.0.1"},
                                                    {"oauth2-port", "1"},
                                                    {"oauth2-auth-url", "/auth"}});
        registry.setConfiguration(configuration);
        // Real tenant managers: the account sessions take their tenant's token from them.
        auto factories = withMirrorStores(registry.factories(), registry);
        registry.setFactories(factories);
    }
    void TearDown() override
    {
        if (manager) {
            manager->tearDown();
            // Its cancelled work still winds down on other threads; let it end before the
            // fixture and the process go away under it.
            auto& queue = manager->restActions();
            EXPECT_TRUE(mainQueue->runUntil(
                [&] { return (queue.isSuspended() || queue.operationCount() == 0) && BackgroundActivity::count() == 0; },
                30));
        }
        mainQueue->runPending();
    }

    void addAccount(const std::string& email, const std::string& tenantID)
    {
        auto account = GeneralStore::daoOf(registry)->account().insertNew();
        account->setEntityID(email);
        addTenant(tenantID, tenantID)->setAccount(account);
        GeneralStore::daoOf(registry)->save();
    }

    std::shared_ptr<AuthManager> manager;
};

TEST_F(AuthManagerTest, WithAnEmptyStoreNoUserIsSignedInAndNoTenantsAreFetched)
{
    manager = AuthManager::create(registry);
    EXPECT_TRUE(manager->isCancelled());
    EXPECT_EQ(manager->retrieveTenants(), nullptr);
    EXPECT_THAT(LogScan::lines(),
                ::testing::Contains(::testing::HasSubstr("Not retrieving tenants because AuthManager is cancelled.")));
    EXPECT_TRUE(manager->clients().empty());
}

TEST_F(AuthManagerTest, TakesTheFirstStoredTenantsTokenAndMakesOneSessionPerAccount)
{
    addAccount("ann@example.com", "t1");
    addAccount("bob@example.com", "t2");
    manager = AuthManager::create(registry);

    EXPECT_FALSE(manager->isCancelled());
    EXPECT_EQ(manager->tokenAccess(), tenant(GeneralStore::daoOf(registry)->tenant().findAll().front()->entityID())->tokenAccess());
    auto clients = manager->clients();
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& client : clients)
        EXPECT_EQ(client->requestSerializer()->value(kHTTPAuthKey), "Bearer token-" + client->tenantID());

    // One parallel retrieval with a tenants request per account, each on its account's session.
    auto all = std::dynamic_pointer_cast<DPCompoundParallel>(manager->retrieveTenants());
    ASSERT_NE(all, nullptr);
    auto children = all->providers();
    ASSERT_EQ(children.size(), 2u);
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_NE(std::dynamic_pointer_cast<DPTenants>(children[i]), nullptr);
        EXPECT_EQ(children[i]->client(), clients[i]);
    }
}

TEST_F(AuthManagerTest, ASignInIsQueuedOnceAndAfterTearDownEverythingIsMadeAnew)
{
    addAccount("ann@example.com", "t1");
    manager = AuthManager::create(registry);
    auto authClient = manager->authClient();
    auto lastAccount = manager->clients().back();
    registry.alertPresenter();

    auto login = std::dynamic_pointer_cast<DPLogin>(manager->login("code-one"));
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->authClient(), authClient);
    EXPECT_EQ(manager->login("code-two"), login);
    EXPECT_TRUE(manager->isLoginInProcess());

    manager->tearDown();
    EXPECT_TRUE(mainQueue->runUntil([&] { return login->isFinished(); }, 30));
    EXPECT_TRUE(manager->isCancelled());
    EXPECT_NE(manager->authClient(), authClient);
    EXPECT_TRUE(authClient->isInvalidated());
    EXPECT_TRUE(lastAccount->isInvalidated());
}

TEST_F(AuthManagerTest, TwoLogoutsPostTheStartOnceAndAreOneOperation)
{
    manager = AuthManager::create(registry);
    int started = 0;
    NotificationCenter::defaultCenter().addObserver(this, kLogoutStartedNotification, [&](const Notification&) { ++started; });
    manager->restActions().setSuspended(true);

    auto first = manager->logout();
    auto second = manager->logout();

    EXPECT_EQ(first, second);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(manager->isLogoutInProcess());
    NotificationCenter::defaultCenter().removeObserver(this);
    // The queue stays suspended: the logout itself is not run here.
}

}  // namespace
}  // namespace quorvia::test

namespace quorvia::test {
namespace {

TEST(LogScanTest, FindsARememberedValueInAnyLineAndNothingElse)
{
    LogScan::install();
    LogScan::addSecret("tok-5f2b9c81e7");
    QV_LOG_INFO(kLogContextCore, "Harmless line about {}", "tenants");
    EXPECT_TRUE(LogScan::leaks().empty());
    QV_LOG_WARN(kLogContextDataProvider, "Header: Bearer {}", "tok-5f2b9c81e7");
    ASSERT_EQ(LogScan::leaks().size(), 2u);  // the value, and a bearer authorisation
    EXPECT_EQ(LogScan::leaks()[0].find("tok-5f2b9c81e7"), std::string::npos);

    auto secrets = LogScan::remembering(SecretStore::inMemory());
    secrets->setSecret("reference", "stored-9d0c4a");
    QV_LOG_INFO(kLogContextCore, "stored-9d0c4a");
    EXPECT_EQ(LogScan::leaks().size(), 3u);
}

}  // namespace
}  // namespace quorvia::test
