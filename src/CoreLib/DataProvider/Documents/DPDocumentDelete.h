#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

namespace quorvia {

class DBFile;

// Deletes on the server the document whose file the user removed from the drive. Success (or a
// 404: the server no longer has it) removes the document's other copies from the mirror and from
// the drive, as echoes; a refusal shows the removed file again.
class DPDocumentDelete : public DPUnit {
public:
    DPDocumentDelete(std::string fileID, std::string documentID);

    const std::string& fileID() const { return fileID_; }
    const std::string& documentID() const { return documentID_; }

    std::string path() const override { return pathWithIdentifier("document", documentID_); }
    bool isDeleteAction() const override { return true; }
    void start() override;
    void retry() override { DELETE(); }
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

private:
    void handleSuccess(const nlohmann::json& answer);
    void handleFailure(const std::optional<Error>& error);

    const std::string fileID_;
    const std::string documentID_;
};

}  // namespace quorvia
