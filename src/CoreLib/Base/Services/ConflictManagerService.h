#pragma once

#include <memory>
#include <string>

namespace quorvia {

class DBDocument;
class DBFile;
class DBIFolder;
class DBNode;

// What the records need of a tenant's `ConflictManager`.
class ConflictManagerService {
public:
    virtual ~ConflictManagerService() = default;
    virtual bool hasConflicts() = 0;
    // A conflicted file lies below the container.
    virtual bool hasConflictsForAncestor(const DBIFolder& container) = 0;
    // Drops the cached conflict files; the next query rebuilds them.
    virtual void reloadData() = 0;
    // The document left the server: its conflict is no longer one.
    virtual void unregisterConflictForDocument(const DBDocument&) {}
    // The file record's document is in conflict (its remote side is recorded on the document):
    // makes the record's conflict copy, replacing an earlier one of the same record, and returns
    // the copy's absolute path on the drive (empty when it has none). Main thread.
    virtual std::string registerConflict(const std::shared_ptr<DBFile>& file) = 0;
    // Forgets the cached names and paths of the conflict copies; the remote name or version they
    // are built from changed. Main thread.
    virtual void resetFusePaths() = 0;
    // Runs the resolver of the method ("commit" keeps the local version, "revert" takes the
    // server's) on the conflicted file's node; false when no resolver has that method.
    virtual bool resolve(const std::string& /*method*/, const std::shared_ptr<DBNode>& /*node*/) { return false; }
};

}  // namespace quorvia
