#pragma once

#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBIFolder;
class DBLink;
class DBTenant;
class StatusEffectsService;
struct FetchRequest;

// An item of the drive tree below the tenant folder (tenant store); the common base of
// containers and files. Never inserted itself. It gives every item its place (paths), its name
// rules, its visibility and the rules of its desired and current sync status. Main thread only,
// like the main context that holds it.
class DBNode : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DBNode";
    static FetchRequest fetchRequest();

    std::string entityID() const { return stringValue("entityID"); }
    void setEntityID(std::optional<std::string> v) { setString("entityID", std::move(v)); }
    std::string filename() const { return stringValue("filename"); }
    std::optional<std::string> optionalFilename() const { return optionalString("filename"); }
    void setFilename(std::optional<std::string> v) { setString("filename", std::move(v)); }

    std::shared_ptr<DBIFolder> parent() const;
    // Containers also mark their new ancestors mixed. (The tenant's conflicts are computed anew
    // by the observer its manager puts on the store.)
    virtual void setParent(const std::shared_ptr<DBIFolder>& parent);

    int desiredSyncStatus() const { return static_cast<int>(intValue("desiredSyncStatus")); }
    // A non-zero value marks the ancestors mixed. True when that reached the top of the tree:
    // the tenant is then chosen in part too, which the caller's status effects record.
    bool setDesiredSyncStatus(int v);
    int currentSyncStatus() const { return static_cast<int>(intValue("currentSyncStatus")); }
    // Stores the value and tells `effects` the one it replaced; they show the change (the badge,
    // a file's placeholder name, its busy end). The rules below that change statuses tell the
    // `effects` they are given.
    void setCurrentSyncStatus(int v, StatusEffectsService& effects);
    // The stored values alone, without the rules.
    void setPrimitiveDesiredSyncStatus(int v) { setInt("desiredSyncStatus", v); }
    void setPrimitiveCurrentSyncStatus(int v) { setInt("currentSyncStatus", v); }

    bool markedForDeletion() const { return boolValue("markedForDeletion"); }
    void setMarkedForDeletion(bool v) { setBool("markedForDeletion", v); }
    bool markedForUnsync() const { return boolValue("markedForUnsync"); }
    void setMarkedForUnsync(bool v) { setBool("markedForUnsync", v); }
    // The timeline markers: set before the application itself changes the item on the drive, so
    // that the drive's handler only updates local state.
    bool timelineCreated() const { return boolValue("timelineCreated"); }
    void setTimelineCreated(bool v) { setBool("timelineCreated", v); }
    bool timelineRenamed() const { return boolValue("timelineRenamed"); }
    void setTimelineRenamed(bool v) { setBool("timelineRenamed", v); }
    bool timelineMoved() const { return boolValue("timelineMoved"); }
    void setTimelineMoved(bool v) { setBool("timelineMoved", v); }
    bool timelineDeleted() const { return boolValue("timelineDeleted"); }
    void setTimelineDeleted(bool v) { setBool("timelineDeleted", v); }

    std::optional<Date> dateModified() const { return dateValue("dateModified"); }
    void setDateModified(std::optional<Date> v) { setDate("dateModified", v); }

    // Per kind.
    virtual NodeType type() const { return NodeTypeNode; }
    virtual std::optional<std::string> serverID() const { return std::nullopt; }
    virtual std::vector<std::shared_ptr<DBNode>> siblings() const;
    // The siblings that may carry one of these file names (a superset is fine; callers test
    // the names themselves).
    virtual std::vector<std::shared_ptr<DBNode>> siblingsNamed(const std::vector<std::string>& filenames) const;
    // The status the file manager's badge shows, as far as the record knows: a conflict below a
    // container is the file-manager channel's to add.
    virtual int finderSyncStatus() const { return currentSyncStatus(); }
    virtual bool visible() const;
    virtual void didCompleteSyncing(StatusEffectsService&) {}
    virtual void didCompleteUnsyncing(StatusEffectsService&) {}
    virtual void parentDidBecomeUnsynced(StatusEffectsService&) {}
    virtual bool ignoredForUpload() const { return false; }
    virtual std::optional<std::string> localizedEntityName() const { return std::nullopt; }
    virtual std::optional<std::string> publicLinkID() const { return optionalString("linkID"); }
    virtual void setPublicLinkID(std::optional<std::string> linkID) { setString("linkID", std::move(linkID)); }
    virtual std::shared_ptr<DBLink> publicLink() const;
    virtual std::optional<std::string> restURL() const { return std::nullopt; }
    // The application image of the item's kind.
    virtual std::optional<std::string> icon() const { return std::nullopt; }
    virtual std::optional<std::string> nodeOwner() const { return std::nullopt; }
    virtual void setNodeOwner(std::optional<std::string>) {}
    virtual bool belongsToArchivedCollection() const { return false; }

    // Place and paths.
    std::string tenantID() const;
    std::vector<std::shared_ptr<DBNode>> pathNodes() const;
    // Containers from the top down to the parent.
    std::vector<std::shared_ptr<DBIFolder>> ancestors() const;
    std::shared_ptr<DBNode> rootNode() const;
    // "/" and the file names from the top container down to this node; none when a name
    // on the way is missing.
    std::optional<std::string> path() const;
    // "/<tenant folder><path>": the path below the mount folder.
    std::string relativePath() const;
    // The absolute path on the mounted drive.
    std::string fullPath() const;
    bool hasAncestorIn(const std::vector<std::shared_ptr<DBIFolder>>& containers) const;
    std::string description() const;

    // Names.
    std::vector<std::shared_ptr<DBNode>> folderSiblings() const;
    // The name to give this item among its siblings: decomposed, made safe as one path
    // component, and with " (id …)" when a sibling already has it.
    std::string uniqueFilename(const std::string& name) const;
    // The name this item would take in another container.
    std::string uniqueFilenameInContainer(const std::shared_ptr<DBIFolder>& container) const;
    std::string filenameIncludingDocumentIDFor(const std::string& name) const;

    // Status tests.
    bool explicitlySynced() const { return desiredSyncStatus() == DesiredSyncStatusSynced; }
    bool mixed() const { return desiredSyncStatus() == DesiredSyncStatusMixed; }
    bool explicitlySyncedOrMixed() const { return explicitlySynced() || mixed(); }
    // Some ancestor has desired status 1, or the tenant is synced as a whole.
    bool hasSyncedAncestor() const;
    bool synced() const { return explicitlySynced() || hasSyncedAncestor(); }
    bool syncedOrMixed() const { return synced() || mixed(); }
    bool syncInProgress() const;
    // Whether a current status is one of the busy (syncing) states.
    static bool syncInProgress(int status);

    // The first pending transfer of the item: it and its ancestors show the syncing state.
    void enterSyncingState(StatusEffectsService& effects);

protected:
    // The identifier whose last five characters tell apart items of the same name.
    virtual std::string identifierForUniqueName() const { return entityID(); }
    // The tenant's record, as whoever holds the store tells; none when not told.
    std::shared_ptr<DBTenant> tenantRecord() const;
    // Whether the drive shows records without content, as the store's opener tells.
    bool cloudViewEnabled() const;
    // Writes the item's context up to the store file.
    void saveContextToPersistentStore();
};

}  // namespace quorvia
