#pragma once

#include "Platform/ObjectID.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class ManagedObjectContext;

// The uploads of a tenant that wait for a folder, indexed by the records their wait turns on
// (the file, its folder, its container). While any waits, each of the tenant's store contexts
// has one save observer for all of them, not one per upload: a save looks up the records it
// changed and wakes only the uploads that wait on one of them, on a later turn of the main queue
// (the save, or the create that made it, has ended by then). Main thread.
namespace FolderWaits {

using Look = std::function<void()>;

// Registers `waiter` (a key of its own, never reused) with `records`, replacing what it
// registered before; `contexts` are the tenant's store contexts to observe.
void watch(const std::string& tenantID, const std::vector<std::shared_ptr<ManagedObjectContext>>& contexts,
           std::uint64_t waiter, std::vector<ObjectID> records, Look look);
// The waiter no longer waits; the last one of a tenant removes the tenant's observers.
void forget(const std::string& tenantID, std::uint64_t waiter);

// Save observers held for the tenant, and the uploads registered.
std::size_t observers(const std::string& tenantID);
std::size_t waiters(const std::string& tenantID);

}  // namespace FolderWaits

}  // namespace quorvia
