#include "CoreLib/VFS/ListingCache.h"

#include "CoreLib/Persistence/DBIFolder.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ViewEpoch.h"

namespace quorvia {

namespace {

// Listings of this many folders at most are kept; past it, the oldest set goes.
constexpr std::size_t kKeptFolders = 16;

}  // namespace

bool ListingCache::current(const ManagedObjectContext& context)
{
    const auto epoch = ViewEpoch::current();
    if (epoch != epoch_) {
        entries_.clear();
        epoch_ = epoch;
    }
    // Unsaved changes are seen by fetches but move no count: nothing is kept or used meanwhile.
    return !context.hasChanges();
}

const std::vector<ListingCache::Child>* ListingCache::find(const DBIFolder& container)
{
    auto context = container.managedObjectContext();
    if (!context || !current(*context))
        return nullptr;
    auto found = entries_.find(Key{context.get(), container.primaryKey()});
    if (found == entries_.end() || found->second.context.lock() != context)
        return nullptr;
    return &found->second.children;
}

std::uint64_t ListingCache::epoch() { return ViewEpoch::current(); }

void ListingCache::store(const DBIFolder& container, std::vector<Child> children, std::uint64_t epoch)
{
    // A store write on another thread while they were read may not be in them.
    auto context = container.managedObjectContext();
    if (!context || epoch != ViewEpoch::current() || !current(*context))
        return;
    if (entries_.size() >= kKeptFolders)
        entries_.clear();
    entries_[Key{context.get(), container.primaryKey()}] = Entry{context, std::move(children)};
}

}  // namespace quorvia
