/*
 * Folds the commands of an office save into one upload, through four checks built alike. Each
 * matches a run by command class, compares paths and names, then looks up the file records, and a
 * refusal leaves the list and the records as they were. For an existing document the written
 * content goes to the document's data file, the temporary record is deleted, and the run is
 * swapped for a VCFileUpload at the end. The docx and Excel checks share replaceDocumentFile, the
 * Word 97 check has steps of its own because the previous content may have to be kept, and the
 * new-document check touches no data file.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_MSOffice2011.h"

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
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quorvia {

namespace {

using awr::at;
using awr::daoFor;
using awr::fileWithID;
using awr::resetDrivePaths;

// Does nothing for a clear error code, so callers can pass the code on after each call without
// testing it first.
void logFailure(const char* message, const std::error_code& error)
{
    if (error)
        QV_LOG_ERROR(kLogContextVFS, "{}: {}", message, error.message());
}

// Best effort: a missing path on either side skips the move, and a failure is logged without being
// reported to the caller. The target's folder is not created here, so it must exist beforehand.
void moveItem(const std::optional<std::filesystem::path>& from, const std::optional<std::filesystem::path>& to,
              const char* message)
{
    if (!from || !to)
        return;
    std::error_code error;
    std::filesystem::rename(*from, *to, error);
    logFailure(message, error);
}

// An absent path is skipped and a failure is only logged, so a folder that cannot be removed does
// not stop the save from being recorded.
void removeDirectory(const std::optional<std::filesystem::path>& directory, const char* message)
{
    if (!directory)
        return;
    Error error;
    if (!DeleteUtil::removeDataItem(*directory, &error))
        QV_LOG_ERROR(kLogContextVFS, "{}: {}", message, error.description());
}

// Log texts handed to replaceDocumentFile, so that the shared code still names the kind of save it
// was working on.
struct Messages {
    const char* temporaryHasDocument;
    const char* moveTemporary;
    const char* removeTemporaryFolder;
};

constexpr Messages kDocX{
    "docx: A temp file is not expected to have a document. Treating this as not atomic write. Investigate.",
    "AWR_MSOffice2011: Error moving temp data file over original data file",
    "AWR_MSOffice2011: Error removing temp data dir"};
constexpr Messages kExcel{
    "excel: A temp file is not expected to have a document. Treating this as not atomic write. Investigate.",
    "AWR_MSOffice2011Excel: Error moving temp data file over original data file",
    "AWR_MSOffice2011Excel: Error removing temp data dir"};

// The new content over the old in one rename: the old stays whole until the new has taken its
// place, and a failed move leaves both where they were.
bool moveOver(const std::filesystem::path& from, const std::filesystem::path& to, const char* message)
{
    std::error_code error;
    std::filesystem::create_directories(to.parent_path(), error);
    // A failure to create the folder is not judged by itself: if the folder is really missing, the
    // rename fails too, and that error is the one logged and returned.
    error.clear();
    std::filesystem::rename(from, to, error);
    logFailure(message, error);
    return !error;
}

// The document's file O takes over the written file T: its name, size and content; T goes.
bool replaceDocumentFile(VFSCommandList& list, Range range, const std::string& tenantID,
                         const std::optional<std::string>& originalID, const std::optional<std::string>& temporaryID,
                         const Messages& messages)
{
    auto dao = daoFor(tenantID);
    if (!dao)
        return false;
    // Should both IDs lead to one record, the check below refuses: the later steps would otherwise
    // delete the very record they had just updated.
    auto original = fileWithID(*dao, originalID);
    auto temporary = fileWithID(*dao, temporaryID);
    // A record gone from the mirror leaves nothing to move: the run is left to later rules.
    if (!original || !temporary || original->objectID() == temporary->objectID())
        return false;
    // The written file's record is deleted further down, so a document attached to it would lose
    // its file. Such a run is refused while nothing has changed yet.
    if (temporary->document()) {
        QV_LOG_WARN(kLogContextVFS, "{}", messages.temporaryHasDocument);
        return false;
    }
    const auto originalData = original->dataFileURL();
    const auto temporaryData = temporary->dataFileURL();
    const auto temporarySize = temporary->size();
    // The content moves first: when it cannot, the mirror and the run stay as they are and the
    // written file is sent as a file of its own by the later rules, so nothing is lost.
    if (!originalData || !temporaryData || !moveOver(*temporaryData, *originalData, messages.moveTemporary))
        return false;
    auto document = original->document();
    // The document is looked up again by its entity ID. If none is found, the file record still
    // takes the new name and content, and only the document's own fields are passed over.
    if (document)
        document = dao->document().findByID(document->entityID());
    if (document) {
        document->setName(temporary->filename());
        document->setSize(temporarySize);
    }
    original->setFilename(temporary->filename());
    // Both callers pass the entity that the run deletes as the original, so a deletion mark on it
    // has to go: from here on this record is the live document.
    original->setMarkedForDeletion(false);
    // The folder goes before the record, because its path is asked of the record.
    removeDirectory(temporary->dataDirectoryURL(), messages.removeTemporaryFolder);
    dao->file().deleteObject(temporary, true);
    resetDrivePaths();

    // The upload carries the original's record, so the content is sent for the document's existing
    // file and not for the temporary one.
    AWRAnalyzer::removeCommands(list, range, std::make_shared<VCFileUpload>(tenantID, original));
    return true;
}

// The program removed the renamed-away file (its backup) after the save: a removal waits for
// it, or a delete of it follows in the run. `withdraw` takes them back, since the record is the
// saved document from then on; whether there was one.
bool backupRemoved(VFSCommandList& list, Range range, const DBFile& original, bool withdraw)
{
    bool removed = false;
    // Walks from the end down to the first command behind the run, so removeAt never shifts an
    // entry still to be visited. With six commands and a run of three at position 1, it looks at
    // entries 5 and 4 and stops before the run.
    for (std::size_t index = list.size(); index > range.location + range.length; --index) {
        auto deleted = std::dynamic_pointer_cast<VCFileDelete>(list[index - 1]);
        if (deleted && deleted->entityID() == original.entityID()) {
            removed = true;
            if (withdraw)
                list.removeAt(index - 1);
        }
    }
    // Without a drive there is no dispatch service to ask, and the commands in the list decide
    // alone.
    auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs());
    if (!drive)
        return removed;
    auto& removals = drive->dispatchService();
    // The asking form changes nothing, so a delete found in the list is answer enough and the
    // service need not be consulted.
    if (!withdraw)
        return removed || removals.containsRequestWithEntityID(original.entityID());
    // The service call stands first on purpose: with `removed` in front, a delete found in the
    // list would short-circuit it and leave the waiting request in place.
    return removals.removeDeleteRequestWithEntityID(original.entityID()) || removed;
}

}  // namespace

// The order matters because the shorter runs are contained in the longer ones. Release, rename,
// rename, delete also holds the three commands of the Word 97 check and the two of the
// new-document check, so those may only look after the docx check has refused.
bool AWR_MSOffice2011::analyze(VFSCommandList& vfsCommands)
{
    return checkDocXExistingDocumentSave(vfsCommands) || checkExcelExistingDocumentSave(vfsCommands) ||
           checkDoc1997ExistingDocumentSave(vfsCommands) || checkNewDocumentSave(vfsCommands);
}

bool AWR_MSOffice2011::checkDocXExistingDocumentSave(VFSCommandList& vfsCommands)
{
    const std::type_index rename = typeid(VCFileRename), release = typeid(VCReleaseFile), remove = typeid(VCFileDelete);
    std::shared_ptr<VCFileRename> first, second;
    std::shared_ptr<VCReleaseFile> written;
    std::shared_ptr<VCFileDelete> deleted;
    Range range = rangeOfClasses(vfsCommands, {rename, release, rename, remove});
    if (range.length) {
        first = at<VCFileRename>(vfsCommands, range, 0);
        written = at<VCReleaseFile>(vfsCommands, range, 1);
    } else {
        // The same save with the write in front. In both orders the second rename and the delete
        // stand at positions 2 and 3, so only the first two commands are picked separately.
        range = rangeOfClasses(vfsCommands, {release, rename, rename, remove});
        if (!range.length)
            return false;
        written = at<VCReleaseFile>(vfsCommands, range, 0);
        first = at<VCFileRename>(vfsCommands, range, 1);
    }
    second = at<VCFileRename>(vfsCommands, range, 2);
    deleted = at<VCFileDelete>(vfsCommands, range, 3);
    // The three equalities tie the run together. For example, a.docx is renamed to b.tmp, c.tmp is
    // written and renamed to a.docx, and b.tmp is deleted: the second rename starts at the written
    // path, ends at the first one's old name, and the delete names the first one's new name.
    if (second->source() != written->path() || second->neuName() != PathUtil::lastPathComponent(first->source()) ||
        PathUtil::lastPathComponent(deleted->path()) != first->neuName())
        return false;
    // The entity being deleted is the one that survives: it is the file that was renamed away,
    // while the written file's record is dropped.
    if (!replaceDocumentFile(vfsCommands, range, deleted->tenantID(), deleted->entityID(), written->entityID(), kDocX))
        return false;
    QV_LOG_INFO(kLogContextVFS, "AWR: docx save of {}", X(second->neuName()));
    return true;
}

bool AWR_MSOffice2011::checkExcelExistingDocumentSave(VFSCommandList& vfsCommands)
{
    Range range = rangeOfClasses(vfsCommands, {typeid(VCReleaseFile), typeid(VCFileDelete), typeid(VCFileRename)});
    if (!range.length)
        return false;
    auto written = at<VCReleaseFile>(vfsCommands, range, 0);
    auto deleted = at<VCFileDelete>(vfsCommands, range, 1);
    auto renamed = at<VCFileRename>(vfsCommands, range, 2);
    // For example, x.tmp is written, a.xls is deleted and x.tmp is renamed to a.xls. The rename
    // has to start at the written path and end at the deleted file's name, otherwise the three
    // commands are unrelated.
    if (renamed->source() != written->path() || PathUtil::lastPathComponent(deleted->path()) != renamed->neuName())
        return false;
    if (!replaceDocumentFile(vfsCommands, range, deleted->tenantID(), deleted->entityID(), written->entityID(), kExcel))
        return false;
    QV_LOG_INFO(kLogContextVFS, "AWR: Excel save of {}", X(renamed->neuName()));
    return true;
}

bool AWR_MSOffice2011::checkDoc1997ExistingDocumentSave(VFSCommandList& vfsCommands)
{
    // The delete of the backup is not part of this run. It may follow later in the list, wait in
    // the dispatch service or never come, which is why backupRemoved is asked further down.
    Range range = rangeOfClasses(vfsCommands, {typeid(VCReleaseFile), typeid(VCFileRename), typeid(VCFileRename)});
    if (!range.length)
        return false;
    auto written = at<VCReleaseFile>(vfsCommands, range, 0);
    auto renamedAway = at<VCFileRename>(vfsCommands, range, 1);
    auto renamedIn = at<VCFileRename>(vfsCommands, range, 2);
    // For example, t.tmp is written, a.doc is renamed to a backup name and t.tmp is renamed to
    // a.doc: the second rename picks up the written path and ends at the name the first one left.
    if (written->path() != renamedIn->source() ||
        PathUtil::lastPathComponent(renamedAway->source()) != renamedIn->neuName())
        return false;
    const std::string tenantID = written->tenantID();
    auto dao = daoFor(tenantID);
    if (!dao)
        return false;
    // After the first rename the document's record goes by the backup name. It is still the record
    // to keep, since the document hangs on it.
    auto original = fileWithID(*dao, renamedAway->entityID());
    auto temporary = fileWithID(*dao, written->entityID());
    if (!original || !temporary || original->objectID() == temporary->objectID())
        return false;
    auto document = original->document();
    if (document)
        document = dao->document().findByID(document->entityID());
    if (temporary->document()) {
        QV_LOG_WARN(kLogContextVFS,
                    "doc97: A temp file is not expected to have a document. Treating this as not atomic write. Investigate.");
        return false;
    }

    // The program removed its backup already (the removal waits, or follows in the run): the
    // previous content goes as it chose, and that removal, which named the renamed-away record,
    // must not take the document that record now is. No backup is made of what nobody keeps.
    if (backupRemoved(vfsCommands, range, *original, false)) {
        const auto originalData = original->dataFileURL();
        const auto temporaryData = temporary->dataFileURL();
        if (!originalData || !temporaryData ||
            !moveOver(*temporaryData, *originalData,
                      "AWR_MSOfficeWord1997: Error moving temp data file over original data file"))
            return false;
        // Withdrawn only once the new content is in place; after a failed move the removal still
        // stands as it was. The commands taken out lie behind the run, so `range` stays valid for
        // removeCommands below.
        backupRemoved(vfsCommands, range, *original, true);
        if (document) {
            document->setName(temporary->filename());
            document->setSize(temporary->size());
        }
        original->setFilename(temporary->filename());
        original->setMarkedForDeletion(false);
        removeDirectory(temporary->dataDirectoryURL(), "AWR_MSOfficeWord1997: Error removing temp data dir");
        dao->file().deleteObject(temporary, true);
        resetDrivePaths();
        removeCommands(vfsCommands, range,
                       std::make_shared<VCFileUpload>(tenantID, fileWithID(*dao, renamedAway->entityID())));
        QV_LOG_INFO(kLogContextVFS, "AWR: Word 97 save of {}, its backup already removed", X(renamedIn->neuName()));
        return true;
    }

    // The renamed-away file keeps the previous content as a local file of its own.
    std::string identifier = makeUuid();
    // The parameter is an unsigned char because std::tolower is undefined for negative values
    // other than EOF. Digits and hyphens come out unchanged.
    std::transform(identifier.begin(), identifier.end(), identifier.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto backup = dao->file().insertNew();
    backup->setEntityID(identifier);
    // Has to be read before the original takes the temporary's name below, or the backup would be
    // recorded under the name of the saved document.
    backup->setFilename(original->filename());
    backup->setParent(original->parent());
    if (document) {
        document->setName(temporary->filename());
        document->setSize(temporary->size());
    }
    original->setFilename(temporary->filename());

    const auto originalData = original->dataFileURL();
    const auto backupData = backup->dataFileURL();
    // A rename does not create folders, and the one for the record just inserted may not exist
    // yet.
    if (backupData) {
        std::error_code error;
        std::filesystem::create_directories(backupData->parent_path(), error);
        logFailure("AWR_MSOfficeWord1997: Error moving original data file", error);
    }
    // The old content has to leave first, since the next move puts the new content at the same
    // path.
    moveItem(originalData, backupData, "AWR_MSOfficeWord1997: Error moving original data file");
    moveItem(temporary->dataFileURL(), originalData,
             "AWR_MSOfficeWord1997: Error moving temp data file over original data file");
    removeDirectory(temporary->dataDirectoryURL(), "AWR_MSOfficeWord1997: Error removing temp data dir");
    dao->file().deleteObject(temporary, true);
    resetDrivePaths();

    removeCommands(vfsCommands, range, std::make_shared<VCFileUpload>(tenantID, fileWithID(*dao, renamedAway->entityID())));
    QV_LOG_INFO(kLogContextVFS, "AWR: Word 97 save of {}", X(renamedIn->neuName()));
    return true;
}

bool AWR_MSOffice2011::checkNewDocumentSave(VFSCommandList& vfsCommands)
{
    Range range = rangeOfClasses(vfsCommands, {typeid(VCReleaseFile), typeid(VCFileRename)});
    if (!range.length)
        return false;
    auto written = at<VCReleaseFile>(vfsCommands, range, 0);
    auto renamed = at<VCFileRename>(vfsCommands, range, 1);
    // Only a rename that starts at the written path continues the save; a rename of some other
    // file that happens to follow is left alone.
    if (written->path() != renamed->source())
        return false;
    auto dao = daoFor(written->tenantID());
    auto file = dao && renamed->entityMID() ? dao->file().objectWithID(renamed->entityMID(), true) : nullptr;
    // A document's file saved and then renamed: its upload changes the content only, so the
    // rename stays a rename of its own instead of being lost in the upload.
    if (file && file->document())
        return false;
    // No content moves and no record changes here: the file keeps its own record, and only the two
    // commands become one.
    removeCommands(vfsCommands, range, std::make_shared<VCFileUpload>(written->tenantID(), file));
    QV_LOG_INFO(kLogContextVFS, "AWR: new document saved as {}", X(renamed->neuName()));
    return true;
}

}  // namespace quorvia
