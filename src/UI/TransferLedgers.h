#pragma once

#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/FileTransferManager/FileTransferInfo.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

class DBFile;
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
    // The document waits beside another version (`note` says which and by whom).
    bool conflict = false;
    // The transfer in progress waits (between attempts, or for the service) instead of sending.
    bool waiting = false;
    // Why a transfer waits or failed, in words; empty when nothing says.
    std::string reason;
    bool upload = true;
    // Where its bytes were set aside ("~/…"), when they were; the row then reads so.
    std::string keptIn;
    // The person took the service's version of the conflict its upload met.
    bool theirsTaken = false;
    // The file is no longer on the drive (deleted since); `filename` is its last name.
    bool gone = false;
};

// The one state a row shows, with its mark and its words.
enum class TransferState { Waiting, Sending, Conflict, Failed, Done };
TransferState transferState(const TransferRow& row);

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
    // Whether the manager's table of transfers in flight holds any, and its count; uploads count
    // also the drive's saves that wait unsent.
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
    std::size_t ledgerCount(TransferDirection direction);
    // The drive's saves waiting unsent whose file has no upload under way: rows of their own
    // before the ledger's, so that work made while the service is away shows as waiting.
    std::vector<UnsentUpload> unsentBeyond(TransferDirection direction);
    // Open conflicts whose file has no upload row (a restart empties the ledger): rows of their
    // own after the ledger's.
    std::vector<std::pair<std::string, std::shared_ptr<DBFile>>> conflictsBeyond(TransferDirection direction);

    ServiceRegistry& registry_;
};

}  // namespace quorvia
