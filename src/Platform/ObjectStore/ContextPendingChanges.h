#pragma once

namespace quorvia {

class ManagedObjectContext;

// Whether the context may hold changes it has not saved yet. On the context's own queue the
// answer is exact. From another thread it is what the last block run on a private-queue
// context left behind; for a context on another thread that is not a private-queue one, the
// answer is always yes.
bool mayHaveUnsavedChanges(const ManagedObjectContext& context);

}  // namespace quorvia
