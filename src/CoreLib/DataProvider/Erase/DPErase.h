#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class DBIFolder;
class DBNode;

// Erases a container with its content on the server and applies the answer: what the server
// kept (documents the user does not own, and the folders holding them) stays in the mirror;
// what was erased leaves the mirror, its local data and, where it is also filed under another
// visible collection, the drive (removed there as an echo of the server's change). A refused
// erase puts the container back.
class DPErase : public DPUnit {
public:
    // "file.could.not.be.deleted" for a file, "folder.could.not.be.deleted" otherwise.
    static void showUserNotificationError(const std::shared_ptr<DBNode>& node);
    // The placements of those files' documents in other visible top-level containers.
    static std::vector<std::shared_ptr<DBFile>> filesHavingRootsOtherThan(const std::vector<std::shared_ptr<DBFile>>& files,
                                                                         const std::shared_ptr<DBNode>& root);

    bool isErase() const override { return true; }
    bool isDeleteAction() const override { return true; }
    void start() override;
    // Erases wait for every queued document or folder move of the tenant.
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

protected:
    virtual std::string containerID() const = 0;
    virtual bool isCollection() const = 0;
    virtual bool onlyOwnedDocuments() const = 0;
    nlohmann::json params() const override;
    std::shared_ptr<DBIFolder> container() const;

private:
    void handleSuccess(const nlohmann::json& answer);
    void handleFailure(const Error& error);
    void processResponse(const std::shared_ptr<DBIFolder>& container, const std::set<std::string>& documentsNotDeleted,
                         const std::set<std::string>& foldersNotDeleted);
    // Removes the placements through the mounted drive on "VFS-Queue"; finishes the operation.
};

}  // namespace quorvia
