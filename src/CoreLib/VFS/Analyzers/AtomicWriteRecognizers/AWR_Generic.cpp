/*
 * Folds a save made through a temporary file into one upload of the original record. analyze picks
 * the release marker that stands for the newly written file, then looks for the record it
 * replaced, first through a move over an existing file and then through the delete commands.
 * processAtomicWrite does the rewriting: it moves the bytes, drops the commands of both records,
 * carries name and parent over to the original, deletes the temporary record and queues the
 * upload. The bytes go first, so a failed rename leaves list and records as they were.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRRecords.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

#include <filesystem>

namespace quorvia {

namespace {

// The matches are copied out in list order, so the result stays usable when the list itself is
// changed.
template <class Kind>
std::vector<std::shared_ptr<Kind>> ofKind(const VFSCommandList& list)
{
    std::vector<std::shared_ptr<Kind>> found;
    for (const auto& command : list)
        if (auto kind = std::dynamic_pointer_cast<Kind>(command))
            found.push_back(kind);
    return found;
}

using awr::daoFor;

}  // namespace

bool AWR_Generic::analyze(VFSCommandList& vfsCommands)
{
    // Only the first move over an existing file counts; it serves both to choose among several
    // markers and to name the overwritten record.
    std::shared_ptr<VCFileMove> overMove;
    for (const auto& move : ofKind<VCFileMove>(vfsCommands)) {
        if (move->moveOverExistingFile()) {
            overMove = move;
            break;
        }
    }
    std::vector<std::shared_ptr<VCReleaseFile>> candidates;
    for (const auto& marker : ofKind<VCReleaseFile>(vfsCommands)) {
        // Markers of AppleDouble companions are passed over, since they would otherwise compete
        // with the marker of the real file. A marker whose node is not a file stays a candidate.
        auto file = std::dynamic_pointer_cast<DBFile>(marker->node());
        if (!file || !file->appleDouble())
            candidates.push_back(marker);
    }
    if (candidates.empty())
        return false;
    std::shared_ptr<VCReleaseFile> released;
    if (candidates.size() == 1) {
        released = candidates.front();
    } else {
        // With several files released, the one that was moved over another is the likely save;
        // without such a match the first marker is taken.
        for (const auto& marker : candidates) {
            if (overMove && marker->entityMID() == overMove->entityMID()) {
                released = marker;
                break;
            }
        }
        if (!released) {
            QV_LOG_WARN(kLogContextVFS, "Finding ReleaseCommand by moveTmpOverOriginal failed. Fallbacking to first one.");
            released = candidates.front();
        }
    }
    auto dao = daoFor(released->tenantID());
    if (!dao)
        return false;

    // The released record must be the one that moved, and not the overwritten one itself. When the
    // overwritten record can't be found, the search goes on with the deletes below.
    if (overMove && released->entityID() != overMove->overwrittenFileID() && released->entityMID() == overMove->entityMID()) {
        QV_LOG_INFO(kLogContextVFS, "AtomicWrite: file being moved over original is the one that was released.");
        if (auto original = dao->file().findByID(overMove->overwrittenFileID())) {
            return processAtomicWrite(original, released->entityMID(), vfsCommands);
        }
    }

    // An unrelated delete (an editor's probe file) may come first: each delete is tried in turn.
    auto renamed = std::dynamic_pointer_cast<DBFile>(released->node());
    for (const auto& remove : ofKind<VCFileDelete>(vfsCommands)) {
        if (remove->entityMID() == released->entityMID())
            continue;
        auto original = std::dynamic_pointer_cast<DBFile>(remove->node());
        if (!original)
            continue;
        // First pattern: the original is deleted, then the released file is moved into the folder
        // the original was in.
        std::shared_ptr<VCFileMove> moveIn;
        for (const auto& move : ofKind<VCFileMove>(vfsCommands)) {
            if (move->entityMID() == released->entityMID() && move->destinationMID() == remove->parentMID()) {
                moveIn = move;
                break;
            }
        }
        // Only under the deleted file's name: a file moved into that folder under another name
        // is a move of its own, and the delete stays a delete.
        if (moveIn && vfsCommands.indexOf(*remove) < vfsCommands.indexOf(*moveIn) && renamed &&
            renamed->filename() == original->filename()) {
            QV_LOG_INFO(kLogContextVFS, "AtomicWrite: deletion happened before move.");
            return processAtomicWrite(original, released->entityMID(), vfsCommands);
        }
        // Second pattern: the original was renamed before or besides being deleted, and the
        // released file now bears the name it had. For example, report.txt becomes old.txt and is
        // deleted, while the new file is now called report.txt.
        std::shared_ptr<VCFileRename> renameAway;
        for (const auto& rename : ofKind<VCFileRename>(vfsCommands)) {
            if (rename->entityMID() == remove->entityMID()) {
                renameAway = rename;
                break;
            }
        }
        // A new name with an atomic-write pattern rules this delete out, and the next one is
        // tried.
        if (!renameAway || PathUtil::hasAtomicWritePattern(renameAway->neuName()))
            continue;
        if (renamed && renamed->filename() == PathUtil::lastPathComponent(renameAway->source())) {
            return processAtomicWrite(original, released->entityMID(), vfsCommands);
        }
    }
    return false;
}

bool AWR_Generic::processAtomicWrite(const std::shared_ptr<DBFile>& original, const std::optional<ObjectID>& temp,
                                     VFSCommandList& vfsCommands)
{
    const std::string tenantID = original->tenantID();
    auto dao = daoFor(tenantID);
    // Without a live temporary record there are no bytes or properties to take over; the commands
    // are still replaced by one upload.
    auto temporary = dao ? dao->file().objectWithID(temp, true) : nullptr;
    if (temporary && temporary->isDeleted())
        temporary.reset();
    // The new content goes over the old in one rename before anything else changes: when that
    // fails, the run is not taken as a save and both contents stay with their records.
    if (temporary) {
        const auto originalData = original->dataFileURL();
        const auto temporaryData = temporary->dataFileURL();
        std::error_code error;
        // A move over the original has put the bytes in place already (the drive moved them on
        // the move): what the original holds then is the new save, and it stays.
        const bool bytesToMove = temporaryData && std::filesystem::exists(std::filesystem::symlink_status(*temporaryData, error));
        if (originalData && !bytesToMove)
            QV_LOG_INFO(kLogContextVFS, "AWR_Generic: the saved bytes are in place already.");
        if (originalData && bytesToMove) {
            // A failure to create the folder is not checked here, because the rename that follows
            // then fails and reports it.
            error.clear();
            std::filesystem::create_directories(originalData->parent_path(), error);
            error.clear();
            std::filesystem::rename(*temporaryData, *originalData, error);
            if (error) {
                QV_LOG_ERROR(kLogContextVFS, "AWR_Generic: Error moving temp data file over original data file: {}; both are kept.",
                             error.message());
                return false;
            }
        }
    }

    QV_LOG_INFO(kLogContextVFS, "Detected generic atomic write for {}.", X(original->filename()));
    const ObjectID originalMID = original->objectID();
    // The commands are gathered first and removed in a second loop, so the list does not change
    // while it is being walked.
    std::vector<VFSCommandPtr> involved;
    for (const auto& command : vfsCommands)
        if (command->entityMID() && (*command->entityMID() == originalMID || (temp && command->entityMID() == temp)))
            involved.push_back(command);
    // The upload takes the place of the first involved command. Everything ahead of that index is
    // uninvolved and stays, so the index still holds after the removals: with involved commands at
    // 2 and 4, the upload goes in at 2. With none involved it goes to the end.
    std::size_t position = vfsCommands.size();
    if (!involved.empty())
        position = vfsCommands.indexOf(*involved.front()).value_or(vfsCommands.size());
    for (const auto& command : involved) {
        pop(*command);
        vfsCommands.remove(*command);
    }

    if (temporary) {
        const auto size = original->size();
        // The folder is looked up before the records change and removed while the temporary record
        // still exists, as removeChosen is given that record too.
        const auto temporaryDirectory = temporary->dataDirectoryURL();
        if (auto document = original->document()) {
            document->setName(temporary->filename());
            document->setSize(size);
        }
        original->setFilename(temporary->filename());
        original->setParent(temporary->parent());
        // The record lives on as the saved file, so a mark left by the delete must not stay on it.
        original->setMarkedForDeletion(false);
        // A temporary record with a document keeps its data: that folder is the document's.
        if (temporaryDirectory && !temporary->document() &&
            !ContentKeeper::of(ServiceRegistry::shared()).removeChosen(*temporaryDirectory, *temporary, "safe save's temporary file"))
            QV_LOG_ERROR(kLogContextVFS, "AWR_Generic: Error removing temp data dir");
        // The record goes even when its folder could not be removed; that failure is only logged.
        dao->file().deleteObject(temporary, true);
        // The drive's cached paths still name the temporary record and the old name.
        if (auto drive = ServiceRegistry::shared().vfs())
            drive->resetPathIndex();
    }
    auto upload = std::make_shared<VCFileUpload>(tenantID, original);
    // The push depends on the insert, so an upload that did not enter the list adds nothing to the
    // record's count.
    if (vfsCommands.insert(upload, position))
        push(*upload);
    return true;
}

}  // namespace quorvia
