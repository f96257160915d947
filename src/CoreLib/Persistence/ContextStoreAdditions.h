#pragma once

#include "Platform/Error.h"

#include <memory>

namespace quorvia {

class ManagedObjectContext;

// Saves the context and every parent up to the store file, each on its own queue. Stops at
// the first failure (contexts nearer the receiver have then already saved into their
// parents) and hands the error back. Inside a GatheredSaves scope a main-queue context is
// saved later instead (see there) and the answer is true.
bool saveToPersistentStore(const std::shared_ptr<ManagedObjectContext>& context, Error* error = nullptr);

// Saves a store's main context up to its file as its data-access objects do: a failure is
// logged, told to the user once until a save succeeds again, and answered false.
bool saveMainContext(const std::shared_ptr<ManagedObjectContext>& context);

// While one lives on the main thread, saves of main-queue contexts up to their store are
// gathered and made once, 20 ms after the first of them, on the main queue: the downloads
// started and finished meanwhile share a save instead of making two trips each to the store's
// queue for every state they pass through. Only for changes a kill may lose before that save
// (a state the next start works out again); a save that must be on disk before its caller
// goes on is made outside one. Main thread only.
class GatheredSaves {
public:
    GatheredSaves();
    ~GatheredSaves();
    GatheredSaves(const GatheredSaves&) = delete;
    GatheredSaves& operator=(const GatheredSaves&) = delete;

    // Makes the gathered saves now; the posted block does the same.
    static void flush();
};

}  // namespace quorvia
