#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class DBDocument;
struct FetchRequest;

// A kind of lock ("create-new-version"), one record per kind, shared by the documents.
class DBLock : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DBLock";
    static FetchRequest fetchRequest();

    std::string entityID() const { return stringValue("entityID"); }
    void setEntityID(std::optional<std::string> v) { setString("entityID", std::move(v)); }
    std::vector<std::shared_ptr<DBDocument>> documents() const;
    void addDocumentsObject(const std::shared_ptr<DBDocument>& document);
    void removeDocumentsObject(const std::shared_ptr<DBDocument>& document);
};

}  // namespace quorvia
