#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

#include <memory>
#include <string>

namespace quorvia {

class DAOTenant;
class DBNode;

// A request about one container the user made or renamed on the drive, a collection or a
// folder: the container's record in the mirror and the name the request gives it. Two such
// requests are the same when they are of one type and give one record one name.
class DPContainerUnit : public DPUnit {
public:
    enum class Kind { Collection, Folder };

    const ObjectID& containerMID() const { return containerMID_; }
    const std::string& name() const { return name_; }

    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;

protected:
    DPContainerUnit(Kind kind, ObjectID containerMID, std::string name);

    // Main thread: the container's record, or null when the mirror holds it no more.
    std::shared_ptr<DBNode> record(DAOTenant& dao) const;
    std::shared_ptr<DBNode> record() const;
    // "collections"/"folders", or "collection"/"folder" for one of them.
    const char* resource(bool plural) const;

private:
    const Kind kind_;
    const ObjectID containerMID_;
    const std::string name_;
};

}  // namespace quorvia
