#pragma once

#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Persistence/DBDocument.h"

#include <memory>
#include <string>

namespace quorvia {

class DAOTenant;
class DBFile;
class FinderService;
class NotificationCenter;
class ServiceRegistry;
class SyncStatusManager;
class TenantManager;
class VFSService;
class WorkspaceService;

// What a change of sync status means outside the records: the drive's path index, the tenant's
// registry of items in flight, the placeholder names on the drive (through `DriveEcho`), the
// badges of the file-manager channel, the desktop's refresh and the tenant's own status in the
// general store. The records only hold and check the status; whoever changes it does so through
// this, or hands this to the records' rules, which tell it each status they change. Made with
// its collaborators, any of which may be absent (the effect it serves is then left out); it
// looks nothing up. Main thread only.
class SyncStatusEffects : public StatusEffectsService {
public:
    // `tenant` gives the tenant's record and its store.
    SyncStatusEffects(std::string tenantID, std::shared_ptr<DAOTenant> dao, std::shared_ptr<SyncStatusManager> inFlight,
                      std::shared_ptr<VFSService> drive, std::shared_ptr<WorkspaceService> desktop,
                      std::shared_ptr<FinderService> finder = nullptr, const std::shared_ptr<TenantManager>& tenant = nullptr,
                      NotificationCenter* center = nullptr);
    // The tenant's data-access objects and registry read from its manager when used (both may be
    // replaced, and the manager may be making them when a record hands a change over).
    SyncStatusEffects(const std::shared_ptr<TenantManager>& tenant, std::shared_ptr<VFSService> drive,
                      std::shared_ptr<WorkspaceService> desktop, std::shared_ptr<FinderService> finder,
                      NotificationCenter* center = nullptr);
    // The effects of a tenant of `registry` over its drive, desktop refresh and file-manager
    // channel. A tenant without a manager (a store opened alone) changes state only: its
    // records' status changes show nowhere.
    static SyncStatusEffects forTenant(const std::string& tenantID, ServiceRegistry& registry);
    // The effects of each tenant of `registry`, made when asked for.
    static StatusEffectsOf ofTenants(ServiceRegistry& registry);

    // The item's current status, and what it shows.
    void setCurrentSyncStatus(const std::shared_ptr<DBNode>& node, int status);

    // Sets the node's desired status by the records' rules; when the choice reached the top of
    // the tree, the tenant, unless synced or mixed already, becomes mixed and its store is saved.
    void setDesiredSyncStatus(const std::shared_ptr<DBNode>& node, int value);

    // The outcome of a transfer of the document, on every appearance given: their state, then
    // the drive and the registry. Does not save.
    void documentTransferred(const std::shared_ptr<DBDocument>& document, int status);
    void documentTransferred(const std::shared_ptr<DBDocument>& document, int status, const DBDocument::Files& files);

    void currentSyncStatusChanged(const std::shared_ptr<DBNode>& node, int previous) override;
    void tenantStatusChanged(const std::shared_ptr<DBTenant>& tenant) override;

private:
    // The file left its busy state: announced with its document, whose other files may still be
    // busy, so that work held back meanwhile may go on.
    void busyEnded(const std::shared_ptr<DBFile>& file);
    // A choice below the tenant reached the top of its tree.
    void topChosen();
    // A file the drive shows under its real name lost its content: it takes its placeholder name.
    void contentLeft(const std::shared_ptr<DBFile>& file);
    // A placeholder whose content arrived takes its real name on the drive.
    void removePlaceholderName(const std::shared_ptr<DBFile>& file);
    std::shared_ptr<DAOTenant> dao() const;
    std::shared_ptr<SyncStatusManager> inFlight() const;

    std::string tenantID_;
    std::weak_ptr<TenantManager> tenant_;
    std::shared_ptr<DAOTenant> dao_;
    std::shared_ptr<SyncStatusManager> inFlight_;
    std::shared_ptr<VFSService> drive_;
    std::shared_ptr<WorkspaceService> desktop_;
    std::shared_ptr<FinderService> finder_;
    NotificationCenter* center_ = nullptr;
    bool managed_ = true;  // false for a tenant without a manager
};

}  // namespace quorvia
