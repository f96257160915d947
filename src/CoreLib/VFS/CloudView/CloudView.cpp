/*
 * Fetches root containers, and the folders and documents of a container, when a listing or lookup
 * needs them, and lets the caller block until they are there. CloudView starts the requests,
 * throttled per tenant or container, and keeps them as CloudFetch objects, which the two ToWaitFor
 * methods hand out. The caller then uses wait, which sleeps on a condition shared by the fetches
 * and checks its own requests at each wake. Success notifications reach the didRetrieve handlers,
 * which refresh the path on the desktop and, for roots and folders, first note that they have
 * arrived.
 */
#include "CoreLib/VFS/CloudView/CloudView.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Document/DPDocuments.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Filter/FilterParams.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/CloudView/OpenFileHandler.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace quorvia {

namespace {

void refreshOnDesktop(const std::string& path)
{
    if (path.empty())
        return;
    if (auto workspace = ServiceRegistry::shared().workspace())
        workspace->refreshPath(path);
}

// The first string of a list in a notification's map value.
std::optional<std::string> firstString(const ValueMap& map, const std::string& key)
{
    const Value* value = map.find(key);
    if (!value)
        return std::nullopt;
    if (const auto* list = listValue(*value); list && !list->empty())
        return stringValue((*list)[0]);
    return stringValue(*value);
}

}  // namespace

CloudFetch::CloudFetch(std::vector<std::shared_ptr<DPAbstract>> requests, std::shared_ptr<DPDocuments> documents)
    : requests_(std::move(requests)), documents_(std::move(documents))
{
    // The counts at this moment are the baseline for failed(): a request that comes in with 2
    // failures counts as failed from its third on.
    for (const auto& request : requests_) {
        watched_.emplace_back(request, request->failuresCount());
        // A compound's own count stays at zero while a part of it tries again.
        if (auto compound = std::dynamic_pointer_cast<DPCompound>(request))
            for (const auto& part : compound->providers())
                if (part)
                    watched_.emplace_back(part, part->failuresCount());
    }
}

std::shared_ptr<CloudFetch> CloudFetch::make(std::vector<std::shared_ptr<DPAbstract>> requests,
                                             std::shared_ptr<DPDocuments> documents)
{
    // A provider may give no request; a fetch left with none counts as ended at once.
    std::erase(requests, nullptr);
    std::shared_ptr<CloudFetch> fetch(new CloudFetch(std::move(requests), std::move(documents)));
    for (const auto& request : fetch->requests_)
        request->whenFinished(wakeWaits);
    // Failed attempts of the parts of a compound, and the search's pages.
    for (const auto& [request, failures] : fetch->watched_)
        request->whenProgressing(wakeWaits);
    return fetch;
}

void CloudFetch::wakeWaits()
{
    // Taken, so that a wait between its look and its sleep cannot miss the change.
    std::lock_guard lock(waitsMutex_);
    // The waits of all fetches sleep on this one condition, so all wake and each checks its own
    // fetch again.
    waitsChanged_.notify_all();
}

bool CloudFetch::ended() const
{
    return std::all_of(requests_.begin(), requests_.end(), [](const auto& request) { return request->isFinished(); });
}

std::uint64_t CloudFetch::pagesMapped() const
{
    // Without a documents request the answer stays 0, so wait never reports MoreArrived.
    return documents_ ? documents_->pagesMapped() : 0;
}

bool CloudFetch::failed() const
{
    return std::any_of(watched_.begin(), watched_.end(),
                       [](const auto& each) { return each.first->failuresCount() > each.second; });
}

// Tells whether a listing can be answered. With whole set that takes the end of every request;
// otherwise one mapped page of documents is enough once the other requests have finished, so with
// page 1 there and the folders still running the answer is no.
bool CloudFetch::arrived(bool whole) const
{
    if (ended())
        return true;
    if (whole || !documents_ || documents_->pagesMapped() == 0)
        return false;
    return std::all_of(requests_.begin(), requests_.end(),
                       [this](const auto& request) { return request == documents_ || request->isFinished(); });
}

// Blocks the calling thread until something can be reported or the bound has passed. The order of
// the checks decides what a caller hears: a failure comes before an end, so a fetch that ended
// after a failed attempt reports Failed, and the deadline comes last, so a bound of zero still
// reports what is already there.
CloudFetch::Outcome CloudFetch::wait(std::chrono::steady_clock::duration bound, bool whole, std::uint64_t* pagesSeen)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Taken before the first look: an abandonWaits from here on changes the count and ends this
    // wait.
    const auto generation = abandoned_.load();
    std::unique_lock lock(waitsMutex_);
    while (true) {
        if (abandoned_.load() != generation)
            return Outcome::Abandoned;
        if (failed())
            return Outcome::Failed;
        if (arrived(whole))
            return Outcome::Arrived;
        // Moves the caller's count along, so that its next wait reports only later pages: with 1
        // seen and 3 mapped it becomes 3.
        if (pagesSeen && pagesMapped() > *pagesSeen) {
            *pagesSeen = pagesMapped();
            return Outcome::MoreArrived;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Outcome::TimedOut;
        // Releases the mutex while asleep; a wake may belong to another fetch or to nothing at
        // all, hence the loop.
        waitsChanged_.wait_until(lock, deadline);
    }
}

