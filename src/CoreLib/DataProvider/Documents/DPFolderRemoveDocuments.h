#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <atomic>
#include <string>
#include <vector>

namespace quorvia {

// Removes documents from a folder (a step of a document move), and with `removeFromCollection`
// from the folder's collection as well.
class DPFolderRemoveDocuments : public DPUnit {
public:
    DPFolderRemoveDocuments(std::string folderID, std::vector<std::string> documentIDs);

    bool removeFromCollection() const { return removeFromCollection_.load(); }
    void setRemoveFromCollection(bool remove) { removeFromCollection_ = remove; }
    const std::string& folderID() const { return folderID_; }
    const std::vector<std::string>& documentIDs() const { return documentIDs_; }

    std::string path() const override { return pathWithIdentifier("folder", folderID_); }
    nlohmann::json params() const override;
    void start() override;
    HttpSession::Failure failureBlock() override;

private:
    std::atomic<bool> removeFromCollection_{false};
    const std::string folderID_;
    const std::vector<std::string> documentIDs_;
};

}  // namespace quorvia
