/*
 * Checks how the registry makes services on first use, keeps a table of tenant managers and lets
 * both go again. Scripted factories supply the services, and a shared recorder logs their calls so
 * that the order of a teardown can be compared as a list. Logout works in two steps: services are
 * torn down at once but released only after a delay on the virtual main queue, which a test must
 * advance. Further tests use services whose destructors call back into the registry, and a
 * notification manager that passes texts on to a delivery function.
 */
#include "CoreLib/Base/ServiceRegistry.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Theme.h"
#include "Platform/NotificationCenter.h"
#include "support/VirtualMainQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvia {
namespace {

class ServiceRegistryTest : public ::testing::Test {
protected:
    ServiceRegistryTest()
    {
        // The lambdas read the members through this when they are called. The stores already exist
        // by then, as default member initialisers run before the constructor's body.
        auto factories = scriptedServiceFactories(recorder_);
        factories.generalStore = [this] { return store_; };
        factories.tenantManager = [this](const std::string& tenantID) {
            auto manager = std::make_shared<ScriptedTenantManager>(tenantID, recorder_);
            // Keeps a second reference by ID so that a test can change a manager's state. A later
            // manager for the same ID replaces the entry.
            managers_[tenantID] = manager;
            return manager;
        };
        registry_ = std::make_unique<ServiceRegistry>(factories);
    }

    test::ScopedVirtualMainQueue queue_;
    std::shared_ptr<SessionRecorder> recorder_ = std::make_shared<SessionRecorder>();
    std::shared_ptr<ScriptedGeneralStore> store_ = std::make_shared<ScriptedGeneralStore>(recorder_);
    std::map<std::string, std::shared_ptr<ScriptedTenantManager>> managers_;
    std::unique_ptr<ServiceRegistry> registry_;
};

TEST_F(ServiceRegistryTest, ServicesAreMadeOnceOnFirstUse)
{
    auto drive = registry_->vfs();
    EXPECT_EQ(drive, registry_->vfs());
    EXPECT_EQ(registry_->context(), registry_->context());
    EXPECT_EQ(registry_->configuration(), registry_->configuration());
    EXPECT_EQ(registry_->theme()->productName(), "Quorvia");

    std::vector<std::shared_ptr<VFSService>> seen(8);
    ServiceRegistry fresh;
    std::vector<std::thread> threads;
    // Eight threads compete for the first use of a new registry. Each writes its own slot of a
    // vector sized beforehand, so the writes need no lock, and the joins come before the slots are
    // read.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = fresh.vfs(); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& each : seen)
        EXPECT_EQ(each, seen[0]);
}

TEST_F(ServiceRegistryTest, TenantTableIsBuiltFromTheStoreAndSyncStateIsAnyTenants)
{
    EXPECT_TRUE(registry_->tenants().empty());
    EXPECT_FALSE(registry_->isSyncInProgress());

    // Shares the store through the same factories, but is first asked for tenants after the store
    // has been filled.
    ServiceRegistry second(registry_->factories());
    store_->setTenants({{"t1", "Tenant One"}, {"t2", "Tenant Two"}});
    EXPECT_EQ(second.tenants().size(), 2u);
    EXPECT_FALSE(second.isSyncInProgress());
    // The entry exists because tenants() above had the managers made. Before that, operator[]
    // would insert a null pointer and the call would go through it.
    managers_["t2"]->setSyncInProgress(true);
    EXPECT_TRUE(second.isSyncInProgress());
    EXPECT_EQ(second.tenant("nope"), nullptr);
    // Adding a known ID returns its existing manager, while "t3", which the store does not list,
    // gets a new one: two tenants become three.
    EXPECT_EQ(second.addTenant("t1"), second.tenant("t1"));
    EXPECT_NE(second.addTenant("t3"), nullptr);
    EXPECT_EQ(second.tenants().size(), 3u);
}

TEST_F(ServiceRegistryTest, TearDownTenantLeavesTheOthers)
{
    store_->setTenants({{"t1", "A"}, {"t2", "B"}});
    auto other = registry_->tenant("t2");
    registry_->tearDownTenant("t1");
    EXPECT_EQ(registry_->tenant("t1"), nullptr);
    // The same pointer as before shows that t2 was left alone, not made again.
    EXPECT_EQ(registry_->tenant("t2"), other);
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"tenant.tearDown t1", "tenant.unsync t1",
                                                             "vfs.resetPathIndex", "workspace.refreshRootPath"}));
    recorder_->clear();
    registry_->tearDownTenant("unknown");
    // An unknown ID produces no tenant events, yet the path index and the root path are still
    // refreshed.
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"vfs.resetPathIndex", "workspace.refreshRootPath"}));
}

