/*
 * Runs the real general store inside a registry whose other services are scripted, and asks it
 * about two stored tenants. Records are written through the store's DAO and saved, then read back
 * through the registry, its context and the store itself. The last part asks from a worker thread
 * while the test keeps the main queue turning.
 */
#include "CoreLib/Persistence/GeneralStore.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <future>

namespace quorvia {
namespace {

TEST(GeneralStoreTest, AnswersTheTenantQuestionsOfTheCoreFromAnyThread)
{
    test::ScopedVirtualMainQueue queue;
    ServiceRegistry registry;
    registry.setUnitTesting(true);
    auto factories = scriptedServiceFactories(nullptr);
    // Replaces just the store factory, and must do so before the factories are handed to the
    // registry.
    factories.generalStore = [&registry] { return std::make_shared<GeneralStore>(registry); };
    registry.setFactories(factories);

    EXPECT_FALSE(registry.context()->isUserLoggedIn());
    auto dao = GeneralStore::daoOf(registry);
    ASSERT_TRUE(dao);
    // Both tenants are valid, but t2 has expired: it is left out of the served ones below, yet its
    // folder name can still be looked up.
    for (auto [identifier, expired] : {std::pair{"t1", false}, {"t2", true}}) {
        auto tenant = dao->tenant().insertNew();
        tenant->setEntityID(identifier);
        tenant->setFilename(std::string("Folder ") + identifier);
        tenant->setValid(true);
        tenant->setExpired(expired);
    }
    ASSERT_TRUE(dao->save());

    EXPECT_TRUE(registry.context()->isUserLoggedIn());
    auto store = registry.generalStore();
    EXPECT_EQ(store->servedTenantIDs(), std::vector<std::string>{"t1"});
    EXPECT_EQ(registry.tenants().size(), 1u);

    auto fromWorker = std::async(std::launch::async, [&] { return store->tenantFilename("t2"); });
    // Waiting in get() at once would block the thread that runs the main queue. The queue is run
    // until the future is ready, so work the worker sends there can finish.
    queue->runUntil([&] { return fromWorker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10);
    EXPECT_EQ(fromWorker.get(), "Folder t2");
    EXPECT_EQ(store->tenantFilename("none"), std::nullopt);
}

}  // namespace
}  // namespace quorvia
