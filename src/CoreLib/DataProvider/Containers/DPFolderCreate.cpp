/*
 * Sends the creation of a drive-made folder and sees it through to one of three ends: created,
 * failed, or merged by the timeline. findDependencies() holds it back behind operations that must
 * reach the server first, then start() checks on the main thread that the record still exists and
 * posts. A refusal because the name is taken isn't treated as a failure: the operation stays
 * unfinished until the timeline signals it or the time limit passes. Other failures go through
 * creationFailed(), which marks the record and notifies the user.
 */
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Containers/DPFolderRename.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// Gives JSON null, not an empty string, when there is no node or it has no identifier yet.
nlohmann::json identifierOrNull(const std::shared_ptr<DBNode>& node)
{
    if (!node || node->entityID().empty())
        return nullptr;
    return node->entityID();
}

}  // namespace

DPFolderCreate::DPFolderCreate(bool folderParentIsFolder, ObjectID folderMID, std::string folderName,
                               std::string folderParentID)
    : DPContainerCreate(Kind::Folder, std::move(folderMID), std::move(folderName)),
      folderParentIsFolder_(folderParentIsFolder), folderParentID_(std::move(folderParentID))
{
}

nlohmann::json DPFolderCreate::params() const
{
    // A local parent identifier was fixed at construction and means nothing to the server, so the
    // parent is looked up again through the record. If the parent folder has since received "f7",
    // the body is {"name": "A", "parent": "f7"}. With no folder as parent, the root node's
    // identifier goes into "collection" and "parent" is "none".
    if (PathUtil::isNewID(folderParentID_)) {
        auto dao = DPMirrorAccess::dao(tenantID());
        auto folder = dao ? dao->folder().objectWithID(folderMID(), true) : nullptr;
        auto parent = folder ? folder->parent() : nullptr;
        if (std::dynamic_pointer_cast<DBFolder>(parent))
            return {{"name", folderName()}, {"parent", identifierOrNull(parent)}};
        return {{"name", folderName()}, {"collection", identifierOrNull(folder ? folder->rootNode() : nullptr)}, {"parent", "none"}};
    }
    // Here the parent already had a server identifier at construction, so no record is needed; the
    // flag decides whether it is sent as folder or as collection.
    if (folderParentIsFolder_)
        return {{"name", folderName()}, {"parent", folderParentID_}};
    return {{"name", folderName()}, {"collection", folderParentID_}, {"parent", "none"}};
}

void DPFolderCreate::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPFolderCreate>(shared_from_this());
    mainQueue().async([self] {
        auto dao = DPMirrorAccess::dao(self->tenantID());
        // The record can disappear while the operation waits in the queue, so it is checked right
        // before the request.
        if (!dao || !dao->folder().objectWithID(self->folderMID(), true)) {
            // No request is sent, so the request path's report to the command queue is made here.
            reportToCommandQueue(self->identifier());
            self->creationFailed({});
            return;
        }
        self->POST();
    });
}

std::vector<std::shared_ptr<Operation>> DPFolderCreate::findDependencies(const QueuedOperations& queued)
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto folder = dao ? dao->folder().objectWithID(folderMID(), true) : nullptr;
    if (!folder)
        return {};
    auto parent = folder->parent();
    // The first match ends the scan, so at most one dependency is returned.
    for (const auto& operation : queued.all()) {
        if (operation.get() == this || operation->isFinished())
            continue;
        // A parent still being created has to receive its server identifier before params() reads
        // it.
        if (parent) {
            if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && create->folderMID() == parent->objectID())
                return {operation};
            if (auto create = std::dynamic_pointer_cast<DPCollectionCreate>(operation);
                create && create->collectionMID() == parent->objectID())
                return {operation};
        }
        // A pending rename below the same parent may be about to free this folder's name. With "A"
        // being renamed to "B" and a new "A" made beside it, creating first would meet the old "A"
        // on the server and be refused.
        if (auto rename = std::dynamic_pointer_cast<DPFolderRename>(operation)) {
            auto sibling = dao->folder().objectWithID(rename->folderMID(), true);
            if (sibling && sibling != folder && sibling->parent() == parent)
                return {operation};
        }
    }
    return {};
}