TEST_F(ServiceRegistryTest, LogoutReleasesTheStoresTwoSecondsLater)
{
    store_->setTenants({{"t1", "A"}});
    // Holding the old objects does two jobs: the services exist when the logout starts, and the
    // old transfer manager's address cannot be reused, so the later inequality really means a new
    // object.
    auto transfers = registry_->fileTransferManager();
    auto store = registry_->generalStore();
    auto tenant = registry_->tenant("t1");
    bool completed = false;
    registry_->destroyThen([&] { completed = true; });
    EXPECT_EQ(recorder_->events(),
              (std::vector<std::string>{"fileTransfer.tearDown", "tenant.tearDown t1", "auth.tearDown"}));

    // 1.9 seconds is short of the two-second release, so the getters still return the old objects;
    // another 0.2 makes 2.1 and passes it.
    queue_->advance(1.9);
    EXPECT_FALSE(completed);
    EXPECT_EQ(registry_->fileTransferManager(), transfers);
    EXPECT_EQ(registry_->tenant("t1"), tenant);

    queue_->advance(0.2);
    EXPECT_TRUE(completed);
    EXPECT_NE(registry_->fileTransferManager(), transfers);
    store_->setTenants({});
    EXPECT_TRUE(registry_->tenants().empty());  // rebuilt from the current store
}

// Services whose ends reach the registry again, as the transfer parts and the tenant managers
// do: they leave the notification centre and may report through the user notifications.
class TransfersLeavingTheCentre : public FileTransferService {
public:
    explicit TransfersLeavingTheCentre(ServiceRegistry& registry) : registry_(registry) {}
    ~TransfersLeavingTheCentre() override
    {
        // Runs while the registry is letting go of this service. If the registry held a plain
        // mutex there that these calls also take, the thread would wait for itself.
        registry_.notificationCenter().removeObserver(this);
        registry_.uiNotificationManager();
    }
    void tearDown() override {}

private:
    ServiceRegistry& registry_;
};

class TenantLeavingTheCentre : public ScriptedTenantManager {
public:
    TenantLeavingTheCentre(const std::string& tenantID, ServiceRegistry& registry)
        : ScriptedTenantManager(tenantID, nullptr), registry_(registry)
    {
    }
    ~TenantLeavingTheCentre() override { registry_.notificationCenter().removeObserver(this); }

private:
    ServiceRegistry& registry_;
};

TEST_F(ServiceRegistryTest, ServicesWhoseEndReachesTheRegistryAreReleasedWithoutAHang)
{
    // Null until the registry is built, because the factories need its address and it needs the
    // factories. This works only as long as no factory runs inside the registry's constructor.
    ServiceRegistry* registry = nullptr;
    auto factories = registry_->factories();
    factories.fileTransferManager = [&] { return std::make_shared<TransfersLeavingTheCentre>(*registry); };
    factories.tenantManager = [&](const std::string& tenantID) {
        return std::make_shared<TenantLeavingTheCentre>(tenantID, *registry);
    };
    auto owned = std::make_unique<ServiceRegistry>(factories);
    registry = owned.get();
    store_->setTenants({{"t1", "A"}, {"t2", "B"}});

    // The result is not kept, so no reference held by the test delays the destructor when the
    // registry releases the service.
    registry->fileTransferManager();
    ASSERT_EQ(registry->tenants().size(), 2u);
    {
        test::HangGuard guard("removing a tenant", 10);
        registry->removeTenant("t2");
        EXPECT_EQ(registry->tenant("t2"), nullptr);
    }
    bool completed = false;
    {
        test::HangGuard guard("the logout's release of the services", 10);
        registry->destroyThen([&] { completed = true; });
        queue_->advance(2.1);
    }
    EXPECT_TRUE(completed);
    test::HangGuard guard("the registry's end", 10);
    // The logout released the earlier service, so a new one is made to have its destructor run
    // during the registry's own end.
    registry->fileTransferManager();
    owned.reset();
}

}  // namespace
}  // namespace quorvia

#include "CoreLib/Base/QVUINotificationManager.h"

namespace quorvia {
namespace {

// Each call asks the registry again, so the delivery function set first takes effect only if the
// same manager comes back every time.
TEST(QVUINotificationManagerTest, DeliversEveryTextEvenAnEmptyOne)
{
    ServiceRegistry registry;
    std::vector<std::string> delivered;
    registry.uiNotificationManager()->setDelivery([&](const std::string& text) { delivered.push_back(text); });
    registry.uiNotificationManager()->show("Upload of X failed");
    registry.uiNotificationManager()->show("");
    EXPECT_EQ(delivered, (std::vector<std::string>{"Upload of X failed", ""}));
}

}  // namespace
}  // namespace quorvia
