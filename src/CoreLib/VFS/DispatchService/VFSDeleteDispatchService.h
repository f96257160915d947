#pragma once

#include "CoreLib/VFS/DispatchService/VFSDeleteRequest.h"

#include <memory>
#include <string>

namespace quorvia {

class Debouncer;
class VFSCommandQueue;

inline constexpr double kVFSDeleteDispatchAddThrottle = 0.1;
inline constexpr double kVFSDeleteDispatchRemoveThrottle = 0.5;
inline constexpr const char* kThrottleBlockVFSDispatchService = "kThrottleBlockVFSDispatchService";

// Collects the removals of the drive as request trees (a folder removed after its contents
// takes them under itself) and, once removals have stopped for a moment, turns each top-most
// request into one change: an erase or delete command, a local unsync of a collection, or the
// undoing of a tenant's deletes; many in slices of the main loop. Main thread.
class VFSDeleteDispatchService {
public:
    explicit VFSDeleteDispatchService(VFSCommandQueue& queue);
    ~VFSDeleteDispatchService();
    VFSDeleteDispatchService(const VFSDeleteDispatchService&) = delete;
    VFSDeleteDispatchService& operator=(const VFSDeleteDispatchService&) = delete;

    void addDeleteRequest(VFSDeleteRequestPtr request);
    // Withdraws the pending request of that node; whether there was one.
    bool removeDeleteRequestWithEntityID(const std::string& entityID);
    bool containsRequestWithEntityID(const std::string& entityID) const;
    bool containsRequestForDocumentID(const std::string& documentID) const;
    const VFSDeleteRequestSet& rootRequests() const { return deleteRequests_; }
    VFSDeleteRequestPtr requestWithEntityID(const std::string& entityID) const;
    // Whether the removal is kept in the delete journal until the command archive holds it.
    static bool isJournaled(const VFSDeleteRequest& request);

    // The debounced step, at once (the quit's final pass).
    void processNow();
    VFSCommandQueue& commandQueue() { return queue_; }

private:
    void rearm(double seconds);
    // Turns the waiting requests into changes, for at most a slice of a turn `inSlices`.
    void process(bool inSlices = true);

    VFSCommandQueue& queue_;
    VFSDeleteRequestSet deleteRequests_;
    std::unique_ptr<Debouncer> debouncer_;
};

}  // namespace quorvia
