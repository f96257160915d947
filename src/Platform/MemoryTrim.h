#pragma once

namespace quorvia {

// Asks the allocator to give what a burst freed back to the system, on a thread of the global
// queue rather than the caller's: a trim of a large heap advises away page after page and took
// the main thread for 60 to 80 ms. Requests made while one is pending or running join it.
void trimFreedMemorySoon();

}  // namespace quorvia
