#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

class DBIFolder;
class DBNode;
class ManagedObjectContext;

// The children a container shows in the cloud view, kept between listings while nothing its
// context shows has changed: a folder still being fetched is listed again and again between
// two of its pages, and reading ten thousand children each time held the main thread and the
// store. What does not go through the mirror (pending deletions) is applied to every listing
// afresh. Main thread.
class ListingCache {
public:
    struct Child {
        std::string entityID;
        std::string filename;
        std::weak_ptr<DBNode> node;
    };

    // The count to hand to `store` for children worked out from now on.
    static std::uint64_t epoch();
    // The children kept for the container, or none when they may be out of date.
    const std::vector<Child>* find(const DBIFolder& container);
    // Keeps children worked out since `epoch`, unless something changed meanwhile.
    void store(const DBIFolder& container, std::vector<Child> children, std::uint64_t epoch);
    void clear() { entries_.clear(); }

private:
    using Key = std::pair<const ManagedObjectContext*, std::int64_t>;
    struct Entry {
        std::weak_ptr<ManagedObjectContext> context;  // tells a new context at the same address apart
        std::vector<Child> children;
    };
    // Whether kept children of the context may be used now; forgets them all when not.
    bool current(const ManagedObjectContext& context);

    std::uint64_t epoch_ = 0;
    std::map<Key, Entry> entries_;
};

}  // namespace quorvia
