#pragma once

namespace quorvia {

// What the tenant manager needs of a tenant's change timeline `Timeline`.
class TimelineService {
public:
    virtual ~TimelineService() = default;
    // Stops polling, cancels the queued handlers and forgets the cursor.
    virtual void stopObserving() = 0;
};

}  // namespace quorvia
