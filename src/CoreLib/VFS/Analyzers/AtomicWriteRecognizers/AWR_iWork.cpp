/*
 * Folds saves that go through a temporary folder into single uploads. For an existing document the
 * new content moves to the document's data path, and the document is then handed from the original
 * file's record to the written file's, which is the one that survives. For a new document only the
 * folder's record and the commands change. In both cases the checks on the run come before any
 * change to the mirror or the list.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_iWork.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRRecords.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

#include <filesystem>

namespace quorvia {

namespace {

using awr::at;
using awr::daoFor;
using awr::fileWithID;
using awr::resetDrivePaths;

}  // namespace

bool AWR_iWork::analyze(VFSCommandList& vfsCommands)
{
    bool changed = false;
    // Saves of existing documents are used up first, then one new-document save is taken and the
    // search starts over. It ends because each hit shortens the list: six commands or four become
    // one upload.
    for (;;) {
        while (checkExistingDocumentSave(vfsCommands))
            changed = true;
        if (!checkNewDocumentSave(vfsCommands))
            return changed;
        changed = true;
    }
}

bool AWR_iWork::checkExistingDocumentSave(VFSCommandList& vfsCommands)
{
    Range range = rangeOfClasses(vfsCommands, {typeid(VCFolderCreate), typeid(VCReleaseFile), typeid(VCFileRename),
                                               typeid(VCFileMove), typeid(VCFolderErase), typeid(VCFileDelete)});
    if (!range.length)
        return false;
    auto created = at<VCFolderCreate>(vfsCommands, range, 0);
    auto written = at<VCReleaseFile>(vfsCommands, range, 1);
    auto renamed = at<VCFileRename>(vfsCommands, range, 2);
    auto moved = at<VCFileMove>(vfsCommands, range, 3);
    auto erased = at<VCFolderErase>(vfsCommands, range, 4);
    auto deleted = at<VCFileDelete>(vfsCommands, range, 5);
    // The folder created must be the folder erased, and the file renamed away must be the one
    // deleted; otherwise the six commands belong to different operations.
    if (created->entityMID() != erased->entityMID() || renamed->entityID() != deleted->entityID())
        return false;
    const std::string tenantID = created->tenantID();
    auto dao = daoFor(tenantID);
    if (!dao)
        return false;
    auto temporary = fileWithID(*dao, written->entityID());
    auto original = fileWithID(*dao, deleted->entityID());
    auto document = original ? original->document() : nullptr;
    // Records gone from the mirror leave nothing to move: the run is left to later rules.
    if (!temporary || !original || !document || temporary->objectID() == original->objectID())
        return false;
    // The written file is about to receive the original's document, which would displace one it
    // already had.
    if (temporary->document()) {
        QV_LOG_WARN(kLogContextVFS,
                    "iWork: A temp file is not expected to have a document. Treating this as not atomic write. Investigate.");
        return false;
    }
    // The target is the document's data path, not the original file's, so the content stays with
    // the document when the file record changes. The paths are fetched before the temporary gets
    // its new name.
    const auto documentData = document->dataFileURL();
    const auto temporaryData = temporary->dataFileURL();
    const auto temporaryDirectory = temporary->dataDirectoryURL();
    if (!documentData || !temporaryData)
        return false;
    // The new content over the last version in one rename, before anything else changes: a
    // failed move keeps both contents, the mirror and the run, which the later rules then send.
    std::error_code error;
    std::filesystem::create_directories(documentData->parent_path(), error);
    // Only the rename decides: if the folder could not be created, the rename fails as well and
    // reports it.
    error.clear();
    std::filesystem::rename(*temporaryData, *documentData, error);
    if (error) {
        QV_LOG_ERROR(kLogContextVFS, "AWR_iWork: Error moving temp data file over original data file: {}", error.message());
        return false;
    }
    // The final name comes from the move's destination, as the file was written under a path
    // inside the temporary folder.
    const std::string name = PathUtil::lastPathComponent(moved->destinationPath());
    document->setName(name);
    document->setSize(written->size());
    // The document changes hands: it is released here and given to the temporary's record below,
    // so the original no longer holds it when it is deleted.
    original->setDocument(nullptr);
    temporary->setFilename(name);
    if (temporaryDirectory) {
        Error removal;
        if (!DeleteUtil::removeDataItem(*temporaryDirectory, &removal))
            QV_LOG_ERROR(kLogContextVFS, "AWR_iWork: Error removing temp data dir: {}", removal.description());
    }
    temporary->setDocument(document);
    // A folder without an entity ID gives nothing to look up, so its deletion is skipped.
    if (erased->entityID())
        dao->folder().deleteEntityWithID(AttributeValue{*erased->entityID()}, false);
    dao->file().deleteObject(original, true);

    // The upload carries the written file's record, since that one now holds the document.
    removeCommands(vfsCommands, range, std::make_shared<VCFileUpload>(tenantID, temporary));
    resetDrivePaths();
    QV_LOG_INFO(kLogContextVFS, "AWR: save through a temporary folder of {}", X(name));
    return true;
}

bool AWR_iWork::checkNewDocumentSave(VFSCommandList& vfsCommands)
{
    // This cannot match the longer run of an existing document, where a rename stands between the
    // release and the move.
    Range range = rangeOfClasses(vfsCommands,
                                 {typeid(VCFolderCreate), typeid(VCReleaseFile), typeid(VCFileMove), typeid(VCFolderErase)});
    if (!range.length)
        return false;
    auto created = at<VCFolderCreate>(vfsCommands, range, 0);
    auto written = at<VCReleaseFile>(vfsCommands, range, 1);
    auto moved = at<VCFileMove>(vfsCommands, range, 2);
    auto erased = at<VCFolderErase>(vfsCommands, range, 3);
    auto dao = daoFor(moved->tenantID());
    std::shared_ptr<DBFile> file;
    // A move over an existing file leaves the overwritten file's record as the one to upload;
    // otherwise the written file's own record is used.
    if (dao)
        file = fileWithID(*dao, moved->moveOverExistingFile() ? moved->overwrittenFileID() : written->entityID());
    if (!file)
        QV_LOG_ERROR(kLogContextVFS, "iWork: file is nil when it should exist.");
    // Here the folder is matched by name and the file by entity ID: what was written has to be
    // what was moved out.
    if (created->name() != erased->name() || written->entityID() != moved->entityID())
        return false;
    if (dao && erased->entityID())
        dao->folder().deleteEntityWithID(AttributeValue{*erased->entityID()}, true);
    removeCommands(vfsCommands, range, std::make_shared<VCFileUpload>(written->tenantID(), file));
    QV_LOG_INFO(kLogContextVFS, "AWR: new document saved through a temporary folder");
    return true;
}

}  // namespace quorvia
