#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <string>
#include <vector>

namespace quorvia {

// Adds documents to the top level of a collection (a step of a document move); a 404 counts as done.
class DPCollectionAddDocuments : public DPUnit {
public:
    DPCollectionAddDocuments(std::string collectionID, std::vector<std::string> documentIDs);

    const std::string& collectionID() const { return collectionID_; }
    const std::vector<std::string>& documentIDs() const { return documentIDs_; }

    std::string path() const override { return pathWithIdentifier("collection", collectionID_); }
    nlohmann::json params() const override;
    void start() override;
    HttpSession::Failure failureBlock() override;

private:
    const std::string collectionID_;
    const std::vector<std::string> documentIDs_;
};

}  // namespace quorvia
