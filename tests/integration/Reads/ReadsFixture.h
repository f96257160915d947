#pragma once

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Filter/FilterParams.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpRequestSerializer.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SecretStore.h"
#include "support/RefServerFixture.h"
#include "support/ScopedEnvironment.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>

namespace quorvia::test {

// A signed-in tenant "t1" ("Acme") of the reference service: the real general store, tenant
// manager, tenant store and data provider on a virtual main queue; the drive, the timeline,
// the transfers and the desktop scripted and recording. The drive counts as mounted on a plain
// folder, so that what the reads do on it can be seen there.
class ReadsFixture : public ::testing::Test {
public:
    static constexpr const char* kTenant = "t1";

    void SetUp() override
    {
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("quorvia-reads-" + std::to_string(random()));
        environment_.setHomeBelow(root);
        SecretStore::setShared(SecretStore::inMemory());

        server.start(seed());
        token = server.actAs(kTenant, "u1");

        recorder = std::make_shared<SessionRecorder>();
        installTestRegistry(registry, [this](ServiceRegistry& services) {
            auto factories = mirrorServiceFactories(services, recorder);
            drive = std::make_shared<ScriptedVFS>(recorder);
            drive->setMounted(true);
            factories.vfs = [this] { return driveService(); };
            timeline = std::make_shared<ScriptedTimeline>(kTenant, recorder);
            timeline->setObserved(true);
            factories.timeline = [timeline = timeline](const std::string&) { return timeline; };
            factories.dataProvider = [this](const std::string& id) -> std::shared_ptr<DataProviderService> {
                DataProvider::Environment environment;
                environment.makeSession = [this](const std::string&) { return makeSession(); };
                return std::make_shared<DataProvider>(id, environment);
            };
            return factories;
        }, RegistryStores::inMemory);
        registry->context()->setMountPath((root / "mnt").string());
        std::filesystem::create_directories(root / "mnt" / "Acme");

        general = GeneralStore::daoOf(*registry);
        tenant = general->tenant().insertNew();
        tenant->setEntityID(kTenant);
        tenant->setName("Acme");
        tenant->setFilename("Acme");
        tenant->setValid(true);
        general->save();
        manager = std::dynamic_pointer_cast<TenantManager>(registry->addTenant(kTenant));
        dao = manager->dao();
        provider = std::dynamic_pointer_cast<DataProvider>(manager->dataProvider());
    }

    void TearDown() override
    {
        if (provider)
            provider->cancelAllProviders();
        mainQueue->runUntil([] { return false; }, 0.2);
        provider.reset();
        session.reset();
        dao.reset();
        manager.reset();
        tenant.reset();
        general.reset();
        releaseTestRegistry(registry);
        server.stop();
        environment_.restore();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The service's records; tests replace it before SetUp when they need others.
    virtual nlohmann::json seed() { return RefServerFixture::standardSeed(); }
    // The drive the registry hands out: the scripted one unless a test mounts a real drive.
    virtual std::shared_ptr<VFSService> driveService() { return drive; }

    std::shared_ptr<QVHTTPSessionManager> makeSession()
    {
        session = QVHTTPSessionManager::create(server.baseURL());
        session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
        session->requestSerializer()->setValue("application/json", "Accept");
        session->requestSerializer()->setValue("Bearer " + token, "Authorization");
        session->setTenantID(kTenant);
        return session;
    }

    // Replaces the service's state; the old tokens go with it.
    void resetServer(const nlohmann::json& newSeed)
    {
        server.reset(newSeed);
        token = server.actAs(kTenant, "u1");
        if (session)
            session->requestSerializer()->setValue("Bearer " + token, "Authorization");
    }

    // Runs the main queue until the operation finished and the queue is quiet.
    bool run(const std::shared_ptr<DPAbstract>& operation, double seconds = 60)
    {
        if (!operation)
            return false;
        return mainQueue->runUntil([&] { return operation->isFinished(); }, seconds);
    }
    // Until every queued operation finished (deep fetches queue their children themselves).
    bool runUntilIdle(double seconds = 120)
    {
        return mainQueue->runUntil(
            [&] {
                for (const auto& operation : provider->getRestActions())
                    if (!operation->isFinished())
                        return false;
                return true;
            },
            seconds);
    }

    // Lists the documents of every container the mirror has, and waits for all of them.
    bool listEveryContainer()
    {
        for (const auto& container : dao->iFolder().findAll()) {
            FilterParams filter;
            if (container->type() == NodeTypeCollection)
                filter.filterCollections.collectionIDs = {container->entityID()};
            else
                filter.filterFolder.folderID = container->entityID();
            provider->retrieveDocumentsWithFilter(filter);
        }
        return runUntilIdle();
    }

    // Serves hops to the main queue on this thread until `condition` holds.
    bool serveUntil(const std::function<bool()>& condition, double seconds = 20)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return condition();
            mainQueue->runUntil(condition, 0.05);
        }
        return true;
    }

    // Runs `work` on another thread while this thread serves the main queue.
    template <class F>
    auto offMain(F work) -> decltype(work())
    {
        auto future = std::async(std::launch::async, std::move(work));
        serveUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30);
        return future.get();
    }

    // The service's journal entries of one API resource ("timeline", "collections" ...).
    std::vector<nlohmann::json> journalFor(const std::string& resource)
    {
        std::vector<nlohmann::json> out;
        for (const auto& entry : server.journal()) {
            const std::string path = entry.value("path", "");
            if (path.size() >= resource.size() + 1 && path.compare(path.size() - resource.size() - 1, std::string::npos, "/" + resource) == 0)
                out.push_back(entry);
        }
        return out;
    }

    ScopedVirtualMainQueue mainQueue;
    RefServerFixture server;
    std::string token;
    std::filesystem::path root;
    std::shared_ptr<SessionRecorder> recorder;
    std::shared_ptr<ServiceRegistry> registry;
    std::shared_ptr<ScriptedVFS> drive;
    std::shared_ptr<ScriptedTimeline> timeline;
    std::shared_ptr<QVHTTPSessionManager> session;
    std::shared_ptr<DAOGeneral> general;
    std::shared_ptr<DBTenant> tenant;
    std::shared_ptr<TenantManager> manager;
    std::shared_ptr<DAOTenant> dao;
    std::shared_ptr<DataProvider> provider;

private:
    ScopedEnvironment environment_;
};

// Observes one notification name and keeps every user info posted under it.
class NotificationLog {
public:
    explicit NotificationLog(const std::string& name)
    {
        NotificationCenter::defaultCenter().addObserver(this, name,
                                                        [this](const Notification& note) { posted.push_back(note.userInfo); });
    }
    ~NotificationLog() { NotificationCenter::defaultCenter().removeObserver(this); }
    NotificationLog(const NotificationLog&) = delete;
    NotificationLog& operator=(const NotificationLog&) = delete;
    std::vector<UserInfo> posted;
};

}  // namespace quorvia::test
