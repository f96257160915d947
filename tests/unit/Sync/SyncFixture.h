#pragma once

#include "unit/Timeline/TimelineFixture.h"

#include "CoreLib/DataProvider/Collection/DPCollections.h"
#include "CoreLib/DataProvider/Document/DPDocuments.h"
#include "CoreLib/DataProvider/Folder/DPFolderChildren.h"
#include "CoreLib/DataProvider/Folder/DPIFolder.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/Sync/SyncManager.h"

#include <fstream>

namespace quorvia::test {

// The timeline fixture's two tenants with real sync managers; downloads, the desktop refresh and
// the drive are recorded, and the server operations stay in the providers' queues.
class SyncFixture : public TimelineFixture {
public:
    void SetUp() override
    {
        TimelineFixture::SetUp();
        auto factories = registry->factories();
        factories.syncManager = [](const std::string& id) { return std::make_shared<SyncManager>(id); };
        factories.fileTransferManager = [recorder = recorder] { return std::make_shared<ScriptedFileTransfer>(recorder); };
        registry->setFactories(factories);
        for (const auto* id : {kAcme, kBeta})
            timeline(id)->setInitialized(true);
    }

    static std::shared_ptr<SyncManager> sync(const std::string& tenantID = kAcme)
    {
        return std::dynamic_pointer_cast<SyncManager>(TenantManager::forTenant(tenantID)->sync());
    }
    static void batchProcessed(const std::string& tenantID)
    {
        NotificationCenter::defaultCenter().post(kTimelineProcessingFinishedNotification, {{"tenantID", tenantID}});
    }
    static void foldersRetrieved(const std::string& rootID, const std::string& tenantID = kAcme)
    {
        NotificationCenter::defaultCenter().post(kGetFoldersRetrieveSuccessNotification,
                                                 {{"tenantID", tenantID}, {"rootRequestEntityID", rootID}});
    }

    // The held requests of one kind.
    template <class Request>
    std::vector<std::shared_ptr<Request>> held(const std::string& tenantID = kAcme)
    {
        std::vector<std::shared_ptr<Request>> found;
        for (const auto& request : heldRequests(tenantID))
            if (auto typed = std::dynamic_pointer_cast<Request>(request))
                found.push_back(typed);
        return found;
    }
    // Ends a held request as if it had run (its own completion blocks are the caller's).
    static void finish(const std::shared_ptr<DPAbstract>& request)
    {
        request->cancel();
        request->done();
    }
    // Ends the held root fetch successfully, as the server client would.
    void answerRootFetch(const std::string& tenantID = kAcme)
    {
        auto roots = held<DPCompound>(tenantID);
        ASSERT_EQ(roots.size(), 1u);
        if (auto block = roots.front()->successCompletionBlock())
            block(std::nullopt);
        finish(roots.front());
    }

    std::shared_ptr<DBDocument> document(const std::string& id, const std::vector<std::shared_ptr<DBIFolder>>& places)
    {
        auto d = dao->document().insertNew();
        d->setEntityID(id);
        d->setName(id + ".txt");
        d->setVersion(1);
        for (const auto& place : places) {
            auto f = dao->file().insertNew();
            f->setEntityID(id + "-" + place->entityID());
            f->setFilename(id + ".txt");
            f->setDocument(d);
            f->setParent(place);
        }
        return d;
    }
    // Downloaded content of a document, as the transfer leaves it.
    std::filesystem::path download(const std::shared_ptr<DBDocument>& d)
    {
        auto file = *d->dataFileURL();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "content";
        d->setDiskVersion(d->version());
        return *d->dataDirectoryURL();
    }
    std::shared_ptr<DBTenant> acmeRecord() const { return general->tenant().findByID(kAcme); }
};

}  // namespace quorvia::test
