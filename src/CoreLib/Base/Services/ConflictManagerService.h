#pragma once

namespace quorvia {

class DBDocument;
class DBIFolder;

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
};

}  // namespace quorvia
