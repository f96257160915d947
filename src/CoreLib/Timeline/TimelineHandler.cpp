/*
 * Shared behaviour of the handlers that work off timeline entries, one operation per entry. An
 * operation starts, moves its work to the main thread and stays open until done is called, often
 * from a later callback of a fetch, a drive echo or a desktop refresh. The helpers here look up
 * the tenant's services afresh on each use and end the handler themselves when the service they
 * wait on is absent. Finishing removes the handler's notification observers.
 */
#include "CoreLib/Timeline/TimelineHandler.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpTypes.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <exception>
#include <set>

namespace quorvia {

// MARK: - Handler classes

std::optional<std::string> TimelineHandlerClass::entityIDForEntry(const TimelineEntry& entry) const
{
    // The detail read depends on the class's key: details {"folder": "f1"} give "f1" under Folder
    // but nothing under Document, which reads "document-id".
    switch (key) {
    case TimelineEntityKey::None:
        return std::nullopt;
    case TimelineEntityKey::Collection:
        return TimelineEntryFields::detail(entry, "collection");
    case TimelineEntityKey::Folder:
        return TimelineEntryFields::detail(entry, "folder");
    case TimelineEntityKey::Document:
        return TimelineEntryFields::detail(entry, "document-id");
    case TimelineEntityKey::Group:
        return TimelineEntryFields::detail(entry, "group");
    case TimelineEntityKey::User:
        return TimelineEntryFields::detail(entry, "user");
    }
    // Reached only if key holds a value outside the enumerators.
    return std::nullopt;
}

bool TimelineHandlerClass::compare(const TimelineEntry& a, const TimelineEntry& b) const
{
    if (TimelineEntryFields::type(a) != TimelineEntryFields::type(b))
        return false;
    auto first = entityIDForEntry(a);
    auto second = entityIDForEntry(b);
    if (!first || !second || *first != *second)
        return false;
    // Two entries of one type for document d1, in collections c1 and c2, are equal up to here;
    // only a narrowed class goes on to tell them apart, and there a collection missing on either
    // side also makes them unequal.
    if (!comparesCollection)
        return true;
    auto collectionA = TimelineEntryFields::detail(a, "collection");
    auto collectionB = TimelineEntryFields::detail(b, "collection");
    return collectionA && collectionB && *collectionA == *collectionB;
}

// MARK: - Operation

void TimelineHandler::start()
{
    // A handler that may not start still has to call done, or it would stay unfinished in the
    // queue.
    if (!started()) {
        QV_LOG_INFO(kLogContextTimeline, "Not processing {} because it's cancelled.", className_);
        done();
        return;
    }
    QV_LOG_INFO(kLogContextTimeline, "Processing {}", className_);
    // The strong reference keeps the handler alive until the main thread gets to it.
    auto self = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    onMain([self] {
        try {
            self->handleTimelineEntry();
        } catch (const std::exception& error) {
            // The tenant's later entries wait for this one: a failure must still end it.
            QV_LOG_ERROR(kLogContextTimeline, "Error processing {}: {}", self->className_, error.what());
            // Only what is thrown before handleTimelineEntry returns lands here. Callbacks that
            // run later are outside this try and must reach done themselves.
            self->done();
        }
    });
}

void TimelineHandler::willFinish()
{
    // The observers registered in this file capture the handler strongly, so removing them also
    // drops those references; it keeps later notifications from ending the handler again.
    NotificationCenter::defaultCenter().removeObserver(this);
    QV_LOG_INFO(kLogContextTimeline, "Finished processing {}", className_);
}

// MARK: - Services

std::string TimelineHandler::normalizedName(const std::string& name) { return StringUtil::normalize(name); }

std::shared_ptr<TenantManager> TimelineHandler::manager() const { return TenantManager::forTenant(tenantID_); }

std::shared_ptr<DAOTenant> TimelineHandler::dao() const
{
    auto tenantManager = manager();
    return tenantManager ? tenantManager->dao() : nullptr;
}

SyncStatusEffects TimelineHandler::statusEffects() const
{
    return SyncStatusEffects::forTenant(tenantID_, ServiceRegistry::shared());
}

std::shared_ptr<DataProvider> TimelineHandler::dataProvider() const { return DataProvider::forTenant(tenantID_); }

void TimelineHandler::saveTenantStore() const
{
    if (auto tenantDao = dao())
        tenantDao->save();
}

std::string TimelineHandler::signedInUserID() const
{
    // The user is read from the general store's tenant record, not from the tenant's own store
    // that dao() gives. Without a store or a record the result is empty, so callers comparing
    // identifiers must allow for that.
    auto general = GeneralStore::daoOf(ServiceRegistry::shared());
    auto record = general ? general->tenant().findByID(tenantID_) : nullptr;
    return record ? record->userID() : std::string();
}

bool TimelineHandler::cloudViewEnabled() const
{
    auto drive = ServiceRegistry::shared().vfs();
    return drive && drive->cloudViewEnabled();
}

// MARK: - Waits

void TimelineHandler::refetchRootContainers()
{
    auto provider = dataProvider();
    if (!provider) {
        done();
        return;
    }
    auto& center = NotificationCenter::defaultCenter();
    // Handling can run more than once on the same handler, so an earlier success observer is
    // removed before a new one is added.
    center.removeObserver(this, kGetRootIFoldersSuccessNotification);
    auto self = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    center.addObserver(this, kGetRootIFoldersSuccessNotification, [self](const Notification&) {
        // Containers may have appeared or gone: the desktop looks at the tenant's folder again.
        if (auto desktop = ServiceRegistry::shared().workspace())
            desktop->refreshTenantPath(self->tenantID());
        self->done();
    });
    // The success observer is in place before the fetch is requested, so a quick answer is not
    // missed. Its failure is watched separately in finishAfter.
    finishAfter(provider->retrieveRootIFolders(), kGetRootIFoldersSuccessNotification, kGetRootIFoldersFailNotification);
}

void TimelineHandler::refetchCollections()
{
    auto provider = dataProvider();
    if (!provider) {
        done();
        return;
    }
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(this, kGetCollectionsSuccessNotification);
    auto self = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    center.addObserver(this, kGetCollectionsSuccessNotification, [self](const Notification&) { self->done(); });
    finishAfter(provider->retrieveCollections(), kGetCollectionsSuccessNotification, kGetCollectionsFailNotification);
}

void TimelineHandler::finishAfter(const std::shared_ptr<DPAbstract>& operation, const char*, const char* failName)
{
    if (!operation || operation->isFinished()) {
        // Nothing was queued (the provider is cancelled), so no notification will come.
        done();
        return;
    }
    // For a compound A with children B and C the set is {A, B, C}: a failure carrying C's uuid
    // ends the handler, while one from an unrelated fetch D, or one without a uuid, is ignored.
    auto self = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    // A compound's failure names the child that failed, not the compound.
    std::set<std::string> identifiers{operation->identifier()};
    if (auto compound = std::dynamic_pointer_cast<DPCompound>(operation))
        for (const auto& child : compound->providers())
            if (child)
                identifiers.insert(child->identifier());
    NotificationCenter::defaultCenter().addObserver(this, failName, [self, identifiers](const Notification& notification) {
        if (auto uuid = stringValue(notification.userInfo, "uuid"); uuid && identifiers.contains(*uuid))
            self->done();
    });
}

// MARK: - Drive

bool TimelineHandler::keepsNameAndPlaceGivenOnTheDrive(const DBNode& node) const
{
    auto drive = ServiceRegistry::shared().vfs();
    // The question is asked by tenant and object identifier, so the node's current name plays no
    // part. With no drive there is nothing to protect and the entry's values apply.
    if (!drive || !drive->hasNameOrPlaceChangeWaiting(tenantID_, node.objectID()))
        return false;
    QV_LOG_INFO(kLogContextTimeline, "{}: keeping {} where the person's change on the drive put it; it goes to the service next.",
                className_, X(node.filename()));
    return true;
}

void TimelineHandler::echo(std::vector<DriveEcho::Step> steps, const std::string& errorFormatPrefix)
{
    auto self = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    // An error is only logged, behind the caller's prefix; ending the handler is left to the
    // second callback.
    DriveEcho::perform(
        tenantID_, std::move(steps),
        [errorFormatPrefix](const std::string& error) { QV_LOG_ERROR(kLogContextTimeline, "{}{}", errorFormatPrefix, error); },
        [self] { self->done(); });
}

void TimelineHandler::refreshThenFinish(const std::vector<std::string>& paths)
{
    auto desktop = ServiceRegistry::shared().workspace();
    if (!desktop) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    // The handler stays open until the desktop reports back, so the tenant's next entry does not
    // start during the refresh.
    desktop->refreshPaths(paths, [self] { self->done(); });
}

bool TimelineHandler::saysOutOfView(const std::optional<Error>& error)
{
    // The verdict needs an HTTP response: a 404 or 403 gives true, while a 503, an error that
    // carries no response and no error at all give false.
    auto response = error ? responseFromError(*error) : std::nullopt;
    return response && (response->statusCode == kHTTPNotFound || response->statusCode == kHTTPForbidden);
}

void TimelineHandler::handleAgainLater()
{
    constexpr double kFirstPause = 5;
    constexpr double kLongestPause = 300;
    // The pause doubles from 5 s: 10, 20, 40, 80, 160, then 320 cut to 300. Capping the exponent
    // at 6 also keeps the shift in range however many attempts follow.
    const double pause = std::min(kLongestPause, kFirstPause * static_cast<double>(1 << std::min(attempts_, 6)));
    ++attempts_;
    QV_LOG_INFO(kLogContextTimeline, "{}: the service could not be asked; handled again in {} s", className(), pause);
    // The timer holds the handler only weakly, so a pending pause does not prolong its life; if it
    // is gone by then, nothing is left to end.
    std::weak_ptr<TimelineHandler> weak = std::static_pointer_cast<TimelineHandler>(shared_from_this());
    mainQueue().after(pause, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // A cancellation during the pause is noticed only here, when the pause runs out; the entry
        // is then ended without being handled.
        if (self->isCancelled()) {
            self->done();
            return;
        }
        // The same entry is handled from the beginning, without going through start again, as the
        // operation has been executing all along. Handlers that use this must therefore bear a
        // repeated run.
        self->handleTimelineEntry();
    });
}

}  // namespace quorvia