void CloudFetch::abandonWaits()
{
    // A count instead of a flag, so nothing has to be reset: a wait begun at 3 ends when it
    // becomes 4, one begun afterwards takes 4 as its own. It must rise before the wake, or the
    // woken waits would sleep again.
    ++abandoned_;
    wakeWaits();
}

CloudView::CloudView(VFS& vfs) : vfs_(vfs), openFileHandler_(std::make_unique<OpenFileHandler>(vfs))
{
    auto defaults = ServiceRegistry::shared().userDefaults();
    enabled_ = defaults && defaults->boolForKey(kSettingsEnableCloudView);
    if (enabled_)
        registerNotifications();
}

CloudView::~CloudView()
{
    // The observers hold a bare this and must be gone before the object is.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void CloudView::setEnabled(bool enabled)
{
    assertMain();
    enabled_ = enabled;
    auto& registry = ServiceRegistry::shared();
    if (auto defaults = registry.userDefaults()) {
        defaults->setBool(kSettingsEnableCloudView, enabled);
        defaults->synchronize();
    }
    if (enabled) {
        for (const auto& [tenantID, service] : registry.tenants())
            if (auto manager = std::dynamic_pointer_cast<TenantManager>(service))
                if (auto timeline = manager->timeline())
                    timeline->startObserving();
        registerNotifications();
    } else {
        deregisterNotifications();
    }
    if (auto finder = registry.finder())
        finder->send(kMessageCloudViewStatusUpdated, {{"status", enabled}});
    // Views showing the switch follow a change made elsewhere (scripting, the file manager).
    NotificationCenter::defaultCenter().post(kCloudViewEnabledDidChangeNotification, {{"enabled", enabled}});
}

void CloudView::registerNotifications()
{
    if (registeredForNotifications_)
        return;
    registeredForNotifications_ = true;
    auto& center = NotificationCenter::defaultCenter();
    const std::pair<const char*, void (CloudView::*)(const Notification&)> observers[] = {
        {kGetRootIFoldersSuccessNotification, &CloudView::didRetrieveIRootFolders},
        {kGetFoldersRetrieveSuccessNotification, &CloudView::didRetrieveFolders},
        {kGetDocumentsSuccessNotification, &CloudView::didRetrieveDocuments},
    };
    for (const auto& [name, handler] : observers) {
        center.removeObserver(this, name);
        center.addObserver(this, name, [this, handler](const Notification& notification) { (this->*handler)(notification); });
    }
}

void CloudView::deregisterNotifications()
{
    if (!registeredForNotifications_)
        return;
    registeredForNotifications_ = false;
    NotificationCenter::defaultCenter().removeObserver(this);
}

// A false answer also books the time, so the caller must go on to its request; one that fails
// still holds back the next until the timeout is over.
bool CloudView::throttled(std::map<std::string, double>& fetches, const std::string& key)
{
    double now = mainQueue().now();
    // The absolute difference matters if the clock falls behind the stored time: with 100 stored
    // and 40 now it gives 60, where a plain -60 would pass as recent.
    if (auto last = fetches.find(key); last != fetches.end() && std::fabs(now - last->second) < kCloudViewFetchTimeout)
        return true;
    // Stored before the request, so that a listing while it runs starts no second one.
    fetches[key] = now;
    return false;
}

void CloudView::fetchRootIFoldersForTenant(const std::string& tenantID)
{
    // A throttled call leaves the running or last fetch in rootFetches_, where rootsFetchToWaitFor
    // still finds it.
    if (throttled(collectionFetches_, tenantID))
        return;
    auto provider = DataProvider::forTenant(tenantID);
    auto request = provider ? provider->retrieveRootIFolders() : nullptr;
    if (request) {
        // Asked for by a listing or a lookup that waits for it: it goes ahead of transfers.
        request->setPersonWaits();
        rootFetches_[tenantID] = CloudFetch::make({request}, nullptr);
    }
    else
        rootFetches_.erase(tenantID);
}

// Gives the fetch a caller should wait for, or null if the view is off or there is nothing to wait
// for. Until the roots have once arrived it also returns an ended fetch, whose wait then answers
// without sleeping.
std::shared_ptr<CloudFetch> CloudView::rootsFetchToWaitFor(const std::string& tenantID)
{
    if (!enabled())
        return nullptr;
    const bool known = rootsFetched_.contains(tenantID);
    if (!known)
        fetchRootIFoldersForTenant(tenantID);
    auto found = rootFetches_.find(tenantID);
    if (found == rootFetches_.end())
        return nullptr;
    if (known && found->second->ended()) {
        rootFetches_.erase(found);
        return nullptr;
    }
    return found->second;
}

void CloudView::forgetFetches()
{
    // Callers that hold a fetch keep it alive; only the view's own hold ends here.
    rootsFetched_.clear();
    rootFetches_.clear();
    contentFetches_.clear();
}

std::shared_ptr<CloudFetch> CloudView::contentFetchToWaitFor(const std::shared_ptr<DBIFolder>& container)
{
    if (!enabled() || !container)
        return nullptr;
    if (!container->childrenFetched())
        fetchContentFor(container);
    auto found = contentFetches_.find(container->objectID().uri());
    if (found == contentFetches_.end())
        return nullptr;
    // childrenFetched is set when the folders are there; the documents may still be on their way,
    // so the fetch must have ended as well.
    if (container->childrenFetched() && found->second->ended()) {
        contentFetches_.erase(found);
        return nullptr;
    }
    return found->second;
}

void CloudView::fetchContentFor(const std::shared_ptr<DBIFolder>& container)
{
    if (!container) {
        QV_LOG_WARN(kLogContextCore, "CloudView.fetchContentFor received nil iFolder.");
        return;
    }
    if (throttled(fetchRegistry_, container->objectID().uri()))
        return;
    const auto key = container->objectID().uri();
    auto provider = DataProvider::forTenant(container->tenantID());
    if (!provider) {
        contentFetches_.erase(key);
        return;
    }
    FilterParams filter;
    std::shared_ptr<DPAbstract> folders;
    if (std::dynamic_pointer_cast<DBCollection>(container)) {
        folders = provider->retrieveFoldersForCollection(container->entityID(), false);
        filter.filterCollections = FilterCollections({container->entityID()});
    } else {
        folders = provider->retrieveFoldersForParent(container->entityID(), false);
        filter.filterFolder = FilterFolder(container->entityID(), false);
    }
    auto documents = provider->retrieveDocumentsWithFilter(filter);
    // A listing or a lookup waits for both: they go ahead of transfers.
    for (const auto& request : {folders, documents})
        if (request)
            request->setPersonWaits();
    // Kept so that a drive call can wait for what it asked for.
    contentFetches_[key] = CloudFetch::make({folders, documents}, std::dynamic_pointer_cast<DPDocuments>(documents));
}

void CloudView::didRetrieveIRootFolders(const Notification& notification)
{
    // This notification names its tenant under "tenant", the other two under "tenantID".
    auto tenantID = stringValue(notification.userInfo, "tenant");
    if (!tenantID)
        return;
    // Noted before the refresh, so that a listing it sets off finds the roots known.
    rootsFetched_.insert(*tenantID);
    refreshOnDesktop(ServiceRegistry::shared().context()->mountDirectoryForTenant(*tenantID).value_or(""));
}

void CloudView::didRetrieveFolders(const Notification& notification)
{
    auto tenantID = stringValue(notification.userInfo, "tenantID");
    auto containerID = objectIDValue(notification.userInfo, "iFolderMID");
    if (!tenantID || !containerID || !vfs_.environment().tenantDao)
        return;
    auto dao = vfs_.environment().tenantDao(*tenantID);
    auto container = dao ? dao->iFolder().objectWithID(*containerID, true) : nullptr;
    if (!container)
        return;
    // Set and saved before the refresh, so that a new listing does not ask for the folders again;
    // didRetrieveDocuments leaves this mark alone.
    container->setChildrenFetched(true);
    dao->save();
    refreshOnDesktop(container->fullPath());
}

void CloudView::didRetrieveDocuments(const Notification& notification)
{
    auto tenantID = stringValue(notification.userInfo, "tenantID");
    const ValueMap* filter = mapValue(notification.userInfo, "filter");
    if (!tenantID || !filter || !vfs_.environment().tenantDao)
        return;
    auto dao = vfs_.environment().tenantDao(*tenantID);
    if (!dao)
        return;
    std::shared_ptr<DBIFolder> container;
    // A collection takes precedence over a folder; a filter with neither names no container, and
    // nothing is refreshed.
    if (auto collectionID = firstString(*filter, "collections"); collectionID && !collectionID->empty())
        container = dao->collection().findByID(*collectionID);
    else if (auto folderID = firstString(*filter, "folder"); folderID && !folderID->empty())
        container = dao->folder().findByID(*folderID);
    if (container)
        refreshOnDesktop(container->fullPath());
}

}  // namespace quorvia
