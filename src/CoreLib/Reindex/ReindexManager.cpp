/*
 * Rebuilds a tenant's local store from the server and puts it in the place of the old one.
 * reindex() tears the drive down; the unmount notification leads to a fresh store in a separate
 * folder, which the phases then fill one after another on a serial work queue. Contents that
 * changed are downloaded next, then the two folders are swapped on the main queue and the drive is
 * mounted again. A failure records a code and cancels progress_, which the phases check;
 * endAfterAbort() then drops the fresh store and mounts as well, so didMount() closes both
 * outcomes.
 */
#include "CoreLib/Reindex/ReindexManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/Progress.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Reindex/RepairSetAside.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/CollectionDao.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/FolderDao.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/IFolderDao.h"
#include "CoreLib/Persistence/ManagedObjectStore.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/Persistence/RecordTenant.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/Persistence/NodeDao.h"
#include "CoreLib/Persistence/TenantDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Reindex/ReindexContext.h"
#include "CoreLib/Reindex/ReindexDocumentDownloadOperation.h"
#include "CoreLib/Reindex/ReindexRequest.h"
#include "CoreLib/Reindex/ReindexUrlSessionDelegate.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/OperationQueue.h"
#include "Platform/SerialQueue.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace quorvia {

namespace {

constexpr const char* kTable = "Preferences";

// A value of another type reads as empty: {"id": 7} gives an empty string, not "7".
std::string textOf(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Keeps an absent value apart from an empty string, for record fields that may be unset. The
// callers pass entries already checked to be objects.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Asks whether a value is there, not what it is: false, 0 and "" count as carried, while a missing
// key or null does not.
bool carries(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

// A list of users or groups that names someone, as a plain array or as {"visible": [...]}.
bool namesSomeone(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return false;
    // In the object form only "visible" decides, so {"visible": []} names no one and {"visible":
    // ["a"]} does.
    if (found->is_object()) {
        auto visible = found->find("visible");
        return visible != found->end() && visible->is_array() && !visible->empty();
    }
    // An empty array names no one. A value that is neither object nor array, such as a string,
    // counts as naming someone.
    return !found->is_array() || !found->empty();
}

// A body without the list gives an empty array, so the callers' loops simply do nothing.
nlohmann::json listIn(const ReindexAnswer& answer, const char* key)
{
    if (!answer.body.is_object())
        return nlohmann::json::array();
    auto found = answer.body.find(key);
    return found != answer.body.end() && found->is_array() ? *found : nlohmann::json::array();
}

constexpr const char* kFolderFields = "id,name,users,groups,collection,parent,has-subfolders,link";

// The current time in UTC as fourteen digits, year to second.
std::string currentTimeAsFileName()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // Fourteen digits and the closing zero take 15 of the 16 bytes.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &utc);
    return buffer;
}

// Returns 0 or the errno. With RENAME_NOREPLACE an existing target gives EEXIST, where a plain
// rename would replace an empty folder at the target.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Descriptors of this process that point below a folder.
int descriptorsBelow(const std::filesystem::path& folder)
{
    int count = 0;
    std::error_code error;
    // The slash on both sides keeps neighbours apart: for /d/t1 the prefix is /d/t1/, which
    // matches /d/t1 itself and /d/t1/x, but not /d/t1-tmp/x.
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && (target.string() + "/").starts_with(prefix))
            ++count;
    }
    return count;
}

}  // namespace

// The two forward moves of the swap go through rename_, which starts out as the move that refuses
// to replace.
ReindexManager::ReindexManager(ServiceRegistry& registry) : registry_(registry), rename_(renameWithoutReplacing) {}

// The observers capture a plain this and must not outlive it.
ReindexManager::~ReindexManager()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::string ReindexManager::tenantID() const
{
    std::lock_guard lock(mutex_);
    return tenantID_;
}

void ReindexManager::setTenantID(std::string tenantID)
{
    std::lock_guard lock(mutex_);
    tenantID_ = std::move(tenantID);
}

// Joins the fill texts without a separator and puts them at the first {}: "Get {} now" with "A"
// and "B" becomes "Get AB now". A format without {} comes back unchanged and the fill is dropped.
std::string ReindexManager::fillFormat(const std::string& format, const std::vector<std::string>& fill)
{
    std::string joined;
    for (const auto& each : fill)
        joined += each;
    std::string out = format;
    if (auto at = out.find("{}"); at != std::string::npos)
        out.replace(at, 2, joined);
    return out;
}

