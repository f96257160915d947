#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Progress.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Reindex/ReindexManager.h"
#include "Platform/Digest.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/RefServerFixture.h"
#include "support/MirrorRecords.h"
#include "support/ScopedEnvironment.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace quorvia::test {

// The drive as the repair sees it: a tear-down is reported as an unmount (the repair's flag is
// set), a mount as a mount, both on the main queue a moment later.
class RepairDrive : public ScriptedVFS {
public:
    using ScriptedVFS::ScriptedVFS;
    void tearDown() override
    {
        ScriptedVFS::tearDown();
        ++tearDowns;
        mainQueue().after(0.5, [] { NotificationCenter::defaultCenter().post(kVFSUnmountCompletedNotification); });
    }
    void mount(const std::string&) override
    {
        ++mounts;
        setMounted(true);
        mainQueue().after(0.5, [] { NotificationCenter::defaultCenter().post(kVFSMountCompletedNotification); });
    }
    int tearDowns = 0;
    int mounts = 0;
};

// The reference service with tenant "t1" ("Acme"), a registry with the real general store and
// tenant manager over store files in a temporary data folder, the drive double above and a
// scripted file-manager channel. The tenant's old store is filled by each test; the test thread
// is the main thread of a virtual-clock queue.
class ReindexFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("quorvia-repair-" + std::to_string(random()));
        environment_.setHomeBelow(root);
        SecretStore::setShared(SecretStore::inMemory());
        mainQueue->setRealTimeLimit(600);
    }

    // Starts the service with the tenant's collections, folders and documents and signs in.
    void start(const nlohmann::json& tenantContent)
    {
        auto seed = RefServerFixture::standardSeed();
        for (const auto& [key, value] : tenantContent.items())
            seed["tenants"][0][key] = value;
        const std::string port = std::to_string(server.start(seed));

        installTestRegistry(registry, [this](ServiceRegistry& services) {
            auto factories = mirrorServiceFactories(services, recorder);
            drive = std::make_shared<RepairDrive>(recorder);
            drive->setMounted(true);
            factories.vfs = [drive = drive] { return drive; };
            return factories;
        });
        auto configuration = std::make_shared<Configuration>();
        configuration->setConfigValues(ConfigValues{
            {"protocol", "http"}, {"host", "127.0.0.1"}, {"port", port}, {"serviceurl", "/api"}});
        registry->setConfiguration(configuration);
        registry->context()->setMountPath((root / "mnt").string());

        auto general = GeneralStore::daoOf(*registry);
        tenant = general->tenant().insertNew();
        tenant->setEntityID("t1");
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        tenant->setUserID("u1");
        tenant->setTokenAccess(server.actAs("t1", "u1"));
        general->save();
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant("t1"));
    }

    void TearDown() override
    {
        mainQueue->runUntil([] { return false; }, 0.1);
        job.reset();
        tenant.reset();
        manager.reset();
        releaseTestRegistry(registry);
        server.stop();
        environment_.restore();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Old-store records: a container kept offline or not, and a placement of a document.
    std::shared_ptr<DBCollection> oldCollection(const std::string& id, const std::string& name, bool synced)
    {
        auto dao = manager->dao();
        auto collection = insertCollection(*dao, id, name);
        collection->setPrimitiveDesiredSyncStatus(synced ? DesiredSyncStatusSynced : 0);
        dao->save();
        return collection;
    }
    std::shared_ptr<DBFolder> oldFolder(const std::string& id, const std::string& name,
                                        const std::shared_ptr<DBIFolder>& parent, bool synced)
    {
        auto dao = manager->dao();
        auto folder = insertFolder(*dao, id, name, parent);
        folder->setPrimitiveDesiredSyncStatus(synced ? DesiredSyncStatusSynced : 0);
        dao->save();
        return folder;
    }

    // The local content of a document version, as the downloads keep it.
    std::filesystem::path dataFile(const std::string& documentID, int version = 1) const
    {
        return *registry->context()->downloadDirectoryURL() / documentID / std::to_string(version) / documentID;
    }
    void writeLocal(const std::string& documentID, const std::string& content, int version = 1)
    {
        auto path = dataFile(documentID, version);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string readFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    struct Outcome {
        bool completed = false;
        int64_t abortCode = 0;
        bool cancellationSeen = false;
        std::vector<std::string> texts;
        std::vector<std::string> titles;
    };

    // Runs a repair of "t1" until it has ended: completed, or aborted with the drive back.
    Outcome repair(const std::function<void(ReindexManager&)>& prepare = {})
    {
        auto outcome = std::make_shared<Outcome>();
        job = std::make_shared<ReindexManager>(*registry);
        job->setTenantID("t1");
        job->updateTitle = [outcome](const std::string& text) { outcome->titles.push_back(text); };
        job->updateText = [outcome](const std::string& format, const std::vector<std::string>& fill) {
            outcome->texts.push_back(ReindexManager::fillFormat(format, fill));
        };
        job->stateUpdated = [outcome] { outcome->completed = true; };
        if (prepare)
            prepare(*job);
        const int mountsBefore = drive->mounts;
        job->reindex();
        job->progress()->setCancellationHandler([outcome] { outcome->cancellationSeen = true; });
        mainQueue->runUntil(
            [&] {
                return outcome->completed ||
                       (drive->mounts > mountsBefore && !registry->context()->reindexInProgress());
            },
            300);
        outcome->abortCode = job->abortCode();
        return *outcome;
    }

    // The server's request journal entries of a method on a path glob-free prefix.
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& pathPrefix)
    {
        std::vector<nlohmann::json> entries;
        for (const auto& entry : server.journal())
            if (entry["method"] == method && entry["path"].get<std::string>().starts_with(pathPrefix))
                entries.push_back(entry);
        return entries;
    }
    static std::string queryOf(const nlohmann::json& entry)
    {
        return entry.contains("query") ? entry["query"].dump() : std::string();
    }

    // The tenant's store as the application opens it after the repair.
    std::shared_ptr<DAOTenant> currentStore()
    {
        manager->releaseStore();
        return manager->dao();
    }

    std::filesystem::path tenantFolder() const { return *registry->context()->dataDirectoryURLForTenant("t1"); }
    std::filesystem::path desktop() const { return root / "home" / "Desktop"; }

    ScopedVirtualMainQueue mainQueue;
    std::filesystem::path root;
    RefServerFixture server;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<RepairDrive> drive;
    std::shared_ptr<DBTenant> tenant;
    std::shared_ptr<TenantManager> manager;
    std::shared_ptr<ReindexManager> job;

private:
    ScopedEnvironment environment_;
};

}  // namespace quorvia::test
