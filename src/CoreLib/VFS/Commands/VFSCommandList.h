#pragma once

#include "CoreLib/VFS/Commands/VFSCommand.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace quorvia {

// An ordered set of commands: insertion order, and no two equal members (command equality).
// Adding a command equal to a member changes nothing. The lists are short; look-ups scan.
class VFSCommandList {
public:
    using Items = std::vector<VFSCommandPtr>;

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const VFSCommandPtr& operator[](std::size_t index) const { return items_[index]; }
    Items::const_iterator begin() const { return items_.begin(); }
    Items::const_iterator end() const { return items_.end(); }
    const Items& items() const { return items_; }

    std::optional<std::size_t> indexOf(const VFSCommand& command) const;
    bool contains(const VFSCommand& command) const { return indexOf(command).has_value(); }
    // Whether it was added (false when an equal member is there).
    bool add(VFSCommandPtr command);
    bool insert(VFSCommandPtr command, std::size_t index);
    // Inserts without looking for an equal member: for a caller that knows there is none.
    void insertNew(VFSCommandPtr command, std::size_t index);
    // Removes the member equal to the command; whether there was one.
    bool remove(const VFSCommand& command);
    void removeAt(std::size_t index);
    void removeRange(std::size_t location, std::size_t length);
    void clear() { items_.clear(); }

    // The members, then those of `other` not already in it.
    VFSCommandList unionWith(const VFSCommandList& other) const;
    std::string description() const;

private:
    Items items_;
};

}  // namespace quorvia
