#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBFolder;
class FolderDao;

// Lists folders: the children of a collection, the children of a folder, or the top-most
// folders shared with the user, optionally descending the whole subtree one request per
// folder. Children listings never sweep; only the root flags of top-most folders follow a
// disappearance. A deep listing's requests share its retry policy and its `rootRequestEntityID`;
// a final failure is posted with them, so that whoever waits for the tree learns it ended.
class DPFolderChildren : public DPUnit {
public:
    DPFolderChildren(std::string collectionID, std::string folderID, bool deep);
    static std::shared_ptr<DPFolderChildren> forCollection(const std::string& collectionID, bool deep);
    static std::shared_ptr<DPFolderChildren> forFolder(const std::string& folderID, bool deep);
    static std::shared_ptr<DPFolderChildren> forTopMostShared();

    const std::string& collectionID() const { return collectionID_; }
    const std::string& folderID() const { return folderID_; }
    bool deep() const { return deep_; }
    bool retrieveHasSubfolders() const { return retrieveHasSubfolders_; }
    void setRetrieveHasSubfolders(bool retrieve) { retrieveHasSubfolders_ = retrieve; }
    bool onlyTopMostShared() const { return onlyTopMostShared_; }
    std::optional<std::string> rootRequestEntityID() const;
    void setRootRequestEntityID(std::optional<std::string> id);

    std::string path() const override { return "folders"; }
    nlohmann::json params() const override;
    void retry() override { GET(); }
    bool shouldAbort() override;
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    std::string notificationNameSuccess() const override;
    std::string notificationNameFail() const override;

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

protected:
    std::string details() const override;
    // Only the listings on the way to content kept offline retry "not now".
    std::string whatWaits() const override { return "Keeping content offline waits until its folders can be listed"; }

private:
    struct Outcome {
        bool processed = false;
        std::vector<std::string> createdFolders;  // entityIDs
        std::vector<std::string> deletedPaths;    // mount-relative
        std::vector<std::string> folderIDs;       // of the answer
    };

    // Private context.
    Outcome persistFolders(const nlohmann::json& folders, const std::string& tenantFolder);
    void updateNoLongerRootFolders(FolderDao& folderDao, const std::vector<std::shared_ptr<DBFolder>>& folders);
    // Main thread.
    void updateVfsRootWithCreated(const std::vector<std::string>& created, const std::vector<std::string>& deletedPaths);
    void retrieveChildrenIfNeeded(const std::vector<std::string>& folderIDs);
    void finishAndFireNotification();

    const std::string collectionID_;
    const std::string folderID_;
    const bool deep_;
    bool retrieveHasSubfolders_ = false;
    bool onlyTopMostShared_ = false;
    mutable std::mutex mutex_;                        // guards rootRequestEntityID_
    std::optional<std::string> rootRequestEntityID_;  //
};

}  // namespace quorvia
