#pragma once

#include "CoreLib/FileTransferManager/FileTransferInfo.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class ServiceRegistry;

enum class TransferDirection { Uploads = 0, Downloads = 1 };

// One ledger row as the transfer list shows it.
struct TransferRow {
    ObjectID entityMID;
    std::string filename;
    std::string tenantName;
    FileTransferStatus status = FileTransferStatusQueued;
    double progress = 0;
    // What happened to the transfer, in words, when its result icon alone would not say it (an
    // upload whose document met another version): shown after the tenant name; `detail` is
    // the row's tooltip.
    std::string note;
    std::string detail;
};

// The two transfer ledgers and the transfers in flight, as the transfer list reads them. Main
// thread only.
class TransferLedgers {
public:
    virtual ~TransferLedgers() = default;
    virtual std::size_t rowCount(TransferDirection direction) = 0;
    virtual std::optional<TransferRow> row(TransferDirection direction, std::size_t index) = 0;
    virtual std::optional<TransferRow> rowFor(TransferDirection direction, const ObjectID& entityMID) = 0;
    // The file's path on the drive; nothing when it has no local file.
    virtual std::optional<std::string> fullPath(TransferDirection direction, std::size_t index) = 0;
    // Whether the manager's table of transfers in flight holds any, and its count.
    virtual bool hasTransfersInFlight(TransferDirection direction) = 0;
    virtual std::size_t transfersCount(TransferDirection direction) = 0;
    // Keeps only queued and running rows.
    virtual void clearCompletedTransfers(TransferDirection direction) = 0;

    // The "ledger" value of the ledger notifications.
    static std::optional<TransferDirection> directionNamed(const std::string& ledger);
};

// The file-transfer manager's ledgers, found through the registry at each call (a logout
// replaces the manager).
class FileTransferLedgers : public TransferLedgers {
public:
    explicit FileTransferLedgers(ServiceRegistry& registry) : registry_(registry) {}

    std::size_t rowCount(TransferDirection direction) override;
    std::optional<TransferRow> row(TransferDirection direction, std::size_t index) override;
    std::optional<TransferRow> rowFor(TransferDirection direction, const ObjectID& entityMID) override;
    std::optional<std::string> fullPath(TransferDirection direction, std::size_t index) override;
    bool hasTransfersInFlight(TransferDirection direction) override;
    std::size_t transfersCount(TransferDirection direction) override;
    void clearCompletedTransfers(TransferDirection direction) override;

private:
    std::shared_ptr<FileTransferInfo> info(TransferDirection direction, std::size_t index);

    ServiceRegistry& registry_;
};

}  // namespace quorvia
