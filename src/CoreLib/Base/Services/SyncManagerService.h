#pragma once

#include "Platform/ObjectID.h"

#include <memory>
#include <set>
#include <string>

namespace quorvia {

class DBFile;
class DBIFolder;
class SyncStatusManager;

// What the application core and the records need of a tenant's offline synchronisation
// `SyncManager`, which owns the tenant's sync status registry.
class SyncManagerService {
public:
    virtual ~SyncManagerService() = default;
    // The tenant's one registry, made on first use.
    virtual std::shared_ptr<SyncStatusManager> statusManager() = 0;
    // Whether the registry holds a node with a transfer or drive command in flight.
    virtual bool isSyncInProgress() = 0;
    // A deleted node's pending items leave the registry at once.
    virtual void nodeDeleted(const ObjectID& objectID) = 0;
    // Removes its observers and the tenant's downloaded content.
    virtual void tearDown() = 0;

    // The whole tenant, as chosen in the sync selection.
    virtual void syncTenant() = 0;
    virtual void syncCollection(const std::string& collectionID) = 0;
    virtual void unsyncCollection(const std::string& collectionID) = 0;
    virtual void syncFolder(const std::string& folderID, bool markAsSynced) = 0;
    virtual void unsyncFolder(const std::string& folderID) = 0;
    virtual void syncFile(const std::shared_ptr<DBFile>& file) = 0;
    virtual void unsyncFile(const std::shared_ptr<DBFile>& file) = 0;
    virtual void unsyncTenantIncludingExplicitlySyncedNodes(bool includingExplicitlySynced) = 0;
    // Forgets the downloaded versions of these documents and removes their local data files.
    virtual void deleteDocumentsData(const std::set<std::string>& /*documentIDs*/) {}
    // Fetches what a container newly on the drive holds (its folders and documents).
    virtual void fetchDataForIFolder(const std::shared_ptr<DBIFolder>&) {}
};

}  // namespace quorvia
