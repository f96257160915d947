/*
 * Moves or copies the inventory's files into a kept-files folder and tries again later with what
 * could not go. Items become one move per piece, RemovalCarrier runs the batch, and a callback
 * gets the outcome. beforeSignOut() puts failures into `Not yet kept` and starts the watch; its
 * timer has the disk looked at off the main thread and calls moveOn() once the ground has changed
 * enough. These steps share one Watch state, used on the main thread without a lock. Callbacks
 * hold the registry by plain address, so it must outlive them.
 */
#include "CoreLib/DataProvider/Root/UnsentSetAside.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/RemovalCarrier.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

using Item = UnsentInventory::Item;
using Where = UnsentInventory::Where;

// One move per piece, in item order. moveIntoWaiting() pairs outcomes with moves by index, so the
// list must reach it in the order built here.
std::vector<ContentKeeper::SetAsideItem> movesOf(const std::vector<Item>& items, const fs::path& base, bool copyOnly)
{
    std::vector<ContentKeeper::SetAsideItem> moves;
    for (const auto& item : items)
        for (const auto& piece : item.pieces)
            moves.push_back({piece.name, piece.from, item.content, base / piece.below, copyOnly});
    return moves;
}

// An empty `tenantID` matches every tenant, which the waiting files need because they carry none.
std::vector<Item> whereIs(const std::vector<Item>& items, Where where, const std::string& tenantID = {})
{
    std::vector<Item> found;
    for (const auto& item : items)
        if (item.where == where && (tenantID.empty() || item.tenantID == tenantID))
            found.push_back(item);
    return found;
}

bool within(const fs::path& item, const fs::path& folder)
{
    // Compares the paths as text, without the disk: for folder `/d/w`, `/d/w/a` gives `a` and is
    // within, while `/d/x` gives `../x` and is not. An empty result means the two cannot be
    // related.
    const auto relative = item.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// What could not be kept moves into `Not yet kept`, which outlives the data directory's removal
// and is moved on later; where the bytes that stayed are now.
std::optional<fs::path> moveIntoWaiting(const ContentKeeper::SetAsideOutcome& outcome,
                                        const std::vector<ContentKeeper::SetAsideItem>& moves, const fs::path& data)
{
    const fs::path waiting = data / kNotYetKeptFolder;
    bool stayed = false, elsewhere = false;
    for (std::size_t i = 0; i < outcome.results.size() && i < moves.size(); ++i) {
        const auto& result = outcome.results[i];
        // A missing source has no bytes to move, so it does not count as having stayed.
        if (result.kept() || result.missing)
            continue;
        stayed = true;
        // This file came from the waiting folder and is where it belongs. Moving it would find its
        // own name taken and only add a number to it.
        if (within(result.from, waiting))
            continue;
        // The place below the kept folder is repeated below the waiting one: with `/k/s` as the
        // outcome's folder, `/k/s/Team/Docs` becomes `Team/Docs` here. listWaiting() later
        // rebuilds the kept path from it.
        const fs::path folder = waiting / moves[i].folder.lexically_relative(outcome.folder);
        std::error_code error;
        fs::create_directories(folder, error);
        fs::permissions(waiting, fs::perms::owner_all, error);
        fs::path target = folder / moves[i].name;
        // rename() replaces an existing file silently, so a free name is sought first: `a.txt`,
        // then `a.txt (2)`, then `a.txt (3)`. A dangling link counts as taken, since the link
        // itself is looked at.
        for (int number = 2; fs::exists(fs::symlink_status(target, error)); ++number)
            target = folder / (moves[i].name + " (" + std::to_string(number) + ")");
        if (::rename(result.from.c_str(), target.c_str()) != 0) {
            QV_LOG_ERROR(kLogContextDataProvider, "{} could not be moved into {}: {}", X(moves[i].name),
                         X(waiting.string()), std::strerror(errno));
            elsewhere = true;
        }
    }
    if (!stayed)
        return std::nullopt;
    // One failed rename is enough to name the whole data directory, because some bytes then lie
    // outside the waiting folder.
    return elsewhere ? data : waiting;
}

// A folder this set-aside made and left without a file.
void removeIfEmpty(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error)))
        return;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!it->is_directory())
            return;
    fs::remove_all(folder, error);
}

