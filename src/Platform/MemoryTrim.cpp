/*
 * Runs malloc_trim on the global queue, with one queued trim serving the requests made before it
 * starts.
 */
#include "Platform/MemoryTrim.h"

#include "Platform/GlobalQueue.h"

#include <atomic>

#include <malloc.h>

namespace quorvia {

void trimFreedMemorySoon()
{
    static std::atomic<bool> pending{false};
    if (pending.exchange(true))
        return;
    globalQueue().async([] {
        // Cleared before trimming, so memory freed during the trim can ask for another.
        pending.store(false);
        ::malloc_trim(0);
    });
}

}  // namespace quorvia
