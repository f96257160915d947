/*
 * Finds a new file that took the name of a document's renamed-away file and passes the pair to
 * takeOverRenamedAwayDocument. The last rename of a file without a document is tried first.
 * Whenever that leads nowhere, analyzeBackupSave looks for a release under the old name instead. A
 * call handles one save at most.
 */
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_RenameOntoRenamedAwayFile.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"
#include "Platform/Log.h"

namespace quorvia {

bool AWR_RenameOntoRenamedAwayFile::analyze(VFSCommandList& vfsCommands)
{
    std::shared_ptr<VCFileRename> renameOnto;
    std::shared_ptr<DBFile> newFile;
    for (auto it = vfsCommands.items().rbegin(); it != vfsCommands.items().rend(); ++it) {
        auto rename = std::dynamic_pointer_cast<VCFileRename>(*it);
        auto file = rename ? std::dynamic_pointer_cast<DBFile>(rename->node()) : nullptr;
        if (file && !file->document()) {
            renameOnto = rename;
            newFile = file;
            break;
        }
    }
    if (!renameOnto)
        return analyzeBackupSave(vfsCommands);
    const std::string folder = PathUtil::stringByDeletingLastPathComponent(renameOnto->source());
    // The slash is added only where it is missing: /a/new.tmp renamed to b.txt gives /a/b.txt, and
    // a folder that is just / does not get a second one.
    const std::string destination = (folder.ends_with('/') ? folder : folder + "/") + renameOnto->neuName();
    if (destination == renameOnto->source())
        return analyzeBackupSave(vfsCommands);
    if (!takeOverRenamedAwayDocument(vfsCommands, renameOnto, destination, newFile))
        return analyzeBackupSave(vfsCommands);
    QV_LOG_INFO(kLogContextVFS, "AWR: new file renamed onto the former name of a document's file: {}", X(destination));
    return true;
}

bool AWR_RenameOntoRenamedAwayFile::analyzeBackupSave(VFSCommandList& vfsCommands)
{
    // The renames and where they stand, found once: each release looks only at those before it
    // (a copy of a thousand new files, none renamed, looked through the list once per file).
    std::vector<std::pair<std::size_t, std::shared_ptr<VCFileRename>>> renames;
    for (std::size_t i = 0; i < vfsCommands.size(); ++i)
        if (auto rename = std::dynamic_pointer_cast<VCFileRename>(vfsCommands[i]))
            renames.emplace_back(i, std::move(rename));
    // The test comes before the decrement, so the loop visits size - 1 down to 0 and skips an
    // empty list without the unsigned counter wrapping inside the body.
    for (std::size_t position = vfsCommands.size(); position-- > 0;) {
        auto release = std::dynamic_pointer_cast<VCReleaseFile>(vfsCommands[position]);
        auto newFile = release ? std::dynamic_pointer_cast<DBFile>(release->node()) : nullptr;
        // Files that have a document, AppleDouble companions and files that are not uploaded must
        // not become a document's new content.
        if (!newFile || newFile->document() || newFile->appleDouble() ||
            IgnoredFiles::shouldIgnoreForUpload(release->path()))
            continue;
        bool renamedToBackup = false;
        for (const auto& [at, rename] : renames) {
            // The renames were collected in list order, so the first one at or behind the release
            // ends the search.
            if (at >= position)
                break;
            // For example, /a/n.txt renamed to n.txt~ and then written anew as /a/n.txt: the
            // source equals the release's path and the new name is an ignored one.
            if (rename->source() != release->path() || !IgnoredFiles::shouldIgnoreForUpload(rename->neuName()))
                continue;
            auto oldFile = std::dynamic_pointer_cast<DBFile>(rename->node());
            renamedToBackup = renamedToBackup || (oldFile && oldFile->document());
        }
        if (!renamedToBackup)
            continue;
        const std::string path = release->path();
        // A refusal goes on to earlier releases. After a success the method returns at once, as
        // the positions collected above may no longer fit the changed list.
        if (!takeOverRenamedAwayDocument(vfsCommands, release, path, newFile))
            continue;
        QV_LOG_INFO(kLogContextVFS, "AWR: new file written under the former name of a document kept as a backup: {}",
                    X(path));
        return true;
    }
    return false;
}

}  // namespace quorvia
