#pragma once

#include "CoreLib/Persistence/DBNode.h"

namespace quorvia {

class DBLink;

// A container: a collection or a folder. Never inserted itself.
class DBIFolder : public DBNode {
public:
    static constexpr const char* kEntityName = "DBIFolder";
    static FetchRequest fetchRequest();

    std::string name() const { return stringValue("name"); }
    void setName(std::optional<std::string> v) { setString("name", std::move(v)); }

    std::vector<std::shared_ptr<DBNode>> children() const;
    void addChildrenObject(const std::shared_ptr<DBNode>& child);
    void removeChildrenObject(const std::shared_ptr<DBNode>& child);

    bool root() const { return boolValue("root"); }
    void setRoot(bool v) { setBool("root", v); }
    bool shared() const { return boolValue("shared"); }
    void setShared(bool v) { setBool("shared", v); }
    bool hasChildren() const { return boolValue("hasChildren"); }
    void setHasChildren(bool v) { setBool("hasChildren", v); }
    bool childrenFetched() const { return boolValue("childrenFetched"); }
    void setChildrenFetched(bool v) { setBool("childrenFetched", v); }
    std::optional<std::string> linkID() const { return optionalString("linkID"); }
    void setLinkID(std::optional<std::string> v) { setString("linkID", std::move(v)); }
    std::shared_ptr<DBLink> link() const;
    void setLink(const std::shared_ptr<DBLink>& link);
    std::optional<std::string> preserveMarker() const { return optionalString("preserveMarker"); }
    void setPreserveMarker(std::optional<std::string> v) { setString("preserveMarker", std::move(v)); }
    std::optional<Date> dateCreated() const { return dateValue("dateCreated"); }
    void setDateCreated(std::optional<Date> v) { setDate("dateCreated", v); }
};

}  // namespace quorvia