void DPFolderCreate::created(const std::string& serverID)
{
    postNotification(kCreateFolderSuccessNotification, {{"folderID", serverID}});
    QV_LOG_INFO(kLogContextDataProvider, "Folder {} created.", X(folderName()));
    done();
}

bool DPFolderCreate::isAlreadyExists(const Error& error)
{
    const std::string body = responseDataFromError(error);
    if (body.empty())
        return false;
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // is_object() test and so counts as an ordinary failure.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("data") || !json["data"].is_object())
        return false;
    const auto& data = json["data"];
    // The explanation must match the constant exactly, as in {"data": {"explanation": "A folder
    // with the same name already exists"}}; another wording takes the failure path.
    return data.contains("explanation") && data["explanation"].is_string() &&
           data["explanation"].get<std::string>() == kAlreadyExistsExplanation;
}

HttpSession::Failure DPFolderCreate::failureBlock()
{
    auto self = std::static_pointer_cast<DPFolderCreate>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        if (!isAlreadyExists(error)) {
            // The text is copied out because error is a reference that may be gone when the main
            // thread gets to it.
            mainQueue().async([self, text = error.description()] { self->creationFailed(text); });
            return;
        }
        QV_LOG_WARN(kLogContextDataProvider,
                    "Not creating folder '{}' because it already exists. Waiting for timeline to signal content is "
                    "assigned to synced folder.",
                    X(self->folderName()));
        // From here the operation is left running on purpose, with no done(), no failure mark and
        // no message to the user. The flag lets other code recognise this state through
        // isWaitingForTimeline(), and it isn't cleared afterwards.
        self->waitingForTimeline_ = true;
        // The block holds the operation alive until the limit passes, even when the signal came
        // early. In that case isFinished() is true and done() isn't called a second time.
        mainQueue().after(kAlreadyExistsWaitLimit, [self] {
            if (self->isFinished())
                return;
            QV_LOG_WARN(kLogContextDataProvider, "DPFolderCreate: no signal from the timeline for {} after {} s; giving up the wait.",
                        X(self->folderName()), kAlreadyExistsWaitLimit);
            self->done();
        });
    };
}

void DPFolderCreate::signalContentIsAssignedFromNotSyncedToSyncedFolder()
{
    QV_LOG_INFO(kLogContextDataProvider, "DPFolderCreate: got signalContentIsAssignedFromNotSyncedToSyncedFolder for {}",
                X(folderName()));
    done();
}

void DPFolderCreate::creationFailed(const std::string& error)
{
    // Reached from start() with an empty text when the record is gone, and otherwise with the
    // reason for the failure. The message to the user takes the name from the operation, so it
    // works without a record.
    QV_LOG_ERROR(kLogContextDataProvider, "Error creating folder: {}", error);
    DPMirrorAccess::showUserNotification(localizedFormat("error.creating.folder", "Errors", folderName()));
    const std::string tenant = tenantID();
    // Leaving the registry settles the folder's status from its contents, so the failure mark
    // comes after it, or it would be lost.
    DPMirrorAccess::popSyncStatus(tenant, folderMID());
    auto dao = DPMirrorAccess::dao(tenant);
    if (auto folder = dao ? dao->folder().objectWithID(folderMID(), true) : nullptr) {
        auto effects = SyncStatusEffects::forTenant(tenant, ServiceRegistry::shared());
        effects.setCurrentSyncStatus(folder, CurrentSyncStatusTransferFailed);
        dao->save();
    }
    // Posted after the save, so an observer that reads the record finds the failed status in
    // place.
    postNotification(kCreateFolderFailNotification);
    done();
}

std::string DPFolderCreate::details() const
{
    return "self.folderID=" + folderMID().uri() + ", self.folderName=" + X(folderName());
}

}  // namespace quorvia
