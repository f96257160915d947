#pragma once

#include "CoreLib/Persistence/DBNode.h"

namespace quorvia {

class DBFile;
class DBFolder;
class DBLink;

// A container: a collection or a folder. Never inserted itself. Keeps the sync status of
// containers consistent: children report upward (`childBecameSynced`, `childBecameUnsynced`), a
// container informs its contents downward (`parentDidBecomeUnsynced`, `parentDidBecomeMixed`)
// and the top-level container hands over to its tenant record.
class DBIFolder : public DBNode {
public:
    static constexpr const char* kEntityName = "DBIFolder";
    static FetchRequest fetchRequest();

    std::string name() const { return stringValue("name"); }
    void setName(std::optional<std::string> v) { setString("name", std::move(v)); }

    std::vector<std::shared_ptr<DBNode>> children() const;
    // The children with one of these file names, found through the store's index rather than
    // by reading every child.
    std::vector<std::shared_ptr<DBNode>> childrenNamed(const std::vector<std::string>& filenames) const;
    void addChildrenObject(const std::shared_ptr<DBNode>& child);
    void removeChildrenObject(const std::shared_ptr<DBNode>& child);

    bool root() const { return boolValue("root"); }
    void setRoot(bool v) { setBool("root", v); }
    bool shared() const { return boolValue("shared"); }
    void setShared(bool v) { setBool("shared", v); }
    bool hasChildren() const { return boolValue("hasChildren"); }
    void setHasChildren(bool v) { setBool("hasChildren", v); }
    // Chosen to be kept offline, and its last fetch could not finish: chosen again, it is fetched
    // again (kept in the store, so a restart still knows).
    bool keepOfflineUnfinished() const { return boolValue("keepOfflineUnfinished"); }
    void setKeepOfflineUnfinished(bool v) { setBool("keepOfflineUnfinished", v); }
    bool childrenFetched() const { return boolValue("childrenFetched"); }
    void setChildrenFetched(bool v) { setBool("childrenFetched", v); }
    std::optional<std::string> linkID() const { return optionalString("linkID"); }
    void setLinkID(std::optional<std::string> v) { setString("linkID", std::move(v)); }
    std::shared_ptr<DBLink> link() const;
    void setLink(const std::shared_ptr<DBLink>& link);
    std::optional<std::string> preserveMarker() const { return optionalString("preserveMarker"); }
    void setPreserveMarker(std::optional<std::string> v) { setString("preserveMarker", std::move(v)); }
    std::optional<Date> dateCreated() const { return dateValue("dateCreated"); }
    void setDateCreated(std::optional<Date> v) { setDate("dateCreated", v); }

    // Contents, recomputed at every call.
    std::vector<std::shared_ptr<DBFile>> files() const;
    std::vector<std::shared_ptr<DBFolder>> folders() const;
    // Without items marked for deletion and without AppleDouble files.
    std::vector<std::shared_ptr<DBNode>> notDeletedChildren() const;
    std::vector<std::shared_ptr<DBNode>> notAppleDoubleChildren() const;
    std::vector<std::shared_ptr<DBFile>> notAppleDoubleFiles() const;
    std::vector<std::shared_ptr<DBFile>> filesRecursive() const;
    std::vector<std::shared_ptr<DBFolder>> foldersRecursive() const;
    std::vector<std::shared_ptr<DBNode>> nodesRecursive() const;
    std::vector<std::shared_ptr<DBFile>> notAppleDoubleFilesRecursive() const;
    bool hasSyncedOrMixedChild() const;

    // The check-box state in the sync-selection browser.
    int desiredSyncStatusUI() const;

    // Status changes; main thread.
    void childBecameSynced(StatusEffectsService& effects);
    void childBecameUnsynced(StatusEffectsService& effects);
    void parentDidBecomeMixed(StatusEffectsService& effects);
    void setSyncedStatusForEmptyContainers(StatusEffectsService& effects);

    std::optional<std::string> serverID() const override { return entityID(); }
    // What releasing the container from offline use sets in the mirror (its tree's statuses, and
    // the files chosen inside it) and saves; the sync manager's part is the caller's.
    void unsync(StatusEffectsService& effects);
    void didCompleteSyncing(StatusEffectsService& effects) override;
    void didCompleteUnsyncing(StatusEffectsService& effects) override;
    void parentDidBecomeUnsynced(StatusEffectsService& effects) override;
    bool ignoredForUpload() const override;
    void setParent(const std::shared_ptr<DBIFolder>& parent) override;
    void willSave() override;

protected:
    // Every other top-level container of the store, those marked for deletion included.
    std::vector<std::shared_ptr<DBNode>> otherTopLevelContainers() const;
};

}  // namespace quorvia
