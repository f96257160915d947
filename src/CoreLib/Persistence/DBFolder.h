#pragma once

#include "CoreLib/Persistence/DBIFolder.h"

namespace quorvia {

class DBFolder : public DBIFolder {
public:
    static constexpr const char* kEntityName = "DBFolder";
    static FetchRequest fetchRequest();

    NodeType type() const override { return NodeTypeFolder; }
};

}  // namespace quorvia
