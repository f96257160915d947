#pragma once

#include "CoreLib/Persistence/MirrorTypes.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBIFolder;
struct FetchRequest;

// An item of the drive tree below the tenant folder (tenant store); the common base of
// containers and files. Never inserted itself.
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
    void setParent(const std::shared_ptr<DBIFolder>& parent);

    int desiredSyncStatus() const { return static_cast<int>(intValue("desiredSyncStatus")); }
    void setDesiredSyncStatus(int v) { setInt("desiredSyncStatus", v); }
    int currentSyncStatus() const { return static_cast<int>(intValue("currentSyncStatus")); }
    void setCurrentSyncStatus(int v) { setInt("currentSyncStatus", v); }

    bool markedForDeletion() const { return boolValue("markedForDeletion"); }
    void setMarkedForDeletion(bool v) { setBool("markedForDeletion", v); }
    bool markedForUnsync() const { return boolValue("markedForUnsync"); }
    void setMarkedForUnsync(bool v) { setBool("markedForUnsync", v); }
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

    virtual NodeType type() const { return NodeTypeNode; }
    // The tenant of the record's store.
    std::string tenantID() const;

    // Desired status 1 or -1.
    bool explicitlySyncedOrMixed() const;
    // Some ancestor has desired status 1.
    bool hasSyncedAncestor() const;

    // Containers from the top down to the parent.
    std::vector<std::shared_ptr<DBIFolder>> ancestors() const;
    // "/" and the file names from the top container down to this node; none when a name
    // on the way is missing.
    std::optional<std::string> path() const;
};

}  // namespace quorvia
