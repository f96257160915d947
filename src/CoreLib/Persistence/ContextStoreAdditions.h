#pragma once

#include "Platform/Error.h"

#include <memory>

namespace quorvia {

class ManagedObjectContext;

// Saves the context and every parent up to the store file, each on its own queue. Stops at
// the first failure (contexts nearer the receiver have then already saved into their
// parents) and hands the error back.
bool saveToPersistentStore(const std::shared_ptr<ManagedObjectContext>& context, Error* error = nullptr);

}  // namespace quorvia
