/*
 * Runs an erase from the request to the clean-up of the mirror. A success and a "not found" answer
 * both lead to the main thread, where the container is looked up and processResponse() removes
 * what the server erased; another error takes the deletion mark back and tells the user. The
 * clean-up collects files and document IDs first, then deletes and saves the records, then drops
 * local data, and last removes placements elsewhere on the drive. When there are such placements,
 * the operation ends only after their removal.
 */
#include "CoreLib/DataProvider/Erase/DPErase.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Containers/DPFolderMove.h"
#include "CoreLib/DataProvider/Documents/DPDocumentMove.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>

namespace quorvia {

namespace {

// Tolerates a null answer, a missing key or a value that is no array by returning an empty set,
// which processResponse() reads as nothing kept. Items that are not strings are skipped.
std::set<std::string> stringSet(const nlohmann::json& answer, const char* key)
{
    std::set<std::string> out;
    if (!answer.is_object() || !answer.contains(key) || !answer[key].is_array())
        return out;
    for (const auto& item : answer[key])
        if (item.is_string())
            out.insert(item.get<std::string>());
    return out;
}

std::set<std::string> documentIDsOf(const std::vector<std::shared_ptr<DBFile>>& files)
{
    std::set<std::string> out;
    // Documents with an empty entity ID are left out, since the ID is what names the data to
    // delete.
    for (const auto& file : files)
        if (auto document = file->document(); document && !document->entityID().empty())
            out.insert(document->entityID());
    return out;
}

}  // namespace

void DPErase::showUserNotificationError(const std::shared_ptr<DBNode>& node)
{
    const bool isFile = std::dynamic_pointer_cast<DBFile>(node) != nullptr;
    // A null node is allowed: it gives the folder text with "N/A" as the name.
    const std::string name = node ? ServiceFailure::displayName(node->optionalFilename().value_or("N/A")) : "N/A";
    DPMirrorAccess::showUserNotification(
        localizedFormat(isFile ? "file.could.not.be.deleted" : "folder.could.not.be.deleted", "Errors", name));
}

// For a document filed under collections A and B, a file from A with root A yields the copy under
// B, provided B is visible. Copies under A itself are not returned.
std::vector<std::shared_ptr<DBFile>> DPErase::filesHavingRootsOtherThan(const std::vector<std::shared_ptr<DBFile>>& files,
                                                                       const std::shared_ptr<DBNode>& root)
{
    std::vector<std::shared_ptr<DBFile>> out;
    std::set<std::shared_ptr<DBDocument>> seen;
    for (const auto& file : files) {
        // Each document is examined once, even when several of the given files belong to it.
        auto document = file->document();
        if (!document || !seen.insert(document).second)
            continue;
        for (const auto& other : document->files()) {
            auto otherRoot = other->rootNode();
            if (otherRoot && otherRoot != root && otherRoot->visible() && std::find(out.begin(), out.end(), other) == out.end())
                out.push_back(other);
        }
    }
    return out;
}

nlohmann::json DPErase::params() const
{
    return {{"action", "erase"}, {"params", {{"only-owned-documents", onlyOwnedDocuments()}}}};
}

// Looks the container up anew on each call, so callers must expect null when the record or the
// tenant's store is gone.
std::shared_ptr<DBIFolder> DPErase::container() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    if (!dao)
        return nullptr;
    if (isCollection())
        return dao->collection().findByID(containerID());
    return dao->folder().findByID(containerID());
}

void DPErase::start()
{
    if (!started()) {
        done();
        return;
    }
    POST();
}

// Collects the unfinished moves of documents and folders, whichever container they touch, so that
// a document on its way out has left before the erase runs.
std::vector<std::shared_ptr<Operation>> DPErase::findDependencies(const QueuedOperations& queued)
{
    std::vector<std::shared_ptr<Operation>> moves;
    for (const auto& operation : queued.all()) {
        if (operation->isFinished())
            continue;
        if (std::dynamic_pointer_cast<DPDocumentMove>(operation) || std::dynamic_pointer_cast<DPFolderMove>(operation))
            moves.push_back(operation);
    }
    return moves;
}

HttpSession::Success DPErase::successBlock()
{
    auto self = std::static_pointer_cast<DPErase>(shared_from_this());
    return [self](const HttpTaskPtr&, const nlohmann::json& answer) { self->handleSuccess(answer); };
}

HttpSession::Failure DPErase::failureBlock()
{
    auto self = std::static_pointer_cast<DPErase>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        const auto response = responseFromError(error);
        if (response && response->statusCode == kHTTPNotFound) {
            // The container is gone on the server: as fully erased.
            self->handleSuccess(nullptr);
            return;
        }
        self->handleFailure(error);
    };
}

void DPErase::handleSuccess(const nlohmann::json& answer)
{
    auto self = std::static_pointer_cast<DPErase>(shared_from_this());
    // The record is looked up inside the main-thread block, so one that vanished since the answer
    // came is noticed here and the operation just ends.
    mainQueue().async([self, answer] {
        auto found = self->container();
        if (!found) {
            QV_LOG_WARN(kLogContextDataProvider, "Erased container {} is no longer in the mirror.", X(self->containerID()));
            self->done();
            return;
        }
        self->processResponse(found, stringSet(answer, "documents-not-deleted"), stringSet(answer, "folders-not-deleted"));
    });
}

