#pragma once

#include "Platform/ObjectStore/ObjectModel.h"

#include <memory>

namespace quorvia {

// The two object models of the mirror, built once in code. A new model version may add
// entities (at the end), attributes and relationships; opening a store adds them to its file.
class MirrorModel {
public:
    static constexpr int kGeneralVersion = 1;
    static constexpr int kTenantVersion = 1;

    // "_DBGeneral": DBAccount, DBTenant.
    static std::shared_ptr<const ObjectModel> general();
    // "_DBTenant": DBNode (DBIFolder (DBCollection, DBFolder), DBFile), DBDocument, DBLock, DBLink.
    static std::shared_ptr<const ObjectModel> tenant();
};

}  // namespace quorvia
