/*
 * Assembles the rows of a transfer list from up to three sources, in this order: uploads not yet
 * started, the ledger's entries, and open conflicts the ledger does not list. Downloads have
 * ledger rows only. rowCount, row and fullPath must agree on that order, since an index means a
 * position in the joined list. Nothing is cached here, so the sources are read again at each call
 * and an index holds only until one of them changes.
 */
#include "UI/TransferLedgers.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/FTMDownload.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/FileTransferManager/FTMUpload.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Conflicts/ConflictFile.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "UI/ConflictNotifier.h"

#include <set>

namespace quorvia {

namespace {

// Returns a borrowed pointer, or null when the registry has no FileTransferManager. Callers test
// it and treat null as an empty ledger.
FTMAbstract* managerFor(ServiceRegistry& registry, TransferDirection direction)
{
    auto transfers = std::dynamic_pointer_cast<FileTransferManager>(registry.fileTransferManager());
    if (!transfers)
        return nullptr;
    if (direction == TransferDirection::Uploads)
        return transfers->uploadManager().get();
    return transfers->downloadManager().get();
}

// An upload row whose document is in conflict names the other version and who made it.
void describeConflict(TransferRow& row, const std::string& tenantID, const DBFile& file)
{
    // A file without a document, or whose document has no conflict, leaves the row as it was.
    auto document = file.document();
    if (!document || !document->hasConflict())
        return;
    const std::string version = std::to_string(document->remoteConflictVersion().value_or(0));
    const std::string author = ConflictNotifier::authorOf(tenantID, document->entityID());
    row.conflict = true;
    row.note = localizedFormat("transfer.conflict", "Main", version, author);
    row.detail = localizedFormat("transfer.conflict.tooltip", "Main", version, author, ConflictFile(file).filename());
}

// Fills the row from the transfer's own record first, then corrects the name from the tenant's
// database and marks the row gone when the object is no longer found there.
TransferRow rowOf(const FileTransferInfo& info, TransferDirection direction)
{
    TransferRow row;
    row.entityMID = info.entityMID();
    row.filename = info.filename().value_or("");
    row.tenantName = info.tenantName().value_or("");
    row.status = info.transferStatus();
    row.progress = info.progress();
    row.upload = direction == TransferDirection::Uploads;
    // Whether it waits and why, as the transfer's record says.
    row.waiting = info.wait().has_value();
    row.reason = row.waiting ? info.waitInWords() : info.failureReason();
    // Cuts the fixed prefix from the state text: "kept in Reports" gives "Reports". This relies on
    // the text starting with that prefix whenever keptIn is not empty; substr throws if the text
    // is shorter than the prefix.
    if (!info.keptIn().empty())
        row.keptIn = info.stateInWords().substr(std::string("kept in ").size());
    row.theirsTaken = info.theirsTaken();
    // The row names the file as it is called now: it may have been renamed, or deleted, since.
    auto manager = TenantManager::forTenant(info.tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    // Without a database the row keeps the recorded name and is not marked gone, because nothing
    // could be looked up.
    if (!dao)
        return row;
    // For an upload the ID names a file, for a download a document, so the two are looked up in
    // different tables.
    if (row.upload) {
        auto file = dao->file().objectWithID(info.entityMID(), true);
        if (!file) {
            // The service's version taken may come to the drive as a record of its own.
            row.gone = !row.theirsTaken;
            return row;
        }
        row.filename = file->displayName();
        describeConflict(row, info.tenantID(), *file);
        return row;
    }
    auto document = dao->document().objectWithID(info.entityMID(), true);
    if (!document) {
        row.gone = true;
        return row;
    }
    // The first file's display name is preferred, then the document's name. If neither is there,
    // the name from the transfer's record stays.
    const auto files = document->files();
    if (!files.empty() && files.front())
        row.filename = files.front()->displayName();
    else if (!document->name().empty())
        row.filename = document->name();
    return row;
}

// The files of open conflicts that the upload ledger does not list (it starts empty at every
// start): their rows follow the ledger's, so that a conflict keeps its row over a restart.
std::vector<std::pair<std::string, std::shared_ptr<DBFile>>> unlistedConflicts(ServiceRegistry& registry,
                                                                               const FTMLedger* ledger)
{
    std::vector<std::pair<std::string, std::shared_ptr<DBFile>>> found;
    // Filled at the first open conflict, so the ledger is not walked when there are none, and then
    // reused for the remaining tenants.
    std::optional<std::set<ObjectID>> listed;
    for (const auto& [tenantID, service] : registry.tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto conflicts = manager ? std::dynamic_pointer_cast<ConflictManager>(manager->conflictManager()) : nullptr;
        if (!conflicts || !conflicts->hasConflicts())
            continue;
        for (const auto& conflict : conflicts->conflicts()) {
            if (!listed) {
                listed.emplace();
                if (ledger)
                    for (const auto& transfer : ledger->transfers())
                        listed->insert(transfer->entityMID());
            }
            if (listed->contains(conflict->fileMID()))
                continue;
            // Conflicts whose file cannot be found are dropped. Callers dereference the file
            // without a test, so no null may enter the list.
            if (auto file = conflict->file())
                found.emplace_back(tenantID, std::move(file));
        }
    }
    return found;
}

// Presents an upload that has not started as queued and waiting, with its reason. If the tenant,
// its database or the file is missing, the row is marked gone and has no filename.
TransferRow unsentRow(const UnsentUpload& unsent)
{
    TransferRow row;
    row.entityMID = unsent.fileMID;
    row.status = FileTransferStatusQueued;
    row.waiting = true;
    row.reason = unsent.reason;
    auto manager = TenantManager::forTenant(unsent.tenantID);
    row.tenantName = manager ? manager->name() : std::string();
    auto dao = manager ? manager->dao() : nullptr;
    auto file = dao ? dao->file().objectWithID(unsent.fileMID, true) : nullptr;
    if (file)
        row.filename = file->displayName();
    else
        row.gone = true;
    return row;
}

// Such a conflict has no transfer record, so the row is given the failed status and
// describeConflict adds the note.
TransferRow conflictRow(const std::string& tenantID, const DBFile& file)
{
    TransferRow row;
    row.entityMID = file.objectID();
    row.filename = file.displayName();
    auto manager = TenantManager::forTenant(tenantID);
    row.tenantName = manager ? manager->name() : std::string();
    row.status = FileTransferStatusFailed;
    describeConflict(row, tenantID, file);
    return row;
}

}  // namespace

std::optional<TransferDirection> TransferLedgers::directionNamed(const std::string& ledger)
{
    if (ledger == "upload")
        return TransferDirection::Uploads;
    if (ledger == "download")
        return TransferDirection::Downloads;
    return std::nullopt;
}

// The index counts ledger entries only; row and fullPath subtract the unsent uploads before
// calling. Past the end, or without a manager, the result is null.
std::shared_ptr<FileTransferInfo> FileTransferLedgers::info(TransferDirection direction, std::size_t index)
{
    auto* manager = managerFor(registry_, direction);
    if (!manager)
        return nullptr;
    const auto& transfers = manager->ledger().transfers();
    return index < transfers.size() ? transfers[index] : nullptr;
}

std::size_t FileTransferLedgers::ledgerCount(TransferDirection direction)
{
    auto* manager = managerFor(registry_, direction);
    return manager ? manager->ledger().transfers().size() : 0;
}

// Lists waiting uploads, less those whose file has a transfer in progress. With A and B waiting
// and A being sent, only B remains. A ledger entry that is not in progress removes nothing, so
// that file can have both an unsent row and a ledger row.
std::vector<UnsentUpload> FileTransferLedgers::unsentBeyond(TransferDirection direction)
{
    if (direction != TransferDirection::Uploads)
        return {};
    auto vfs = registry_.vfs();
    auto waiting = vfs ? vfs->uploadsNotStarted() : std::vector<UnsentUpload>{};
    if (waiting.empty())
        return waiting;
    // A file whose upload is under way shows in its ledger row; its next save follows it.
    std::set<ObjectID> underWay;
    if (auto* manager = managerFor(registry_, direction))
        for (const auto& transfer : manager->ledger().transfers())
            if (transfer->transferInProgress())
                underWay.insert(transfer->entityMID());
    if (!underWay.empty())
        std::erase_if(waiting, [&](const UnsentUpload& unsent) { return underWay.contains(unsent.fileMID); });
    return waiting;
}

std::vector<std::pair<std::string, std::shared_ptr<DBFile>>> FileTransferLedgers::conflictsBeyond(TransferDirection direction)
{
    if (direction != TransferDirection::Uploads)
        return {};
    auto* manager = managerFor(registry_, direction);
    // Without a manager there is no ledger to compare with, and each open conflict whose file is
    // found is returned.
    return unlistedConflicts(registry_, manager ? &manager->ledger() : nullptr);
}

std::size_t FileTransferLedgers::rowCount(TransferDirection direction)
{
    // Has to add up the same three sources that row walks through, or indexes would miss rows or
    // run past the end.
    return unsentBeyond(direction).size() + ledgerCount(direction) + conflictsBeyond(direction).size();
}

// With 2 unsent uploads, 3 ledger entries and 1 conflict, index 1 is the second unsent upload.
// Index 4 becomes 2 and gives the third ledger entry. Index 5 becomes 3, which is past the ledger,
// and 3 - 3 = 0 gives the conflict.
std::optional<TransferRow> FileTransferLedgers::row(TransferDirection direction, std::size_t index)
{
    const auto unsent = unsentBeyond(direction);
    if (index < unsent.size())
        return unsentRow(unsent[index]);
    // Cannot wrap below zero, because smaller indexes have returned above.
    index -= unsent.size();
    if (auto found = info(direction, index))
        return rowOf(*found, direction);
    const std::size_t listed = ledgerCount(direction);
    // A position inside the ledger without an entry yields no row. Returning here also keeps the
    // unsigned subtraction below from wrapping.
    if (index < listed)
        return std::nullopt;
    const auto beyond = conflictsBeyond(direction);
    if (index - listed >= beyond.size())
        return std::nullopt;
    return conflictRow(beyond[index - listed].first, *beyond[index - listed].second);
}

// Searches the ledger before the unsent uploads, the reverse of the order in row. A file found in
// both therefore gets its ledger row, and the first match in the ledger wins.
std::optional<TransferRow> FileTransferLedgers::rowFor(TransferDirection direction, const ObjectID& entityMID)
{
    if (auto* manager = managerFor(registry_, direction))
        for (const auto& transfer : manager->ledger().transfers())
            if (transfer->entityMID() == entityMID)
                return rowOf(*transfer, direction);
    for (const auto& unsent : unsentBeyond(direction))
        if (unsent.fileMID == entityMID)
            return unsentRow(unsent);
    for (const auto& [tenantID, file] : conflictsBeyond(direction))
        if (file->objectID() == entityMID)
            return conflictRow(tenantID, *file);
    return std::nullopt;
}

// Resolves the index as row does, so both must change together. An unsent upload whose file cannot
// be found has no path.
std::optional<std::string> FileTransferLedgers::fullPath(TransferDirection direction, std::size_t index)
{
    const auto unsent = unsentBeyond(direction);
    if (index < unsent.size()) {
        auto manager = TenantManager::forTenant(unsent[index].tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        auto file = dao ? dao->file().objectWithID(unsent[index].fileMID, true) : nullptr;
        if (!file)
            return std::nullopt;
        return file->fullPath();
    }
    index -= unsent.size();
    if (auto found = info(direction, index))
        return found->fullPath();
    const std::size_t listed = ledgerCount(direction);
    const auto beyond = conflictsBeyond(direction);
    // The first test must stay first: it keeps index - listed from wrapping when the index lies
    // inside the ledger.
    if (index < listed || index - listed >= beyond.size())
        return std::nullopt;
    return beyond[index - listed].second->fullPath();
}

bool FileTransferLedgers::hasTransfersInFlight(TransferDirection direction)
{
    auto* manager = managerFor(registry_, direction);
    // Asks the manager's own transfers rather than its ledger, which also holds entries no longer
    // in progress. Uploads still waiting to start count as in flight too.
    return (manager && !manager->transfers().empty()) || !unsentBeyond(direction).empty();
}

std::size_t FileTransferLedgers::transfersCount(TransferDirection direction)
{
    auto* manager = managerFor(registry_, direction);
    return (manager ? manager->transfersCount() : 0) + unsentBeyond(direction).size();
}

void FileTransferLedgers::clearCompletedTransfers(TransferDirection direction)
{
    // Only the ledger is cleared, so unsent uploads keep their rows. An open conflict whose entry
    // leaves the ledger is then picked up by conflictsBeyond and still has a row.
    if (auto* manager = managerFor(registry_, direction))
        manager->ledger().clearCompletedTransfers();
}

}  // namespace quorvia
