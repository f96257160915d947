#pragma once

#include <string>
#include <vector>

namespace quorvia {

// What the tenant manager needs of a tenant's change timeline `Timeline`.
class TimelineService {
public:
    virtual ~TimelineService() = default;
    // Stops polling, cancels the queued handlers and forgets the cursor.
    virtual void stopObserving() = 0;

    // Whether the tenant's timeline is being polled.
    virtual bool isObserved() const { return false; }
    // Starts polling (a tenant that became valid again).
    virtual void startObserving() {}
    // Whether the tenant's first timeline answer has been processed (the fetch sets it after its
    // first search).
    virtual bool initialized() const { return true; }
    virtual void setInitialized(bool) {}
    // The event types the timeline has handlers for.
    virtual std::vector<std::string> types() const { return {}; }
};

}  // namespace quorvia
