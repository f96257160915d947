/*
 * Queues a tenant's REST operations so that equal ones run once and dependent ones run in order.
 * The retrieve methods build a provider and pass it to executeProvider, which gives it the
 * session, looks for an equal one in the index, adds its dependencies, queues it and lists it
 * until it finishes. One mutex guards the session, the cancel flag and the queue, the index has
 * its own, and a third serialises executeProvider. After cancelAllProviders nothing is queued
 * until a new session is set.
 */
#include "CoreLib/DataProvider/Root/DataProvider.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Collection/DPCollections.h"
#include "CoreLib/DataProvider/Containers/DPContainerCreate.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/DataProvider/Document/DPDocuments.h"
#include "CoreLib/DataProvider/Folder/DPFolder.h"
#include "CoreLib/DataProvider/Folder/DPFolderChildren.h"
#include "CoreLib/DataProvider/Folder/DPIFolder.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"
#include "CoreLib/DataProvider/Timeline/DPTimeline.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace quorvia {

// The queued providers by the keys the queries look for, each list in the order they were
// queued: a thousand uploads queued at once each looked through the whole queue for an equal
// request, for the create of its folder and for an upload of the same file to cancel.
struct DataProvider::Index {
    using List = std::vector<std::shared_ptr<DPAbstract>>;
    // Worked out once when the provider is queued and used again to remove it, so removal looks in
    // the same lists even if the provider's own values have changed since.
    struct Keys {
        std::size_t hash = 0;
        std::optional<ObjectID> upload;
        std::optional<ObjectID> create;
        bool timelineFetch = false;
    };

    static Keys keysOf(const DPAbstract& provider)
    {
        auto create = dynamic_cast<const DPContainerCreate*>(&provider);
        // The values are matched to the fields by position. Upload and create have the same type,
        // so swapping them would compile and file providers under the wrong map.
        return {provider.hash(), provider.uploadFileMID(),
                create ? std::optional<ObjectID>(create->containerMID()) : std::nullopt, provider.isTimelineFetch()};
    }

    // Every provider goes into byHash and, depending on its keys, into further lists, each holding
    // a strong reference. Appending keeps the queueing order that firstTimelineFetch() and
    // createOf() rely on.
    void add(const std::shared_ptr<DPAbstract>& provider, const Keys& keys)
    {
        std::lock_guard lock(mutex);
        byHash[keys.hash].push_back(provider);
        if (keys.upload)
            uploads[*keys.upload].push_back(provider);
        if (keys.create)
            creates[*keys.create].push_back(provider);
        if (keys.timelineFetch)
            timelineFetches.push_back(provider);
    }

    // Finds the provider by address alone and never dereferences the pointer. A provider that is
    // not listed is passed over without effect.
    void remove(const DPAbstract* provider, const Keys& keys)
    {
        // Outside the lock: the index may hold the provider's last reference.
        List leaving;
        // Declared after the list of leaving references, so it is destroyed before it: the mutex
        // is free again by the time a provider's destructor may run.
        std::lock_guard lock(mutex);
        auto take = [&](List& list) {
            auto found = std::find_if(list.begin(), list.end(), [&](const auto& listed) { return listed.get() == provider; });
            if (found != list.end()) {
                leaving.push_back(std::move(*found));
                list.erase(found);
            }
        };
        auto takeKeyed = [&](auto& map, const auto& key) {
            auto found = map.find(key);
            if (found == map.end())
                return;
            // A list left empty is erased with its key; otherwise the map would keep one entry for
            // every hash or file ever queued.
            take(found->second);
            if (found->second.empty())
                map.erase(found);
        };
        takeKeyed(byHash, keys.hash);
        if (keys.upload)
            takeKeyed(uploads, *keys.upload);
        if (keys.create)
            takeKeyed(creates, *keys.create);
        if (keys.timelineFetch)
            take(timelineFetches);
    }

    // Returns a copy, so callers can cancel or compare providers without holding the mutex. A
    // provider that finishes meanwhile calls remove(), which needs that mutex and changes the
    // list. The map is passed by reference but read only under the lock.
    template <class Map, class Key>
    List listed(const Map& map, const Key& key)
    {
        std::lock_guard lock(mutex);
        auto found = map.find(key);
        return found == map.end() ? List{} : found->second;
    }

    std::shared_ptr<DPAbstract> firstTimelineFetch()
    {
        std::lock_guard lock(mutex);
        return timelineFetches.empty() ? nullptr : timelineFetches.front();
    }

    std::mutex mutex;  // guards the lists; never held while calling out
    std::unordered_map<std::size_t, List> byHash;
    std::unordered_map<ObjectID, List> uploads;  // by file
    std::unordered_map<ObjectID, List> creates;  // collection and folder creates by container
    List timelineFetches;
};

