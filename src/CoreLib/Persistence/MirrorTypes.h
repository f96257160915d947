#pragma once

// kNew, the prefix of containers made on the drive, is among the shared constants.
#include "CoreLib/Base/Constants.h"

namespace quorvia {

// Integers stored in the number attributes of the mirror records.
enum DesiredSyncStatus : int {
    DesiredSyncStatusUnsynced = 0,
    DesiredSyncStatusSynced = 1,
    DesiredSyncStatusMixed = -1,
};

// Also the badge codes sent to the Finder extension.
enum CurrentSyncStatus : int {
    CurrentSyncStatusUnsynced = 0,
    CurrentSyncStatusSynced = 1,
    CurrentSyncStatusSyncing = 2,
    CurrentSyncStatusMixed = 3,
    CurrentSyncStatusSyncingInUnsynced = 4,
    CurrentSyncStatusConflict = 5,  // badge only, never stored
    CurrentSyncStatusTransferFailed = 6,
};

enum TenantSyncStatus : int {
    TenantSyncStatusSynced = 1,
    TenantSyncStatusUnsynced = 0,
    TenantSyncStatusMixed = -1,
};

enum NodeType : int {
    NodeTypeNode = 0,
    NodeTypeTenant = 1,
    NodeTypeCollection = 2,
    NodeTypeFolder = 3,
    NodeTypeFile = 4,
};

// The lock kind that forbids others to upload a new version.
inline constexpr const char* kLockCreateNewVersion = "create-new-version";

}  // namespace quorvia
