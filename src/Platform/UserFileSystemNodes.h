#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvia {

// The drive's nodes as the kernel knows them: each number the kernel was given stands for one
// name in one folder until the name goes (a removal, a rename over it), and lives on, nameless,
// until the kernel forgets it. Numbers are never given twice. Guarded by a lock of its own,
// never held across a call into the drive's delegate.
class UserFileSystemNodes {
public:
    static constexpr std::uint64_t kRoot = 1;

    UserFileSystemNodes();

    // The node's path from the root ("/" for the root); nothing once its name has gone, or for a
    // number the table does not hold.
    std::optional<std::string> pathOf(std::uint64_t node) const;
    // The path of a name in a folder; nothing when the folder has no path.
    std::optional<std::string> pathIn(std::uint64_t parent, const std::string& name) const;
    // The node of a name in a folder, when the kernel was given one.
    std::optional<std::uint64_t> child(std::uint64_t parent, const std::string& name) const;
    // The node at a path, walking the names the kernel was told of.
    std::optional<std::uint64_t> nodeAt(const std::string& path) const;

    // The kernel was given a name in a folder (a lookup, a create): its node, made when the
    // name had none or when the one it had stood for another kind of item, counted once more.
    std::uint64_t remember(std::uint64_t parent, const std::string& name, bool directory);
    // The kernel dropped `count` of its references; the node goes at none.
    void forget(std::uint64_t node, std::uint64_t count);
    // The name left its folder; its node, if any, lives on without a path.
    void removed(std::uint64_t parent, const std::string& name);
    // The name moved; a node at the destination loses its name.
    void renamed(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName);

    // The node's attributes as the kernel was last told them. An open keeps the kernel's pages
    // only while size and modification time are those of the open before it.
    void answered(std::uint64_t node, const struct stat& status);
    std::optional<struct stat> lastStatus(std::uint64_t node) const;
    bool contentUnchangedSinceLastOpen(std::uint64_t node);

    // The delegate's handles open on the node, from the open's answer to the release: a node
    // whose name has gone is served through one of them (a kernel call on it may carry none).
    void opened(std::uint64_t node, std::uint64_t handle);
    void released(std::uint64_t node, std::uint64_t handle);
    std::optional<std::uint64_t> anOpenHandle(std::uint64_t node) const;

    std::size_t size() const;

private:
    struct Node {
        std::uint64_t parent = 0;  // 0: no name any more
        std::string name;
        bool directory = false;
        std::uint64_t references = 0;
        std::optional<struct stat> status;
        bool contentValid = false;  // its pages match the last answered size and time
        std::set<std::uint64_t> handles;
    };
    using Key = std::pair<std::uint64_t, std::string>;

    std::optional<std::string> pathOfLocked(std::uint64_t node) const;
    void detachLocked(std::uint64_t parent, const std::string& name);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Node> nodes_;
    std::map<Key, std::uint64_t> names_;
    std::uint64_t next_ = kRoot + 1;
};

}  // namespace quorvia
