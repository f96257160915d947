/*
 * Recognises a save in which a document's file is renamed away and a new file is moved to its old
 * path. analyze picks the last move of a file without a document, and takeOverRenamedAwayDocument
 * looks for the matching rename by comparing its source with the move's destination. moveContents
 * then swaps the bytes on disk, and only after that are the commands removed, the document handed
 * to the new record and one upload inserted. Until the bytes have moved, every way out returns
 * false with the list untouched.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic2.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

#include <algorithm>
#include <filesystem>

namespace quorvia {

namespace {

constexpr const char* kBanner = "========================================";

// The link itself is tested, not its target, so a dangling link counts as existing. No path counts
// as not existing.
bool exists(const std::optional<std::filesystem::path>& path)
{
    std::error_code error;
    return path && std::filesystem::exists(std::filesystem::symlink_status(*path, error));
}

bool moveOver(const std::filesystem::path& from, const std::filesystem::path& to, const char* what)
{
    std::error_code error;
    // The outcome of creating the folder is dropped; if the folder is missing, the rename fails
    // and that error decides the result.
    std::filesystem::create_directories(to.parent_path(), error);
    error.clear();
    std::filesystem::rename(from, to, error);
    if (error)
        QV_LOG_ERROR(kLogContextVFS, "AWR_Generic2: Error moving {}: {}", what, error.message());
    return !error;
}

// The document's content to the renamed-away file's own place, the new file's content in its
// stead; whether both moves were done (or had nothing to move). A failed second move puts the
// old content back.
bool moveContents(const std::shared_ptr<DBFile>& oldFile, const std::shared_ptr<DBFile>& newFile)
{
    // Both paths are read before the document is detached below, because the path a file record
    // reports can depend on its document.
    const auto documentData = oldFile->dataFileURL();
    const auto newData = newFile->dataFileURL();
    // Where the renamed-away file keeps its bytes once it no longer shows the document.
    auto document = oldFile->document();
    // The document is taken off only long enough to ask for the path without it, and is put back
    // before any early return.
    oldFile->setDocument(nullptr);
    const auto leftOver = oldFile->dataFileURL();
    oldFile->setDocument(document);
    if (!documentData)
        return true;
    const bool oldBytes = exists(documentData);
    // Old bytes with nowhere to go stop the save here, before the new content could overwrite
    // them.
    if (oldBytes && (!leftOver || !moveOver(*documentData, *leftOver, "the old content out")))
        return false;
    // A new file without bytes counts as done: the old content has moved out and there is nothing
    // to bring in.
    if (!exists(newData) || moveOver(*newData, *documentData, "the new content in"))
        return true;
    if (oldBytes && !moveOver(*leftOver, *documentData, "the old content back"))
        QV_LOG_ERROR(kLogContextVFS, "AWR_Generic2: the old content stays at the renamed file's place.");
    return false;
}

}  // namespace

bool AWR_Generic2::analyze(VFSCommandList& vfsCommands)
{
    std::shared_ptr<VCFileMove> moveIn;
    std::shared_ptr<DBFile> newFile;
    // The search runs from the back, so the latest move of a file without a document wins over
    // earlier ones.
    for (auto it = vfsCommands.items().rbegin(); it != vfsCommands.items().rend(); ++it) {
        auto move = std::dynamic_pointer_cast<VCFileMove>(*it);
        auto file = move ? std::dynamic_pointer_cast<DBFile>(move->node()) : nullptr;
        if (file && !file->document()) {
            moveIn = move;
            newFile = file;
            break;
        }
    }
    // A move over an existing file is a different pattern, in which nothing had to be renamed away
    // first.
    if (!moveIn || moveIn->moveOverExistingFile())
        return false;
    QV_LOG_INFO(kLogContextVFS, kBanner);
    QV_LOG_INFO(kLogContextVFS, "GENERIC-2 ACTIVATED!");
    QV_LOG_INFO(kLogContextVFS, kBanner);
    return takeOverRenamedAwayDocument(vfsCommands, moveIn, moveIn->destinationPath(), newFile);
}

bool AWR_Generic2::takeOverRenamedAwayDocument(VFSCommandList& vfsCommands, const VFSCommandPtr& moveIn,
                                               const std::string& destination, std::shared_ptr<DBFile> newFile)
{
    const std::size_t moveIndex = vfsCommands.indexOf(*moveIn).value_or(0);

    std::shared_ptr<DBFile> oldFile;
    // Only commands up to the move are searched, since the old path must have been vacated by
    // then. Renames of files without a document are skipped, and the first one that fits is used.
    for (std::size_t i = 0; i <= moveIndex; ++i) {
        auto rename = std::dynamic_pointer_cast<VCFileRename>(vfsCommands[i]);
        if (!rename || rename->source() != destination)
            continue;
        auto file = std::dynamic_pointer_cast<DBFile>(rename->node());
        if (file && file->document()) {
            oldFile = file;
            break;
        }
    }
    if (!oldFile)
        return false;
    auto document = oldFile->document();
    if (document->entityID().empty())
        return false;
    QV_LOG_INFO(kLogContextVFS, "WE HAVE DOCUMENT ID: {}", document->entityID());

    // The contents move before anything else changes: the old bytes out to the renamed file's
    // own place, then the new ones in. New bytes never go over old ones that could not be moved
    // out; when a move fails the run is not taken as this save and both contents stay.
    const auto newSize = newFile->size();
    if (!moveContents(oldFile, newFile))
        return false;

    const ObjectID oldMID = oldFile->objectID();
    const ObjectID newMID = newFile->objectID();
    // First pass: all commands of the two records, in list order, so the front one marks where the
    // upload will go.
    std::vector<VFSCommandPtr> doomed;
    for (const auto& command : vfsCommands)
        if (command->entityMID() && (*command->entityMID() == oldMID || *command->entityMID() == newMID))
            doomed.push_back(command);
    const std::size_t position = doomed.empty() ? 0 : vfsCommands.indexOf(*doomed.front()).value_or(0);
    const std::string destinationName = PathUtil::lastPathComponent(destination);
    // Second pass: commands of other records that concern the same destination. Markers are
    // matched by file name alone, moves by full path, and deletes by full path or by the
    // document's ID.
    for (const auto& command : vfsCommands) {
        if (std::find(doomed.begin(), doomed.end(), command) != doomed.end())
            continue;
        bool matches = false;
        if (auto marker = std::dynamic_pointer_cast<VCReleaseFile>(command)) {
            matches = PathUtil::lastPathComponent(marker->path()) == destinationName;
        } else if (auto remove = std::dynamic_pointer_cast<VCFileDelete>(command)) {
            auto file = std::dynamic_pointer_cast<DBFile>(remove->node());
            auto removedDocument = file ? file->document() : nullptr;
            matches = remove->path() == destination || (removedDocument && removedDocument->entityID() == document->entityID());
        } else if (auto move = std::dynamic_pointer_cast<VCFileMove>(command)) {
            matches = move->destinationPath() == destination;
        }
        if (matches)
            doomed.push_back(command);
    }
    // This list serves only to produce the text for the log; the real removal follows below.
    VFSCommandList described;
    for (const auto& command : doomed)
        described.add(command);
    QV_LOG_INFO(kLogContextVFS, "COMMANDS TO DELETE: {}", described.description());
    for (const auto& command : doomed) {
        pop(*command);
        vfsCommands.remove(*command);
    }

    const std::string tenantID = moveIn->tenantID();
    auto manager = TenantManager::forTenant(tenantID);
    auto dao = manager ? manager->dao() : nullptr;
    // The record is fetched again by its ID, so the changes below go to what the store returns
    // now.
    if (dao)
        newFile = dao->file().objectWithID(newMID, true);
    if (dao && newFile) {
        // The document passes to the new record and leaves the old one before the single save, so
        // both sides of the handover are stored together.
        newFile->setDocument(document);
        document->setName(newFile->filename());
        document->setSize(newSize);
        oldFile->setDocument(nullptr);
        if (auto drive = ServiceRegistry::shared().vfs())
            drive->resetPathIndex();
        dao->save();
    }

    auto upload = std::make_shared<VCFileUpload>(tenantID, newFile);
    // The second pass may have removed commands ahead of the position, so it can lie past the end.
    // With position 4 and 2 commands left, the upload goes in at 2.
    if (vfsCommands.insert(upload, std::min(position, vfsCommands.size())))
        push(*upload);
    QV_LOG_INFO(kLogContextVFS, "COMMANDS1 NOW: {}", vfsCommands.description());
    return true;
}

}  // namespace quorvia