void ReindexManager::title(const std::string& key)
{
    if (updateTitle)
        updateTitle(L(key, kTable));
}

// An empty key sends an empty text without a lookup, which is how didMount() clears the line.
void ReindexManager::text(const std::string& key, std::vector<std::string> fill)
{
    if (updateText)
        updateText(key.empty() ? std::string() : L(key, kTable), fill);
}

// progress_ holds the only cancel state, so an abort and a cancel made directly on the progress
// stop the phases in the same way.
bool ReindexManager::cancelled() const
{
    return progress_->isCancelled();
}

// Only records the code and cancels; the repair is ended by endAfterAbort(), which runs
// separately. The code is stored before the cancel, so whoever sees the cancel finds the code
// already set. A later call overwrites an earlier code.
void ReindexManager::abortWithCode(int64_t code)
{
    QV_LOG_ERROR(kLogContextReindex, "ReindexManager: repair aborted with code {}", code);
    abortCode_ = code;
    progress_->cancel();
}

// MARK: - Start

void ReindexManager::reindex()
{
    assertMain();
    // A new progress object for each run, so that the cancel of an earlier run does not stop this
    // one.
    progress_ = std::make_shared<Progress>(kUnitCount);
    queue_ = std::make_shared<SerialQueue>("Reindex-Work-Queue");
    completed_ = false;
    abortCode_ = 0;
    ended_ = false;
    // The run spans notifications and delayed blocks that hold no lasting reference, so the
    // manager holds itself until didMount() lets go.
    keepAlive_ = shared_from_this();
    registry_.context()->setReindexInProgress(true);
    // The timelines of all valid tenants stop observing, not just that of the tenant under repair.
    if (auto general = GeneralStore::daoOf(registry_)) {
        for (const auto& tenant : general->tenant().findValid()) {
            if (auto manager = TenantManager::forTenant(tenant->entityID(), registry_))
                if (auto timeline = manager->timeline())
                    timeline->stopObserving();
        }
    }
    text("repair.unmounting");
    // The observers have to be in place before tearDown(), or the notification that carries the
    // repair on could be missed.
    observeDrive();
    if (auto drive = registry_.vfs())
        drive->tearDown();
}

// Removes each observer before adding it, so a repeated run does not handle one notification
// twice.
void ReindexManager::observeDrive()
{
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kVFSUnmountCompletedNotification);
    center.addObserver(this, kVFSUnmountCompletedNotification, [this](const Notification&) { didUnmount(); });
    center.removeObserver(this, kVFSMountCompletedNotification);
    center.addObserver(this, kVFSMountCompletedNotification, [this](const Notification&) { didMount(); });
}

void ReindexManager::stopObserving()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void ReindexManager::didUnmount()
{
    // Taken off at once, so that a later unmount does not start the phases a second time.
    NotificationCenter::defaultCenter().removeObserver(this, kVFSUnmountCompletedNotification);
    progress_->singleUnitCompleted();
    auto general = GeneralStore::daoOf(registry_);
    auto tenant = general ? general->tenant().findByID(tenantID()) : nullptr;
    // The drive is already down here, so even this early failure goes through endAfterAbort() to
    // have it mounted again.
    if (!tenant) {
        QV_LOG_ERROR(kLogContextReindex, "ReindexManager: no tenant {} to repair", tenantID());
        abortWithCode(ReindexAbortCodeStoreCreation);
        endAfterAbort();
        return;
    }
    reindexTenant(tenant);
}

void ReindexManager::reindexTenant(const std::shared_ptr<DBTenant>& tenant)
{
    title("repair.fetching.metadata");
    text("repair.repairing.tenant", {tenant->name()});
    QV_LOG_INFO(kLogContextReindex, "Will reindex tenant: {}", X(tenant->name()));
    auto manager = TenantManager::forTenant(tenant->entityID(), registry_);
    {
        // These members are set together under the lock. tenantID() takes the same mutex, so it is
        // called only after this block has ended.
        std::lock_guard lock(mutex_);
        tenantID_ = tenant->entityID();
        authHeader_ = tenant->authHeader();
        tenantName_ = manager ? manager->name() : tenant->name();
        request_ = std::make_shared<ReindexRequest>(registry_, authHeader_);
    }
    reindexContext_ = ReindexContext::forTenant(tenantID(), registry_);
    // Each run compares against the server afresh.
    if (reindexContext_)
        reindexContext_->clearDocumentsToDownload();
    // createCDS() comes last in the condition: without a manager or a repair context it is not
    // reached and the repair folder is left untouched.
    if (!manager || !reindexContext_ || !createCDS(tenantID())) {
        abortWithCode(ReindexAbortCodeStoreCreation);
        endAfterAbort();
        return;
    }
    performReindexProcess();
}

