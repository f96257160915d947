#pragma once

#include "CoreLib/Persistence/DBIFolder.h"

namespace quorvia {

class DBCollection : public DBIFolder {
public:
    static constexpr const char* kEntityName = "DBCollection";
    static FetchRequest fetchRequest();

    std::string owner() const { return stringValue("owner"); }
    void setOwner(std::optional<std::string> v) { setString("owner", std::move(v)); }
    bool auditing() const { return boolValue("auditing"); }
    void setAuditing(bool v) { setBool("auditing", v); }
    bool needsOptIn() const { return boolValue("needsOptIn"); }
    void setNeedsOptIn(bool v) { setBool("needsOptIn", v); }
    std::optional<Date> archivedDate() const { return dateValue("archivedDate"); }
    void setArchivedDate(std::optional<Date> v) { setDate("archivedDate", v); }

    NodeType type() const override { return NodeTypeCollection; }
};

}  // namespace quorvia
