/*
 * Declares the request that posts a list of document IDs to a folder, with its own failure
 * handling.
 */
#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <string>
#include <vector>

namespace quorvia {

// Adds documents to a folder (a step of a document move).
class DPFolderAddDocuments : public DPUnit {
public:
    DPFolderAddDocuments(std::string folderID, std::vector<std::string> documentIDs);

    const std::string& folderID() const { return folderID_; }
    const std::vector<std::string>& documentIDs() const { return documentIDs_; }

    std::string path() const override { return pathWithIdentifier("folder", folderID_); }
    nlohmann::json params() const override;
    void start() override;
    HttpSession::Failure failureBlock() override;

private:
    // Both are const, so the request and a later fail notification name the same folder and
    // documents.
    const std::string folderID_;
    const std::vector<std::string> documentIDs_;
};

}  // namespace quorvia