bool ReindexManager::createCDS(const std::string& tenantID)
{
    // The identifier selects the folder that is emptied below, so one that is unfit as a path
    // component is refused before anything is removed.
    if (!PathUtil::isSafePathComponent(tenantID)) {
        QV_LOG_ERROR(kLogContextReindex, "Error adding persistent store: unusable tenant identifier");
        return false;
    }
    auto folder = registry_.context()->reindexDataDirectoryURLForTenant(tenantID);
    if (!folder) {
        QV_LOG_ERROR(kLogContextReindex, "Error adding persistent store: {}", "no repair folder");
        return false;
    }
    std::error_code error;
    // What an earlier run left in the repair folder is removed, so that the records inserted by
    // the phases do not meet old ones.
    std::filesystem::remove_all(*folder, error);
    std::filesystem::create_directories(*folder, error);
    if (error) {
        QV_LOG_ERROR(kLogContextReindex, "Error adding persistent store: {}", error.message());
        return false;
    }
    try {
        auto store = ManagedObjectStore::openTenant(folder->string(), false, RecordFolders::of(registry_.context()));
        ContentKeeper::of(ServiceRegistry::shared()).watchDeletions(*store);
        auto moc = store->persistentStoreManagedObjectContext();
        moc->setTenantID(tenantID);
        store->mainQueueManagedObjectContext()->setTenantID(tenantID);
        // The fresh store's records know the tenant as the live store's do.
        if (auto manager = TenantManager::forTenant(tenantID, registry_)) {
            auto tenant = manager->recordTenant();
            RecordTenant::give(*moc, tenant);
            RecordTenant::give(*store->mainQueueManagedObjectContext(), tenant);
        }
        // The store and its context become visible to the other methods only once both are set up.
        // If an exception comes before this, the members keep their earlier values.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        moc_ = std::move(moc);
    } catch (const std::exception& exception) {
        QV_LOG_ERROR(kLogContextReindex, "Error adding persistent store: {}", exception.what());
        return false;
    }
    return true;
}

// MARK: - Phases

void ReindexManager::performReindexProcess()
{
    // Starts the phases and returns at once. Their order matters: the subfolder phase walks the
    // roots saved by the two phases before it, and the document phase marks containers that the
    // first three have made. downloadDocuments() only schedules its work, so this block ends
    // before the transfers do.
    auto self = shared_from_this();
    queue_->async([self] {
        try {
            if (!self->cancelled())
                self->fetchCollections();
            if (!self->cancelled())
                self->fetchRootFolders();
            if (!self->cancelled())
                self->fetchSubfoldersStructure();
            if (!self->cancelled())
                self->fetchSyncedDocuments();
            if (!self->cancelled())
                self->downloadDocuments();
        } catch (const std::exception& exception) {
            // The fresh store could not be written.
            QV_LOG_ERROR(kLogContextReindex, "ReindexManager: {}", exception.what());
            // A phase that has already aborted keeps its own, more exact code.
            if (!self->cancelled())
                self->abortWithCode(ReindexAbortCodeStoreCreation);
        }
        // The one place where a cancel or failure of any phase leads to the end, so the phases
        // themselves just return.
        if (self->cancelled())
            self->endAfterAbort();
    });
}

void ReindexManager::fetchCollections()
{
    text("repair.fetching.collections", {tenantName_});
    auto answer = request_->get("collections");
    if (!answer.valid) {
        abortWithCode(ReindexAbortCodeCollections);
        return;
    }
    auto collections = listIn(answer, "collections");
    moc_->performAndWait([&] {
        CollectionDao dao(moc_);
        for (const auto& entry : collections) {
            // Collections defined by a filter and archived ones are left out. A null value does
            // not exclude one: {"archived-date": null} is kept.
            if (!entry.is_object() || carries(entry, "filter-params") || carries(entry, "archived-date"))
                continue;
            auto collection = dao.insertNew();
            collection->setEntityID(textOf(entry, "id"));
            collection->setName(textOf(entry, "name"));
            collection->setFilename(collection->uniqueFilename(textOf(entry, "name")));
            collection->setRoot(true);
            collection->setOwner(optionalText(entry, "owner"));
            collection->setNeedsOptIn(flag(entry, "need-to-opt-in"));
            collection->setAuditing(flag(entry, "auditing"));
            // One named user or group is enough to make the collection shared.
            collection->setShared(namesSomeone(entry, "groups") || namesSomeone(entry, "users"));
            collection->setLinkID(optionalText(entry, "link"));
        }
        dao.save();
    });
    // Reached only on success; a failed request returned above without completing its unit.
    progress_->singleUnitCompleted();
}

