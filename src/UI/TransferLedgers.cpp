#include "UI/TransferLedgers.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/FTMDownload.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/FileTransferManager/FTMUpload.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Conflicts/ConflictFile.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "UI/ConflictNotifier.h"

namespace quorvia {

namespace {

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
void describeConflict(TransferRow& row, const FileTransferInfo& info)
{
    auto manager = TenantManager::forTenant(info.tenantID());
    auto dao = manager ? manager->dao() : nullptr;
    auto file = dao ? dao->file().objectWithID(info.entityMID(), true) : nullptr;
    auto document = file ? file->document() : nullptr;
    if (!document || !document->hasConflict())
        return;
    const std::string version = std::to_string(document->remoteConflictVersion().value_or(0));
    const std::string author = ConflictNotifier::authorOf(info.tenantID(), document->entityID());
    row.note = localizedFormat("transfer.conflict", "Main", version, author);
    row.detail = localizedFormat("transfer.conflict.tooltip", "Main", version, author, ConflictFile(*file).filename());
}

TransferRow rowOf(const FileTransferInfo& info, TransferDirection direction)
{
    TransferRow row;
    row.entityMID = info.entityMID();
    row.filename = info.filename().value_or("");
    row.tenantName = info.tenantName().value_or("");
    row.status = info.transferStatus();
    row.progress = info.progress();
    if (direction == TransferDirection::Uploads)
        describeConflict(row, info);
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

std::shared_ptr<FileTransferInfo> FileTransferLedgers::info(TransferDirection direction, std::size_t index)
{
    auto* manager = managerFor(registry_, direction);
    if (!manager)
        return nullptr;
    const auto& transfers = manager->ledger().transfers();
    return index < transfers.size() ? transfers[index] : nullptr;
}

std::size_t FileTransferLedgers::rowCount(TransferDirection direction)
{
    auto* manager = managerFor(registry_, direction);
    return manager ? manager->ledger().transfers().size() : 0;
}

std::optional<TransferRow> FileTransferLedgers::row(TransferDirection direction, std::size_t index)
{
    auto found = info(direction, index);
    if (!found)
        return std::nullopt;
    return rowOf(*found, direction);
}

std::optional<TransferRow> FileTransferLedgers::rowFor(TransferDirection direction, const ObjectID& entityMID)
{
    auto* manager = managerFor(registry_, direction);
    if (!manager)
        return std::nullopt;
    for (const auto& transfer : manager->ledger().transfers())
        if (transfer->entityMID() == entityMID)
            return rowOf(*transfer, direction);
    return std::nullopt;
}

std::optional<std::string> FileTransferLedgers::fullPath(TransferDirection direction, std::size_t index)
{
    auto found = info(direction, index);
    return found ? found->fullPath() : std::nullopt;
}

bool FileTransferLedgers::hasTransfersInFlight(TransferDirection direction)
{
    auto* manager = managerFor(registry_, direction);
    return manager && !manager->transfers().empty();
}

std::size_t FileTransferLedgers::transfersCount(TransferDirection direction)
{
    auto* manager = managerFor(registry_, direction);
    return manager ? manager->transfersCount() : 0;
}

void FileTransferLedgers::clearCompletedTransfers(TransferDirection direction)
{
    if (auto* manager = managerFor(registry_, direction))
        manager->ledger().clearCompletedTransfers();
}

}  // namespace quorvia
