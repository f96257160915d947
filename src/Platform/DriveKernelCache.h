#pragma once

namespace quorvia {

// How long the kernel keeps what the drive answered. The benchmarks' passthrough uses the same
// values, so that its figures compare the drive's own work and not its kernel settings.
//
// Names: the library can invalidate attributes but not names, so a name that turns from a file
// into a folder on the service is looked up afresh after this at the latest.
inline constexpr int kDriveEntryTimeoutSeconds = 10;
// Attributes: invalidated path by path whenever the drive learns that they changed; the timeout
// only bounds a change that reached nobody.
inline constexpr int kDriveAttributeTimeoutSeconds = 300;

}  // namespace quorvia
