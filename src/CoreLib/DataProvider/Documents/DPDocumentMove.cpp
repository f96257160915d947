/*
 * Works out which placement requests a move needs and runs them one after another on a queue of
 * its own. start() hops to the main queue, where performMove() compares the top containers of
 * source and destination, builds the steps and gives them to runSteps(). The sequence then calls
 * didSucceed() or didFail(), and the move itself stays unfinished until one of them calls done().
 * The mirror already shows the file at its destination, so a failure has to put it back, which
 * rollback() does.
 */
#include "CoreLib/DataProvider/Documents/DPDocumentMove.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/Documents/DPCollectionAddDocuments.h"
#include "CoreLib/DataProvider/Documents/DPDocumentUnshareFromCollection.h"
#include "CoreLib/DataProvider/Documents/DPDocumentUpload.h"
#include "CoreLib/DataProvider/Documents/DPFolderAddDocuments.h"
#include "CoreLib/DataProvider/Documents/DPFolderRemoveDocuments.h"
#include "CoreLib/DataProvider/Documents/NewDocumentPlacements.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/OperationQueue.h"

namespace quorvia {

DPDocumentMove::DPDocumentMove(ObjectID fileMID, ObjectID sourceMID, ObjectID destinationMID)
    : fileMID_(std::move(fileMID)), sourceMID_(std::move(sourceMID)), destinationMID_(std::move(destinationMID))
{
}

// Defined here because the header only forward-declares OperationQueue, and destroying the
// unique_ptr needs the complete type.
DPDocumentMove::~DPDocumentMove() = default;

OperationQueue& DPDocumentMove::oq()
{
    // Without the lock two first callers could each make a queue, and one would be left with a
    // reference to a destroyed one.
    std::lock_guard lock(oqMutex_);
    if (!oq_) {
        // It only ever runs the move's one sequence, in the move's slot: a step waiting for its
        // next attempt gives the tenant's slot back.
        oq_ = std::make_unique<OperationQueue>("DP-Document-Move-Queue");
        oq_->runInSlotOf(weak_from_this());
    }
    return *oq_;
}

void DPDocumentMove::start()
{
    if (isCancelled()) {
        done();
        return;
    }
    setExec(true);
    auto self = std::static_pointer_cast<DPDocumentMove>(shared_from_this());
    mainQueue().async([self] {
        QV_LOG_INFO(kLogContextDataProvider, "Started data-provider: {}", self->description());
        self->performMove();
    });
}

// Waits for operations that supply the IDs performMove() needs. For a move of file F from A to B
// these are an unfinished upload of F and an unfinished creation of A or B; the upload of another
// file does not hold the move back.
std::vector<std::shared_ptr<Operation>> DPDocumentMove::findDependencies(const QueuedOperations& queued)
{
    auto isContainer = [this](const ObjectID& id) { return id == sourceMID_ || id == destinationMID_; };
    std::vector<std::shared_ptr<Operation>> dependencies;
    for (const auto& operation : queued.all()) {
        // The move must not depend on itself, or it could never start.
        if (operation.get() == this || operation->isFinished())
            continue;
        if (auto upload = std::dynamic_pointer_cast<DPDocumentUpload>(operation); upload && upload->fileMID() == fileMID_)
            dependencies.push_back(operation);
        else if (auto create = std::dynamic_pointer_cast<DPCollectionCreate>(operation); create && isContainer(create->collectionMID()))
            dependencies.push_back(operation);
        else if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && isContainer(create->folderMID()))
            dependencies.push_back(operation);
    }
    return dependencies;
}

