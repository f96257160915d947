#pragma once

#include "CoreLib/Persistence/DBDocument.h"

#include <memory>
#include <string>

namespace quorvia {

class DAOTenant;
class DBFile;
class SyncStatusManager;
class VFSService;
class WorkspaceService;

// What a change of sync status means outside the records: the drive's path index, the tenant's
// registry of items in flight, the placeholder names on the drive (through `DriveEcho`) and the
// desktop's refresh. The records only hold and check the status; whoever changes it calls this
// afterwards. Made by the caller with the tenant's collaborators, any of which may be absent
// (the effect it serves is then left out). Main thread only.
class SyncStatusEffects {
public:
    SyncStatusEffects(std::string tenantID, std::shared_ptr<DAOTenant> dao, std::shared_ptr<SyncStatusManager> inFlight,
                      std::shared_ptr<VFSService> drive, std::shared_ptr<WorkspaceService> desktop);

    // The outcome of a transfer of the document, on every appearance given: their state, then
    // the drive and the registry. Does not save.
    void documentTransferred(const std::shared_ptr<DBDocument>& document, int status);
    void documentTransferred(const std::shared_ptr<DBDocument>& document, int status, const DBDocument::Files& files);

private:
    // A placeholder whose content arrived takes its real name on the drive.
    void removePlaceholderName(const std::shared_ptr<DBFile>& file);

    std::string tenantID_;
    std::shared_ptr<DAOTenant> dao_;
    std::shared_ptr<SyncStatusManager> inFlight_;
    std::shared_ptr<VFSService> drive_;
    std::shared_ptr<WorkspaceService> desktop_;
};

}  // namespace quorvia
