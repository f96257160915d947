/*
 * Keeps the numbers handed to the kernel and the names they stand for in two maps that change
 * together: `nodes_` by number, `names_` by folder number and name. No path is stored; it is built
 * by climbing parent numbers, so moving a folder moves everything below it by changing one node.
 * `remember` adds references and `forget` takes them back, while a removal or a rename over a name
 * only cuts the name. The helpers ending in `Locked` expect `mutex_` to be held, since it cannot
 * be locked twice by one thread.
 */
#include "Platform/UserFileSystemNodes.h"

#include <vector>

namespace quorvia {

UserFileSystemNodes::UserFileSystemNodes()
{
    Node root;
    root.directory = true;
    root.references = 1;  // the kernel never forgets the root
    nodes_.emplace(kRoot, root);
}

std::optional<std::string> UserFileSystemNodes::pathOfLocked(std::uint64_t node) const
{
    // Pointers to the stored names suffice, as the caller's lock keeps the nodes in place until
    // the path is built.
    std::vector<const std::string*> names;
    // The root is told by its number before its parent is looked at: its parent is 0 too, which on
    // any other node means the name has gone.
    while (node != kRoot) {
        auto hit = nodes_.find(node);
        if (hit == nodes_.end() || hit->second.parent == 0)
            return std::nullopt;
        names.push_back(&hit->second.name);
        node = hit->second.parent;
    }
    if (names.empty())
        return std::string("/");
    std::string path;
    // Names were gathered from the node upwards: "b" in "a" in the root gives b, a, read backwards
    // as "/a/b".
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        path.append("/").append(**name);
    return path;
}

std::optional<std::string> UserFileSystemNodes::pathOf(std::uint64_t node) const
{
    std::lock_guard lock(mutex_);
    return pathOfLocked(node);
}

std::optional<std::string> UserFileSystemNodes::pathIn(std::uint64_t parent, const std::string& name) const
{
    std::lock_guard lock(mutex_);
    auto path = pathOfLocked(parent);
    if (!path)
        return std::nullopt;
    // Only the root's path ends in a slash, so "a" in "/" gives "/a" and "b" in "/a" gives "/a/b".
    if (path->back() != '/')
        path->push_back('/');
    return *path + name;
}

std::optional<std::uint64_t> UserFileSystemNodes::child(std::uint64_t parent, const std::string& name) const
{
    std::lock_guard lock(mutex_);
    auto hit = names_.find(Key{parent, name});
    if (hit == names_.end())
        return std::nullopt;
    return hit->second;
}

std::optional<std::uint64_t> UserFileSystemNodes::nodeAt(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    std::uint64_t node = kRoot;
    std::size_t start = 0;
    while (start < path.size()) {
        // Slashes are skipped wherever they stand: "/a//b/" leads to the same node as "/a/b", and
        // "/" or an empty path to the root.
        if (path[start] == '/') {
            ++start;
            continue;
        }
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        auto hit = names_.find(Key{node, path.substr(start, end - start)});
        if (hit == names_.end())
            return std::nullopt;
        node = hit->second;
        start = end;
    }
    return node;
}

std::uint64_t UserFileSystemNodes::remember(std::uint64_t parent, const std::string& name, bool directory)
{
    std::lock_guard lock(mutex_);
    if (auto hit = names_.find(Key{parent, name}); hit != names_.end()) {
        Node& node = nodes_.at(hit->second);
        if (node.directory == directory) {
            ++node.references;
            return hit->second;
        }
        // A file turned folder (or back) is another item: the kernel must not mix the two.
        detachLocked(parent, name);
    }
    const std::uint64_t number = next_++;
    Node node;
    node.parent = parent;
    node.name = name;
    node.directory = directory;
    node.references = 1;
    nodes_.emplace(number, std::move(node));
    names_.emplace(Key{parent, name}, number);
    return number;
}

void UserFileSystemNodes::forget(std::uint64_t number, std::uint64_t count)
{
    if (number == kRoot)
        return;
    std::lock_guard lock(mutex_);
    auto hit = nodes_.find(number);
    if (hit == nodes_.end())
        return;
    Node& node = hit->second;
    // The count is unsigned, so it stops at zero: 5 forgotten of 2 held leaves 0 instead of
    // wrapping round.
    node.references = count >= node.references ? 0 : node.references - count;
    if (node.references > 0)
        return;
    if (node.parent != 0)
        names_.erase(Key{node.parent, node.name});
    // The kernel forgets a folder only after everything in it (a name holds its folder), so no
    // child is left pointing here.
    nodes_.erase(hit);
}

void UserFileSystemNodes::detachLocked(std::uint64_t parent, const std::string& name)
{
    auto hit = names_.find(Key{parent, name});
    if (hit == names_.end())
        return;
    // The node keeps its number, references and handles. With its parent at 0 the climb ends here,
    // so whatever lies below it has no path either.
    if (auto node = nodes_.find(hit->second); node != nodes_.end())
        node->second.parent = 0;
    names_.erase(hit);
}

void UserFileSystemNodes::removed(std::uint64_t parent, const std::string& name)
{
    std::lock_guard lock(mutex_);
    detachLocked(parent, name);
}

void UserFileSystemNodes::renamed(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                                  const std::string& newName)
{
    std::lock_guard lock(mutex_);
    auto hit = names_.find(Key{parent, name});
    if (hit == names_.end()) {
        detachLocked(newParent, newName);
        return;
    }
    const std::uint64_t number = hit->second;
    // The old entry goes before the destination is detached: in a rename onto itself, detaching
    // first would erase the entry `hit` points to.
    names_.erase(hit);
    detachLocked(newParent, newName);
    Node& node = nodes_.at(number);
    // The number stays, so children, which name their folder by number, need no change.
    node.parent = newParent;
    node.name = newName;
    names_[Key{newParent, newName}] = number;
}

void UserFileSystemNodes::answered(std::uint64_t number, const struct stat& status)
{
    std::lock_guard lock(mutex_);
    auto hit = nodes_.find(number);
    if (hit == nodes_.end())
        return;
    Node& node = hit->second;
    // An equal status leaves the flag as it was; only an open sets it.
    if (!node.status || node.status->st_size != status.st_size ||
        node.status->st_mtim.tv_sec != status.st_mtim.tv_sec || node.status->st_mtim.tv_nsec != status.st_mtim.tv_nsec)
        node.contentValid = false;
    node.status = status;
}

std::optional<struct stat> UserFileSystemNodes::lastStatus(std::uint64_t number) const
{
    std::lock_guard lock(mutex_);
    auto hit = nodes_.find(number);
    if (hit == nodes_.end())
        return std::nullopt;
    return hit->second.status;
}

bool UserFileSystemNodes::contentUnchangedSinceLastOpen(std::uint64_t number)
{
    std::lock_guard lock(mutex_);
    auto hit = nodes_.find(number);
    if (hit == nodes_.end())
        return false;
    // Asking counts as the open: the first gets false, the next true unless `answered` saw another
    // size or time in between.
    const bool valid = hit->second.contentValid;
    hit->second.contentValid = true;
    return valid;
}

void UserFileSystemNodes::opened(std::uint64_t number, std::uint64_t handle)
{
    std::lock_guard lock(mutex_);
    if (auto hit = nodes_.find(number); hit != nodes_.end())
        hit->second.handles.insert(handle);
}

void UserFileSystemNodes::released(std::uint64_t number, std::uint64_t handle)
{
    std::lock_guard lock(mutex_);
    if (auto hit = nodes_.find(number); hit != nodes_.end())
        hit->second.handles.erase(handle);
}

std::optional<std::uint64_t> UserFileSystemNodes::anOpenHandle(std::uint64_t number) const
{
    std::lock_guard lock(mutex_);
    auto hit = nodes_.find(number);
    if (hit == nodes_.end() || hit->second.handles.empty())
        return std::nullopt;
    return *hit->second.handles.begin();
}

std::size_t UserFileSystemNodes::size() const
{
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

}  // namespace quorvia