UnsentSetAside::Result resultOf(const ContentKeeper::SetAsideOutcome& outcome, bool madeFolder)
{
    UnsentSetAside::Result result;
    result.kept = outcome.keptCount();
    result.unkept = outcome.unkeptCount();
    // `madeFolder` is false when beforeSignOut() fell back to the shared kept-files directory,
    // which must not be removed as if it were this batch's own folder.
    if (result.kept > 0)
        result.keptIn = outcome.folder;
    else if (madeFolder)
        removeIfEmpty(outcome.folder);
    return result;
}

// What the kept-files folder sits on: whether a folder can be made or written there, its file
// system, and its free space.
struct Ground {
    bool usable = false;
    dev_t device = 0;
    std::uint64_t free = 0;
};

// What waits, looked at off the main thread: tenants with a noted failed removal, and the files
// of `Not yet kept`.
struct Look {
    std::vector<std::string> noted;
    std::vector<Item> notYetKept;
    Ground ground;
    bool waits() const { return !noted.empty() || !notYetKept.empty(); }
};

// Less than this much more free space is a busy disk's coming and going, not room returning.
constexpr std::uint64_t kRoomStep = 1024 * 1024;

Ground groundOf(const fs::path& keptFiles)
{
    std::error_code error;
    const bool exists = fs::is_directory(fs::symlink_status(keptFiles, error));
    // The kept-files folder may not exist yet; its parent then tells whether it can be made and
    // how much room there is.
    const fs::path at = exists ? keptFiles : keptFiles.parent_path();
    Ground ground;
    struct stat status {};
    struct statvfs room {};
    // A failed look gives the default ground, which is unusable, so the next usable one counts as
    // room coming back.
    if (::stat(at.c_str(), &status) != 0 || ::statvfs(at.c_str(), &room) != 0)
        return ground;
    // Adding an entry to a folder needs both write and search permission. The last test rules out
    // a file or link sitting at the folder's name, which would block making it.
    ground.usable = S_ISDIR(status.st_mode) && ::access(at.c_str(), W_OK | X_OK) == 0 &&
                    (exists || !fs::exists(fs::symlink_status(keptFiles, error)));
    ground.device = status.st_dev;
    // Blocks available to ordinary users times the block size, widened first so that the product
    // is 64-bit: 1000 blocks of 4096 bytes give 4096000.
    ground.free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    return ground;
}

// Whether the ground changed since the last try in a way that can let what waits move on.
bool roomReturned(const Ground& now, const Ground& before)
{
    if (!now.usable)
        return false;
    // One of three is enough: the place became usable, another file system is there, or free space
    // grew by at least the step. With 10 MiB free at the last try, 10.5 MiB keeps waiting and 11
    // MiB moves on.
    return !before.usable || now.device != before.device || now.free >= before.free + kRoomStep;
}

Look lookAt(const std::vector<std::string>& tenantIDs, const std::optional<fs::path>& data, const fs::path& keptFiles)
{
    Look look;
    for (const auto& tenantID : tenantIDs)
        if (!ServiceRemoval::notedFileIDs(tenantID).empty())
            look.noted.push_back(tenantID);
    // listOnDisk() also returns marked content without a store. That stays where it is and must
    // not keep the watch awake, so it is filtered out.
    if (data)
        look.notYetKept = whereIs(UnsentInventory::listOnDisk(*data), Where::NotYetKept);
    look.ground = groundOf(keptFiles);
    return look;
}

// The watch of what waits. Main thread.
struct Watch {
    // A wake is pending on the main queue, so wakeLater() adds no second one.
    bool scheduled = false;
    // A batch from the waiting folder is under way, so moveOn() does not send the same files
    // twice.
    bool moving = false;
    // The ground at the last try that left something waiting.
    std::optional<Ground> lastTry;
};

Watch& watch()
{
    static Watch state;
    return state;
}