void ReindexManager::fetchRootFolders()
{
    text("repair.fetching.shared.folders", {tenantName_});
    // Asks only for the topmost shared folders. They become roots beside the collections, and what
    // lies below them comes with fetchSubfoldersStructure().
    auto answer = request_->get(
        "folders", {{"fields", kFolderFields}, {"only-shared-folders", "true"}, {"only-top-most", "true"}});
    if (!answer.valid) {
        abortWithCode(ReindexAbortCodeSharedFolders);
        return;
    }
    auto folders = listIn(answer, "folders");
    moc_->performAndWait([&] {
        FolderDao dao(moc_);
        for (const auto& entry : folders) {
            if (!entry.is_object())
                continue;
            auto folder = dao.insertNew();
            folder->setEntityID(textOf(entry, "id"));
            folder->setName(textOf(entry, "name"));
            folder->setFilename(folder->uniqueFilename(textOf(entry, "name")));
            folder->setHasChildren(flag(entry, "has-subfolders"));
            folder->setShared(true);
            folder->setRoot(true);
            folder->setLinkID(optionalText(entry, "link"));
        }
        dao.save();
    });
    progress_->singleUnitCompleted();
}

void ReindexManager::fetchSubfoldersStructure()
{
    text("repair.fetching.folders");
    // The whole walk, requests included, runs inside one block on the context, because
    // fetchSubfoldersFor() reads and inserts records directly. The roots are the collections and
    // shared folders saved by the two phases before.
    moc_->performAndWait([&] {
        for (const auto& container : IFolderDao(moc_).findRootVisible()) {
            if (cancelled())
                break;
            fetchSubfoldersFor(container);
        }
    });
    progress_->singleUnitCompleted();
}

// Walks depth first with one request per container. For a collection C holding folder A, which
// holds B, it asks for collection=C with parent=none and gets A, then parent=A and gets B, then
// parent=B and gets an empty list, which ends that branch.
void ReindexManager::fetchSubfoldersFor(const std::shared_ptr<DBIFolder>& container)
{
    nlohmann::json query = {{"fields", kFolderFields}};
    if (container->type() == NodeTypeCollection) {
        query["collection"] = container->entityID();
        query["parent"] = "none";
    } else {
        query["parent"] = container->entityID();
    }
    auto answer = request_->get("folders", query);
    if (!answer.valid) {
        abortWithCode(ReindexAbortCodeSubfolders);
        return;
    }
    std::vector<std::shared_ptr<DBFolder>> made;
    FolderDao dao(moc_);
    for (const auto& entry : listIn(answer, "folders")) {
        if (!entry.is_object())
            continue;
        auto folder = dao.insertNew();
        folder->setEntityID(textOf(entry, "id"));
        folder->setName(textOf(entry, "name"));
        // The parent is set before the file name, so uniqueFilename() is asked of a folder that
        // already has its place in the tree.
        folder->setParent(container);
        folder->setFilename(folder->uniqueFilename(textOf(entry, "name")));
        folder->setHasChildren(flag(entry, "has-subfolders"));
        // Being shared and being a root are marks of the topmost folders; a folder found below a
        // container gets neither.
        folder->setShared(false);
        folder->setRoot(false);
        folder->setLinkID(optionalText(entry, "link"));
        made.push_back(folder);
    }
    // A level is saved whole before the walk goes below it.
    dao.save();
    for (const auto& folder : made) {
        // A failure deeper down has cancelled the progress, so this check unwinds the whole
        // recursion without further requests.
        if (cancelled())
            return;
        fetchSubfoldersFor(folder);
    }
}

