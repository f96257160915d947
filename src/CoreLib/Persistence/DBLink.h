#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DBDocument;
class DBIFolder;
struct FetchRequest;

// A public link to one container or one document. Its password is a secret: the record
// keeps a reference into the SecretStore.
class DBLink : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DBLink";
    static FetchRequest fetchRequest();

    std::string entityID() const { return stringValue("entityID"); }
    void setEntityID(std::optional<std::string> v) { setString("entityID", std::move(v)); }
    std::string web() const { return stringValue("web"); }
    void setWeb(std::optional<std::string> v) { setString("web", std::move(v)); }
    std::optional<std::string> password() const;
    void setPassword(std::optional<std::string> password);
    std::optional<Date> expiryDate() const { return dateValue("expiryDate"); }
    void setExpiryDate(std::optional<Date> v) { setDate("expiryDate", v); }
    std::optional<std::int64_t> maxDownloads() const { return optionalInt("maxDownloads"); }
    void setMaxDownloads(std::optional<std::int64_t> v) { setInt("maxDownloads", v); }
    std::optional<std::int64_t> downloadsCount() const { return optionalInt("downloadsCount"); }
    void setDownloadsCount(std::optional<std::int64_t> v) { setInt("downloadsCount", v); }
    bool viewOnly() const { return boolValue("viewOnly"); }
    void setViewOnly(bool v) { setBool("viewOnly", v); }

    std::shared_ptr<DBIFolder> container() const;
    void setContainer(const std::shared_ptr<DBIFolder>& container);
    std::shared_ptr<DBDocument> document() const;
    void setDocument(const std::shared_ptr<DBDocument>& document);

    // The name of what the link points to: the container's drive name, else the document's name.
    std::string entityName() const;

    void prepareForDeletion() override;
    void didSave() override;

private:
    bool removeSecretAfterSave_ = false;
};

}  // namespace quorvia
