#include "UI/TransferLedgers.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/FileTransferManager/FTMDownload.h"
#include "CoreLib/FileTransferManager/FTMLedger.h"
#include "CoreLib/FileTransferManager/FTMUpload.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"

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

TransferRow rowOf(const FileTransferInfo& info)
{
    return {info.entityMID(), info.filename().value_or(""), info.tenantName().value_or(""), info.transferStatus(),
            info.progress()};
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
    return rowOf(*found);
}

std::optional<TransferRow> FileTransferLedgers::rowFor(TransferDirection direction, const ObjectID& entityMID)
{
    auto* manager = managerFor(registry_, direction);
    if (!manager)
        return std::nullopt;
    for (const auto& transfer : manager->ledger().transfers())
        if (transfer->entityMID() == entityMID)
            return rowOf(*transfer);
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
