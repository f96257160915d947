/*
 * Describes a collection record through typed accessors over string-keyed values, together with
 * the overrides by which folder and node code handles it. Several overrides are derived from those
 * values: the node owner is the collection's owner, and both archive questions rest on the archive
 * date.
 */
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
    // There is no separate flag: having any date means archived, even a future one, and setting no
    // date ends that state.
    bool isArchived() const { return archivedDate().has_value(); }

    NodeType type() const override { return NodeTypeCollection; }
    // Every other top-level container of the store, those marked for deletion included.
    std::vector<std::shared_ptr<DBNode>> siblings() const override;
    // The names are ignored and all siblings come back, so a caller looking for a name clash must
    // compare the names itself.
    std::vector<std::shared_ptr<DBNode>> siblingsNamed(const std::vector<std::string>&) const override { return siblings(); }
    bool visible() const override;
    // Chosen to be kept offline: the desired status, saved; the sync manager's part is the caller's.
    void markChosen();
    std::optional<std::string> localizedEntityName() const override { return "collection"; }
    // The identifier is appended as it stands: "42" gives "collection/42".
    std::optional<std::string> restURL() const override { return "collection/" + entityID(); }
    std::optional<std::string> icon() const override { return "mnu_collection"; }
    std::optional<std::string> nodeOwner() const override { return owner(); }
    void setNodeOwner(std::optional<std::string> owner) override { setOwner(std::move(owner)); }
    bool belongsToArchivedCollection() const override { return isArchived(); }
};

}  // namespace quorvia
