#pragma once

#include <memory>

namespace quorvia {

class DBNode;
class StatusEffectsService;
class SyncManagerService;

// An item chosen to be kept offline, or released, from the file manager, a script or the
// start-up steps: the record takes what the choice sets in the mirror, the tenant's sync manager
// `sync` (none: the mirror alone) does the rest; a release's statuses take the caller's `effects`.
// Main thread.
struct OfflineChoice {
    static void keep(const std::shared_ptr<DBNode>& node, SyncManagerService* sync);
    static void release(const std::shared_ptr<DBNode>& node, SyncManagerService* sync, StatusEffectsService& effects);
};

}  // namespace quorvia
