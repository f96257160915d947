#pragma once

#include <cstdint>

namespace quorvia::operation_epoch {

// Counts the changes that can let a queued operation start: an operation finished or was
// cancelled, a dependency was removed, a queue gained an operation, freed a slot or resumed.
// A queue looks through its operations again only when the count moved since its last look, so
// the many wake-ups one finish sends (one per operation that waits for it) cost one look.
std::uint64_t current();
void advance();

}  // namespace quorvia::operation_epoch
