#pragma once

#include <memory>

namespace quorvia {

class DBFile;
class DBNode;
class DBTenant;

// What a status change that a record's own rules make (a container settling, the walk up the
// parents, a file losing its content) means beyond the mirror: the badges of the file-manager
// channel and the placeholder names on the drive. Made per tenant by the layer that may reach
// them, with its collaborators; the records hand it the item and keep only the state.
class StatusEffectsService {
public:
    virtual ~StatusEffectsService() = default;
    // The item's badge is queued for the file-manager channel.
    virtual void nodeStatusChanged(const std::shared_ptr<DBNode>& node) = 0;
    virtual void tenantStatusChanged(const std::shared_ptr<DBTenant>& tenant, int finderStatus) = 0;
    // A file the drive shows under its real name lost its content: it takes its placeholder name.
    virtual void contentLeft(const std::shared_ptr<DBFile>& file) = 0;
    // The file left its busy state: work held back while it was busy may go on.
    virtual void busyEnded(const std::shared_ptr<DBFile>& /*file*/) {}
};

}  // namespace quorvia
