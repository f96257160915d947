/*
 * Checks how an AuthManager makes its sessions from the stored accounts, queues sign-in and logout
 * once, and winds everything down. Accounts are stored first and the manager is created after
 * them; its requests then go either to a port that refuses them or to a SilentService that leaves
 * them hanging, which gives both ways in which a tear-down can meet running work. A last, separate
 * test checks the log scan itself, which reports remembered secrets that reach a log line.
 */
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace quorvia::test {
namespace {

// The manager's own bookkeeping; its requests go to a closed loopback port and are cancelled.
class AuthManagerTest : public AuthFixture {
protected:
    void SetUp() override
    {
        LogScan::install();
        AuthFixture::SetUp();
        // Takes the fixture's own center away; the logout test below observes the default center
        // instead.
        registry.setNotificationCenter(nullptr);
        useService("1");
        // Real tenant managers: the account sessions take their tenant's token from them.
        auto factories = withMirrorStores(registry.factories(), registry);
        registry.setFactories(factories);
    }
    void TearDown() override
    {
        // Tests may end without a manager: one resets it itself, and a failed assertion can leave
        // a test before it is made.
        if (manager)
            manager->tearDown();
        // Steps left on the main queue run now, while the members they may refer to still exist.
        mainQueue->runPending();
    }

    // Both the service and the authentication server at that loopback port.
    void useService(const std::string& port)
    {
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(loopbackService(port));
        registry.setConfiguration(configuration);
    }

    void addAccount(const std::string& email, const std::string& tenantID)
    {
        auto account = GeneralStore::daoOf(registry)->account().insertNew();
        account->setEntityID(email);
        // addTenant has already saved the tenant without its account, so the link needs the save
        // that follows.
        addTenant(tenantID, tenantID)->setAccount(account);
        GeneralStore::daoOf(registry)->save();
    }

    // Counts the tasks of the authentication client and of the account sessions together, since a
    // sign-in and a tenants retrieval need not use the same one.
    std::size_t requestsInFlight()
    {
        std::size_t count = manager->authClient()->tasks().size();
        for (const auto& client : manager->clients())
            count += client->tasks().size();
        return count;
    }

    // Created in the test body once the accounts are stored, because the sessions are made from
    // what the store holds then.
    std::shared_ptr<AuthManager> manager;
};

TEST_F(AuthManagerTest, WithAnEmptyStoreNoUserIsSignedInAndNoTenantsAreFetched)
{
    manager = AuthManager::create(registry);
    EXPECT_TRUE(manager->isCancelled());
    // A null result is how a cancelled manager declines; callers must be ready for it.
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
    // The expected token is looked up through the store's own first tenant, so the test does not
    // depend on t1 coming before t2.
    EXPECT_EQ(manager->tokenAccess(), tenant(GeneralStore::daoOf(registry)->tenant().findAll().front()->entityID())->tokenAccess());
    auto clients = manager->clients();
    ASSERT_EQ(clients.size(), 2u);
    // The session of t1 must carry "Bearer token-t1" and that of t2 "Bearer token-t2": a token
    // shared between accounts would fail here.
    for (const auto& client : clients)
        EXPECT_EQ(client->requestSerializer()->value(kHTTPAuthKey), "Bearer token-" + client->tenantID());

    // One parallel retrieval with a tenants request per account, each on its account's session.
    auto all = std::dynamic_pointer_cast<DPCompoundParallel>(manager->retrieveTenants());
    ASSERT_NE(all, nullptr);
    auto children = all->providers();
    ASSERT_EQ(children.size(), 2u);
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_NE(std::dynamic_pointer_cast<DPTenants>(children[i]), nullptr);
        // Requests follow the order of the sessions, so child i belongs to session i.
        EXPECT_EQ(children[i]->client(), clients[i]);
    }
}

TEST_F(AuthManagerTest, ASignInIsQueuedOnceAndAfterTearDownEverythingIsMadeAnew)
{
    addAccount("ann@example.com", "t1");
    manager = AuthManager::create(registry);
    auto authClient = manager->authClient();
    // Both sessions are held on to here, so that they can still be asked after the manager has
    // replaced or dropped them.
    auto lastAccount = manager->clients().back();
    registry.alertPresenter();

    auto login = std::dynamic_pointer_cast<DPLogin>(manager->login("code-one"));
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->authClient(), authClient);
    // A second sign-in gets the operation already queued, even though its code differs; "code-two"
    // starts nothing of its own.
    EXPECT_EQ(manager->login("code-two"), login);
    EXPECT_TRUE(manager->isLoginInProcess());

    manager->tearDown();
    EXPECT_TRUE(mainQueue->runUntil([&] { return login->isFinished(); }, 30));
    EXPECT_TRUE(manager->isCancelled());
    // The manager stays usable after a tear-down: it has a new client, while the old one is
    // invalidated and can't be used by mistake.
    EXPECT_NE(manager->authClient(), authClient);
    EXPECT_TRUE(authClient->isInvalidated());
    EXPECT_TRUE(lastAccount->isInvalidated());
}