// The file work of a look runs off the main thread; `then` gets the look on the main thread.
void lookThen(ServiceRegistry& registry, std::function<void(Look)> then)
{
    assertMain();
    // The registry and its context are read here, on the main thread; the worker gets copies and
    // leaves the registry alone.
    std::vector<std::string> tenantIDs;
    for (const auto& [tenantID, service] : registry.tenants())
        tenantIDs.push_back(tenantID);
    globalQueue().async([tenantIDs = std::move(tenantIDs), data = registry.context()->dataDirectoryURL(),
                         keptFiles = registry.context()->keptFilesDirectory(), then = std::move(then)]() mutable {
        auto look = lookAt(tenantIDs, data, keptFiles);
        onMain([look = std::move(look), then = std::move(then)]() mutable { then(std::move(look)); });
    });
}

// Declared early because wakeLater() and moveOn() call each other.
void moveOn(ServiceRegistry& registry, const Look& look);

// One wake on the main queue's clock while anything waits; it rests once nothing does.
void wakeLater(ServiceRegistry& registry)
{
    if (watch().scheduled)
        return;
    watch().scheduled = true;
    mainQueue().after(UnsentSetAside::kRetrySeconds, [registry = &registry] {
        // Cleared before the look, or the branches below could not schedule the next wake.
        watch().scheduled = false;
        lookThen(*registry, [registry](Look look) {
            // No new wake is set, which ends the watch. The old ground is forgotten so that it
            // cannot hold back the first try of a later wait.
            if (!look.waits()) {
                watch().lastTry.reset();
                return;
            }
            // The comparison is with the last try, not the last look, so slow growth over several
            // wakes adds up until it reaches the step.
            if (watch().lastTry && !roomReturned(look.ground, *watch().lastTry)) {
                wakeLater(*registry);
                return;
            }
            moveOn(*registry, look);
        });
    });
}

void tellMovedOn(ServiceRegistry& registry, const ContentKeeper::SetAsideOutcome& outcome)
{
    QV_LOG_INFO(kLogContextDataProvider, "{} of {} file(s) not yet kept at a sign-out were set aside in {}.",
                outcome.keptCount(), outcome.results.size(), X(outcome.folder.string()));
    // A try that kept nothing is only logged, so repeated tries do not show the person a notice
    // each time.
    if (outcome.keptCount() == 0)
        return;
    if (auto notices = registry.uiNotificationManager())
        notices->show(std::to_string(outcome.keptCount()) +
                      " file(s) holding changes not yet sent at an earlier sign-out were kept in " +
                      outcome.folder.string() + ".");
}

void moveOn(ServiceRegistry& registry, const Look& look)
{
    assertMain();
    // The batch under way sets the next wake itself when it ends, so returning here does not stop
    // the watch.
    if (watch().moving || !look.waits())
        return;
    // Recorded before the outcome is known: if something stays behind, later wakes compare with
    // the ground of this try.
    watch().lastTry = look.ground;
    // A removal whose set-aside failed goes through the door again: room may be back.
    for (const auto& tenantID : look.noted)
        ServiceRemoval::tryAgainNoted(tenantID);
    auto data = registry.context()->dataDirectoryURL();
    // No kept folder is made when only noted removals wait, as it would stay empty. That case
    // leaves through the next branch, with a wake to look again.
    auto folder = look.notYetKept.empty() || !data ? std::nullopt : registry.context()->makeKeptFilesFolder("signed out");
    if (!folder) {
        wakeLater(registry);
        return;
    }
    watch().moving = true;
    RemovalCarrier::setAsideInTurn(registry, movesOf(look.notYetKept, *folder, false), *folder,
                                  [registry = &registry, waitingFolder = *data / kNotYetKeptFolder](
                                      ContentKeeper::SetAsideOutcome outcome) {
                                      watch().moving = false;
                                      // Called for its clean-up alone: the new folder goes again
                                      // when nothing was kept in it.
                                      resultOf(outcome, true);
                                      removeIfEmpty(waitingFolder);
                                      tellMovedOn(*registry, outcome);
                                      // Set even when every file was kept: the next look either
                                      // ends the watch or finds what is left.
                                      wakeLater(*registry);
                                  });
}

}  // namespace

