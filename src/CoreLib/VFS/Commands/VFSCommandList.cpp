/*
 * Keeps commands in insertion order and turns away a command equal to a member, by scanning with
 * isEqual in add and insert and by hash buckets in unionWith. The list holds shared pointers, so a
 * union shares its commands with both sources. insertNew skips the equality test, which leaves
 * uniqueness to its caller.
 */
#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <unordered_map>

namespace quorvia {

std::optional<std::size_t> VFSCommandList::indexOf(const VFSCommand& command) const
{
    // Mostly asked with a member itself; no other member can equal it.
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == &command)
            return i;
    // Reached only when the very object isn't a member, so that an equal one, such as a second
    // rename with the same names, is still found.
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->isEqual(&command))
            return i;
    return std::nullopt;
}

bool VFSCommandList::add(VFSCommandPtr command)
{
    if (!command || contains(*command))
        return false;
    items_.push_back(std::move(command));
    return true;
}

bool VFSCommandList::insert(VFSCommandPtr command, std::size_t index)
{
    if (!command || contains(*command))
        return false;
    insertNew(std::move(command), index);
    return true;
}

void VFSCommandList::insertNew(VFSCommandPtr command, std::size_t index)
{
    // An index past the end appends: with 3 members, index 9 becomes 3.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), std::move(command));
}

bool VFSCommandList::remove(const VFSCommand& command)
{
    auto index = indexOf(command);
    if (!index)
        return false;
    removeAt(*index);
    return true;
}

void VFSCommandList::removeAt(std::size_t index)
{
    if (index < items_.size())
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void VFSCommandList::removeRange(std::size_t location, std::size_t length)
{
    if (location >= items_.size())
        return;
    // With 5 members, location 3 and length 10, end is 5, so the members at 3 and 4 go.
    const std::size_t end = std::min(items_.size(), location + length);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(location), items_.begin() + static_cast<std::ptrdiff_t>(end));
}

VFSCommandList VFSCommandList::unionWith(const VFSCommandList& other) const
{
    // Equal commands hash alike: only members of one hash are compared, so the union of two
    // long lists (the archive's, at every finished command) stays linear.
    VFSCommandList result = *this;
    std::unordered_multimap<std::uint64_t, const VFSCommand*> byHash;
    byHash.reserve(items_.size() + other.size());
    for (const auto& command : items_)
        byHash.emplace(command->hash(), command.get());
    for (const auto& command : other) {
        if (!command)
            continue;
        const std::uint64_t hash = command->hash();
        bool present = false;
        for (auto [it, end] = byHash.equal_range(hash); it != end && !present; ++it)
            present = it->second->isEqual(command.get());
        if (present)
            continue;
        // Recording the new one as well keeps a later equal member of the other list out of the
        // result.
        byHash.emplace(hash, command.get());
        result.items_.push_back(command);
    }
    return result;
}

std::string VFSCommandList::description() const
{
    // An empty list gives "{()}", with no line break inside.
    std::string text = "{(";
    for (std::size_t i = 0; i < items_.size(); ++i)
        text += (i ? ",\n    " : "\n    ") + items_[i]->description();
    return text + (items_.empty() ? ")}" : "\n)}");
}

}  // namespace quorvia
