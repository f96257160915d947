#pragma once

#include "CoreLib/Base/Services/ConflictCopiesService.h"
#include "CoreLib/Base/Services/ConflictManagerService.h"
#include "CoreLib/Conflicts/ConflictResolver.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class ConflictFile;

// A tenant's registry of conflict copies. It is a cache of the store: built on first use from
// the conflicted documents, so a conflict survives a restart while its document keeps the
// remote version. Main thread only.
class ConflictManager : public ConflictManagerService, public ConflictCopiesService {
public:
    explicit ConflictManager(std::string tenantID);

    const std::string& tenantID() const { return tenantID_; }

    // ConflictManagerService
    bool hasConflicts() override;
    bool hasConflictsForAncestor(const DBIFolder& container) override;
    void unregisterConflictForDocument(const DBDocument& document) override;
    void reloadData() override;
    std::string registerConflict(const std::shared_ptr<DBFile>& file) override;
    void resetFusePaths() override;
    bool resolve(const std::string& method, const std::shared_ptr<DBNode>& node) override;

    // ConflictCopiesService
    bool hasConflictsForParent(const DBIFolder& container) override;
    std::vector<std::string> conflictFilenamesForParent(const DBIFolder& container) override;
    std::optional<ConflictCopy> conflictForPath(const std::string& path) override;
    void unregisterConflictForFile(const DBFile& file) override;

    void registerConflict(std::shared_ptr<ConflictFile> conflict);
    std::vector<std::shared_ptr<ConflictFile>> conflictFilesForParent(const DBIFolder& container);
    std::shared_ptr<ConflictFile> conflictFileForPath(const std::string& path);
    const std::vector<std::shared_ptr<ConflictFile>>& conflicts();

    // "commit" and "revert", the methods of a resolve request.
    using ResolverTable = std::map<std::string, std::shared_ptr<ConflictResolver>>;
    const ResolverTable& resolver();
    void setResolver(ResolverTable table) { resolver_ = std::move(table); }

private:
    std::string tenantID_;
    std::optional<std::vector<std::shared_ptr<ConflictFile>>> conflicts_;
    std::optional<ResolverTable> resolver_;
};

}  // namespace quorvia
