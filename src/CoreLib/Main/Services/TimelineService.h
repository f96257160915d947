#pragma once

namespace quorvia {

// What the tenant manager needs of a tenant's change timeline `Timeline`.
class TimelineService {
public:
    virtual ~TimelineService() = default;
    // Stops polling, cancels the queued handlers and forgets the cursor.
    virtual void stopObserving() = 0;
    // Whether the tenant's first timeline answer has been processed.
    virtual bool initialized() const { return true; }
    // Whether the tenant's timeline is being polled.
    virtual bool isObserved() const { return false; }
    // Starts polling (a tenant that became valid again).
    virtual void startObserving() {}
};

}  // namespace quorvia
