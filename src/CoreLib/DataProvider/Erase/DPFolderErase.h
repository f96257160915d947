#pragma once

#include "CoreLib/DataProvider/Erase/DPErase.h"

namespace quorvia {

// Folder erases always keep the documents the user does not own; every one is queued.
class DPFolderErase : public DPErase {
public:
    DPFolderErase(std::string folderID, bool onlyOwnedDocuments);

    const std::string& folderID() const { return folderID_; }
    std::string path() const override { return pathWithIdentifier("folder", folderID_); }

protected:
    std::string containerID() const override { return folderID_; }
    bool isCollection() const override { return false; }
    bool onlyOwnedDocuments() const override { return true; }

private:
    const std::string folderID_;
};

}  // namespace quorvia
