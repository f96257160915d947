#pragma once

#include "Platform/ObjectStore/ContextQueue.h"
#include "Platform/ObjectStore/ObjectModel.h"
#include "Platform/ObjectStore/ObjectStore.h"

#include <memory>
#include <string>

namespace quorvia {

class ManagedObjectContext;
struct RecordFolders;

// The stack of one store: the store file, a private-queue context on it (the
// persistent-store context, for bulk writes from server answers) and a main-queue context
// whose parent it is (the main context, which the application reads and writes). The main
// context is kept up to date with what the persistent-store context saves on its own.
class ManagedObjectStore {
public:
    // "DBGeneral.sqlite" in the data directory / "DBTenant.sqlite" in the tenant's folder
    // (created when missing); in memory under unit tests, where no file is made. Its records find
    // the files they name in `folders` (none without).
    static std::shared_ptr<ManagedObjectStore> openGeneral(const std::string& dataDirectory, bool inMemory,
                                                           std::shared_ptr<const RecordFolders> folders = nullptr);
    static std::shared_ptr<ManagedObjectStore> openTenant(const std::string& tenantDirectory, bool inMemory,
                                                          std::shared_ptr<const RecordFolders> folders = nullptr);
    static std::shared_ptr<ManagedObjectStore> open(std::shared_ptr<const ObjectModel> model, const ObjectStore::Options& options,
                                                    std::shared_ptr<const RecordFolders> folders = nullptr);

    explicit ManagedObjectStore(std::shared_ptr<ObjectStore> persistentStoreCoordinator);
    ManagedObjectStore(const ManagedObjectStore&) = delete;
    ManagedObjectStore& operator=(const ManagedObjectStore&) = delete;

    // Called once after construction. The queues default to a serial queue of its own and
    // the main queue.
    void createManagedObjectContexts(std::shared_ptr<ContextQueue> privateQueue = nullptr,
                                     std::shared_ptr<ContextQueue> mainQueue = nullptr,
                                     std::shared_ptr<const RecordFolders> folders = nullptr);

    const ObjectModel& managedObjectModel() const { return coordinator_->model(); }
    const std::shared_ptr<ObjectStore>& persistentStoreCoordinator() const { return coordinator_; }
    const std::shared_ptr<ManagedObjectContext>& persistentStoreManagedObjectContext() const { return persistentContext_; }
    const std::shared_ptr<ManagedObjectContext>& mainQueueManagedObjectContext() const { return mainContext_; }
    // A context of the caller's own straight on the store file, used on the calling thread only:
    // a thread other than the main one reads records here, never in the main context, which the
    // main thread changes meanwhile. It sees what was saved last; nothing made in it is saved.
    std::shared_ptr<ManagedObjectContext> readerContext() const;

private:
    std::shared_ptr<ObjectStore> coordinator_;
    std::shared_ptr<const RecordFolders> folders_;
    std::shared_ptr<ManagedObjectContext> persistentContext_;
    std::shared_ptr<ManagedObjectContext> mainContext_;
};

}  // namespace quorvia
