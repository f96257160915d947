#pragma once

#include "CoreLib/Base/InitialSyncTenantRecord.h"

#include <vector>

namespace quorvia {

// After every mount, before the timelines start: applies the offline choices that the one-time
// update steps recorded before they rebuilt the tenant stores, or, when none were recorded,
// resumes offline syncs an earlier run left unfinished. Main thread.
//
// A tenant whose first fetch fails keeps its recorded choices for the next mount of this run.
class SyncInitial {
public:
    static void syncInitialTenantsIfNeeded();
    static void handleLegacyInitialTenantSync(const std::vector<InitialSyncTenantRecord>& records);
    static void handleDefaultInitialTenantSync(const std::vector<InitialSyncTenantRecord>& records);
    static void continueAnyLeftoverSync();
};

}  // namespace quorvia
