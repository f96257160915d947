#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

#include <functional>
#include <memory>

namespace quorvia {

class DBDocument;

// Renames on the server the document a drive file shows. A new version in the answer moves the
// downloaded content to that version's folder; a refused rename puts the old name back on the
// document and on its file in every container.
class DPDocumentRename : public DPUnit {
public:
    // Reads a document's metadata into the mirror (the tenant's data provider's document read).
    using MetadataReader = std::function<void(const std::string& documentID)>;

    DPDocumentRename(ObjectID fileMID, std::string oldName, std::string neuName);

    const ObjectID& fileMID() const { return fileMID_; }
    const std::string& oldName() const { return oldName_; }
    const std::string& neuName() const { return neuName_; }
    void setMetadataReader(MetadataReader reader) { metadataReader_ = std::move(reader); }

    std::string path() const override;
    nlohmann::json params() const override
    {
        return {{"action", "rename"}, {"params", {{"filename", neuName_}}}};
    }
    void start() override;
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;
    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

private:
    void handleSuccess(long status, const nlohmann::json& answer);
    void rollback();
    void putBackNameTakenBack(const std::shared_ptr<DBDocument>& document);

    const ObjectID fileMID_;
    const std::string oldName_;
    const std::string neuName_;
    MetadataReader metadataReader_;
};

}  // namespace quorvia