namespace {

// What a new operation's findDependencies sees: the whole queue is copied only when it asks.
class QueuedView : public QueuedOperations {
public:
    QueuedView(std::function<std::vector<std::shared_ptr<Operation>>()> read,
               std::function<std::vector<std::shared_ptr<DPAbstract>>(const ObjectID&)> creates)
        : read_(std::move(read)), creates_(std::move(creates))
    {
    }
    // The first call takes a snapshot and later calls return the same one, so one findDependencies
    // sees a stable queue. The reference is valid as long as the view. The cache has no lock, so a
    // view belongs to one thread.
    const std::vector<std::shared_ptr<Operation>>& all() const override
    {
        if (!all_)
            all_ = read_();
        return *all_;
    }
    std::shared_ptr<Operation> createOf(const ObjectID& containerMID) const override
    {
        // Takes the oldest create of the container that is still unfinished. A finished one can
        // remain listed for a moment until its finish observer removes it, and there is no point
        // in waiting for it.
        for (const auto& create : creates_(containerMID))
            if (!create->isFinished())
                return create;
        return nullptr;
    }

private:
    std::function<std::vector<std::shared_ptr<Operation>>()> read_;
    std::function<std::vector<std::shared_ptr<DPAbstract>>(const ObjectID&)> creates_;
    mutable std::optional<std::vector<std::shared_ptr<Operation>>> all_;
};

}  // namespace

// The three functions capture the registry by reference, so it has to outlive every DataProvider
// made with this environment. They look up the tenant's manager at each call instead of keeping
// it.
DataProvider::Environment DataProvider::Environment::of(ServiceRegistry& registry)
{
    Environment environment;
    environment.makeSession = [&registry](const std::string& tenantID) {
        return QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, tenantID, registry);
    };
    environment.tenantName = [&registry](const std::string& tenantID) {
        auto manager = TenantManager::forTenant(tenantID, registry);
        return manager ? manager->name() : std::string();
    };
    environment.timelineState = [&registry](const std::string& tenantID) {
        auto manager = TenantManager::forTenant(tenantID, registry);
        auto timeline = manager ? manager->timeline() : nullptr;
        if (!timeline) {
            // The defaults are initialized and not observed, so a tenant without a manager or
            // timeline makes no operation wait for a timeline fetch.
            return TimelineState{};
        }
        return TimelineState{timeline->initialized(), timeline->isObserved()};
    };
    return environment;
}

std::shared_ptr<DataProvider> DataProvider::forTenant(const std::string& tenantID, ServiceRegistry& registry)
{
    auto manager = TenantManager::forTenant(tenantID, registry);
    // Null both when the tenant has no manager and when its manager's data provider is of another
    // class.
    return manager ? std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()) : nullptr;
}

std::shared_ptr<DataProvider> DataProvider::forTenant(const std::string& tenantID)
{
    return forTenant(tenantID, ServiceRegistry::shared());
}

DataProvider::DataProvider(std::string tenantID, Environment environment)
    : tenantID_(std::move(tenantID)), environment_(std::move(environment)), index_(std::make_shared<Index>())
{
}

DataProvider::~DataProvider() = default;

bool DataProvider::canceled() const
{
    std::lock_guard lock(mutex_);
    return canceled_;
}

// Testing and creating under one lock lets two first calls at once share a single queue. The mutex
// is not recursive, so callers must have released mutex_ before they come here, as
// cancelAllProviders and setClient do.
OperationQueue& DataProvider::restActions()
{
    std::lock_guard lock(mutex_);
    if (!restActions_) {
        // The name is fixed when the queue is made; a later rename of the tenant keeps it.
        const std::string name = environment_.tenantName ? environment_.tenantName(tenantID_) : tenantID_;
        restActions_ = std::make_unique<OperationQueue>(fmt::format("TenantManager-{}", name), kMaxConcurrentOperations);
    }
    return *restActions_;
}

std::shared_ptr<QVHTTPSessionManager> DataProvider::client()
{
    {
        std::lock_guard lock(mutex_);
        if (client_) {
            return client_;
        }
    }
    // Made without the lock, as making a session may have to wait for the main thread. A null
    // session is not remembered, so the next call tries again.
    auto session = environment_.makeSession ? environment_.makeSession(tenantID_) : nullptr;
    if (!session) {
        return nullptr;
    }
    {
        // Two first uses at once: the first session made is kept, since operations hold theirs weakly.
        std::lock_guard lock(mutex_);
        if (client_) {
            return client_;
        }
        client_ = session;
        canceled_ = false;
    }
    // Reached only by the caller whose session was kept; the loser of the race has returned the
    // winner's session and dropped its own. It runs after the lock is released because
    // restActions() takes the same mutex.
    handToQueuedOperations(session);
    return session;
}

