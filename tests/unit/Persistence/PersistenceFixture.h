#pragma once

#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace quorvia::test {

// A temporary folder removed with the test.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("quorvia-persistence-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string path() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A tenant store (in memory unless a folder is given) and its bundle, on a virtual main queue.
class TenantStoreFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        SecretStore::setShared(SecretStore::inMemory());
        open(folder / "tenant-42", true);
    }

    void open(const std::string& tenantFolder, bool inMemory)
    {
        dao.reset();
        store = ManagedObjectStore::openTenant(tenantFolder, inMemory);
        dao = std::make_unique<DAOTenant>("tenant-42", store->mainQueueManagedObjectContext(), store->persistentStoreManagedObjectContext());
    }

    // Runs the main queue until what is queued there (merges) has run.
    void drainMainQueue() { mainQueue->runPending(); }

    std::shared_ptr<ManagedObjectContext> moc() { return store->mainQueueManagedObjectContext(); }
    std::shared_ptr<ManagedObjectContext> pmoc() { return store->persistentStoreManagedObjectContext(); }

    ScopedVirtualMainQueue mainQueue;
    TemporaryFolder folder;
    std::shared_ptr<ManagedObjectStore> store;
    std::unique_ptr<DAOTenant> dao;
};

}  // namespace quorvia::test
