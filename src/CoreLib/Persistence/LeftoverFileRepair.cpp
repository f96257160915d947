/*
 * Matches the tenant's records that have no document with the content folders on disk. For a
 * record whose data path does not exist, the repair looks up its identifier in a map built from
 * the upload marks, and either moves the marked folder back or deletes the record. The map is
 * built at most once per run, and the context is saved once at the end if a record changed. A
 * folder move that fails halfway is renamed back, so that the mark can be found there again.
 */
#include "CoreLib/Persistence/LeftoverFileRepair.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Log.h"

#include <fstream>
#include <iterator>
#include <map>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// A mark that is missing or cannot be opened reads as an empty string, which markedFolders takes
// as no mark. The bytes are compared as they are: a trailing newline would already keep a mark
// from matching its identifier.
std::string markOf(const fs::path& folder)
{
    std::ifstream stream(folder / kNewDocumentSentMarker, std::ios::binary);
    return stream ? std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()) : std::string();
}

// The folders of `downloads` by the file identifier their mark holds.
std::map<std::string, fs::path> markedFolders(const fs::path& downloads)
{
    std::map<std::string, fs::path> folders;
    std::error_code error;
    // The error_code overloads turn a missing or unreadable `downloads` into an empty map instead
    // of an exception.
    for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_directory(ignored) || it->is_symlink(ignored))
            continue;
        auto mark = markOf(it->path());
        // A folder named like its own mark is already the file's home and needs no move. Folder
        // "D" with the mark "A" gives the entry A -> D; folder "A" with the mark "A" gives none.
        // When two folders hold the same mark, emplace keeps the first one met.
        if (!mark.empty() && mark != it->path().filename().string())
            folders.emplace(std::move(mark), it->path());
    }
    return folders;
}

}  // namespace

fs::path LeftoverFileRepair::markedFolderFor(const fs::path& downloads, const std::string& fileID)
{
    auto folders = markedFolders(downloads);
    auto found = folders.find(fileID);
    return found == folders.end() ? fs::path() : found->second;
}

bool LeftoverFileRepair::moveBack(const fs::path& folder, const fs::path& downloads, const std::string& fileID)
{
    if (!PathUtil::isSafePathComponent(fileID))
        return false;
    // The one content file: a version folder holding one file that is no mark.
    fs::path content;
    // Counted over all version folders, because more than one candidate leaves it open which is
    // the file's content; then, as with none, nothing is moved.
    int found = 0;
    std::error_code error;
    for (fs::directory_iterator version(folder, error), end; !error && version != end; version.increment(error)) {
        std::error_code ignored;
        if (!version->is_directory(ignored) || version->is_symlink(ignored))
            continue;
        for (fs::directory_iterator entry(version->path(), ignored), last; !ignored && entry != last;
             entry.increment(ignored)) {
            std::error_code kind;
            // is_regular_file follows links, so the link test has to be made separately.
            if (entry->path().filename().string().starts_with(".") || !entry->is_regular_file(kind) ||
                entry->is_symlink(kind))
                continue;
            content = entry->path();
            ++found;
        }
    }
    if (found != 1)
        return false;
    const fs::path home = downloads / fileID;
    // symlink_status looks at the entry itself, so even a dangling link at the home path counts as
    // taken.
    if (fs::exists(fs::symlink_status(home, error)))
        return false;
    // Worked out before the rename, while `content` still names a path under `folder`. With the
    // content at D/3/a.pdf and the identifier F, `relative` is 3/a.pdf, `moved` becomes F/3/a.pdf
    // and `target` F/1/F.
    const fs::path relative = content.lexically_relative(folder);
    fs::rename(folder, home, error);
    if (error)
        return false;
    // Back in the layout of a file without document: 1/<fileID>, the mark beside.
    const fs::path moved = home / relative;
    const fs::path target = home / "1" / fileID;
    if (moved == target)
        return true;
    fs::create_directories(target.parent_path(), error);
    if (!error)
        fs::rename(moved, target, error);
    // The mark travelled with the folder, so renaming it back restores the state a later run looks
    // for. A version folder "1" created meanwhile may stay behind empty, which does not change the
    // count of content files.
    if (error) {
        std::error_code ignored;
        fs::rename(home, folder, ignored);
        return false;
    }
    if (moved.parent_path() != target.parent_path())
        fs::remove(moved.parent_path(), error);  // the emptied version folder; one left over is harmless
    return true;
}

int LeftoverFileRepair::repairTenant(DAOTenant& dao, const fs::path& downloads)
{
    auto files = dao.file().fetchWithPredicate(Predicate::isNil("document")).value_or(FileDao::List{});
    // Filled at the first record without content, so a start with nothing to repair does not read
    // the marks.
    std::optional<std::map<std::string, fs::path>> marked;
    int changed = 0;
    for (const auto& file : files) {
        auto data = file->dataFileURL();
        std::error_code error;
        if (!data || fs::exists(fs::symlink_status(*data, error)))
            continue;
        const std::string fileID = file->entityID();
        if (!marked)
            marked = markedFolders(downloads);
        if (auto found = marked->find(fileID); found != marked->end() && moveBack(found->second, downloads, fileID)) {
            QV_LOG_WARN(kLogContextVFS, "The content of {} was left in {} by a crash; it is back in place.",
                        X(file->filename()), X(found->second.filename().string()));
            // The folder no longer exists under its old name. The entry goes only after the log
            // line, which still reads it.
            marked->erase(found);
            ++changed;
            continue;
        }
        QV_LOG_WARN(kLogContextVFS, "Dropping {}: a crash left its record without content.", X(file->filename()));
        dao.file().deleteObject(file, false);
        ++changed;
    }
    if (changed)
        dao.save();
    return changed;
}

}  // namespace quorvia