// Reads from the old store what was kept offline, carries that choice over to the fresh store and
// then fetches the documents concerned. The old store is still in use here; it is released only in
// swapStores().
void ReindexManager::fetchSyncedDocuments()
{
    text("repair.doc.info");
    tenantSynced_ = false;
    auto manager = TenantManager::forTenant(tenantID(), registry_);
    tenantSynced_ = syncOnMain([manager] {
        auto tenant = manager ? manager->tenant() : nullptr;
        return tenant && tenant->synced();
    });
    // Turns a record into plain JSON, so that no record of the old context is used outside its
    // block. The type names are the keys of reindexDataFetcher(); "DBNode" has no entry there, so
    // such a node is passed over.
    auto describe = [](const std::shared_ptr<DBNode>& node) {
        const char* type = node->type() == NodeTypeCollection ? "DBCollection"
                           : node->type() == NodeTypeFolder   ? "DBFolder"
                           : node->type() == NodeTypeFile     ? "DBFile"
                                                              : "DBNode";
        return ReindexNode{{"type", type}, {"id", node->serverID().value_or("")}};
    };
    std::vector<ReindexNode> synced;
    std::vector<ReindexNode> roots;
    auto oldDao = manager ? manager->dao() : nullptr;
    if (oldDao) {
        auto oldContext = oldDao->p_moc();
        oldContext->performAndWait([&] {
            for (const auto& node : NodeDao(oldContext).findSynced()) {
                // A new file the service never took has nothing there to fetch; the set-aside
                // before the swap keeps its bytes.
                const auto id = node->serverID();
                if (id && !id->empty() && !PathUtil::isNewID(*id))
                    synced.push_back(describe(node));
            }
            if (tenantSynced_)
                for (const auto& container : IFolderDao(oldContext).findRootVisible())
                    roots.push_back(describe(container));
        });
    }
    // Collections and folders are already in the fresh store and get their mark here. A node not
    // found is skipped; documents come in only with the fetches below.
    moc_->performAndWait([&] {
        NodeDao nodes(moc_);
        for (const auto& node : synced) {
            if (auto fresh = nodes.findByID(textOf(node, "id")))
                fresh->setPrimitiveDesiredSyncStatus(DesiredSyncStatusSynced);
        }
        nodes.save();
    });
    // When the whole tenant is offline, its roots cover everything, so the single nodes need no
    // fetch of their own. Otherwise each node is fetched, and only a file asks for its document to
    // be marked, since a document within a container was not chosen by itself.
    if (tenantSynced_) {
        for (const auto& root : roots) {
            if (cancelled())
                break;
            fetchDocumentsFor(root, false);
        }
    } else {
        for (const auto& node : synced) {
            if (cancelled())
                break;
            fetchDocumentsFor(node, textOf(node, "type") == "DBFile");
        }
    }
    progress_->singleUnitCompleted();
}

// Built on first use, when the context and the request exist. The fetchers keep the fresh context,
// so releaseFreshStore() clears them and the next run makes new ones.
std::map<std::string, std::shared_ptr<ReindexDataFetcher>>& ReindexManager::reindexDataFetcher()
{
    if (fetchers_.empty()) {
        fetchers_["DBFile"] = std::make_shared<ReindexFetcherDocument>(moc_, tenantID(), request_, reindexContext_);
        fetchers_["DBFolder"] = std::make_shared<ReindexFetcherFolder>(moc_, tenantID(), request_, reindexContext_);
        fetchers_["DBCollection"] =
            std::make_shared<ReindexFetcherCollection>(moc_, tenantID(), request_, reindexContext_);
    }
    return fetchers_;
}

void ReindexManager::fetchDocumentsFor(const ReindexNode& node, bool markDocumentAsSynced)
{
    auto& fetchers = reindexDataFetcher();
    auto fetcher = fetchers.find(textOf(node, "type"));
    // A type without a fetcher is skipped and does not fail the repair.
    if (fetcher == fetchers.end())
        return;
    const int64_t result = fetcher->second->fetch(node, markDocumentAsSynced);
    // A fetcher's negative result is itself the abort code and is passed on unchanged.
    if (result < 0)
        abortWithCode(result);
}

// MARK: - Downloads

std::shared_ptr<HttpSession> ReindexManager::session()
{
    // Makes the session and its delegate together. sessionDelegate_ is therefore set only after
    // this call, and downloadDocuments() calls it before reading that member.
    if (!session_) {
        urlSessionQueue_ = std::make_shared<SerialQueue>("Reindex-URLSession-Delegate-Queue");
        HttpSessionConfiguration configuration;
        // Downloads accept the same additional certificate authority as the metadata requests.
        configuration.additionalCAFile = request_->session()->configuration().additionalCAFile;
        // The callbacks run one at a time on their own queue. The lambda holds that queue itself,
        // so it lives as long as the session may call it.
        configuration.completionExecutor = [queue = urlSessionQueue_](std::function<void()> work) {
            queue->async(std::move(work));
        };
        session_ = HttpSession::create({}, std::move(configuration));
        // One session, and so one backup folder, serves the whole run.
        sessionDelegate_ = std::make_shared<ReindexUrlSessionDelegate>(
            registry_, moc_, tenantName_, currentTimeAsFileName());
    }
    return session_;
}

