/*
 * Gives record tests a running registry with one saved tenant, and keeps hold of the parts they
 * inspect. SetUp redirects the environment to a fresh folder, builds the registry from mirrored
 * factories, then inserts the tenant and takes its manager and DAO from the registry. Tests add
 * records through the three insert helpers and read results from the finder double, the scripted
 * drive and the session recorder. TearDown lets go of the records before the registry, and deletes
 * the folder last.
 */
#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/SecretStore.h"
#include "support/MirrorRecords.h"
#include "support/ScopedEnvironment.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

namespace quorvia::test {

// What the Finder channel was handed: the last badge queued per path, and the messages sent.
class RecordingFinder : public FinderService {
public:
    void send(const std::string& message, const UserInfo& data) override { sent.emplace_back(message, data); }
    void terminateExtension() override {}
    // The path and the status are read at the moment of the call, so a node renamed later keeps
    // its old entry under the old path.
    void updateNode(const std::shared_ptr<DBNode>& node) override { badges[node->fullPath()] = node->finderSyncStatus(); }
    void updateTenant(const std::shared_ptr<DBTenant>& tenant, int status) override { badges[tenant->fullPath()] = status; }

    std::map<std::string, int> badges;
    std::vector<std::pair<std::string, UserInfo>> sent;
};

// A registry with the real general store, tenant managers and records, the other subsystems
// scripted, on a virtual main queue; data under a temporary folder.
class RecordsFixture : public ::testing::Test {
public:
    explicit RecordsFixture(bool inMemory = true) : inMemory_(inMemory) {}

    void SetUp() override
    {
        std::random_device random;
        // The random suffix keeps test processes running at the same time out of each other's
        // folders.
        root = std::filesystem::temp_directory_path() / ("quorvia-records-" + std::to_string(random()));
        environment_.setHomeBelow(root);
        SecretStore::setShared(SecretStore::inMemory());

        recorder = std::make_shared<SessionRecorder>();
        installTestRegistry(registry, [this](ServiceRegistry& self) {
            auto factories = mirrorServiceFactories(self, recorder);
            finder = std::make_shared<RecordingFinder>();
            // The init-capture copies the shared pointer, so the registry's factory hands out the
            // very object the test inspects through the fixture's member.
            factories.finder = [finder = finder] { return finder; };
            drive = std::make_shared<ScriptedVFS>(recorder);
            factories.vfs = [drive = drive] { return drive; };
            return factories;
        }, inMemory_ ? RegistryStores::inMemory : RegistryStores::inFiles);
        registry->context()->setMountPath((root / "mnt").string());

        general = GeneralStore::daoOf(*registry);
        tenant = general->tenant().insertNew();
        tenant->setEntityID("tenant-1a2b3");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        // The tenant is saved before addTenant, which gets nothing but the ID to find it by.
        general->save();
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant("tenant-1a2b3"));
        dao = manager->dao();
    }

    void TearDown() override
    {
        dao.reset();
        manager.reset();
        tenant.reset();
        general.reset();
        releaseTestRegistry(registry);
        environment_.restore();
        std::error_code ignored;
        // The error_code overload reports a failed delete through its argument instead of throwing
        // out of TearDown.
        std::filesystem::remove_all(root, ignored);
    }

    std::shared_ptr<DBCollection> collection(const std::string& id, const std::string& name)
    {
        return insertCollection(*dao, id, name);
    }
    std::shared_ptr<DBFolder> folder(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent)
    {
        return insertFolder(*dao, id, name, parent);
    }
    std::shared_ptr<DBFile> file(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent,
                                 const std::string& documentID = {})
    {
        return insertFile(*dao, id, name, parent, documentID);
    }

    std::string mountPath() const { return (root / "mnt").string(); }

    // Declared first, so it is constructed before the other members and destroyed after them;
    // anything they still release at the end finds the virtual queue in place.
    ScopedVirtualMainQueue mainQueue;
    std::filesystem::path root;
    std::shared_ptr<SessionRecorder> recorder;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<RecordingFinder> finder;
    std::shared_ptr<ScriptedVFS> drive;
    std::shared_ptr<DAOGeneral> general;
    std::shared_ptr<DBTenant> tenant;
    std::shared_ptr<TenantManager> manager;
    std::shared_ptr<DAOTenant> dao;

private:
    bool inMemory_;
    ScopedEnvironment environment_;
};

}  // namespace quorvia::test