// A null client only forgets the session: the cancel flag stays as it is, queued operations are
// not touched, and the next client() makes a new session. A real one lifts an earlier
// cancelAllProviders.
void DataProvider::setClient(std::shared_ptr<QVHTTPSessionManager> client)
{
    {
        std::lock_guard lock(mutex_);
        client_ = client;
        if (client_) {
            canceled_ = false;
        }
    }
    if (client) {
        handToQueuedOperations(client);
    }
}

void DataProvider::handToQueuedOperations(const std::shared_ptr<QVHTTPSessionManager>& client)
{
    for (const auto& operation : restActions().operations()) {
        if (auto provider = std::dynamic_pointer_cast<DPAbstract>(operation)) {
            provider->setClient(client);
        }
    }
}

std::vector<std::shared_ptr<Operation>> DataProvider::getRestActions()
{
    return restActions().operations();
}

// Works on a copy of the queue, so operations may finish while the caller walks the result; the
// shared pointers keep them alive.
std::vector<std::shared_ptr<DPAbstract>> DataProvider::queuedProviders()
{
    std::vector<std::shared_ptr<DPAbstract>> providers;
    for (const auto& operation : getRestActions()) {
        if (auto provider = std::dynamic_pointer_cast<DPAbstract>(operation)) {
            providers.push_back(std::move(provider));
        }
    }
    return providers;
}

std::shared_ptr<DPAbstract> DataProvider::timelineOperation()
{
    return index_->firstTimelineFetch();
}

bool DataProvider::cancelUploadsFor(const DBFile& file)
{
    return cancelUploadsFor(file.objectID());
}

bool DataProvider::cancelUploadsFor(const ObjectID& fileMID)
{
    // Cancelling works on a copy because a cancelled upload may finish at once and leave the
    // index. The result tells whether uploads were listed, including those already cancelled but
    // not yet finished.
    const auto uploads = index_->listed(index_->uploads, fileMID);
    for (const auto& upload : uploads)
        upload->cancel();
    return !uploads.empty();
}

void DataProvider::cancelAllDeleteProviders()
{
    for (const auto& provider : queuedProviders()) {
        if (provider->isDeleteAction()) {
            QV_LOG_INFO(kLogContextDataProvider, "Canceling operation: {}", provider->description());
            provider->cancel();
        }
    }
}

bool DataProvider::hasOngoingDeleteAction()
{
    for (const auto& provider : queuedProviders()) {
        if (provider->isErase()) {
            return true;
        }
    }
    return false;
}

bool DataProvider::uploadInProgressForFile(const DBFile& file)
{
    return uploadInProgressForFile(file.objectID());
}

bool DataProvider::uploadInProgressForFile(const ObjectID& fileMID)
{
    // An upload counts from its queueing until it finishes, so one that has not started, waits for
    // a retry or is already cancelled still makes this true.
    return !index_->listed(index_->uploads, fileMID).empty();
}