// A port that takes connections and never answers: a request there stays in flight until it
// is aborted or its network timeout passes.
class SilentService {
public:
    SilentService()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back
        // which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // EXPECT and not ASSERT, because the fatal form returns from the function and does not
        // compile in a constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        // Listening is enough: the system completes connections into the backlog by itself, so a
        // client connects and then waits, with no accept call here.
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~SilentService() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;

    std::string port;

private:
    int fd_ = -1;
};

// Work queued just before the tear-down, whose threads and main-queue steps have not run yet,
// has ended when the tear-down returns: nothing of it is left to run into what comes next
// (the end of the process at a quit). Its requests are aborted, not awaited.
TEST_F(AuthManagerTest, TearDownReturnsOnceTheCancelledWorkHasEnded)
{
    struct Row {
        const char* work;
        bool silentService;  // the requests stay in flight instead of being refused
        // Returns the started operation, so that the test can ask it after the tear-down whether
        // it has ended.
        std::function<std::shared_ptr<Operation>(AuthManager&)> start;
    };
    const Row rows[] = {
        {"tenants retrieval, refused", false, [](AuthManager& auth) { return auth.retrieveTenants(); }},
        {"tenants retrieval, in flight", true, [](AuthManager& auth) { return auth.retrieveTenants(); }},
        {"sign-in, refused", false, [](AuthManager& auth) { return auth.login("code-one"); }},
        {"sign-in, in flight", true, [](AuthManager& auth) { return auth.login("code-one"); }},
        {"token refresh, repeating", false, [](AuthManager& auth) { return auth.refreshTokenForTenant("t1"); }},
        {"token swap, in flight", true, [](AuthManager& auth) { return auth.retrieveTokensForUser("user-t1"); }},
    };
    addAccount("ann@example.com", "t1");
    registry.alertPresenter();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.work);
        // A new service for each row; it lives until the end of the pass, after the manager that
        // talks to it is gone.
        SilentService silent;
        useService(row.silentService ? silent.port : "1");
        manager = AuthManager::create(registry);
        auto work = row.start(*manager);
        ASSERT_NE(work, nullptr);
        if (row.silentService) {
            // Waits for a request to be really under way; otherwise the tear-down would just meet
            // queued work, as in the refused rows.
            ASSERT_TRUE(mainQueue->runUntil([&] { return requestsInFlight() > 0; }, 30));
        }

        manager->tearDown();

        // The main queue is deliberately not run between the tear-down and this check: the work
        // must have ended by itself when the call returns.
        EXPECT_TRUE(work->isFinished());
        EXPECT_EQ(manager->restActions().operationCount(), 0u);
        // Dropped before the next row sets up another service, then the queue is emptied so that
        // no step reaches into that row.
        manager.reset();
        mainQueue->runPending();
    }
}

TEST_F(AuthManagerTest, TwoLogoutsPostTheStartOnceAndAreOneOperation)
{
    manager = AuthManager::create(registry);
    int started = 0;
    NotificationCenter::defaultCenter().addObserver(this, kLogoutStartedNotification, [&](const Notification&) { ++started; });
    // Suspended before the first call, so the first logout is still queued when the second
    // arrives.
    manager->restActions().setSuspended(true);

    auto first = manager->logout();
    auto second = manager->logout();

    EXPECT_EQ(first, second);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(manager->isLogoutInProcess());
    // The observer refers to the local counter and must be gone before this function returns.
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
    // Checked before any secret is logged, which shows that a line with no remembered value is not
    // reported.
    EXPECT_TRUE(LogScan::leaks().empty());
    QV_LOG_WARN(kLogContextDataProvider, "Header: Bearer {}", "tok-5f2b9c81e7");
    ASSERT_EQ(LogScan::leaks().size(), 2u);  // the value, and a bearer authorisation
    // The report must not contain the value it complains of, or it would leak the secret itself.
    EXPECT_EQ(LogScan::leaks()[0].find("tok-5f2b9c81e7"), std::string::npos);

    // Values put into a wrapped store are remembered without a call to addSecret.
    auto secrets = LogScan::remembering(SecretStore::inMemory());
    secrets->setSecret("reference", "stored-9d0c4a");
    QV_LOG_INFO(kLogContextCore, "stored-9d0c4a");
    // The two earlier finds remain and this line adds one: it holds the value but no bearer
    // authorisation.
    EXPECT_EQ(LogScan::leaks().size(), 3u);
}

}  // namespace
}  // namespace quorvia::test
