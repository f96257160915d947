#pragma once

#include "CoreLib/Persistence/DBNode.h"

namespace quorvia {

class DBDocument;

// One appearance of a document in one container, or a file made on the drive and not yet
// uploaded (no document).
class DBFile : public DBNode {
public:
    static constexpr const char* kEntityName = "DBFile";
    static FetchRequest fetchRequest();

    std::shared_ptr<DBDocument> document() const;
    void setDocument(const std::shared_ptr<DBDocument>& document);
    bool appleDouble() const { return boolValue("appleDouble"); }
    void setAppleDouble(bool v) { setBool("appleDouble", v); }
    bool transferFailed() const { return boolValue("transferFailed"); }
    void setTransferFailed(bool v) { setBool("transferFailed", v); }

    NodeType type() const override { return NodeTypeFile; }
};

}  // namespace quorvia