void UnsentSetAside::beforeSignOut(ServiceRegistry& registry, UnsentInventory::SignOut signOut, const std::string& why,
                                   std::function<void(Result)> done)
{
    assertMain();
    const auto items = UnsentInventory::toSetAside(UnsentInventory::list(registry), signOut);
    auto data = registry.context()->dataDirectoryURL();
    // `done` runs before this function returns here, so a caller must be ready for an immediate
    // answer.
    if (items.empty() || !data) {
        done({});
        return;
    }
    auto folder = registry.context()->makeKeptFilesFolder("signed out");
    // Without a new folder the moves are still handed over, aimed at the kept-files directory
    // itself, so that there are results from which moveIntoWaiting() can rescue the files.
    const fs::path base = folder.value_or(registry.context()->keptFilesDirectory());
    auto moves = movesOf(items, base, false);
    RemovalCarrier::setAsideInTurn(registry, 
        moves, base,
        [registry = &registry, moves, data = *data, made = folder.has_value(), signOut, why, done = std::move(done)](
            ContentKeeper::SetAsideOutcome outcome) {
            auto result = resultOf(outcome, made);
            QV_LOG_INFO(kLogContextDataProvider,
                        "{} of {} file(s) holding bytes the service has not got were set aside in {} ({}).",
                        result.kept, outcome.results.size(), X(outcome.folder.string()), why);
            // Has to come before the watch starts and before the inventory is asked again, since
            // both find the failed files by looking in the waiting folder.
            result.waitIn = moveIntoWaiting(outcome, moves, data);
            if (result.waitIn)
                UnsentSetAside::watchWhileWaiting(*registry);
            if (result.waitIn)
                QV_LOG_ERROR(kLogContextDataProvider,
                             "{} file(s) holding bytes the service has not got could not be set aside ({}); they "
                             "stay in {}.",
                             result.unkept, why, X(result.waitIn->string()));
            // Asked again: whatever is still listed stays through the removal of the data directory.
            result.spared = UnsentInventory::spared(UnsentInventory::toSetAside(UnsentInventory::list(*registry), signOut));
            done(std::move(result));
        });
}

void UnsentSetAside::copyHeld(ServiceRegistry& registry, const std::string& tenantID, std::function<void(Result)> done)
{
    assertMain();
    // A file of this workspace with a noted failed removal is listed as `FailedSetAside`, so it is
    // not copied here.
    const auto items = whereIs(UnsentInventory::list(registry), Where::Held, tenantID);
    if (items.empty()) {
        done({});
        return;
    }
    auto folder = registry.context()->makeKeptFilesFolder("workspace held");
    // Nothing was copied and nothing needs to move: the originals are still in the downloads
    // folder, so `waitIn` names that and `Not yet kept` is not used.
    if (!folder) {
        Result result;
        result.unkept = items.size();
        result.waitIn = registry.context()->downloadDirectoryURL();
        done(result);
        return;
    }
    RemovalCarrier::setAsideInTurn(registry, movesOf(items, *folder, true), *folder,
                                  [tenantID, downloads = registry.context()->downloadDirectoryURL(),
                                   done = std::move(done)](ContentKeeper::SetAsideOutcome outcome) {
                                      auto result = resultOf(outcome, true);
                                      // The originals stay where they were, copied or not.
                                      if (result.unkept > 0)
                                          result.waitIn = downloads;
                                      QV_LOG_INFO(kLogContextDataProvider,
                                                  "{} of {} unsent file(s) of held workspace {} were copied to {}.",
                                                  result.kept, outcome.results.size(), X(tenantID),
                                                  X(outcome.folder.string()));
                                      done(std::move(result));
                                  });
}

void UnsentSetAside::watchWhileWaiting(ServiceRegistry& registry)
{
    assertMain();
    // What the failure just met is the ground room must come back to.
    lookThen(registry, [registry = &registry](Look look) {
        if (!look.waits())
            return;
        watch().lastTry = look.ground;
        wakeLater(*registry);
    });
}

void UnsentSetAside::moveOnWhatWaits(ServiceRegistry& registry)
{
    assertMain();
    // The ground is not compared with the last try, so this call makes an attempt even when no
    // room came back.
    lookThen(registry, [registry = &registry](Look look) { moveOn(*registry, look); });
}

}  // namespace quorvia