std::shared_ptr<OperationQueue> ReindexManager::downloadOperations()
{
    // The width of one also makes the order dependable: an operation added last starts after all
    // the others have finished.
    if (!downloadOperations_)
        downloadOperations_ = std::make_shared<OperationQueue>("Reindex-Document-Download-Queue", 1);
    return downloadOperations_;
}

void ReindexManager::downloadDocuments()
{
    auto context = reindexContext_;
    // The list is read on the main queue and copied, so the later blocks work on a fixed set.
    auto identifiers = syncOnMain([context] { return context->documentsToDownload(); });
    if (identifiers.empty()) {
        QV_LOG_INFO(kLogContextReindex, "ReindexManager: no documents to download. Finishing reindexing.");
        progress_->singleUnitCompleted();
        finishReindexProcess();
        return;
    }
    documentsProgress_ = std::make_shared<Progress>(static_cast<int64_t>(identifiers.size()));
    // All documents together fill a single unit of the overall progress.
    progress_->addChild(documentsProgress_, 1);
    title("repair.downloading.documents");
    text("repair.downloading.documents.for.tenant", {tenantName_});
    auto self = shared_from_this();
    queue_->after(1.0, [self, identifiers] {
        auto temporaryFolder = self->registry_.context()->downloadDirectoryURL();
        auto session = self->session();
        for (const auto& identifier : identifiers) {
            // An operation may start as soon as it is added, so its fields are filled in first.
            auto operation = std::make_shared<ReindexDocumentDownloadOperation>(self->registry_, identifier);
            operation->update = self->updateText;
            operation->session = session;
            operation->delegate = self->sessionDelegate_;
            operation->progress = self->documentsProgress_;
            operation->moc = self->moc_;
            operation->authHeader = self->authHeader_;
            operation->temporaryFolder = temporaryFolder ? temporaryFolder->string() : std::string();
            self->downloadOperations()->addOperation(operation);
        }
        // Being last in a one-wide queue, this block runs once the downloads have ended. A failed
        // download ends its operation too, so it does not hold up the finish. The hop to queue_
        // brings the finish back to the work queue.
        self->downloadOperations()->addOperation([self] {
            QV_LOG_INFO(kLogContextReindex, "Document downloads completed");
            self->queue_->async([self] { self->finishReindexProcess(); });
        });
    });
}

// MARK: - Finish

void ReindexManager::finishReindexProcess()
{
    title("repair.finishing");
    text("repair.updating.sync.state");
    auto self = shared_from_this();
    // Each stage is queued from the one before, so the sync states are saved and the empty folders
    // removed before the swap begins.
    queue_->after(0.5, [self] {
        self->updateNodesCurrentSyncState();
        self->deleteEmptyDocumentDataFolders();
        self->text("repair.swapping.db");
        self->queue_->after(1.0, [self] {
            // The block of performReindexProcess() may have ended long ago, so this failure has to
            // call endAfterAbort() itself.
            if (!self->swapMetadataDatabase()) {
                self->abortWithCode(ReindexAbortCodeSwap);
                self->endAfterAbort();
                return;
            }
            self->progress_->singleUnitCompleted();
            self->text("repair.mounting");
            mainQueue().async([self] { self->mountAgain(); });
        });
    });
}

// Sets the shown state from the wanted one. If file F in folder A of collection C is wanted, F
// becomes synced and A and C become mixed. If A is wanted as well, A ends up synced whichever
// comes first: synced is written regardless, mixed only over a state that is not synced.
void ReindexManager::updateNodesCurrentSyncState()
{
    moc_->performAndWait([&] {
        NodeDao nodes(moc_);
        for (const auto& node : nodes.findDesiredForSync()) {
            node->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSynced);
            for (const auto& ancestor : node->ancestors())
                if (ancestor->currentSyncStatus() != CurrentSyncStatusSynced)
                    ancestor->setPrimitiveCurrentSyncStatus(CurrentSyncStatusMixed);
            if (auto container = std::dynamic_pointer_cast<DBIFolder>(node)) {
                // A wanted container brings everything below it along, at any depth.
                for (const auto& below : container->nodesRecursive())
                    below->setPrimitiveCurrentSyncStatus(CurrentSyncStatusSynced);
            } else if (auto file = std::dynamic_pointer_cast<DBFile>(node)) {
                // The file counts as present locally from here on, so its name loses the cloud
                // extension.
                file->setFilename(PathUtil::stringByDeletingCloudExtension(file->filename()));
            }
        }
        nodes.save();
    });
    progress_->singleUnitCompleted();
}