void DPDocumentMove::performMove()
{
    // Before anything else: the folder the file left may be gone by now.
    const auto placed = NewDocumentPlacements::take(fileMID_);
    // An empty placement never equals the destination, so a move without a recorded placement
    // carries on below. If the file went from A to B and the upload had already put the document
    // in B, no request is needed.
    if (placed == destinationMID_) {
        QV_LOG_INFO(kLogContextDataProvider, "DPDocumentMove: the upload already put the new document where it was moved.");
        didSucceed();
        return;
    }
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    // The document leaves the place the upload put it, which is not always where the file was
    // moved from (an earlier attempt, whose answer was lost, sent it elsewhere).
    auto source = dao && placed ? dao->iFolder().objectWithID(*placed, true) : nullptr;
    // Falls back to the container the move was made from, when no placement was recorded or the
    // recorded one is no longer in the mirror.
    if (!source && dao)
        source = dao->iFolder().objectWithID(sourceMID_, true);
    auto destination = dao ? dao->iFolder().objectWithID(destinationMID_, true) : nullptr;
    auto document = file ? file->document() : nullptr;
    const std::string documentID = document ? document->entityID() : std::string();
    // A request needs the document's server ID and both containers, so a gap in any of them ends
    // the move before a step is built.
    if (documentID.empty() || !source || !destination) {
        QV_LOG_WARN(kLogContextDataProvider, "DPDocumentMove: no documentID found. Not sending any move requests to server.");
        reportToCommandQueue(identifier());
        DPMirrorAccess::showUserNotification(localizedFormat("error.moving.document", "Errors", "N/A"));
        done();
        return;
    }
    // The two top containers decide the steps: equal roots mean a move within one tree, different
    // roots mean the document also has to leave the old tree.
    const auto sourceRoot = source->rootNode();
    const auto destinationRoot = destination->rootNode();
    std::vector<std::shared_ptr<DPUnit>> steps;
    // From folder A to folder B of one tree the steps are add to B, then remove from A. From the
    // top level of that tree to B, the add alone is enough.
    if (std::dynamic_pointer_cast<DBFolder>(destination)) {
        steps.push_back(std::make_shared<DPFolderAddDocuments>(destination->entityID(), std::vector{documentID}));
        // The service keeps a document in every folder it was added to: a move between folders
        // of one tree also takes it out of the folder it left.
        if (destinationRoot == sourceRoot && std::dynamic_pointer_cast<DBFolder>(source))
            steps.push_back(std::make_shared<DPFolderRemoveDocuments>(source->entityID(), std::vector{documentID}));
    } else if (destinationRoot == sourceRoot) {
        // The destination is the top container of the same tree, so leaving the folder is all that
        // is needed and nothing is added.
        steps.push_back(std::make_shared<DPFolderRemoveDocuments>(source->entityID(), std::vector{documentID}));
    } else {
        // The destination is the top level of another tree, where the document has to be added
        // first.
        steps.push_back(std::make_shared<DPCollectionAddDocuments>(destination->entityID(), std::vector{documentID}));
    }
    // The removal from the old tree comes last: if the add fails, the sequence ends and the
    // document is still where it was. From a folder in collection C to folder B in collection D,
    // the steps are add to B, then unshare from C.
    if (sourceRoot != destinationRoot && sourceRoot) {
        // A tree can have a folder as its top container. The document is then taken out through a
        // folder request with the remove-from-collection flag set, not through an unshare.
        if (std::dynamic_pointer_cast<DBFolder>(sourceRoot)) {
            auto remove = std::make_shared<DPFolderRemoveDocuments>(sourceRoot->entityID(), std::vector{documentID});
            remove->setRemoveFromCollection(true);
            steps.push_back(remove);
        } else {
            auto unshare = std::make_shared<DPDocumentUnshareFromCollection>(documentID, sourceRoot->entityID());
            // With this flag the unshare ends right after the server's answer. Its usual cleanup
            // could delete a file of the document from the mirror, and its data too.
            unshare->setPartOfDocumentMoveOperation(true);
            steps.push_back(unshare);
        }
    }
    runSteps(std::move(steps), file->filename());
}

void DPDocumentMove::runSteps(std::vector<std::shared_ptr<DPUnit>> steps, std::string filename)
{
    // The sequence is created here, so it has to be given the client and the tenant of this move
    // before it is queued.
    auto compound = std::make_shared<DPCompoundSequence>(DPCompound::Providers(steps.begin(), steps.end()));
    compound->setClient(client());
    compound->setTenantID(tenantID());
    auto self = std::static_pointer_cast<DPDocumentMove>(shared_from_this());
    // Both blocks hold the move, which keeps it and its queue alive while the steps run.
    compound->setSuccessCompletionBlock([self](const std::optional<UserInfo>&) { self->didSucceed(); });
    compound->setFailureCompletionBlock([self, filename](const std::optional<Error>&) { self->didFail(filename); });
    oq().addOperation(compound);
}

// Also reached without any request, when the upload had already put the document at the
// destination. The source may be gone from the mirror by now; its sync status is then left out and
// the move still ends normally.
void DPDocumentMove::didSucceed()
{
    reportToCommandQueue(identifier());
    auto dao = DPMirrorAccess::dao(tenantID());
    if (auto source = dao ? dao->iFolder().objectWithID(sourceMID_, true) : nullptr) {
        auto effects = SyncStatusEffects::forTenant(tenantID(), ServiceRegistry::shared());
        source->childBecameUnsynced(effects);
    }
    done();
}

void DPDocumentMove::didFail(const std::string& filename)
{
    QV_LOG_ERROR(kLogContextDataProvider, "Error moving document; invalid state reached (will rollback): {}", "(null)");
    reportToCommandQueue(identifier());
    DPMirrorAccess::showUserNotification(localizedFormat("error.moving.document", "Errors", filename.empty() ? "N/A" : ServiceFailure::displayName(filename)));
    // The file is put back before done(), so that operations waiting for this move find the
    // restored mirror.
    rollback();
    done();
}

void DPDocumentMove::rollback()
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    auto source = dao ? dao->iFolder().objectWithID(sourceMID_, true) : nullptr;
    if (!file || !source) {
        QV_LOG_ERROR(kLogContextDataProvider, "DPDocumentMove - Invalid state: file or source is nil when non-nil value is expected.");
        return;
    }
    // Both paths are read before the parent changes, because they depend on it. For a file moved
    // from A to B they still point into B, and after setParent() the same calls give the place in
    // A.
    const std::string movedRelativePath = file->relativePath();
    const std::string movedFullPath = file->fullPath();
    file->setParent(source);
    dao->save();
    // Both the restored and the abandoned place are reset and refreshed, so the file can reappear
    // in one and vanish from the other.
    DPMirrorAccess::resetIndexBelowParentOf(file->relativePath());
    DPMirrorAccess::resetIndexBelowParentOf(movedRelativePath);
    DPMirrorAccess::refreshParentOf(movedFullPath);
    DPMirrorAccess::refreshParentOf(file->fullPath());
}

}  // namespace quorvia
