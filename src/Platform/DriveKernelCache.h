#pragma once

namespace quorvia {

// How long the kernel keeps what the drive answered. The benchmarks' passthrough uses the same
// values, so that its figures compare the drive's own work and not its kernel settings.
//
// Names: invalidations drop attributes and missing names, not the names the kernel holds, so a
// name that turns from a file into a folder on the service is looked up afresh after this at
// the latest.
inline constexpr int kDriveEntryTimeoutSeconds = 10;
// Attributes: invalidated path by path whenever the drive learns that they changed; the timeout
// only bounds a change that reached nobody.
inline constexpr int kDriveAttributeTimeoutSeconds = 300;
// Names found missing: dropped by name whenever their folder or the name itself is invalidated,
// so that a probe of a missing name (a lock file, a desktop's settings file) is answered by the
// kernel; the timeout only bounds a change that reached nobody.
inline constexpr int kDriveNegativeTimeoutSeconds = 60;

// The drive's loop serves its calls in turn on one thread at a time; a call that waits for the
// network steps aside and the next request is served on another thread. At most this many
// threads (the waiting calls and the one serving), of which as many as the second number stay
// when idle; calls beyond wait their turn without a thread.
inline constexpr unsigned kDriveLoopMaxThreads = 32;
inline constexpr unsigned kDriveLoopIdleThreads = 2;

}  // namespace quorvia
