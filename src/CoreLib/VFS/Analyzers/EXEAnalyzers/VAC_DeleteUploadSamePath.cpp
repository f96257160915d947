/*
 * Turns a queued delete and a later upload at the same path into one new version of the deleted
 * document. analyze pairs each delete with the first such upload behind it; processPair then moves
 * the new file's data to the document's data path, links the file to the document and drops the
 * delete, while the upload stays queued. If a precondition or the data move fails, both commands
 * stay in the list.
 */
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_DeleteUploadSamePath.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"

#include <filesystem>

namespace quorvia {

void VAC_DeleteUploadSamePath::analyze(VFSCommandList& exeCommands, VFSCommandQueue& queue)
{
    if (exeCommands.size() <= 1)
        return;
    std::vector<std::shared_ptr<VCFileDelete>> deletes;
    for (const auto& command : exeCommands)
        if (auto remove = std::dynamic_pointer_cast<VCFileDelete>(command))
            deletes.push_back(remove);
    for (const auto& remove : deletes) {
        auto position = exeCommands.indexOf(*remove);
        if (!position)
            continue;
        // The search starts behind the delete: in [upload X, delete X] the upload came first and
        // is not a replacement.
        for (std::size_t i = *position + 1; i < exeCommands.size(); ++i) {
            auto upload = std::dynamic_pointer_cast<VCFileUpload>(exeCommands[i]);
            auto record = upload ? upload->node() : nullptr;
            if (record && record->relativePath() == remove->path()) {
                processPair(remove, upload, queue);
                // processPair may have shortened the list, so the scan ends here; a delete is
                // tried with one upload at most, even if the pair was declined.
                break;
            }
        }
    }
}

void VAC_DeleteUploadSamePath::processPair(const std::shared_ptr<VCFileDelete>& remove,
                                           const std::shared_ptr<VCFileUpload>& upload, VFSCommandQueue& queue)
{
    QV_LOG_INFO(kLogContextVFS, "VAC_DeleteUploadSamePath - processing");
    auto file = std::dynamic_pointer_cast<DBFile>(upload->node());
    // A file that carries a document of its own keeps it: it is not the new version.
    if (!file || file->document())
        return;
    auto dao = daoFor(remove->tenantID());
    auto document = dao ? dao->document().findByID(remove->documentID()) : nullptr;
    const auto documentData = document ? document->dataFileURL() : std::nullopt;
    const auto fileData = file->dataFileURL();
    bool tookOver = false;
    if (document && documentData && fileData) {
        std::error_code error;
        // The old data goes first to clear the place for the rename; a failure here is only
        // logged, and the rename alone decides on the takeover.
        if (!ContentKeeper::of(ServiceRegistry::shared()).removeChosen(*documentData, *document, "taken over by a new file at its place"))
            QV_LOG_ERROR(kLogContextVFS, "VAC_DeleteUploadSamePath: Error removing document data");
        std::filesystem::create_directories(documentData->parent_path(), error);
        error.clear();
        std::filesystem::rename(*fileData, *documentData, error);
        if (error) {
            QV_LOG_ERROR(kLogContextVFS, "VAC_DeleteUploadSamePath: Error moving file data to document data folder: {}",
                         error.message());
        } else {
            // Linked and saved only once the data is in place, so a failed move leaves the file
            // without a document. dao is set here, as the document could not have been found
            // without it.
            file->setDocument(document);
            dao->save();
            tookOver = true;
        }
    }
    // Without the takeover the new file goes up as a new document: the service's document
    // must still go, or the name would be there twice.
    if (!tookOver) {
        QV_LOG_WARN(kLogContextVFS, "VAC_DeleteUploadSamePath: the new file keeps its own upload; the delete stays.");
        return;
    }
    queue.removeExeCommand(*remove);
}

}  // namespace quorvia