void ReindexManager::deleteEmptyDocumentDataFolders()
{
    auto downloads = registry_.context()->downloadDirectoryURL();
    std::error_code error;
    std::vector<std::filesystem::path> selected;
    std::filesystem::directory_iterator entries;
    if (downloads)
        entries = std::filesystem::directory_iterator(*downloads, error);
    // A downloads folder that can't be read is only logged; the repair goes on to the swap.
    if (!downloads || error) {
        QV_LOG_ERROR(kLogContextReindex, "Error fetching document download dirs: {}",
                     downloads ? error.message() : std::string("no downloads folder"));
        return;
    }
    auto isEmpty = [](const std::filesystem::path& folder) {
        std::error_code ignored;
        return std::filesystem::directory_iterator(folder, ignored) == std::filesystem::directory_iterator();
    };
    for (const auto& entry : entries) {
        // Only folders with a hyphen in their name are candidates; other entries stay untouched.
        if (entry.path().filename().string().find('-') == std::string::npos || !entry.is_directory(error))
            continue;
        // Looks exactly one level down: a-1 is selected when it holds nothing or only empty
        // folders. With a file in a-1, or with a-1/x/y, it stays, because x is then not empty.
        bool empty = true;
        for (const auto& inner : std::filesystem::directory_iterator(entry.path(), error))
            empty = empty && inner.is_directory(error) && isEmpty(inner.path());
        if (empty)
            selected.push_back(entry.path());
    }
    if (selected.empty()) {
        QV_LOG_INFO(kLogContextReindex, "No empty document data dirs to delete.");
        return;
    }
    std::string names;
    for (const auto& path : selected)
        names += (names.empty() ? "" : ", ") + X(path.filename().string());
    QV_LOG_INFO(kLogContextReindex, "Deleting empty document data dirs: {}", names);
    // Removal waits until the listing is finished, so the folder is not changed while it is being
    // walked.
    for (const auto& path : selected)
        ContentKeeper::of(ServiceRegistry::shared()).removeFolder(path, "empty document data dir");
}

void ReindexManager::releaseFreshStore()
{
    std::shared_ptr<ManagedObjectContext> moc;
    std::shared_ptr<ManagedObjectStore> store;
    {
        // The members are emptied under the lock, while the closing work runs outside it on the
        // local copies. Members that were never set are fine, as after an abort before the store
        // was made.
        std::lock_guard lock(mutex_);
        moc = std::move(moc_);
        store = std::move(store_);
    }
    // The fetchers, the download operations and the session delegate hold the fresh context too.
    // They are let go here so that none of them keeps the store in use when its folder is moved.
    fetchers_.clear();
    if (downloadOperations_)
        downloadOperations_->cancelAll();
    downloadOperations_.reset();
    if (session_)
        session_->invalidateAndCancel();
    session_.reset();
    sessionDelegate_.reset();
    // What the context still has queued runs before the store file is closed.
    if (moc)
        moc->performAndWait([] {});
}

bool ReindexManager::swapMetadataDatabase()
{
    const std::string tenant = tenantID();
    // The fresh store names only what the service has: new files it never took would be left
    // without a record, their bytes out of the person's reach. They are set aside first, here on
    // the repair's queue, so that the window and the popover answer while the bytes move.
    auto batch = syncOnMain([&] { return RepairSetAside::plan(registry_, tenant, "repaired"); });
    std::optional<ContentKeeper::SetAsideOutcome> aside;
    if (batch)
        aside = RepairSetAside::move(*batch);
    // A single item that could not be kept stops the swap, and the old store with its record of
    // that item stays in place.
    if (aside && aside->unkeptCount() > 0) {
        for (const auto& result : aside->results)
            if (!result.kept())
                QV_LOG_ERROR(kLogContextReindex, "ReindexManager: {} could not be set aside ({}); the store stays.",
                             X(result.name), result.whyNot);
        RepairSetAside::end(registry_, *aside, false);
        return false;
    }
    const bool swapped =
        syncOnMain([&] { return swapStores(TenantManager::forTenant(tenant, registry_)); });
    // The set-aside is closed with the outcome, since a failed swap means the old store still
    // knows those files.
    if (aside)
        RepairSetAside::end(registry_, *aside, swapped);
    return swapped;
}

