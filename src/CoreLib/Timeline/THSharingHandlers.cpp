/*
 * Handles entries about group membership and folder sharing, which can change what the signed-in
 * user sees. Entries naming another user end at once where a user is checked; the others set a
 * flag in the mirror, ask the service about the folder, or fetch the root containers again. Each
 * path ends in done() or hands over to refetchRootContainers().
 */
#include "CoreLib/Timeline/THSharingHandlers.h"

#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "Platform/Log.h"

namespace quorvia {

namespace {

// An empty "user" counts as another user.
bool namesSignedInUser(const std::optional<std::string>& user, const std::string& signedIn)
{
    // A missing user gives false as well, so two unknown identifiers never pass for a match.
    return user && !user->empty() && *user == signedIn;
}

}  // namespace

void THGroupDeleted::handleTimelineEntry() { refetchRootContainers(); }

void THUserAddedToGroup::handleTimelineEntry()
{
    if (!namesSignedInUser(detail("user"), signedInUserID())) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring user-added-to-group because entry is not for current user.");
        done();
        return;
    }
    refetchRootContainers();
}

void THUserRemovedFromGroup::handleTimelineEntry()
{
    if (!namesSignedInUser(detail("user"), signedInUserID())) {
        QV_LOG_INFO(kLogContextTimeline, "Ignoring user-removed-from-group because entry is not for current user.");
        done();
        return;
    }
    refetchRootContainers();
}

void THFolderShared::handleTimelineEntry()
{
    auto folderID = detail("folder");
    auto tenantDao = dao();
    // A folder already in the mirror needs only its flag; an unknown one can arrive only through a
    // new fetch of the root containers.
    if (auto folder = tenantDao && folderID ? tenantDao->folder().findByID(*folderID) : nullptr) {
        folder->setShared(true);
        saveTenantStore();
        done();
        return;
    }
    refetchRootContainers();
}

void THFolderUnshared::handleTimelineEntry()
{
    const auto user = detail("user").value_or("");
    const auto folderID = detail("folder");
    // Unlike in the group handlers, an empty user counts as concerning this one; only an entry
    // naming somebody else is dropped.
    if (user.empty()) {
        QV_LOG_INFO(kLogContextTimeline, "2");
    } else if (user == signedInUserID()) {
        QV_LOG_INFO(kLogContextTimeline, "1");
    } else {
        done();
        return;
    }
    auto provider = dataProvider();
    auto fetch = provider && folderID && !folderID->empty() ? provider->retrieveFolder(*folderID) : nullptr;
    if (!fetch) {
        refetchRootContainers();
        return;
    }
    auto self = std::static_pointer_cast<THFolderUnshared>(shared_from_this());
    // The folder can still be fetched, so losing this share did not take it from the user.
    fetch->setSuccessCompletionBlock([self](const std::optional<UserInfo>&) {
        QV_LOG_INFO(kLogContextTimeline, "Folder found. Nothing to do; finishing provider.");
        self->done();
    });
    // Any failure leads here, not just a 404; the refetched root containers then decide.
    fetch->setFailureCompletionBlock([self](const std::optional<Error>&) {
        QV_LOG_INFO(kLogContextTimeline, "DPFolder failure. Probably 404 which is OK. Check DP log for details.");
        self->refetchRootContainers();
    });
}

}  // namespace quorvia
