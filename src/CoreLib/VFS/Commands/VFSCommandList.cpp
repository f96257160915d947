#include "CoreLib/VFS/Commands/VFSCommandList.h"

namespace quorvia {

std::optional<std::size_t> VFSCommandList::indexOf(const VFSCommand& command) const
{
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
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), std::move(command));
    return true;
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
    const std::size_t end = std::min(items_.size(), location + length);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(location), items_.begin() + static_cast<std::ptrdiff_t>(end));
}

VFSCommandList VFSCommandList::unionWith(const VFSCommandList& other) const
{
    VFSCommandList result = *this;
    for (const auto& command : other)
        result.add(command);
    return result;
}

std::string VFSCommandList::description() const
{
    std::string text = "{(";
    for (std::size_t i = 0; i < items_.size(); ++i)
        text += (i ? ",\n    " : "\n    ") + items_[i]->description();
    return text + (items_.empty() ? ")}" : "\n)}");
}

}  // namespace quorvia
