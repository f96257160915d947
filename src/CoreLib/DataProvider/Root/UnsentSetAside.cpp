#include "CoreLib/DataProvider/Root/UnsentSetAside.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/RemovalCarrier.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

using Item = UnsentInventory::Item;
using Where = UnsentInventory::Where;

std::vector<ContentKeeper::SetAsideItem> movesOf(const std::vector<Item>& items, const fs::path& base, bool copyOnly)
{
    std::vector<ContentKeeper::SetAsideItem> moves;
    for (const auto& item : items)
        for (const auto& piece : item.pieces)
            moves.push_back({piece.name, piece.from, item.content, base / piece.below, copyOnly});
    return moves;
}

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
        if (result.kept() || result.missing)
            continue;
        stayed = true;
        if (within(result.from, waiting))
            continue;
        const fs::path folder = waiting / moves[i].folder.lexically_relative(outcome.folder);
        std::error_code error;
        fs::create_directories(folder, error);
        fs::permissions(waiting, fs::perms::owner_all, error);
        fs::path target = folder / moves[i].name;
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
    if (result.kept > 0)
        result.keptIn = outcome.folder;
    else if (madeFolder)
        removeIfEmpty(outcome.folder);
    return result;
}

// Main thread; while something waits, the timer runs at most this many times from a trigger.
constexpr int kRetries = 60;
int retriesLeft = 0;
bool moving = false;
bool scheduled = false;

bool somethingWaits(ServiceRegistry& registry)
{
    for (const auto& [tenantID, service] : registry.tenants())
        if (!ServiceRemoval::notedFileIDs(tenantID).empty())
            return true;
    auto data = registry.context()->dataDirectoryURL();
    return data && !whereIs(UnsentInventory::listOnDisk(*data), Where::NotYetKept).empty();
}

void moveOn(ServiceRegistry& registry);

void scheduleAgain(ServiceRegistry& registry)
{
    if (scheduled || retriesLeft <= 0 || !somethingWaits(registry))
        return;
    --retriesLeft;
    scheduled = true;
    mainQueue().after(UnsentSetAside::kRetrySeconds, [registry = &registry] {
        scheduled = false;
        moveOn(*registry);
    });
}

void tellMovedOn(ServiceRegistry& registry, const ContentKeeper::SetAsideOutcome& outcome)
{
    QV_LOG_INFO(kLogContextDataProvider, "{} of {} file(s) not yet kept at a sign-out were set aside in {}.",
                outcome.keptCount(), outcome.results.size(), X(outcome.folder.string()));
    if (outcome.keptCount() == 0)
        return;
    if (auto notices = registry.uiNotificationManager())
        notices->show(std::to_string(outcome.keptCount()) +
                      " file(s) holding changes not yet sent at an earlier sign-out were kept in " +
                      outcome.folder.string() + ".");
}

void moveOn(ServiceRegistry& registry)
{
    assertMain();
    if (moving)
        return;
    // A removal whose set-aside failed goes through the door again: room may be back.
    for (const auto& [tenantID, service] : registry.tenants())
        if (!ServiceRemoval::notedFileIDs(tenantID).empty())
            ServiceRemoval::tryAgainNoted(tenantID);
    auto data = registry.context()->dataDirectoryURL();
    const auto waiting = data ? whereIs(UnsentInventory::listOnDisk(*data), Where::NotYetKept) : std::vector<Item>();
    auto folder = waiting.empty() ? std::nullopt : registry.context()->makeKeptFilesFolder("signed out");
    if (!folder) {
        scheduleAgain(registry);
        return;
    }
    moving = true;
    RemovalCarrier::setAsideInTurn(registry, movesOf(waiting, *folder, false), *folder,
                                  [registry = &registry, waitingFolder = *data / kNotYetKeptFolder](
                                      ContentKeeper::SetAsideOutcome outcome) {
                                      moving = false;
                                      resultOf(outcome, true);
                                      removeIfEmpty(waitingFolder);
                                      tellMovedOn(*registry, outcome);
                                      scheduleAgain(*registry);
                                  });
}

}  // namespace

void UnsentSetAside::beforeSignOut(ServiceRegistry& registry, UnsentInventory::SignOut signOut, const std::string& why,
                                   std::function<void(Result)> done)
{
    assertMain();
    const auto items = UnsentInventory::toSetAside(UnsentInventory::list(registry), signOut);
    auto data = registry.context()->dataDirectoryURL();
    if (items.empty() || !data) {
        done({});
        return;
    }
    auto folder = registry.context()->makeKeptFilesFolder("signed out");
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
    const auto items = whereIs(UnsentInventory::list(registry), Where::Held, tenantID);
    if (items.empty()) {
        done({});
        return;
    }
    auto folder = registry.context()->makeKeptFilesFolder("workspace held");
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
    retriesLeft = kRetries;
    scheduleAgain(registry);
}

void UnsentSetAside::moveOnWhatWaits(ServiceRegistry& registry)
{
    assertMain();
    retriesLeft = kRetries;
    moveOn(registry);
}

}  // namespace quorvia