// The caller has to go on with the returned operation, not the one passed in: after a merge the
// argument is never queued. The result is null when the provider is cancelled.
std::shared_ptr<DPAbstract> DataProvider::executeProvider(std::shared_ptr<DPAbstract> operation)
{
    // Made outside the lock: making a session may wait for the main thread, which may itself be
    // waiting here.
    auto session = canceled() ? nullptr : client();
    std::lock_guard serial(executeMutex_);
    // Asked again because cancelAllProviders may have run while the session was being made or
    // while this call waited for its turn.
    if (canceled()) {
        return nullptr;
    }
    // The session may be null here; the operation is queued all the same and receives a later one
    // through handToQueuedOperations.
    operation->setClient(session);
    operation->setTenantID(tenantID_);

    // isEqual implies an equal hash: only the providers of that hash can be merged with.
    for (const auto& provider : index_->listed(index_->byHash, operation->hash())) {
        // Finished and cancelled providers are passed over, since joining one would hand the
        // caller an operation that no longer does the work.
        if (!provider->isFinished() && !provider->isCancelled() && provider->isEqual(*operation)) {
            QV_LOG_INFO(kLogContextDataProvider, "Action {} already in progress", operation->description());
            return provider;
        }
    }

    const QueuedView queued([this] { return getRestActions(); },
                            [index = index_](const ObjectID& containerMID) { return index->listed(index->creates, containerMID); });
    // Dependencies have to be in place before addOperation, as the queue may start the operation
    // as soon as it has it.
    for (const auto& dependency : operation->findDependencies(queued)) {
        operation->addDependency(dependency);
    }
    // A timeline fetch is left out so that it does not queue behind an earlier fetch. For the
    // others, not initialized but observed adds the first queued fetch as a dependency; if none is
    // queued, the operation goes ahead without waiting.
    if (!operation->isTimelineFetch() && environment_.timelineState) {
        const auto timeline = environment_.timelineState(tenantID_);
        if (!timeline.initialized && timeline.observed) {
            if (auto fetch = timelineOperation()) {
                operation->addDependency(fetch);
            }
        }
    }
    const bool logged = !operation->isTimelineFetch();
    if (logged) {
        QV_LOG_INFO(kLogContextDataProvider, "Adding data-provider: {}", operation->description());
    }
    restActions().addOperation(operation);
    // Listed once queued and until it finishes, as the queue holds it; an operation that finished
    // meanwhile leaves at once.
    const auto keys = Index::keysOf(*operation);
    index_->add(operation, keys);
    // Registered after add(): the other way round, an operation that had already finished would be
    // removed first and then stay listed for good. The observer captures a raw pointer, because a
    // shared one would let the operation keep itself alive, and the index instead of this, so it
    // also works once the DataProvider is gone.
    operation->whenFinished([index = index_, raw = operation.get(), keys] { index->remove(raw, keys); });
    if (logged) {
        // The count and the newest few: the whole queue at every addition made the log grow with
        // the square of a burst (a thousand queued uploads wrote 140 KB a line).
        constexpr std::size_t kNewestLogged = 3;
        std::string newest;
        for (const auto& queuedOperation : restActions().newestOperations(kNewestLogged)) {
            newest += (newest.empty() ? "" : ", ") + queuedOperation->description();
        }
        QV_LOG_INFO(kLogContextDataProvider, "Ongoing providers: {} (newest: {})", restActions().operationCount(), newest);
    }
    // Called with executeMutex_ still held; that mutex is recursive, so the hook may queue further
    // providers on this thread. The operation may already be running or even finished by now.
    operation->didAddToOperationQueue();
    return operation;
}

// The flag is set first so that executeProvider turns new operations away. Operations are
// cancelled before the session, so a failure the session then reports finds them already
// cancelled. The session is kept, so client() goes on returning it and does not clear the flag.
void DataProvider::cancelAllProviders()
{
    std::shared_ptr<QVHTTPSessionManager> session;
    {
        std::lock_guard lock(mutex_);
        canceled_ = true;
        session = client_;
    }
    restActions().cancelAll();
    if (session) {
        session->invalidateAndCancel();
    }
}

// Like the reads below, it builds a new provider at each call and lets executeProvider decide. The
// result may therefore be an operation queued by an earlier caller, or null after a cancel.
std::shared_ptr<DPAbstract> DataProvider::retrieveCollections()
{
    return executeProvider(std::make_shared<DPCollections>());
}

std::shared_ptr<DPAbstract> DataProvider::retrieveRootIFolders()
{
    auto collections = std::make_shared<DPCollections>();
    collections->setRetrieveHasFolders(true);
    // The queue sees only the sequence, so the two reads take one slot together. The success and
    // failure notifications are named on the sequence, not on its members.
    auto sequence =
        std::make_shared<DPCompoundSequence>(DPCompound::Providers{collections, DPFolderChildren::forTopMostShared()});
    sequence->setNotificationNameSuccess(kGetRootIFoldersSuccessNotification);
    sequence->setNotificationNameFail(kGetRootIFoldersFailNotification);
    return executeProvider(sequence);
}

std::shared_ptr<DPAbstract> DataProvider::retrieveIFolder(const std::string& entityID)
{
    return executeProvider(std::make_shared<DPIFolder>(entityID));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveFolder(const std::string& folderID)
{
    return executeProvider(std::make_shared<DPFolder>(folderID));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveFoldersForCollection(const std::string& collectionID, bool deep)
{
    return executeProvider(DPFolderChildren::forCollection(collectionID, deep));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveFoldersForParent(const std::string& folderID, bool deep)
{
    return executeProvider(DPFolderChildren::forFolder(folderID, deep));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveDocumentsWithFilter(const FilterParams& filter)
{
    return executeProvider(std::make_shared<DPDocuments>(filter));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveMetadataForDocument(const std::string& documentID,
                                                                      bool forceRefreshingDownloadedVersion)
{
    auto read = std::make_shared<DPDocument>(documentID);
    // Set before executeProvider, which compares the provider with the queued ones and may start
    // it at once; a later change could come too late for both.
    read->setForceRefreshingDownloadedVersion(forceRefreshingDownloadedVersion);
    return executeProvider(read);
}

std::shared_ptr<DPAbstract> DataProvider::retrieveTimelineFrom(const std::optional<std::string>& timelineID)
{
    return executeProvider(std::make_shared<DPTimeline>(timelineID));
}

}  // namespace quorvia
