/*
 * Carries files the service never took through the exchange of the tenant's store, in three steps
 * that hand their result on. The plan reads the records on the main thread and names sources and
 * targets, the move does the file work elsewhere, and the end either makes the move final or
 * reverses it. The end therefore needs the outcome of the move and the true result of the swap.
 */
#include "CoreLib/Reindex/RepairSetAside.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/FileDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// Folders the set-aside made and left without a file.
void removeEmptyFolders(const fs::path& folder)
{
    std::error_code error;
    // The status of the link itself is read, so a link to a folder is not followed.
    if (!fs::is_directory(fs::symlink_status(folder, error)))
        return;
    // Children go first, so a folder that held only empty folders is empty itself when its turn
    // comes.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        removeEmptyFolders(it->path());
    fs::remove(folder, error);  // only when empty
}

// Bytes that moved by a rename go back where the old store names them; a copy goes.
void putBack(const ContentKeeper::SetAsideResult& result)
{
    std::error_code error;
    // An original that still exists means the bytes were copied, so only the copy is removed.
    if (fs::exists(fs::symlink_status(result.from, error))) {
        fs::remove(*result.keptAt, error);
        return;
    }
    // Anything that has since taken the old name is not replaced; the file then stays in the kept
    // folder.
    if (::renameat2(AT_FDCWD, result.keptAt->c_str(), AT_FDCWD, result.from.c_str(), RENAME_NOREPLACE) != 0)
        QV_LOG_ERROR(kLogContextReindex, "{} could not be moved back after a failed swap ({}); it stays in {}.",
                     X(result.name), std::strerror(errno), X(result.keptAt->parent_path().string()));
}

}  // namespace

std::optional<RepairSetAside::Batch> RepairSetAside::plan(ServiceRegistry& registry, const std::string& tenantID,
                                                         const std::string& label)
{
    assertMain();
    auto manager = TenantManager::forTenant(tenantID, registry);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return std::nullopt;
    auto lookUp = UnsentInventory::lookUpIn(registry, tenantID);
    std::vector<UnsentInventory::Item> unsent;
    for (const auto& file : dao->file().regularWithoutDocument())
        if (auto item = file ? lookUp(file) : std::nullopt)
            unsent.push_back(std::move(*item));
    if (unsent.empty())
        return std::nullopt;
    auto folder = registry.context()->makeKeptFilesFolder(label);
    // Differs from no batch at all, which means nothing to set aside: here files are waiting, and
    // the made flag set to false lets the move report a failure.
    if (!folder)
        return Batch{registry.context()->keptFilesDirectory(), {}, false};
    Batch batch{*folder, {}, true};
    for (const auto& item : unsent) {
        if (item.pieces.empty())
            continue;
        const auto& piece = item.pieces.front();
        ContentKeeper::SetAsideItem move{piece.name, piece.from, item.content, *folder / piece.below};
        // Leaves the content folder standing, so a rename can be reversed into it; the end removes
        // it after a swap.
        move.contentStays = true;
        batch.items.push_back(std::move(move));
    }
    return batch;
}

ContentKeeper::SetAsideOutcome RepairSetAside::move(const Batch& batch)
{
    ContentKeeper::SetAsideOutcome outcome{batch.folder, {}, std::nullopt};
    // This result has no kept path, so a batch without items still shows up as a failure.
    if (!batch.made)
        outcome.results.push_back({"", {}, std::nullopt, "no folder for kept files could be made", {}});
    // A failed item does not stop the loop, and the end can still undo the ones that were kept.
    for (const auto& item : batch.items)
        outcome.results.push_back(ContentKeeper::moveAside(item));
    QV_LOG_INFO(kLogContextReindex, "{} of {} new file(s) the service never took were set aside in {}.",
                outcome.keptCount(), outcome.results.size(), X(batch.folder.string()));
    return outcome;
}

void RepairSetAside::end(ServiceRegistry& registry, const ContentKeeper::SetAsideOutcome& outcome, bool swapped)
{
    std::vector<std::string> names;
    for (const auto& result : outcome.results) {
        if (!result.kept())
            continue;
        if (!swapped) {
            putBack(result);
            continue;
        }
        // The store that named the original is gone: the kept bytes are the only ones now.
        std::error_code ignored;
        fs::remove_all(result.content, ignored);
        names.push_back(result.name);
    }
    // Has to follow the loop, since the folders become empty only once the files are back.
    if (!swapped)
        removeEmptyFolders(outcome.folder);
    if (names.empty())
        return;
    // Captures values only, as the outcome may be gone when the block runs. Three files starting
    // with a.txt read "3 file(s) not on the service (a.txt, …)".
    onMain([registry = &registry, count = names.size(), first = names.front(), folder = outcome.folder] {
        if (auto notices = registry->uiNotificationManager())
            notices->show(std::to_string(count) + " file(s) not on the service (" + first + (count > 1 ? ", …" : "") +
                          ") were kept in " + folder.string() + ".");
    });
}

}  // namespace quorvia
