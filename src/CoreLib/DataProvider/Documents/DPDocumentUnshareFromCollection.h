#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <atomic>
#include <string>

namespace quorvia {

// Removes one document from a collection: the last step of a move out of that collection, or
// on its own when a document leaves a tenant's collection. On its own, the answer 204 removes
// the document's copy there from the mirror.
class DPDocumentUnshareFromCollection : public DPUnit {
public:
    DPDocumentUnshareFromCollection(std::string documentID, std::string collectionID);

    bool partOfDocumentMoveOperation() const { return partOfDocumentMoveOperation_.load(); }
    void setPartOfDocumentMoveOperation(bool part) { partOfDocumentMoveOperation_ = part; }
    const std::string& documentID() const { return documentID_; }
    const std::string& collectionID() const { return collectionID_; }

    std::string path() const override { return pathWithIdentifier("collection", collectionID_); }
    nlohmann::json params() const override;
    void start() override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

private:
    void handleSuccess(long status);

    std::atomic<bool> partOfDocumentMoveOperation_{false};
    const std::string documentID_;
    const std::string collectionID_;
};

}  // namespace quorvia
