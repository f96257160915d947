/*
 * Builds the pair of contexts that sit on one store file. openGeneral and openTenant only choose
 * the model and the file name; open does the rest: it makes the folder, opens the store and
 * creates the contexts. The context getters return null until createManagedObjectContexts has run.
 * readerContext bypasses both contexts and needs just the coordinator, plus the folders kept by
 * that same call.
 */
#include "CoreLib/Persistence/ManagedObjectStore.h"

#include "CoreLib/Persistence/ContextChangeMergingObserver.h"
#include "CoreLib/Persistence/MirrorModel.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <filesystem>

namespace quorvia {

std::shared_ptr<ManagedObjectStore> ManagedObjectStore::open(std::shared_ptr<const ObjectModel> model, const ObjectStore::Options& options,
                                                             std::shared_ptr<const RecordFolders> folders)
{
    // A store in memory or without a path has no folder to make. A failure to make one is not
    // reported here; the store is opened regardless.
    if (!options.inMemory && !options.path.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(options.path).parent_path(), ignored);
    }
    auto store = std::make_shared<ManagedObjectStore>(ObjectStore::open(std::move(model), options));
    // The null queues select the defaults: a serial queue named after the model and the main
    // queue.
    store->createManagedObjectContexts(nullptr, nullptr, std::move(folders));
    return store;
}

std::shared_ptr<ManagedObjectStore> ManagedObjectStore::openGeneral(const std::string& dataDirectory, bool inMemory,
                                                                    std::shared_ptr<const RecordFolders> folders)
{
    return open(MirrorModel::general(), ObjectStore::Options{dataDirectory + "/DBGeneral.sqlite", inMemory}, std::move(folders));
}

std::shared_ptr<ManagedObjectStore> ManagedObjectStore::openTenant(const std::string& tenantDirectory, bool inMemory,
                                                                   std::shared_ptr<const RecordFolders> folders)
{
    return open(MirrorModel::tenant(), ObjectStore::Options{tenantDirectory + "/DBTenant.sqlite", inMemory}, std::move(folders));
}

ManagedObjectStore::ManagedObjectStore(std::shared_ptr<ObjectStore> persistentStoreCoordinator)
    : coordinator_(std::move(persistentStoreCoordinator))
{
}

void ManagedObjectStore::createManagedObjectContexts(std::shared_ptr<ContextQueue> privateQueue, std::shared_ptr<ContextQueue> mainQueue,
                                                     std::shared_ptr<const RecordFolders> folders)
{
    if (!privateQueue)
        privateQueue = std::make_shared<SerialContextQueue>(coordinator_->model().name() + ".persistentStore");
    if (!mainQueue)
        mainQueue = std::make_shared<MainContextQueue>();
    // Only the persistent context is attached to the store. The main context gets it as its parent
    // instead, so the parent has to exist first.
    persistentContext_ = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, std::move(privateQueue));
    persistentContext_->setPersistentStore(coordinator_);
    mainContext_ = ManagedObjectContext::create(ConcurrencyType::MainQueue, std::move(mainQueue));
    mainContext_->setParentContext(persistentContext_);
    auto observer = ContextChangeMergingObserver::create(persistentContext_, mainContext_);
    // The local pointer ends with this function; the association hands the observer on to the main
    // context, whose merging it serves.
    mainContext_->setAssociatedObject("ContextChangeMergingObserver", observer);
    if (folders) {
        RecordFolders::give(*persistentContext_, folders);
        RecordFolders::give(*mainContext_, folders);
    }
    // Moved last, since both contexts are given the folders above. The member is kept for the
    // contexts readerContext makes later.
    folders_ = std::move(folders);
}

std::shared_ptr<ManagedObjectContext> ManagedObjectStore::readerContext() const
{
    // A new context on each call, with a queue of its own and no parent, so unsaved changes in the
    // main context do not show in it.
    auto context = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, std::make_shared<ImmediateContextQueue>());
    context->setPersistentStore(coordinator_);
    if (folders_)
        RecordFolders::give(*context, folders_);
    return context;
}

}  // namespace quorvia
