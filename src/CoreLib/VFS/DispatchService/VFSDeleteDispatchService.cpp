/*
 * Holds the drive's removals as a set of root requests and hands them over once the debounce timer
 * fires. Adding a childless folder request pulls the waiting roots that name it as parent under
 * it, so one root then stands for the whole tree. Adding or withdrawing a request changes the set
 * and restarts the timer, whose callback takes the set and runs its roots one after another. Each
 * root gets this service passed in and reaches the command queue through it.
 */
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"

#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

#include <chrono>
#include <typeinfo>

namespace quorvia {

namespace {

// Checked only after a request has been processed, so a single slow request can overrun it.
constexpr auto kProcessSlice = std::chrono::milliseconds(15);

std::string describe(const VFSDeleteRequestSet& set)
{
    std::string text = "{(";
    for (std::size_t i = 0; i < set.size(); ++i)
        text += (i ? ", " : "") + set[i]->description();
    return text + ")}";
}

// Looks at each root and then at its whole subtree. The result is a shared pointer, so the request
// outlives its removal from the set or from its parent.
VFSDeleteRequestPtr find(const VFSDeleteRequestSet& roots, const std::string& entityID)
{
    for (const auto& root : roots) {
        if (root->entityID == entityID)
            return root;
        if (auto* folder = root->asFolderRequest())
            for (const auto& descendant : folder->childrenRecursive())
                if (descendant->entityID == entityID)
                    return descendant;
    }
    return nullptr;
}

}  // namespace

VFSDeleteDispatchService::VFSDeleteDispatchService(VFSCommandQueue& queue)
    : queue_(queue), debouncer_(std::make_unique<Debouncer>())
{
}

// Defined here because the header only forward-declares `Debouncer`, and `unique_ptr` needs the
// complete type to destroy it.
VFSDeleteDispatchService::~VFSDeleteDispatchService() = default;

// Uses one key for every call, so additions and withdrawals share a single timer. The callback
// runs `process` with its default, in slices.
void VFSDeleteDispatchService::rearm(double seconds)
{
    debouncer_->debounce(kThrottleBlockVFSDispatchService, seconds, [this] { process(); });
}

void VFSDeleteDispatchService::addDeleteRequest(VFSDeleteRequestPtr request)
{
    assertMain();
    if (!request)
        return;
    auto* folder = request->asFolderRequest();
    // A folder request that arrives with children keeps them and adopts nothing. Collection and
    // tenant requests are folder requests too and adopt in the same way.
    if (folder && folder->children().empty()) {
        // Gathered first and removed afterwards, because `removeRequest` erases from the very set
        // that this loop walks. With files a and b waiting under parent F, adding F turns two
        // roots into one root with two children.
        VFSDeleteRequestSet adopted;
        for (const auto& root : deleteRequests_)
            if (root->parentID == request->entityID)
                adopted.push_back(root);
        for (const auto& child : adopted)
            removeRequest(deleteRequests_, *child);
        folder->setChildren(adopted);
        QV_LOG_INFO(kLogContextVFS, "Adding {} and taking over the children: {}", request->description(), describe(adopted));
    } else if (!folder) {
        QV_LOG_INFO(kLogContextVFS, "Adding {}", request->description());
    }
    // Must come before the `std::move` below, which leaves `request` empty.
    if (isJournaled(*request))
        queue_.journalDelete(request->tenantID, request->entityID);
    addRequest(deleteRequests_, std::move(request));
    rearm(kVFSDeleteDispatchAddThrottle);
}

// Compares exact types: collection and tenant requests derive from the folder request, so a
// `dynamic_cast` would let them through.
bool VFSDeleteDispatchService::isJournaled(const VFSDeleteRequest& request)
{
    // Files and folders; a collection or a tenant goes off the drive by the person's choice.
    return typeid(request) == typeid(VFSDeleteFileRequest) || typeid(request) == typeid(VFSDeleteFolderRequest);
}

bool VFSDeleteDispatchService::removeDeleteRequestWithEntityID(const std::string& entityID)
{
    assertMain();
    auto request = find(deleteRequests_, entityID);
    if (!request)
        return false;
    auto parent = request->parent.lock();
    // Withdrawing a root folder withdraws only the folder itself; its children become roots and
    // are still processed.
    if (!parent && request->asFolderRequest()) {
        for (const auto& child : request->asFolderRequest()->children()) {
            child->parent.reset();
            // Adoption matches on `parentID`, so with it cleared a new request for the same folder
            // does not take these children in again.
            child->parentID.clear();
            addRequest(deleteRequests_, child);
        }
        // Only after the loop, which walks this same list by reference.
        request->asFolderRequest()->setChildren({});
        removeRequest(deleteRequests_, *request);
    } else if (parent) {
        parent->removeChild(*request);
        request->parent.reset();
    } else {
        removeRequest(deleteRequests_, *request);
    }
    queue_.journalPendingDeletesOnly();
    // The requests that are left wait 0.5 seconds, against 0.1 after an addition.
    rearm(kVFSDeleteDispatchRemoveThrottle);
    return true;
}

bool VFSDeleteDispatchService::containsRequestWithEntityID(const std::string& entityID) const
{
    // A request whose `entityID` was never filled in would otherwise match an empty identifier.
    if (entityID.empty())
        return false;
    for (const auto& root : deleteRequests_)
        if (root->hasRequestWithEntityID(entityID))
            return true;
    return false;
}

bool VFSDeleteDispatchService::containsRequestForDocumentID(const std::string& documentID) const
{
    for (const auto& root : deleteRequests_)
        if (root->hasRequestForDocumentID(documentID))
            return true;
    return false;
}

VFSDeleteRequestPtr VFSDeleteDispatchService::requestWithEntityID(const std::string& entityID) const
{
    return find(deleteRequests_, entityID);
}

void VFSDeleteDispatchService::processNow()
{
    // The pending timer is dropped first, since everything it would handle is handled here.
    debouncer_->cancel(kThrottleBlockVFSDispatchService);
    // `process(false)` finishes all the roots it took, so another round runs only when processing
    // them added new ones.
    while (!deleteRequests_.empty())
        process(false);
}

void VFSDeleteDispatchService::process(bool inSlices)
{
    // A thousand removed files made a thousand commands in one turn of the main loop, which kept
    // every other caller waiting for a quarter second and more. At most a slice of a turn goes to
    // them; the rest wait in the set as before and go as soon as removals pause again.
    const auto sliceEnd = std::chrono::steady_clock::now() + kProcessSlice;
    // Taken out of the member so that requests added while a root is processed do not change the
    // vector being walked.
    VFSDeleteRequestSet roots = std::move(deleteRequests_);
    deleteRequests_.clear();
    std::size_t next = 0;
    while (next < roots.size()) {
        const auto& root = roots[next++];
        QV_LOG_INFO(kLogContextVFS, "Processing {}", root->description());
        root->process(*this);
        // Tested after the work, so every turn finishes at least one root. With 1000 roots of 1 ms
        // each, about 15 go in this turn and 985 wait.
        if (inSlices && std::chrono::steady_clock::now() >= sliceEnd)
            break;
    }
    if (next < roots.size()) {
        // The unprocessed roots keep their order and their place ahead of newly added ones;
        // `addRequest` drops a new one that equals a root still waiting.
        VFSDeleteRequestSet rest(roots.begin() + static_cast<std::ptrdiff_t>(next), roots.end());
        for (auto& added : deleteRequests_)
            addRequest(rest, std::move(added));
        deleteRequests_ = std::move(rest);
        rearm(0);
    }
    // Posted after each slice, also when roots remain. The block captures nothing, so it does not
    // depend on this service still existing.
    mainQueue().async([] {
        if (auto finder = ServiceRegistry::shared().finder())
            finder->reloadData();
    });
}

}  // namespace quorvia
