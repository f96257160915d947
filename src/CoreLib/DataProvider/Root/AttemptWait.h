#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quorvia {

// The wait between two attempts of a request, a transfer or a set-aside, on the main queue's clock. The
// network coming back, or the service answering again after an outage, ends every wait at once,
// except one the service asked for itself (Retry-After) while that still runs: what waited for
// the network or the service goes the moment it can.
// Main thread.
namespace AttemptWait {

// Seconds to wait after the `failures`-th failed attempt in a row of a request the person waits
// for: kUploadRetryDelay for the first three, then growing apart up to the longest retry wait.
double spacingAfter(std::uint64_t failures);
// The wait after that failure when the answer asked for one (`retryAfter`, a Retry-After header
// no shorter than the spacing), and whether it did.
std::pair<double, bool> spacingAfter(std::uint64_t failures, const std::optional<std::string>& retryAfter);

// Runs `next` once, `seconds` from now or at the network's return, whichever comes first;
// `askedByService`: the network's return does not shorten it. Answers the wait's identifier.
std::uint64_t after(double seconds, bool askedByService, std::function<void()> next);
// Runs `next` once, `seconds` from now: a wait for something the network's return says nothing
// of (room on a disk), which only its time or `end` ends. Answers the wait's identifier.
std::uint64_t untilItsTime(double seconds, std::function<void()> next);
// Ends that wait now (its `next` runs); nothing for a wait that has ended.
void end(std::uint64_t identifier);
// Ends the waits the network's return ends; called when the host is reachable again and when
// the service answers again.
void networkCameBack();
// Waits not yet ended.
std::size_t waiting();

}  // namespace AttemptWait

}  // namespace quorvia