// Runs on the main queue. Both stores are released before any folder moves, because an open file
// follows its folder to the new name. The old folder then goes to a temporary name, the fresh one
// takes its place, and only after that is the old one deleted.
bool ReindexManager::swapStores(const std::shared_ptr<TenantManager>& manager)
{
    const std::string tenant = tenantID();
    if (manager) {
        manager->setDataProvider(nullptr);
        manager->releaseStore();
    }
    releaseFreshStore();
    auto& context = *registry_.context();
    auto tenantFolder = context.dataDirectoryURLForTenant(tenant);
    auto freshFolder = context.reindexDataDirectoryURLForTenant(tenant);
    if (!tenantFolder || !freshFolder)
        return false;
    // Open descriptors are only reported; they do not stop the swap.
    if (int open = descriptorsBelow(*tenantFolder))
        QV_LOG_WARN(kLogContextReindex, "ReindexManager: {} descriptors still open in the tenant folder", open);
    // A sibling of the tenant folder, as in t1 and t1-tmp, so the move is a rename within one
    // parent folder.
    const std::filesystem::path temporary = tenantFolder->string() + "-tmp";
    std::error_code error;
    // A leftover of an earlier run; the tenant folder holds the complete store.
    std::filesystem::remove_all(temporary, error);
    // Nothing has moved if this fails: the old store is still in place and only the fresh one is
    // thrown away.
    if (int failure = rename_(*tenantFolder, temporary)) {
        QV_LOG_ERROR(kLogContextReindex, "ReindexManager: Error moving original database folder to temporary: {}",
                     std::strerror(failure));
        std::filesystem::remove_all(*freshFolder, error);
        return false;
    }
    if (int failure = rename_(*freshFolder, *tenantFolder)) {
        QV_LOG_ERROR(kLogContextReindex, "ReindexManager: Error moving reindex database folder to original: {}",
                     std::strerror(failure));
        // The tenant path is vacant after the first move, so the old folder goes back before the
        // failure is reported. This calls the function directly, so a different rename_ does not
        // affect the way back.
        if (int back = renameWithoutReplacing(temporary, *tenantFolder))
            QV_LOG_ERROR(kLogContextReindex, "ReindexManager: Error moving temporary database back: {}",
                         std::strerror(back));
        std::filesystem::remove_all(*freshFolder, error);
        return false;
    }
    // The fresh store is already in place, so failing to delete the old one is logged and the swap
    // still counts as done.
    std::filesystem::remove_all(temporary, error);
    if (error)
        QV_LOG_ERROR(kLogContextReindex, "ReindexManager: Error deleting temporary database: {}", error.message());
    return true;
}

// MARK: - Mount again

void ReindexManager::mountAgain()
{
    assertMain();
    const std::string path = registry_.context()->mountPath();
    // The drive's tear-down removed its empty mount folder; a mount needs it back.
    std::error_code error;
    // An empty path skips the creation. A folder that can't be made is logged and the mount is
    // still tried.
    if (!path.empty() && !std::filesystem::exists(path, error)) {
        std::filesystem::create_directory(path, error);
        if (error)
            QV_LOG_ERROR(kLogContextReindex, "ReindexManager: Error creating mount dir: {}", error.message());
    }
    if (auto drive = registry_.vfs())
        drive->mount(path);
}

void ReindexManager::endAfterAbort()
{
    // Several paths can end a run; the exchange lets only the first one through. reindex() sets
    // the flag back.
    if (ended_.exchange(true))
        return;
    auto self = shared_from_this();
    // The fresh store is released before mounting. The mount notification then leads to
    // didMount(), which closes the aborted run as well.
    onMain([self] {
        self->releaseFreshStore();
        self->mountAgain();
    });
}

void ReindexManager::didMount()
{
    if (auto finder = registry_.finder())
        finder->restartExtension();
    auto self = shared_from_this();
    mainQueue().after(2.0, [self] {
        self->stopObserving();
        // Leaving the repair state applies to aborted runs too; the completed mark, the closing
        // title and stateUpdated follow only when nothing was cancelled.
        self->registry_.context()->setReindexInProgress(false);
        if (!self->cancelled()) {
            self->progress_->singleUnitCompleted();
            self->completed_ = true;
            self->title("repair.completed");
            self->text("");
            if (self->stateUpdated)
                self->stateUpdated();
        }
        // Ends the self-reference taken in reindex(). This may drop the last lasting owner, but
        // the block's own reference keeps the manager alive until the block returns.
        self->keepAlive_.reset();
    });
}

}  // namespace quorvia
