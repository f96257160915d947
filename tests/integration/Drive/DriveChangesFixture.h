/*
 * Extends the mounted mirror so that a test can see which commands its file operations leave in
 * the queue. SetUp builds a TenantManager over the base fixture's store and DAO, then stops the
 * queue, so commands stay there to be read. A test changes the drive through the shell or a system
 * call, gives delayed work time with settle, and inspects the result through queued or
 * queuedKinds. A second tenant exists only once addSecondTenant has run.
 */
#pragma once

#include "MirrorDriveFixture.h"

#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/App/SessionRecorder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VFSCommand.h"
#include "CoreLib/VFS/DBPathHelper.h"

#include <fcntl.h>
#include <stdio.h>

namespace quorvia::test {

// The mounted mirror with a tenant manager of its own, so that delete requests become commands
// as in the application, and the documents marked as uploaded to the server.
class DriveChangesFixture : public MirrorDriveFixture {
protected:
    void SetUp() override
    {
        MirrorDriveFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
        // be checked here before its stores are used.
        if (HasFatalFailure())
            return;
        auto& registry = ServiceRegistry::shared();
        auto factories = scriptedServiceFactories(recorder);
        // Replaces a single scripted factory. It must be installed before addTenant, because the
        // cast below succeeds only if the registry built a TenantManager.
        factories.tenantManager = [&registry](const std::string& id) {
            return std::make_shared<TenantManager>(id, registry);
        };
        registry.setFactories(factories);
        manager = std::dynamic_pointer_cast<TenantManager>(registry.addTenant("t1"));
        ASSERT_TRUE(manager);
        manager->setCoredata(tenantStore);
        manager->setDao(tenantDao);
        // These tests look at what the drive queues: the queue's own passes do not run.
        vfs->commandQueue().tearDown();
        // Covers the documents that exist at this point; a record inserted later by a test is not
        // touched by this loop.
        for (const auto& document : tenantDao->document().findAll())
            document->setDateUpload(dateAt(1700000500));
        tenantDao->save();
    }

    void TearDown() override
    {
        MirrorDriveFixture::TearDown();
        // The managers are held until the base has finished its teardown, and are released only
        // then.
        manager.reset();
        otherManager.reset();
    }

    // Returns the commands of one type in queue order. The match is a dynamic cast, so a base
    // class as Kind also finds the commands derived from it.
    template <class Kind>
    std::vector<std::shared_ptr<Kind>> queued()
    {
        std::vector<std::shared_ptr<Kind>> found;
        for (const auto& command : vfs->commandQueue().vfsCommands())
            if (auto match = std::dynamic_pointer_cast<Kind>(command))
                found.push_back(match);
        return found;
    }

    // Gives one class name per command, repeats included, so a test can compare the whole sequence
    // at once.
    std::vector<std::string> queuedKinds()
    {
        std::vector<std::string> kinds;
        for (const auto& command : vfs->commandQueue().vfsCommands())
            kinds.push_back(command->className());
        return kinds;
    }

    // The errno of a system call made off the main thread, 0 on success.
    int errnoOf(std::function<int()> call)
    {
        // errno belongs to the calling thread, so it is read inside the lambda, right after the
        // call. Only a return of 0 counts as success: a call that returns a descriptor does not
        // fit here.
        return offMain([call] { return call() == 0 ? 0 : errno; });
    }
    int renameError(const std::string& from, const std::string& to, unsigned int flags = 0)
    {
        // renameat2 takes flags that plain rename lacks, such as RENAME_NOREPLACE; with 0 it acts
        // like rename.
        return errnoOf([from = at(from), to = at(to), flags] {
            return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
        });
    }

    // The path enters the command unquoted, so pass names without spaces or shell characters.
    std::string listing(const std::string& drivePath) { return shell("ls -1 " + at(drivePath)).output; }
    std::string contentOf(const std::string& drivePath) { return shell("cat " + at(drivePath)).output; }

    // Writes and saves the record only; it makes no call to reset the drive's path index.
    std::shared_ptr<DBFolder> addFolder(const std::string& id, const std::string& name,
                                        const std::shared_ptr<DBIFolder>& parent)
    {
        auto folder = tenantDao->folder().insertNew();
        folder->setEntityID(id);
        folder->setName(name);
        folder->setFilename(name);
        folder->setParent(parent);
        folder->setDateCreated(dateAt(1700000200));
        tenantDao->save();
        return folder;
    }

    // Tenant "Beta" with its collection "Inbox", chosen for offline use.
    void addSecondTenant()
    {
        auto tenant = general->tenant().insertNew();
        tenant->setEntityID("t2");
        tenant->setName("Beta");
        tenant->setFilename("Beta");
        tenant->setValid(true);
        tenant->setDateCreated(dateAt(1700000000));
        general->save();
        otherStore = ManagedObjectStore::openTenant(root + "/data/t2", true, RecordFolders::of(ServiceRegistry::shared().context()));
        ContentKeeper::of(ServiceRegistry::shared()).watchDeletions(*otherStore);
        otherStore->mainQueueManagedObjectContext()->setTenantID("t2");
        otherTenantDao = std::make_shared<DAOTenant>("t2", otherStore->mainQueueManagedObjectContext(),
                                                     otherStore->persistentStoreManagedObjectContext());
        inbox = otherTenantDao->collection().insertNew();
        inbox->setEntityID("c9");
        inbox->setName("Inbox");
        inbox->setFilename("Inbox");
        inbox->setRoot(true);
        inbox->setDesiredSyncStatus(DesiredSyncStatusSynced);
        inbox->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSynced);
        inbox->setDateCreated(dateAt(1700000100));
        otherTenantDao->save();
        // Relies on the factory from SetUp, which builds a TenantManager for whatever id it is
        // given.
        otherManager = std::dynamic_pointer_cast<TenantManager>(ServiceRegistry::shared().addTenant("t2"));
        otherManager->setCoredata(otherStore);
        otherManager->setDao(otherTenantDao);
    }

    // Lets debounced work (the delete dispatch) run.
    void settle(double seconds = 0.7) { runUntil([] { return false; }, seconds); }

    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<TenantManager> manager;
    // This and the two members below stay null until addSecondTenant is called.
    std::shared_ptr<ManagedObjectStore> otherStore;
    std::shared_ptr<DBCollection> inbox;
    std::shared_ptr<TenantManager> otherManager;
};

}  // namespace quorvia::test