void DPErase::handleFailure(const Error& error)
{
    auto self = std::static_pointer_cast<DPErase>(shared_from_this());
    mainQueue().async([self, text = error.description()] {
        const std::string tenant = self->tenantID();
        if (self->isCollection())
            QV_LOG_INFO(kLogContextDataProvider, "Reverting collection {} since it couldn't be deleted: {}", X(self->containerID()), text);
        else
            QV_LOG_INFO(kLogContextDataProvider, "Reverting folder {} since it couldn't be deleted: {}", X(self->containerID()), text);
        auto found = self->container();
        if (found) {
            // Takes back the mark that the erase had put on the container, then saves before the
            // refresh so that the drive shows the restored state.
            found->setMarkedForDeletion(false);
            // A collection's children count as not fetched again, so that its listing is not taken
            // as complete.
            if (self->isCollection())
                found->setChildrenFetched(false);
            DPMirrorAccess::save(tenant);
            if (self->isCollection())
                DPMirrorAccess::refreshTenantFolder(tenant);
            else
                DPMirrorAccess::refreshParentOf(found->fullPath());
        }
        // Also reached when the container is gone; the message then falls back to "N/A".
        showUserNotificationError(found);
        self->done();
    });
}

void DPErase::processResponse(const std::shared_ptr<DBIFolder>& erased, const std::set<std::string>& documentsNotDeleted,
                              const std::set<std::string>& foldersNotDeleted)
{
    const std::string tenant = tenantID();
    auto dao = DPMirrorAccess::dao(tenant);
    const auto root = erased->rootNode();
    std::vector<std::shared_ptr<DBFile>> dataFiles;
    std::vector<std::shared_ptr<DBFile>> otherRootFiles;
    std::set<std::string> dataDocumentIDs;

    // A kept document means the container itself has to stay, so its content is deleted piece by
    // piece. With kept document d1 and kept folder f1, the file of d1 and the record of f1 remain
    // while the other files and folders go.
    if (!documentsNotDeleted.empty()) {
        // Everything is read before anything is deleted: deleting a folder takes its files along.
        std::vector<std::shared_ptr<DBFolder>> erasedFolders;
        for (const auto& folder : erased->foldersRecursive())
            if (!foldersNotDeleted.contains(folder->entityID()))
                erasedFolders.push_back(folder);
        std::vector<std::shared_ptr<DBFile>> erasedFiles;
        for (const auto& file : erased->filesRecursive()) {
            // A file without a document cannot have been kept by the server, so it counts as
            // erased.
            auto document = file->document();
            if (!document || !documentsNotDeleted.contains(document->entityID()))
                erasedFiles.push_back(file);
        }
        std::vector<std::shared_ptr<DBDocument>> erasedDocuments;
        for (const auto& file : erasedFiles) {
            auto document = file->document();
            // Only documents with downloaded content and no other visible root are chosen for
            // deletion of their record and data. One that is still filed elsewhere keeps both.
            if (document && document->hasDownloadedContent() && !document->hasOtherVisibleRootExcept(root)) {
                dataFiles.push_back(file);
                // Two files of one document must not lead to two deletions of that document.
                if (std::find(erasedDocuments.begin(), erasedDocuments.end(), document) == erasedDocuments.end())
                    erasedDocuments.push_back(document);
            }
        }
        // Both are read while the records still exist, because the deletions below remove the
        // links between files and documents.
        otherRootFiles = filesHavingRootsOtherThan(erasedFiles, root);
        dataDocumentIDs = documentIDsOf(dataFiles);

        erased->setMarkedForDeletion(false);
        for (const auto& folder : erasedFolders)
            dao->folder().deleteObject(folder, false);
        // Deleting a folder may have taken this file along, and a deleted record must not be
        // deleted twice.
        for (const auto& file : erasedFiles)
            if (!file->isDeleted())
                dao->file().deleteObject(file, false);
        for (const auto& document : erasedDocuments)
            dao->document().deleteObject(document, false);
        dao->save();
        DPMirrorAccess::refreshTenantFolder(tenant);
        showUserNotificationError(erased);
    } else {
        // Nothing was kept, so the container goes as a whole; its files and document IDs are
        // collected before that.
        dataFiles = erased->filesRecursive();
        otherRootFiles = filesHavingRootsOtherThan(dataFiles, root);
        dataDocumentIDs = documentIDsOf(dataFiles);
        dao->iFolder().deleteObject(erased, false);
        dao->save();
    }

    // Runs after the save, with IDs rather than records, since the records are gone by now.
    if (!dataDocumentIDs.empty())
        if (auto manager = DPMirrorAccess::tenantManager(tenant))
            if (auto sync = manager->sync())
                sync->deleteDocumentsData(dataDocumentIDs);
    if (!otherRootFiles.empty()) {
        // The operation must not end here as well: the callback does it once the drive has removed
        // the placements, and its pointer keeps the operation alive until then.
        DPMirrorAccess::removeThroughDrive(tenantID(), otherRootFiles, "erase-collection", [self = std::static_pointer_cast<DPErase>(shared_from_this())] { self->done(); });
        return;
    }
    done();
}

}  // namespace quorvia
