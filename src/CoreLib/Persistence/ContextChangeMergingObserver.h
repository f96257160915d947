#pragma once

#include "Platform/ObjectID.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace quorvia {

class ManagedObjectContext;
struct ContextDidSave;

// Merges into the main context what its parent, the persistent-store context, saves on its
// own. A parent save that only carries the main context's own save up to the store (the
// same object identifiers) is not merged back.
class ContextChangeMergingObserver : public std::enable_shared_from_this<ContextChangeMergingObserver> {
public:
    // Raises NSInvalidArgumentException for a missing context.
    static std::shared_ptr<ContextChangeMergingObserver> create(const std::shared_ptr<ManagedObjectContext>& observedContext,
                                                                const std::shared_ptr<ManagedObjectContext>& mergeContext);
    ~ContextChangeMergingObserver();
    ContextChangeMergingObserver(const ContextChangeMergingObserver&) = delete;
    ContextChangeMergingObserver& operator=(const ContextChangeMergingObserver&) = delete;

    std::optional<std::set<ObjectID>> objectIDsFromChildDidSaveNotification() const;

private:
    ContextChangeMergingObserver() = default;
    void handleManagedObjectContextDidSaveNotification(const ContextDidSave& notification);
    void handleManagedObjectContextWillSaveNotification(const ContextDidSave& notification);

    std::weak_ptr<ManagedObjectContext> observedContext_;
    std::weak_ptr<ManagedObjectContext> mergeContext_;
    int observedToken_ = 0;
    int mergeToken_ = 0;
    mutable std::mutex mutex_;  // the set is written on the main queue, read on the private one
    std::optional<std::set<ObjectID>> childObjectIDs_;
};

}  // namespace quorvia
