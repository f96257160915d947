#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DAOTenant;
class DBDocument;
class DBFile;
class TenantManager;
class VFSCommandQueue;

// Ends the conflict of a file's document as the user chose. A file whose document has no
// conflict is left alone. Neither resolver moves, copies or deletes a data file. Main thread.
class ConflictResolver {
public:
    virtual ~ConflictResolver() = default;
    // True when there was a conflict to end.
    virtual bool resolve(const std::shared_ptr<DBFile>& file) = 0;

protected:
    // A conflict to end: the file's document, its tenant, and the paths its copies have had.
    struct Conflicted {
        std::shared_ptr<DBDocument> document;
        std::shared_ptr<TenantManager> manager;
        std::shared_ptr<DAOTenant> dao;
        std::vector<std::string> copyPaths;
    };
    // Takes the copies of the file's conflict off the registry, logged as ended by `choice`;
    // none when its document has no conflict.
    static std::optional<Conflicted> endConflict(const std::shared_ptr<DBFile>& file, const char* choice);
    // Tells the drive and the desktop that the folders of the document's files and the paths of
    // its former conflict copies changed, then reloads every badge.
    static void refreshPaths(const std::vector<std::string>& folders, const std::vector<std::string>& drivePaths);
};

// Keeps the local version: the document is no longer conflicted and its local content goes to
// the server as a new version.
class ConflictResolverByCommit : public ConflictResolver {
public:
    using QueueLookup = std::function<VFSCommandQueue*()>;
    // Without a lookup, the running drive's command queue.
    explicit ConflictResolverByCommit(QueueLookup queue = {});
    bool resolve(const std::shared_ptr<DBFile>& file) override;

private:
    QueueLookup queue_;
};

// Takes the server's version: the document points at the downloaded remote version and takes
// the remote name. Nothing is sent; that version already is the server's current one.
class ConflictResolverByRevert : public ConflictResolver {
public:
    bool resolve(const std::shared_ptr<DBFile>& file) override;
};

}  // namespace quorvia
