#pragma once

#include "Platform/ObjectID.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DAOTenant;
class DBDocument;
class DBFile;
class DBNode;
class TenantManager;

// What the write operations do to the mirror, the drive and the user once the server has
// answered; every function runs on the main thread unless it says otherwise.
class DPMirrorAccess {
public:
    static std::shared_ptr<TenantManager> tenantManager(const std::string& tenantID);
    // The tenant's data-access objects on the main context; none for an unknown tenant.
    static std::shared_ptr<DAOTenant> dao(const std::string& tenantID);
    // Saves the tenant's main context up to the store file; false when it could not.
    static bool save(const std::string& tenantID);

    // A server identifier is written into the mirror only when it can also name a local folder.
    static bool isUsableServerID(const std::optional<std::string>& identifier);

    // The desktop notification that tells the user of a refused write.
    static void showUserNotification(const std::string& text);
    // Whether the document's content holds bytes the service has not got (the content keeper's
    // answer): a download must not land over it.
    static bool hasLocalChange(const DBDocument& document);
    // Drops the record from the tenant's sync status registry.
    static void popSyncStatus(const std::string& tenantID, const std::optional<ObjectID>& objectID);

    // Forgets the drive's cached paths below the parent of a mount-relative path.
    static void resetIndexBelowParentOf(const std::string& relativePath);
    // Asks the desktop to look again at the parent folder of an absolute drive path.
    static void refreshParentOf(const std::string& fullPath);
    // The same for the tenant's folder on the drive.
    static void refreshTenantFolder(const std::string& tenantID);
    // Asks the file-manager channel to queue the node's badge.
    static void updateBadge(const std::shared_ptr<DBNode>& node);

    // Marks the files deleted by the timeline, saves, and removes them through the drive on
    // "VFS-Queue", so that the desktop sees the removal; `done` runs after the last removal (on
    // that queue), or at once when the drive is not mounted. `operation` names the request in
    // the log lines.
    static void removeThroughDrive(const std::string& tenantID, const std::vector<std::shared_ptr<DBFile>>& files,
                                   const std::string& operation, std::function<void()> done);
};

}  // namespace quorvia
