#pragma once

#include "CoreLib/Persistence/DBIFolder.h"

namespace quorvia {

class DBFolder : public DBIFolder {
public:
    static constexpr const char* kEntityName = "DBFolder";
    static FetchRequest fetchRequest();

    NodeType type() const override { return NodeTypeFolder; }
    // With a parent, the parent's other children; a top-level folder has every other top-level
    // container of the store.
    std::vector<std::shared_ptr<DBNode>> siblings() const override;
    std::vector<std::shared_ptr<DBNode>> siblingsNamed(const std::vector<std::string>&) const override { return siblings(); }
    std::optional<std::string> localizedEntityName() const override { return "folder"; }
    std::optional<std::string> restURL() const override { return "folder/" + entityID(); }
    std::optional<std::string> icon() const override { return "mnu_folder"; }
    // The owner of its top-level collection; none for a top-level folder.
    std::optional<std::string> nodeOwner() const override;
    bool belongsToArchivedCollection() const override;
};

}  // namespace quorvia
